// The live plant, which the Modbus side and the HTTP API share: filters,
// all-or-nothing changes, what "now" shows, per-instrument scripts, and the
// bounded event buffer of a subscriber.
#include <gtest/gtest.h>

#include "instrument.h"
#include "sim/plant/plant.h"
#include "sim_helpers.h"

#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace std::chrono_literals;
using marvok::sim::Plant;
using marvok::test::RawClient;

std::vector<marvok::sim::InstrumentOptions> plant_of(const std::vector<std::string>& addresses)
{
    std::vector<marvok::sim::InstrumentOptions> plant;
    for (const auto& address : addresses)
        plant.push_back({address, {}});
    return plant;
}

TEST(SharedPlant, FiltersNameInstrumentsInPlantOrder)
{
    const Plant plant(plant_of({"127.0.1.9", "127.0.1.10", "127.0.2.1", "::1"}), 1, [] { return 0.0; });
    const struct {
        const char* filter;
        std::vector<std::size_t> chosen;
    } cases[] = {
        {"", {0, 1, 2, 3}},                    // empty: all
        {"all", {0, 1, 2, 3}},                 // the word
        {"*", {0, 1, 2, 3}},                   // the star
        {"127.0.1.10", {1}},                   // one address, not its prefix's other matches
        {"127.0.1.1", {}},                     // a whole address is not taken as the start of 127.0.1.10
        {"127.0.1.", {0, 1}},                  // a prefix
        {"127.0.1.9-127.0.2.1", {0, 1, 2}},    // a range compares addresses, not text ("10" < "9")
        {"127.0.1.10-127.0.1.10", {1}},        // a range of one
        {"127.9.9.9", {}},                     // an address with no instrument
        {"0:0:0:0:0:0:0:1", {3}},              // IPv6 in another spelling finds its instrument
        {"127.0.0.0-127.255.255.255", {0, 1, 2}},  // a v4 range leaves v6 out
    };
    for (const auto& c : cases)
        EXPECT_EQ(plant.select(c.filter), c.chosen) << c.filter;
    for (const char* bad : {"127.0.0.9-127.0.0.1", "127.0.0.1-::1", "x.y", "127.0.0.1-", "a b"})
        EXPECT_THROW(plant.select(bad), std::invalid_argument) << bad;  // malformed filters are refused
}

TEST(SharedPlant, AChangeThatWouldNotFitOneInstrumentChangesNone)
{
    auto instruments = plant_of({"127.0.1.1", "127.0.1.2"});
    instruments[1].settings.fpm.wave = marvok::sim::parse_wave("sine:1e38:1s");
    Plant plant(std::move(instruments), 1, [] { return 0.0; });
    marvok::sim::SettingsPatch patch;
    patch.fpm = 3e38f;
    patch.fault = marvok::sim::parse_fault("silent");
    const std::vector<std::size_t> both{0, 1};
    try {
        plant.apply(both, patch);
        FAIL() << "a set point whose wave goes past a float was taken";
    } catch (const marvok::sim::SettingError& e) {
        EXPECT_EQ(e.key, "fpm");
        EXPECT_NE(e.reason.find("127.0.1.2"), std::string::npos) << e.reason;
    }
    for (std::size_t i : both) {
        EXPECT_EQ(plant.view(i).settings.fpm.value, 350.0f);
        EXPECT_EQ(plant.view(i).settings.fault.mode, marvok::sim::FaultMode::none);
    }
}

TEST(SharedPlant, NowIsWhatTheNextReadReturnsAndLookingChangesNothing)
{
    // Noise draws from the instrument's stream; the view draws from a copy,
    // so however often it is looked at, the next read gives what it showed.
    marvok::sim::Options options;
    options.fpm = 100;
    options.seed = 7;
    options.clock = [] { return 12.25; };
    marvok::test::Instrument instrument(options);
    auto& plant = instrument.sim().plant();
    marvok::sim::SettingsPatch patch;
    patch.fpm_noise = marvok::sim::parse_noise("gaussian:3");
    patch.fpm_wave = marvok::sim::parse_wave("sine:10:4s");
    const std::size_t first = 0;
    plant.apply(std::span(&first, 1), patch);
    RawClient client(instrument.address().text);
    for (std::uint16_t t = 1; t <= 20; ++t) {
        const auto shown = plant.view(0).fpm_now;
        EXPECT_EQ(plant.view(0).fpm_now, shown);
        const auto reply = marvok::test::ask(client, marvok::test::read_request(t, 4, 0, 2));
        EXPECT_EQ(marvok::test::value_of(reply), static_cast<float>(shown)) << "read " << t;
    }
}

// Two instruments with the exception fault, a script given to the first:
// the script goes before the fault, and the second instrument neither takes
// the script's steps nor has its counters mixed with the first's.
TEST(SharedPlant, AnInstrumentsScriptGoesBeforeItsFaultAndIsItsOwn)
{
    marvok::sim::Options options;
    options.fault = *marvok::sim::parse_fault("exception");
    std::unique_ptr<marvok::sim::Simulator> simulator;
    std::string first, second;
    for (int attempt = 0; attempt < 100 && !simulator; ++attempt) {
        first = marvok::test::random_loopback().text;
        second = marvok::test::random_loopback().text;
        options.listen = {first, second};
        simulator = std::make_unique<marvok::sim::Simulator>(options);
        try {
            simulator->open();
        } catch (const std::system_error& e) {
            ASSERT_EQ(e.code(), std::errc::address_in_use) << e.what();
            simulator.reset();
        }
    }
    ASSERT_TRUE(simulator) << "no free loopback addresses";
    simulator->start();
    auto& plant = simulator->plant();
    const marvok::test::Bytes raw{0, 2, 0, 0, 0, 3, 1, 0x84, 0x02};
    plant.script(0, {{marvok::sim::Step::Kind::serve, 0, {}}, {marvok::sim::Step::Kind::raw, 0, raw}});
    EXPECT_EQ(plant.view(0).script_left, 2u);
    EXPECT_EQ(plant.view(1).script_left, 0u);
    // The second instrument answers with its fault while the first's script waits.
    RawClient other(second);
    EXPECT_EQ(marvok::test::ask(other, marvok::test::read_request(9, 4, 0, 2)).at(7), 0x84);
    RawClient client(first);
    // Served by the script's first step despite the fault.
    EXPECT_EQ(marvok::test::ask(client, marvok::test::read_request(1, 4, 0, 2)).size(), 13u);
    // The raw step's bytes, exactly.
    client.send(marvok::test::read_request(2, 4, 0, 2));
    EXPECT_EQ(client.receive_frame(5s).bytes, raw);
    // Then the fault setting again.
    RawClient again(first);
    const auto reply = marvok::test::ask(again, marvok::test::read_request(3, 4, 0, 2));
    EXPECT_EQ(reply.at(7), 0x84);
    const auto view = plant.view(0);
    EXPECT_EQ(view.script_left, 0u);
    EXPECT_EQ(view.counters.requests, 3u);
    EXPECT_EQ(view.counters.faults, 2u);  // raw and exception; serve is no fault
    const auto others = plant.view(1);
    EXPECT_EQ(others.counters.requests, 1u);
    EXPECT_EQ(others.counters.faults, 1u);
}

TEST(SharedPlant, ASubscriberThatDoesNotReadLosesTheNewestAndIsToldHowMany)
{
    marvok::test::Instrument instrument;
    auto& plant = instrument.sim().plant();
    const auto subscriber = plant.subscribe({}, 4, 16);
    ASSERT_TRUE(subscriber);
    {
        RawClient client(instrument.address().text);
        for (std::uint16_t t = 1; t <= 10; ++t)
            marvok::test::ask(client, marvok::test::read_request(t, 4, 0, 2));
    }
    // Once the close is in too: open, ten requests, close.
    ASSERT_TRUE(marvok::test::eventually([&] { return plant.view(0).counters.connections_open == 0; }));
    std::vector<marvok::sim::InstrumentEvent> events;
    EXPECT_EQ(subscriber->take(events), 8u);
    ASSERT_EQ(events.size(), 4u);  // the buffer's size
    EXPECT_EQ(events[0].kind, marvok::sim::InstrumentEvent::Kind::connection_open);
    EXPECT_EQ(events[1].kind, marvok::sim::InstrumentEvent::Kind::request);
    EXPECT_EQ(events[1].reply_size, 13u);
    EXPECT_EQ(marvok::sim::to_string(events[1].applied), "serve");
    EXPECT_EQ(plant.totals().events_dropped, 8u);
    events.clear();
    EXPECT_EQ(subscriber->take(events), 0u);  // told once
    EXPECT_TRUE(events.empty());
    plant.unsubscribe(subscriber);
    EXPECT_EQ(plant.totals().subscribers, 0);
    // The cap: no more subscribers than allowed at once.
    const auto a = plant.subscribe({}, 4, 1);
    EXPECT_TRUE(a);
    EXPECT_FALSE(plant.subscribe({}, 4, 1));
}

TEST(SharedPlant, AnEventHasOneNumberForEverySubscriber)
{
    // Subscribers share each event's text by its number: the same event has
    // the same number in every buffer, filtered or not, and later events
    // larger ones.
    marvok::test::Instrument instrument;
    auto& plant = instrument.sim().plant();
    const auto all = plant.subscribe({}, 64, 16);
    const auto mine = plant.subscribe(std::vector<bool>(plant.size(), true), 64, 16);
    ASSERT_TRUE(all && mine);
    {
        RawClient client(instrument.address().text);
        for (std::uint16_t t = 1; t <= 5; ++t)
            marvok::test::ask(client, marvok::test::read_request(t, 4, 0, 2));
    }
    ASSERT_TRUE(marvok::test::eventually([&] { return plant.view(0).counters.connections_open == 0; }));
    std::vector<marvok::sim::InstrumentEvent> a, b;
    EXPECT_EQ(all->take(a), 0u);
    EXPECT_EQ(mine->take(b), 0u);
    ASSERT_EQ(a.size(), 7u);  // open, five requests, close
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].sequence, b[i].sequence);
        EXPECT_EQ(a[i].kind, b[i].kind);
        if (i > 0) {
            EXPECT_GT(a[i].sequence, a[i - 1].sequence);
        }
    }
    plant.unsubscribe(all);
    plant.unsubscribe(mine);
}

}  // namespace
