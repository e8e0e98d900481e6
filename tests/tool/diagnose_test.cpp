// marvok-read --diagnose against instruments that misbehave in each way the
// simulator and a few small servers here can make them: each gives its
// cause and evidence in --json fields. Then the round trip: the plant file
// the diagnosis saved, served by marvok-sim, gives the library the same
// result as the instrument did, the value bit for bit or the same sentinel.
// The tool and the library under test are built with a connect limit of
// 300 ms instead of 21 s (tests/diagnose.cmake), so that an address that
// never answers costs a fraction of a second.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bytes.h"
#include "instrument.h"
#include "loopback.h"
#include "marvok.h"
#include "process.h"
#include "served.h"
#include "sim_program.h"
#include "unanswered.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using marvok::test::Holding;
using marvok::test::Loopback;
using marvok::test::Served;
using Kind = marvok::sim::Step::Kind;

// 350.25 in the library's order: low-order word first.
const char* const good_reply = "00 00 00 00 00 07 01 04 04 20 00 43 AF";

// A server of its own for what the simulator does not do with connections:
// it closes every connection at once, or it serves one at a time and
// closes any other made meanwhile at once.
class ConnectionKeeper {
public:
    enum class Mode { close_at_once, one_at_a_time };

    explicit ConnectionKeeper(Mode mode) : mode_(mode)
    {
        for (int attempt = 0; attempt < 20 && listener_ < 0; ++attempt) {
            address_ = marvok::test::random_loopback();
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_port = htons(502);
            inet_pton(AF_INET, address_.text.c_str(), &at.sin_addr);
            // Its closed connections must not keep the simulator that
            // takes its place from binding the address.
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 8) == 0)
                listener_ = fd;
            else
                ::close(fd);
        }
        if (listener_ < 0)
            throw std::runtime_error("no loopback address to listen on");
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~ConnectionKeeper()
    {
        thread_.request_stop();
        thread_.join();
        ::close(listener_);
        if (serving_ >= 0)
            ::close(serving_);
    }
    const Loopback& address() const { return address_; }

private:
    void serve(std::stop_token stop)
    {
        const auto reply = marvok::test::hex(good_reply);
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{listener_, POLLIN, 0}, {serving_, POLLIN, 0}};
            if (::poll(fds, serving_ >= 0 ? 2 : 1, 50) <= 0)
                continue;
            // The connection served first: one its client has closed is
            // done with before a newcomer is judged, as the close came first.
            if (serving_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                std::uint8_t request[260];
                if (::recv(serving_, request, sizeof request, 0) <= 0) {
                    ::close(serving_);
                    serving_ = -1;
                } else {
                    ::send(serving_, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0 && (mode_ == Mode::close_at_once || serving_ >= 0))
                    ::close(fd);
                else if (fd >= 0)
                    serving_ = fd;
            }
        }
    }

    Mode mode_;
    Loopback address_;
    int listener_ = -1;
    int serving_ = -1;
    std::jthread thread_;
};

std::unique_ptr<Served> simulated(const char* fault, std::vector<marvok::sim::Step> script = {})
{
    marvok::sim::Options options;
    options.fpm = 350.25f;
    if (fault)
        options.fault = *marvok::sim::parse_fault(fault);
    auto served = std::make_unique<Holding<marvok::test::Instrument>>(options);
    if (!script.empty())
        served->held.sim().script(std::move(script));
    return served;
}

marvok::sim::Step raw(const char* bytes)
{
    marvok::sim::Step s;
    s.kind = Kind::raw;
    s.bytes = marvok::test::hex(bytes);
    return s;
}

marvok::sim::Step serve()
{
    return marvok::sim::Step{};
}

// `count` times the same step: enough for every request a diagnosis makes.
std::vector<marvok::sim::Step> times(int count, const marvok::sim::Step& step)
{
    return std::vector<marvok::sim::Step>(static_cast<std::size_t>(count), step);
}

std::vector<marvok::sim::Step> then(std::vector<marvok::sim::Step> a, const std::vector<marvok::sim::Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::unique_ptr<Served> pieces(std::vector<marvok::test::PiecewiseInstrument::Piece> plan)
{
    return std::make_unique<Holding<marvok::test::PiecewiseInstrument>>(
        std::vector<marvok::test::PiecewiseInstrument::Plan>(30, plan), 350.25f);
}

bool has(const json& list, const char* word)
{
    for (const json& item : list)
        if (item == word)
            return true;
    return false;
}

const json& probe(const json& doc, const char* name)
{
    for (const json& p : doc["probes"])
        if (p["probe"] == name)
            return p;
    static const json none = {{"outcome", "not run"}};
    return none;
}

struct Case {
    const char* name;
    std::function<std::unique_ptr<Served>()> make;
    const char* cause;
    std::function<void(const json&)> check;
};

const Case cases[] = {
    // Refused at once, on both of the library's attempts.
    {"NothingListening", [] { return std::make_unique<Holding<marvok::test::RefusingAddress>>(); }, "connect-refused",
     [](const json& d) {
         EXPECT_EQ(d["library"]["result"], "no connection");
         EXPECT_EQ(d["connect"].size(), 2u) << "the library's two attempts";
         EXPECT_EQ(d["connect"][0]["outcome"], "refused");
         EXPECT_TRUE(d["exchanges"].empty());
     }},
    // No answer within the limit; not tried a second time.
    {"SynsDropped", [] { return std::make_unique<Holding<marvok::test::UnansweredAddress>>(); }, "connect-no-answer",
     [](const json& d) {
         EXPECT_EQ(d["library"]["result"], "no connection");
         ASSERT_EQ(d["connect"].size(), 1u) << "a second attempt would wait as long again";
         EXPECT_EQ(d["connect"][0]["outcome"], "no-answer");
         EXPECT_GE(d["connect"][0]["ms"].get<double>(), 290);
     }},
    // Closed before any request: told apart from a reset by a connection that sends nothing.
    {"AcceptedAndClosedAtOnce",
     [] { return std::make_unique<Holding<ConnectionKeeper>>(ConnectionKeeper::Mode::close_at_once); },
     "closed-at-once",
     [](const json& d) {
         EXPECT_EQ(d["library"]["result"], "no reply");
         EXPECT_EQ(probe(d, "idle-connection")["outcome"], "closed");
     }},
    // Reads fine, but a second connection meanwhile is closed: one at a time.
    {"SecondConnectionRefused",
     [] { return std::make_unique<Holding<ConnectionKeeper>>(ConnectionKeeper::Mode::one_at_a_time); }, "ok",
     [](const json& d) {
         EXPECT_TRUE(has(d["findings"], "one-connection"));
         EXPECT_NE(probe(d, "second-connection")["outcome"], "reply");
         EXPECT_EQ(d["library"]["value"], 350.25);
     }},
    // The simulator's exception: 9 bytes fail the first check, with code 04.
    {"Exception04", [] { return simulated("exception"); }, "exception",
     [](const json& d) {
         EXPECT_EQ(d["exception"]["code"], 4);
         EXPECT_EQ(d["exchanges"][0]["checks"][0]["check"], "length-at-least");
         EXPECT_FALSE(d["exchanges"][0]["checks"][0]["passed"]);
         EXPECT_EQ(d["exchanges"][0]["received"], 9);
     }},
    // Function 4 refused, function 3 answered: the probe says so.
    {"Exception01ButFunction3Answers",
     // Requests in turn: the library's two, the repeated two, then function 3.
     [] { return simulated(nullptr, then(times(4, raw("00 00 00 00 00 03 01 84 01")),
                                         then({serve()}, times(30, raw("00 00 00 00 00 03 01 84 01"))))); },
     "exception",
     [](const json& d) {
         EXPECT_EQ(d["exception"]["code"], 1);
         EXPECT_EQ(probe(d, "function-3")["outcome"], "reply");
         EXPECT_EQ(probe(d, "function-3")["exchange"]["request"], "00 00 00 00 00 06 01 03 00 00 00 02");
     }},
    // Each exception code comes with its name.
    {"Exception02", [] { return simulated(nullptr, times(40, raw("00 00 00 00 00 03 01 84 02"))); }, "exception",
     [](const json& d) {
         EXPECT_EQ(d["exception"]["code"], 2);
         EXPECT_EQ(d["exception"]["name"], "illegal data address");
     }},
    // Busy.
    {"Exception06Busy", [] { return simulated(nullptr, times(40, raw("00 00 00 00 00 03 01 84 06"))); }, "exception",
     [](const json& d) { EXPECT_EQ(d["exception"]["code"], 6); }},
    // A gateway without a path.
    {"Exception0AGateway", [] { return simulated(nullptr, times(40, raw("00 00 00 00 00 03 01 84 0A"))); },
     "exception", [](const json& d) { EXPECT_EQ(d["exception"]["code"], 10); }},
    // A gateway's device silent for unit 1, answering for unit 255.
    {"Exception0BButUnit255Answers",
     // The library's two, the repeated two, function 3, unit 0, then unit 255.
     [] {
         return simulated(nullptr, then(times(6, raw("00 00 00 00 00 03 01 84 0B")),
                                        then({serve()}, times(30, raw("00 00 00 00 00 03 01 84 0B")))));
     },
     "exception",
     [](const json& d) {
         EXPECT_EQ(d["exception"]["code"], 11);
         EXPECT_EQ(probe(d, "unit-255")["outcome"], "reply");
         EXPECT_EQ(probe(d, "unit-0")["outcome"], "exception");
     }},
    // Nothing within 4 s, nor within the probe's 12 s.
    {"Silent", [] { return simulated("silent"); }, "no-reply",
     [](const json& d) {
         EXPECT_EQ(d["library"]["result"], "no reply");
         EXPECT_EQ(d["exchanges"][0]["ending"], "timed-out");
         EXPECT_EQ(probe(d, "late-reply")["outcome"], "no-reply");
     }},
    // Within the wait but slow: passes, with slow replies found.
    {"Late3s", [] { return simulated("late:3000"); }, "ok",
     [](const json& d) {
         EXPECT_GE(d["exchanges"][0]["pieces"][0]["ms"].get<double>(), 2900);
         EXPECT_TRUE(has(d["findings"], "slow-replies"));
     }},
    // After the wait: the retry takes the first reply, and how late it was is measured.
    {"Late5s", [] { return simulated("late:5000"); }, "ok",
     [](const json& d) {
         // The retry took the first request's late reply.
         EXPECT_TRUE(has(d["findings"], "previous-reply"));
         EXPECT_NEAR(d["late_by_ms"].get<double>(), 1000, 400);
         EXPECT_EQ(d["exchanges"][0]["ending"], "timed-out");
     }},
    // Pieces within the wait are gathered, the library's receives recorded one by one.
    {"SplitAfter3", [] { return pieces({{3, 0ms}, {13, 150ms}}); }, "ok",
     [](const json& d) {
         EXPECT_TRUE(has(d["findings"], "pieces"));
         // The library receives the rest of the header on its own first.
         ASSERT_GE(d["exchanges"][0]["pieces"].size(), 2u);
         EXPECT_EQ(d["exchanges"][0]["pieces"][0]["bytes"], "00 00 00");
     }},
    // Split after the header.
    {"SplitAfter7", [] { return pieces({{7, 0ms}, {13, 150ms}}); }, "ok",
     [](const json& d) { EXPECT_EQ(d["exchanges"][0]["pieces"].size(), 2u); }},
    // Split before the last byte, with the gap measured.
    {"SplitAfter12", [] { return pieces({{12, 0ms}, {13, 150ms}}); }, "ok",
     [](const json& d) {
         ASSERT_EQ(d["exchanges"][0]["pieces"].size(), 2u);
         EXPECT_GE(d["exchanges"][0]["pieces"][1]["ms"].get<double>(), 140);
     }},
    // The rest after the wait: incomplete, with what was still due.
    {"SplitRestAfterTheWait", [] { return pieces({{7, 0ms}, {13, 4500ms}}); }, "reply-incomplete",
     [](const json& d) {
         EXPECT_EQ(d["library"]["result"], "no reply");
         EXPECT_EQ(d["exchanges"][0]["received"], 7);
         EXPECT_EQ(d["exchanges"][0]["left_due"], 6);
     }},
    // Closed instead of answering, but not unasked.
    {"Close", [] { return simulated("close"); }, "closed",
     [](const json& d) { EXPECT_EQ(probe(d, "idle-connection")["outcome"], "stays-open"); }},
    // Reset instead of answering.
    {"Reset", [] { return simulated("reset"); }, "reset",
     [](const json& d) { EXPECT_EQ(d["exchanges"][0]["ending"], "reset"); }},
    // Complete as its header says, shorter than the library requires.
    {"ShortReply", [] { return simulated(nullptr, times(40, raw("00 00 00 00 00 05 01 04 02 20 00"))); },
     "short-reply",
     [](const json& d) {
         EXPECT_EQ(d["exchanges"][0]["received"], 11);
         EXPECT_FALSE(d["exchanges"][0]["checks"][0]["passed"]);
     }},
    // A length field that says more than came: the library passes it, the finding says so.
    {"LengthFieldLies", [] { return simulated(nullptr, times(40, raw("00 00 00 00 00 09 01 04 04 20 00 43 AF"))); },
     "ok",
     [](const json& d) {
         EXPECT_TRUE(has(d["findings"], "length-field"));
         EXPECT_EQ(d["library"]["value"], 350.25);
     }},
    // Longer than the library accepts: the third check fails.
    {"LongReply", [] { return simulated(nullptr, times(40, raw("00 00 00 00 00 09 01 04 06 20 00 43 AF 00 00"))); },
     "long-reply",
     [](const json& d) {
         EXPECT_EQ(d["exchanges"][0]["received"], 15);
         EXPECT_EQ(d["exchanges"][0]["checks"].size(), 3u);
     }},
    // High word first: implausible in the library's order, 350.25 in another.
    {"SwappedWordOrder",
     [] {
         auto served = std::make_unique<Holding<marvok::test::Instrument>>();
         served->held.sim().set_input_register(0, 0x43AF);
         served->held.sim().set_input_register(1, 0x2000);
         return served;
     },
     "ok",
     [](const json& d) {
         EXPECT_TRUE(has(d["findings"], "word-order"));
         EXPECT_EQ(d["decoded"][1]["order"], "high-word-first");
         EXPECT_EQ(d["decoded"][1]["value"], 350.25);
         EXPECT_FALSE(d["decoded"][0]["plausible"]);
     }},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Diagnosis : public ::testing::TestWithParam<Case> {};

std::filesystem::path scratch(const std::string& name)
{
    return std::filesystem::temp_directory_path() / ("diagnose-" + std::to_string(::getpid()) + "-" + name + ".json");
}

double library_fpm(const Loopback& at)
{
    const auto& p = at.parts;
    return MARVOK_MODBUS_READ_FPM(p[0], p[1], p[2], p[3], 0);
}

bool same_result(const json& returned, double got)
{
    if (returned.is_string())
        return returned == (std::isnan(got) ? "nan" : got > 0 ? "inf" : "-inf");
    const double expected = returned.get<double>();
    return std::memcmp(&expected, &got, sizeof got) == 0;
}

// Each case gives its cause and evidence in --json fields; the plant file it
// saves, served by marvok-sim, gives the library the same result.
TEST_P(Diagnosis, GivesTheCauseAndCarriesTheInstrumentIntoTheSimulator)
{
    const Case& c = GetParam();
    auto served = c.make();
    const Loopback address = served->address();
    const auto plant = scratch(c.name);
    std::filesystem::remove(plant);
    const auto r = marvok::test::run_process({MARVOK_READ_SHORT_CONNECT, "--diagnose", address.text, "--json",
                                              "--save-plant", plant.string(), "--library", MARVOK_SHORT_CONNECT_LIBRARY},
                                             120s);
    ASSERT_FALSE(r.timed_out) << r.err;
    const json doc = json::parse(r.out);
    EXPECT_EQ(doc["cause"], c.cause) << doc.dump(1);
    for (const char* key : {"address", "measurement", "library", "cause", "verdict", "next_step", "findings",
                            "connect", "exchanges", "probes"})
        EXPECT_TRUE(doc.contains(key)) << key;
    c.check(doc);
    const std::string result = doc["library"]["result"];
    EXPECT_EQ(r.exit_code, result == "ok" ? 0 : result == "no connection" ? 3 : 4);

    // The round trip: the instrument goes, the plant takes its place.
    served.reset();
    if (doc["exchanges"].empty()) {
        EXPECT_FALSE(std::filesystem::exists(plant)) << "a plant cannot refuse connections";
        EXPECT_NE(r.err.find("no plant file written"), std::string::npos) << r.err;
        return;
    }
    ASSERT_TRUE(std::filesystem::exists(plant)) << r.err;
    marvok::test::RunningProgram sim({MARVOK_SIM_PROGRAM, "--config", plant.string()});
    const auto line = sim.line(10s);
    ASSERT_TRUE(line && line->starts_with("listening on " + address.text)) << sim.stderr_text(1s);
    const double got = library_fpm(address);
    EXPECT_TRUE(same_result(doc["library"]["returned"], got))
        << "field: " << doc["library"]["returned"] << ", simulated: " << got << "\n"
        << std::ifstream(plant).rdbuf();
    std::filesystem::remove(plant);
}

INSTANTIATE_TEST_SUITE_P(Cases, Diagnosis, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The diagnosis reads, and never writes: every request it sends to the
// instrument is a read of function 3 or 4.
TEST(DiagnosisRequests, AreReadsOnly)
{
    marvok::test::Instrument instrument;
    instrument.sim().script(then(times(4, raw("00 00 00 00 00 03 01 84 01")), {}));
    const auto r = marvok::test::run_process({MARVOK_READ_SHORT_CONNECT, "--diagnose", instrument.address().text,
                                              "--json", "--library", MARVOK_SHORT_CONNECT_LIBRARY},
                                             60s);
    ASSERT_EQ(json::parse(r.out)["cause"], "exception");
    const auto requests = instrument.sim().requests();
    ASSERT_GE(requests.size(), 7u) << "the library's, the repeated ones and the probes";
    for (const auto& request : requests)
        EXPECT_TRUE(request.frame[7] == 3 || request.frame[7] == 4) << int(request.frame[7]);
}

// A plant file that cannot be written is a failure of the run (exit 5),
// after the diagnosis itself was printed.
TEST(DiagnosisPlant, AFileThatCannotBeWrittenIsExit5)
{
    marvok::test::Instrument instrument;
    const auto r = marvok::test::run_process({MARVOK_READ_SHORT_CONNECT, "--diagnose", instrument.address().text,
                                              "--json", "--save-plant", "/nonexistent/field.json", "--library",
                                              MARVOK_SHORT_CONNECT_LIBRARY},
                                             60s);
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_NE(r.err.find("cannot write the plant file '/nonexistent/field.json'"), std::string::npos) << r.err;
    EXPECT_EQ(json::parse(r.out)["cause"], "ok");
}

// The command line refuses what a diagnosis cannot do.
TEST(DiagnosisOptions, RefuseWhatItCannotDo)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--diagnose", "127.0.0.1-127.0.0.3"}, "not a range"},
        {{"--diagnose", "127.0.0.1", "127.0.0.2"}, "exactly one ADDRESS"},
        {{"--diagnose", "127.0.0.1", "--count", "3"}, "cannot be used with --count"},
        {{"--diagnose", "127.0.0.1", "--csv"}, "cannot be used with --csv"},
        {{"--diagnose", "127.0.0.1", "--measure", "both"}, "--measure fpm or --measure f"},
        {{"127.0.0.1", "--save-plant", "x.json"}, "--save-plant needs --diagnose"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{MARVOK_READ_SHORT_CONNECT};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = marvok::test::run_process(argv, 10s);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace
