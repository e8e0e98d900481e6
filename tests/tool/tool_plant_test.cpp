// marvok-read polling a plant of instruments that answer, refuse and
// fail: its CSV, JSON and text rows, and the summary's figures and when it
// is printed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "loopback.h"
#include "sim/serving/simulator.h"
#include "steps.h"
#include "tool_plant_support.h"
#include "tool_support.h"

namespace {

using namespace std::chrono_literals;
using namespace marvok::test::tool_plant;
using marvok::test::describe;
using marvok::test::lines_of;
using marvok::test::parse_timestamp;
using marvok::test::ProcessResult;
using marvok::test::run_read;
using Kind = marvok::sim::Step::Kind;

// An input-register reply carrying `value`, low-order word first.
marvok::sim::Step value_reply(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    marvok::sim::Step step;
    step.kind = Kind::raw;
    step.bytes = {0, 0, 0, 0, 0, 7, 1, 4, 4,
                  std::uint8_t(bits >> 8), std::uint8_t(bits), std::uint8_t(bits >> 24),
                  std::uint8_t(bits >> 16)};
    return step;
}

// Instrument 0 answers from a script, round by round over four rounds of
// both measurements; 1 refuses; 2 answers every request with an exception.
class ToolPlant : public ::testing::Test {
protected:
    ToolPlant() : block_({instrument, refusing, with_fault("exception")})
    {
        block_.sim(0).script({
            value_reply(1.5f), value_reply(10.0f),                             // round 1
            value_reply(2.5f), marvok::test::step(Kind::exception),            // round 2: F gets
            marvok::test::step(Kind::exception),                               //   no reply, retry too
            value_reply(std::numeric_limits<float>::quiet_NaN()), value_reply(20.0f),  // round 3
            value_reply(5.0f), value_reply(30.0f),                             // round 4
        });
    }

    ProcessResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {address(0), address(1), address(2), "--count", "4"});
        return run_read(args);
    }

    const std::string& address(std::size_t i) const { return block_.address(i); }

    Block block_;
};

// One row per instrument per round, in the order given, with the status
// column of a plant run; a failed value leaves its cell empty, a NaN is
// spelled out; exit 3 as something found no connection.
TEST_F(ToolPlant, CsvRows)
{
    const ProcessResult r = run({"--csv"});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 13u) << describe(r);
    EXPECT_EQ(lines[0], "time,address,fpm,f,status");
    const char* scripted[] = {"1.5,10,ok", "2.5,,no reply", "nan,20,ok", "5,30,ok"};
    std::chrono::system_clock::time_point previous{};
    for (std::size_t round = 0; round < 4; ++round) {
        const std::string expected[] = {address(0) + "," + scripted[round],
                                        address(1) + ",,,no connection",
                                        address(2) + ",,,no reply"};
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string& row = lines[1 + round * 3 + i];
            const std::size_t comma = row.find(',');
            ASSERT_NE(comma, std::string::npos) << row;
            EXPECT_EQ(row.substr(comma + 1), expected[i]) << "round " << round + 1;
            const auto time = parse_timestamp(row.substr(0, comma));
            EXPECT_GE(time, previous) << row;
            previous = time;
        }
    }
}

// JSON lines parse back, keys in a fixed order; a failed value is null, a
// NaN the string "nan"; the row's status is its worst measurement.
TEST_F(ToolPlant, JsonLines)
{
    const ProcessResult r = run({"--json"});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 12u) << describe(r);
    const nlohmann::ordered_json scripted[] = {
        {{"fpm", 1.5}, {"f", 10.0}, {"status", "ok"}},
        {{"fpm", 2.5}, {"f", nullptr}, {"status", "no reply"}},
        {{"fpm", "nan"}, {"f", 20.0}, {"status", "ok"}},
        {{"fpm", 5.0}, {"f", 30.0}, {"status", "ok"}},
    };
    for (std::size_t n = 0; n < lines.size(); ++n) {
        SCOPED_TRACE(lines[n]);
        const auto row = nlohmann::ordered_json::parse(lines[n]);
        std::vector<std::string> keys;
        for (const auto& item : row.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"time", "address", "fpm", "f", "status"}));
        EXPECT_NO_THROW(parse_timestamp(row["time"].get<std::string>()));
        const std::size_t i = n % 3;
        EXPECT_EQ(row["address"], address(i));
        const nlohmann::ordered_json values{{"fpm", row["fpm"]}, {"f", row["f"]}, {"status", row["status"]}};
        if (i == 0)
            EXPECT_EQ(values, scripted[n / 3]);
        else
            EXPECT_EQ(values, (nlohmann::ordered_json{{"fpm", nullptr}, {"f", nullptr},
                                                      {"status", i == 1 ? "no connection" : "no reply"}}));
    }
}

// Text names the instrument on each line and prints only values read;
// each failure is a line on stderr.
TEST_F(ToolPlant, TextLines)
{
    const ProcessResult r = run({});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    const std::string a = address(0);
    EXPECT_EQ(r.out, a + " FPM 1.5\n" + a + " F 10\n" + a + " FPM 2.5\n" + a + " FPM nan\n" + a +
                         " F 20\n" + a + " FPM 5\n" + a + " F 30\n");
    const std::string err = r.err;
    for (const std::string& message :
         {"no reply from " + a + " reading F", "no connection to " + address(1) + " reading FPM",
          "no reply from " + address(2) + " reading F"})
        EXPECT_NE(err.find(message), std::string::npos) << message << "\n" << describe(r);
}

// The summary counts rows by status and leaves failed and NaN values out
// of min, mean and max; it goes to stderr, never among the rows.
TEST_F(ToolPlant, SummaryFigures)
{
    const ProcessResult r = run({"--csv", "--quiet"});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    for (const std::string& line : lines_of(r.out))
        EXPECT_TRUE(line.rfind("time,", 0) == 0 || std::isdigit(static_cast<unsigned char>(line[0])))
            << line;
    EXPECT_NE(r.err.find("summary: 4 rounds\n"), std::string::npos) << describe(r);
    auto table = summary_of(r.err);
    ASSERT_EQ(table.size(), 3u) << describe(r);
    using Cells = std::map<std::string, std::string>;
    EXPECT_EQ(table[address(0)], (Cells{{"reads", "4"}, {"ok", "3"}, {"no-connection", "0"},
                                        {"no-reply", "1"}, {"fpm-min", "1.5"}, {"fpm-mean", "3"},
                                        {"fpm-max", "5"}, {"f-min", "10"}, {"f-mean", "20"},
                                        {"f-max", "30"}}));
    const Cells none{{"fpm-min", "-"}, {"fpm-mean", "-"}, {"fpm-max", "-"},
                     {"f-min", "-"}, {"f-mean", "-"}, {"f-max", "-"}};
    Cells refused = none, unanswered = none;
    refused.insert({{"reads", "4"}, {"ok", "0"}, {"no-connection", "4"}, {"no-reply", "0"}});
    unanswered.insert({{"reads", "4"}, {"ok", "0"}, {"no-connection", "0"}, {"no-reply", "4"}});
    EXPECT_EQ(table[address(1)], refused);
    EXPECT_EQ(table[address(2)], unanswered);
}

struct SummaryCase {
    std::vector<std::string> args;  // "{0}", "{1}": the block's addresses
    bool printed;
};

void PrintTo(const SummaryCase& c, std::ostream* out) { *out << ::testing::PrintToString(c.args); }

class ToolSummaryWhen : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(ToolSummaryWhen, PrintedForAPlantOrWhenAsked)
{
    Block block({refusing, refusing, refusing, refusing});
    const ProcessResult r = run_read(with_block(GetParam().args, block));
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    EXPECT_EQ(r.err.find("summary: ") != std::string::npos, GetParam().printed) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolSummaryWhen,
    ::testing::Values(
        // one address, several rounds: stderr stays as it always was
        SummaryCase{{"{0}", "--count", "2"}, false},
        // asked for
        SummaryCase{{"{0}", "--summary"}, true},
        // several addresses
        SummaryCase{{"{0}", "{1}"}, true},
        // a range, even of one address
        SummaryCase{{"{0}-{0}"}, true},
        // turned off
        SummaryCase{{"{0}", "{1}", "--no-summary"}, false}));

}  // namespace
