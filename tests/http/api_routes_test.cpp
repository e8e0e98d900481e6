// The control API's routes that a console relies on, against the real API in
// process: the input registers as served, the list's quick filters, the run's
// identity, and a plant file loaded into a running plant.
#include "api_fixture.h"
#include "instrument.h"
#include "sim/config/plant_config.h"
#include "sim_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <chrono>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace marvok::test::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The API served over a plant the test made, with no token.
class Served {
public:
    explicit Served(sim::Plant& plant) : address_(random_loopback().text)
    {
        sim::http::Options options;
        options.address = address_;
        server_ = std::make_unique<sim::http::Server>(plant, [] { return sim::http::ConnectionTotals{}; },
                                                      sim::http::RunInfo{}, options);
        server_->start();
        const auto endpoint = server_->endpoint();
        port_ = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    }

    struct Answer {
        int status = 0;
        json body;
        std::string head;
    };
    Answer call(const std::string& method, const std::string& target, const std::string& body = "") const
    {
        Socket client("", address_, port_);
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: " + address_ + ":" + std::to_string(port_) +
                           "\r\nConnection: close\r\n";
        if (!body.empty() || method == "PATCH" || method == "PUT")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        EXPECT_TRUE(client.send(text + "\r\n" + body));
        const auto bytes = client.receive(10s).bytes;
        Answer answer;
        answer.status = status_of(bytes);
        const auto end = bytes.find("\r\n\r\n");
        answer.head = bytes.substr(0, end);
        if (end != std::string::npos)
            answer.body = json::parse(bytes.substr(end + 4), nullptr, false);
        return answer;
    }

private:
    std::string address_;
    std::uint16_t port_ = 0;
    std::unique_ptr<sim::http::Server> server_;
};

std::vector<sim::InstrumentOptions> plant_of(const std::vector<std::string>& addresses)
{
    std::vector<sim::InstrumentOptions> plant;
    for (const auto& address : addresses)
        plant.push_back({address, {}});
    return plant;
}

// What the API shows of every instrument but its counters: settings, what a
// read would give now, the script left, the holding registers.
std::string state_of(const sim::Plant& plant)
{
    std::string text;
    for (std::size_t i = 0; i < plant.size(); ++i) {
        auto shown = sim::http::instrument_json(plant.view(i));
        shown.erase("counters");
        shown.erase("served");
        text += shown.dump() + sim::http::holding_json(plant.holding(i)).dump() + "\n";
    }
    return text;
}

std::vector<std::string> addresses_in(const json& page)
{
    std::vector<std::string> addresses;
    for (const auto& item : page["items"])
        addresses.push_back(item["address"]);
    return addresses;
}

// The instrument's FPM moves and its F stands, so that a read of either
// shows which value it was served.
sim::Plant& moving_fpm(Instrument& instrument)
{
    auto& plant = instrument.sim().plant();
    sim::SettingsPatch patch;
    patch.fpm_wave = sim::parse_wave("sine:25:3s");
    patch.f = 49.5f;
    const std::size_t first = 0;
    plant.apply(std::span(&first, 1), patch);
    return plant;
}

// Reads that cover a moving measurement, a fixed one, and neither: after
// each, the route shows exactly the words the client was served.
TEST(HttpRoutes, InputRegistersAreTheWordsTheLatestReadWasServed)
{
    sim::Options options;
    options.clock = [] {
        static double t = 0;
        return t += 0.37;  // every read of a moving value sees a new time
    };
    Instrument instrument(options);
    auto& plant = moving_fpm(instrument);
    Served api(plant);
    RawClient client(instrument.address().text);
    const struct {
        std::uint16_t address, count;
    } reads[] = {{0, 10}, {0, 2}, {4, 2}, {2, 2}, {1, 3}, {0, 10}};
    for (std::uint16_t t = 0; t < std::size(reads); ++t) {
        const auto reply = ask(client, read_request(static_cast<std::uint16_t>(t + 1), 4, reads[t].address, reads[t].count));
        ASSERT_EQ(reply.size(), 9u + 2u * reads[t].count) << t;
        const auto answer = api.call("GET", "/api/instruments/" + instrument.address().text + "/input");
        ASSERT_EQ(answer.status, 200) << answer.head;
        ASSERT_EQ(answer.body["registers"].size(), 10u);
        for (std::uint16_t k = 0; k < reads[t].count; ++k) {
            const std::uint16_t word = static_cast<std::uint16_t>(reply[9 + 2 * k] << 8 | reply[10 + 2 * k]);
            EXPECT_EQ(answer.body["registers"][reads[t].address + k], word) << "read " << t << " register " << k;
        }
    }
}

// What a host was last served of each measurement: only a normal reply that
// carries both of its words counts, and it is the value that reply carried,
// dated between the request and the answer.
TEST(HttpRoutes, TheLastValueServedIsWhatAReplyCarriedOfBothWords)
{
    Instrument instrument;
    auto& plant = moving_fpm(instrument);
    Served api(plant);
    RawClient client(instrument.address().text);
    const auto served = [&] {
        return api.call("GET", "/api/instruments/" + instrument.address().text).body["served"];
    };
    ASSERT_TRUE(served()["fpm"].is_null());
    ASSERT_TRUE(served()["f"].is_null());
    const auto as_float = [](const Bytes& reply, std::size_t word) {
        const auto at = 9 + 2 * word;
        const std::uint32_t low = std::uint32_t{reply[at]} << 8 | reply[at + 1];
        const std::uint32_t high = std::uint32_t{reply[at + 2]} << 8 | reply[at + 3];
        return std::bit_cast<float>(low | high << 16);
    };
    const struct {
        std::uint16_t address, count;
        bool fpm, f;  // whether the read serves each
    } reads[] = {
        {1, 2, false, false},   // half of FPM, half of the next
        {2, 3, false, false},   // half of F
        {0, 12, false, false},  // past the ten registers: an exception, nothing served
        {0, 2, true, false},    // FPM alone
        {4, 2, false, true},    // F alone
        {0, 10, true, true},    // both
    };
    json last = served();
    for (std::uint16_t t = 0; t < std::size(reads); ++t) {
        SCOPED_TRACE(t);
        const auto before = sim::unix_ms();
        const auto reply = ask(client, read_request(static_cast<std::uint16_t>(t + 1), 4, reads[t].address,
                                                    reads[t].count));
        const auto after = sim::unix_ms();
        ASSERT_FALSE(reply.empty());
        const auto now = served();
        for (const auto& [name, serves, word] : {std::tuple{"fpm", reads[t].fpm, std::size_t{0}},
                                                 std::tuple{"f", reads[t].f, std::size_t{4}}}) {
            if (!serves) {
                EXPECT_EQ(now[name], last[name]) << name;
                continue;
            }
            ASSERT_FALSE(now[name].is_null()) << name;
            EXPECT_EQ(now[name]["value"].get<float>(), as_float(reply, word - reads[t].address)) << name;
            EXPECT_GE(now[name]["t"].get<std::int64_t>(), before - 1) << name;
            EXPECT_LE(now[name]["t"].get<std::int64_t>(), after + 1) << name;
        }
        last = now;
    }
}

// The route takes GET alone, and an unknown address is a 404.
TEST(HttpRoutes, InputRegistersRefuseOtherMethodsAndUnknownAddresses)
{
    sim::Plant plant(plant_of({"127.0.1.1"}), 1, [] { return 0.0; });
    Served api(plant);
    const auto put = api.call("PUT", "/api/instruments/127.0.1.1/input", "[]");
    EXPECT_EQ(put.status, 405);
    EXPECT_NE(put.head.find("Allow: GET\r\n"), std::string::npos) << put.head;
    EXPECT_EQ(api.call("GET", "/api/instruments/127.0.9.9/input").status, 404);
    // Set points are in the table from the start: 350 and 50 as floats, low word first.
    const auto fresh = api.call("GET", "/api/instruments/127.0.1.1/input");
    EXPECT_EQ(fresh.body["registers"], json::parse("[0,17327,0,0,0,16968,0,0,0,0]"));
}

// A plant of six: two faulted (one by its fault, one by a waiting script),
// three polled at known times; each quick filter alone and with the others.
TEST(HttpRoutes, QuickFiltersCombineWithTheOthersAndCountAfterFiltering)
{
    sim::Plant plant(plant_of({"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.2.1", "127.0.2.2", "127.0.2.3"}), 1,
                     [] { return 0.0; });
    sim::SettingsPatch silent;
    silent.fault = sim::parse_fault("silent");
    const std::vector<std::size_t> faulted{1, 4};
    plant.apply(std::span(faulted).first(1), silent);
    plant.script(4, {{sim::Step::Kind::close, 0, {}}});
    // Requests 2 s ago at .1, 5 s ago at .3, and now at .5.
    std::array<std::uint8_t, 12> frame{0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 2};
    sim::protocol::Reply out;
    sim::Step step;
    std::size_t size = 0;
    const auto now = std::chrono::steady_clock::now();
    plant.decide(0, 0, {}, frame, nullptr, now - 2s, step, out, size);
    plant.decide(2, 0, {}, frame, nullptr, now - 5s, step, out, size);
    plant.decide(4, 0, {}, frame, nullptr, now, step, out, size);  // takes its script step
    plant.script(4, {{sim::Step::Kind::close, 0, {}}});
    Served api(plant);
    const struct {
        const char* what;
        std::string query;
        std::size_t total;
        std::vector<std::string> items;
    } cases[] = {
        {"faulted alone", "faulted=true", 2, {"127.0.1.2", "127.0.2.2"}},
        {"its opposite", "faulted=false", 4, {"127.0.1.1", "127.0.1.3", "127.0.2.1", "127.0.2.3"}},
        {"polled within a minute", "polled_within=60000", 3, {"127.0.1.1", "127.0.1.3", "127.0.2.2"}},
        {"the request 5 s ago is left out of 3 s", "polled_within=3000", 2, {"127.0.1.1", "127.0.2.2"}},
        {"none within 1 s but the latest", "polled_within=1000", 1, {"127.0.2.2"}},
        {"both", "faulted=true&polled_within=60000", 1, {"127.0.2.2"}},
        {"with an address filter", "faulted=false&filter=127.0.2.", 2, {"127.0.2.1", "127.0.2.3"}},
        {"total counts all that match, not the page", "faulted=false&limit=1&offset=1", 4, {"127.0.1.3"}},
        {"an offset past the end", "faulted=true&offset=5", 2, {}},
        {"sorted by activity: the latest first", "polled_within=60000&sort=activity", 3,
         {"127.0.2.2", "127.0.1.1", "127.0.1.3"}},
        {"sorted, then paged", "polled_within=60000&sort=activity&offset=1&limit=1", 3, {"127.0.1.1"}},
    };
    for (const auto& c : cases) {
        const auto answer = api.call("GET", "/api/instruments?" + c.query);
        ASSERT_EQ(answer.status, 200) << c.what << ": " << answer.body.dump();
        EXPECT_EQ(answer.body["total"], c.total) << c.what;
        EXPECT_EQ(addresses_in(answer.body), c.items) << c.what;
    }
}

// Each column's order: numbers the largest or latest first, the faulted and
// the known clients first, ties and the unknown in plant order; a name the
// list does not know is a 400 naming the key.
TEST(HttpRoutes, EveryOrderSortsByItsColumn)
{
    sim::Plant plant(plant_of({"127.0.3.1", "127.0.3.2", "127.0.3.3", "127.0.3.4"}), 1, [] { return 0.0; });
    const auto set = [&](std::size_t i, const char* fault, float fpm, float f) {
        sim::SettingsPatch patch;
        patch.fault = sim::parse_fault(fault);
        EXPECT_TRUE(patch.fault) << fault;
        patch.fpm = fpm;
        patch.f = f;
        plant.apply(std::span(&i, 1), patch);
    };
    set(0, "none", 5, 0.5f);
    set(1, "silent", 20, 0.25f);
    set(2, "exception", -3, 0.75f);
    set(3, "none", 20, -1);
    std::array<std::uint8_t, 12> frame{0, 1, 0, 0, 0, 6, 1, 4, 0, 0, 0, 2};
    sim::protocol::Reply out;
    sim::Step step;
    std::size_t size = 0;
    const auto now = std::chrono::steady_clock::now();
    // .1 twice (the latest 3 s ago, from port 9), .2 once 1 s ago (its fault
    // counted), .4 once 2 s ago from a lower address; .3 never.
    plant.decide(0, 0, {0x7f000009, 9}, frame, nullptr, now - 4s, step, out, size);
    plant.decide(0, 1, {0x7f000009, 9}, frame, nullptr, now - 3s, step, out, size);
    plant.decide(1, 0, {0x7f000009, 10}, frame, nullptr, now - 1s, step, out, size);
    plant.decide(3, 0, {0x7f000002, 40000}, frame, nullptr, now - 2s, step, out, size);
    Served api(plant);
    const struct {
        const char* sort;
        std::vector<std::string> order;
    } cases[] = {
        {"plant", {"127.0.3.1", "127.0.3.2", "127.0.3.3", "127.0.3.4"}},
        {"activity", {"127.0.3.2", "127.0.3.4", "127.0.3.1", "127.0.3.3"}},
        {"requests", {"127.0.3.1", "127.0.3.2", "127.0.3.4", "127.0.3.3"}},
        {"faults", {"127.0.3.2", "127.0.3.1", "127.0.3.3", "127.0.3.4"}},
        {"fpm", {"127.0.3.2", "127.0.3.4", "127.0.3.1", "127.0.3.3"}},
        {"f", {"127.0.3.3", "127.0.3.1", "127.0.3.2", "127.0.3.4"}},
        {"fault", {"127.0.3.3", "127.0.3.2", "127.0.3.1", "127.0.3.4"}},
        {"client", {"127.0.3.4", "127.0.3.1", "127.0.3.2", "127.0.3.3"}},
    };
    for (const auto& c : cases) {
        const auto answer = api.call("GET", std::string("/api/instruments?sort=") + c.sort);
        ASSERT_EQ(answer.status, 200) << c.sort << ": " << answer.body.dump();
        EXPECT_EQ(addresses_in(answer.body), c.order) << c.sort;
    }
    const auto refused = api.call("GET", "/api/instruments?sort=fmp");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body["key"], "sort");
    EXPECT_NE(refused.body["error"].get<std::string>().find("'client'"), std::string::npos) << refused.body.dump();
}

// A bad value of either is a 400 that names its key, and so is one given
// with a good other.
TEST(HttpRoutes, ABadQuickFilterIsRefusedByName)
{
    sim::Plant plant(plant_of({"127.0.1.1"}), 1, [] { return 0.0; });
    Served api(plant);
    const struct {
        const char* query;
        const char* key;
    } cases[] = {
        {"faulted=yes", "faulted"},             // only true or false
        {"faulted=", "faulted"},                // not empty
        {"faulted=TRUE", "faulted"},            // in lower case
        {"polled_within=-1", "polled_within"},  // not negative
        {"polled_within=1.5", "polled_within"}, // whole
        {"polled_within=86400001", "polled_within"},  // at most a day
        {"polled_within=", "polled_within"},    // not empty
        {"polled_within=abc&faulted=true", "polled_within"},  // a good other does not hide it
    };
    for (const auto& c : cases) {
        const auto answer = api.call("GET", std::string("/api/instruments?") + c.query);
        EXPECT_EQ(answer.status, 400) << c.query;
        EXPECT_EQ(answer.body["key"], c.key) << c.query << ": " << answer.body.dump();
    }
    EXPECT_EQ(api.call("GET", "/api/instruments?polled_within=86400000").status, 200);  // a day is allowed
}

// Two APIs (as two runs) show different runs; one shows the same run and
// start every time, and its start is now.
TEST(HttpRoutes, TheRunIdentityIsOneRunsOwn)
{
    sim::Plant plant(plant_of({"127.0.1.1"}), 1, [] { return 0.0; });
    const auto before = sim::unix_ms();
    Served one(plant), two(plant);
    const auto first = one.call("GET", "/api/plant").body, again = one.call("GET", "/api/plant").body;
    const auto other = two.call("GET", "/api/plant").body;
    ASSERT_TRUE(first["run"].is_string()) << first.dump();
    const std::string run = first["run"];
    EXPECT_EQ(run.size(), 16u);
    EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos) << run;
    EXPECT_EQ(again["run"], first["run"]);
    EXPECT_EQ(again["started"], first["started"]);
    EXPECT_NE(other["run"], first["run"]);
    EXPECT_GE(first["started"].get<std::int64_t>(), before);
    EXPECT_LE(first["started"].get<std::int64_t>(), sim::unix_ms());
}

// A plant file of varied settings and scripts, as --dump writes it.
sim::PlantConfig varied_plant()
{
    sim::PlantConfig plant;
    plant.port = 1502;
    plant.seed = 99;
    const std::vector<std::string> addresses{"127.0.1.1", "127.0.1.2", "127.0.1.3"};
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        sim::Settings settings;
        settings.fpm.value = 100.25f * static_cast<float>(i + 1);
        settings.f.value = -0.0f;
        if (i == 1) {
            settings.fpm.wave = sim::parse_wave("sine:10:4s");
            settings.f.noise = sim::parse_noise("gaussian:0.5");
            settings.fault = *sim::parse_fault("late:1500");
            settings.fault.rate = 0.25;
        }
        std::vector<sim::Step> script;
        if (i == 2)
            script = {{sim::Step::Kind::serve, 0, {}}, {sim::Step::Kind::late, 700, {}}};
        plant.instruments.push_back({addresses[i], settings, script});
    }
    return plant;
}

// --dump of one plant loaded into another of the same addresses makes the
// second show what the first does; the keys it cannot take are named.
TEST(HttpRoutes, APlantFileFromDumpLoadsIntoAnotherPlant)
{
    auto source = varied_plant();
    const auto text = sim::dump(source);
    sim::Plant original(std::move(source.instruments), 1, [] { return 1.5; });
    sim::Plant target(plant_of({"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.2.9"}), 1, [] { return 1.5; });
    sim::SettingsPatch untouched_patch;
    untouched_patch.fpm = 7.0f;
    const std::size_t last = 3;
    target.apply(std::span(&last, 1), untouched_patch);
    target.script(0, {{sim::Step::Kind::close, 0, {}}});  // replaced by the file's (none)
    Served api(target);
    const auto answer = api.call("PATCH", "/api/plant", text);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["changed"], 3);
    EXPECT_EQ(answer.body["not_applied"],
              json::parse(R"(["port","seed","request-timeout","idle-timeout","max-connections"])"));
    // The instrument the file does not name is as it was.
    EXPECT_EQ(target.view(3).settings.fpm.value, 7.0f);
    // The rest shows exactly what the original plant shows.
    std::string shown;
    for (std::size_t i = 0; i < 3; ++i)
        shown += sim::http::instrument_json(target.view(i)).dump();
    std::string expected;
    for (std::size_t i = 0; i < 3; ++i)
        expected += sim::http::instrument_json(original.view(i)).dump();
    // Counters differ in nothing either: loading counts no request.
    EXPECT_EQ(shown, expected);
}

// Each refusal is a 400 naming where, and the plant is as it was after it.
TEST(HttpRoutes, ARefusedPlantFileChangesNothing)
{
    sim::Plant plant(plant_of({"127.0.1.1", "127.0.1.2"}), 1, [] { return 0.0; });
    plant.script(1, {{sim::Step::Kind::close, 0, {}}});
    Served api(plant);
    const auto before = state_of(plant);
    const std::string good = R"({"listen": "127.0.1.1", "fpm": 5})";
    const struct {
        const char* what;
        std::string body;
        std::string key;
        std::string says;
    } cases[] = {
        {"an address the plant does not serve, after one it does",
         R"({"instruments": [)" + good + R"(, {"listen": "127.0.1.9", "fpm": 6}]})", "instruments[1].listen",
         "127.0.1.9 is not served"},
        {"a range reaching past the plant", R"({"listen": "127.0.1.1-127.0.1.3"})", "listen", "127.0.1.3"},
        {"a bad setting after a good entry", R"({"instruments": [)" + good + R"(, {"listen": "127.0.1.2", "fault": "melt"}]})",
         "instruments[1].fault", "unknown fault mode"},
        {"a bad script step", R"({"instruments": [{"listen": "127.0.1.2", "script": [{"step": "late"}]}]})",
         "instruments[0].script[0].ms", "needs ms"},
        {"a bad value of a key that is not applied", R"({"port": 70000, "instruments": [)" + good + "]}", "port",
         "65535"},
        {"an unknown key", R"({"instrument": [)" + good + "]}", "instrument", "unknown key"},
        {"malformed JSON", R"({"instruments": [)" + good, "", "malformed JSON"},
        {"a key given twice", R"({"instruments": [{"listen": "127.0.1.1", "fpm": 5, "fpm": 6}]})",
         "instruments[0]", "given twice"},
        {"an empty body", "", "", "malformed JSON"},
        {"not an object", "[]", "", "must be a JSON object"},
        {"a set point whose wave passes a float", R"({"instruments": [{"listen": "127.0.1.2", "fpm": 3e38, "fpm-wave": "sine:1e38:1s"}]})",
         "", "127.0.1.2"},
    };
    for (const auto& c : cases) {
        const auto answer = api.call("PATCH", "/api/plant", c.body);
        EXPECT_EQ(answer.status, 400) << c.what << ": " << answer.body.dump();
        const std::string error = answer.body.value("error", "");
        EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": " << error;
        if (!c.key.empty()) {
            EXPECT_EQ(answer.body.value("key", ""), c.key) << c.what << ": " << answer.body.dump();
        }
        EXPECT_EQ(state_of(plant), before) << c.what;
    }
    const auto other = api.call("POST", "/api/plant", good);
    EXPECT_EQ(other.status, 405);
    EXPECT_NE(other.head.find("Allow: GET, PATCH\r\n"), std::string::npos) << other.head;
}

// The dump of a plant of 10,000 instruments is larger than the API's body
// limit for the other routes; a plant file still loads whole.
TEST(HttpRoutes, APlantFileOfTenThousandInstrumentsLoads)
{
    const auto addresses = sim::expand_range("127.0.1.0-127.0.40.15");
    ASSERT_EQ(addresses.size(), 10000u);
    sim::PlantConfig config;
    for (const auto& address : addresses) {
        sim::Settings settings;
        settings.fault = *sim::parse_fault("exception");
        config.instruments.push_back({address, settings, {}});
    }
    const auto text = sim::dump(config);
    EXPECT_GT(text.size(), std::size_t{1} << 20);
    sim::Plant plant(plant_of(addresses), 1, [] { return 0.0; });
    Served api(plant);
    const auto answer = api.call("PATCH", "/api/plant", text);
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
    EXPECT_EQ(answer.body["changed"], 10000);
    EXPECT_EQ(plant.view(9999).settings.fault.mode, sim::FaultMode::exception);
}

}  // namespace
}  // namespace marvok::test::http
