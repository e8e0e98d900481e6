// The figures a host can count on, measured with nothing else running
// (CTest runs this suite serially): refused and invalid addresses come back
// at once, a successful call returns 100 ms after the reply, and the pacing
// delay is the larger of delay and that pause, and an instrument that never
// answers costs 4 s per exchange. An upper bound is judged on the quickest
// of up to three tries: a fault adds its time to every try, a stall of a
// shared machine to one.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "instrument.h"
#include "library.h"
#include "steps.h"
#include "loopback.h"
#include "marvok.h"
#include "modbus.h"
#include "stall_watch.h"

namespace {

using namespace std::chrono_literals;
using marvok::test::Instrument;
using Clock = std::chrono::steady_clock;
using marvok::test::measure;
using marvok::test::started_minus_stopped;
using marvok::test::Connected;
using marvok::test::Kind;
using marvok::test::step;

constexpr double NO_CONNECTION = 99999.0;
constexpr double NO_REPLY = 99998.0;
// How far past its figure a wait may end on a quiet machine, once the time
// this process was held is taken out: a wait 200 ms long shows in every try.
constexpr auto WAIT_SLACK = 40ms;

// Times `once` until a try comes in under `bound`, three tries at most, and
// gives the quickest. Every try's result is checked inside `once`.
template <class F>
Clock::duration quickest(Clock::duration bound, F once)
{
    auto best = Clock::duration::max();
    for (int i = 0; i < 3 && best >= bound; ++i) {
        const auto before = Clock::now();
        once();
        best = std::min(best, Clock::now() - before);
    }
    return best;
}

// Like quickest(), but each try less the time this process was held during
// it (a stalled machine delays the end of a wait however exact it is).
template <class F>
Clock::duration quickest_unheld(Clock::duration bound, F once)
{
    marvok::test::StallWatch stalls;
    auto best = Clock::duration::max();
    for (int i = 0; i < 3 && best >= bound; ++i) {
        stalls.reset();
        const auto before = Clock::now();
        once();
        best = std::min(best, Clock::now() - before - stalls.held());
    }
    return best;
}

double in_ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(Sentinels, RefusedConnectionGivesNoConnectionAtOnce)
{
    marvok::test::RefusingAddress nobody;
    const long balance = started_minus_stopped();
    const auto took = quickest(10ms, [&] {
        EXPECT_EQ(measure(MARVOK_MODBUS_READ_FPM, nobody.address(), 500), NO_CONNECTION);
    });
    std::printf("refused: 99999.0 after %.3f ms\n",
                std::chrono::duration<double, std::milli>(took).count());
    EXPECT_LT(took, 10ms) << "no pause, no pacing delay";
    EXPECT_EQ(started_minus_stopped(), balance) << "each start has its stop";
}

TEST(Sentinels, BadAddressesGiveNoConnectionAtOnce)
{
    const short bad[][4] = {{-1, 0, 0, 1}, {256, 0, 0, 1}, {127, 0, 0, -32768}, {0, 0, 999, 0}};
    for (const auto& a : bad) {
        const long balance = started_minus_stopped();
        const auto took = quickest(10ms, [&] {
            EXPECT_EQ(MARVOK_MODBUS_READ_F(a[0], a[1], a[2], a[3], 500), NO_CONNECTION);
        });
        EXPECT_LT(took, 10ms);
        EXPECT_EQ(started_minus_stopped(), balance);
    }
}

struct Pacing {
    short delay;
    std::chrono::milliseconds at_least;
};

class PacingDelay : public ::testing::TestWithParam<Pacing> {};

TEST_P(PacingDelay, IsTheLargerOfDelayAndTheClosePause)
{
    const Pacing& p = GetParam();
    Instrument instrument;
    const auto took = quickest(p.at_least + 40ms, [&] {
        EXPECT_EQ(measure(MARVOK_MODBUS_READ_FPM, instrument.address(), p.delay), 350.0);
    });
    EXPECT_GE(took, p.at_least) << "the quickest try, so every try";
    EXPECT_LT(took, p.at_least + 40ms);
}

INSTANTIATE_TEST_SUITE_P(
    Delays, PacingDelay,
    ::testing::Values(
        Pacing{0, 100ms},     // only the pause inside the close
        Pacing{100, 100ms},   // exactly the pause
        Pacing{-5, 100ms},    // negative: no extra sleep
        Pacing{-32768, 100ms},
        Pacing{101, 101ms},   // one millisecond more
        Pacing{500, 500ms})); // the pause, then 400 ms more

TEST(Timing, SuccessfulCallReturnsWithin105msOfTheReply)
{
    Instrument instrument;
    std::vector<double> after_reply_ms;
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(measure(MARVOK_MODBUS_READ_FPM, instrument.address(), 100), 350.0);
        const auto returned = Clock::now();
        const auto requests = instrument.sim().requests();
        ASSERT_FALSE(requests.empty());
        after_reply_ms.push_back(
            std::chrono::duration<double, std::milli>(returned - requests.back().at).count());
    }
    std::sort(after_reply_ms.begin(), after_reply_ms.end());
    RecordProperty("median_ms_after_reply", std::to_string(after_reply_ms[2]));
    std::printf("after the reply: median %.3f ms, max %.3f ms\n", after_reply_ms[2],
                after_reply_ms.back());
    EXPECT_GE(after_reply_ms[0], 100.0);
    EXPECT_LE(after_reply_ms[2], 105.0);
}

// An exchange with an instrument that never answers ends when its 4 s wait
// does: not before, and not later than the slack.
TEST_F(Connected, SilentInstrumentFailsAfterTheFourSecondWait)
{
    const auto took = quickest_unheld(4000ms + WAIT_SLACK, [&] {
        instrument.sim().script({step(Kind::silent)});
        const auto before = Clock::now();
        EXPECT_EQ(MODBUS_READ_INPUT_REGISTERS(1, 4, 2), 1);
        EXPECT_GE(Clock::now() - before, 3990ms);
    });
    std::printf("silent exchange: %.1f ms\n", in_ms(took));
    EXPECT_LT(took, 4000ms + WAIT_SLACK);
}

// The exports' call on an instrument that never answers: two 4 s waits on
// one connection and the 100 ms pause of the close, to within the slack.
TEST(RetryPathsTimed, SilentInstrumentGivesNoReplyAfterTwoWaitsOnOneConnection)
{
    Instrument instrument;
    int tries = 0;
    const auto took = quickest_unheld(8100ms + WAIT_SLACK, [&] {
        ++tries;
        instrument.sim().script({step(Kind::silent), step(Kind::silent)});
        const auto before = Clock::now();
        EXPECT_EQ(measure(MARVOK_MODBUS_READ_FPM, instrument.address()), NO_REPLY);
        EXPECT_GE(Clock::now() - before, 8090ms);  // two 4 s waits and the 100 ms pause
    });
    std::printf("two silent exchanges: %.1f ms\n", in_ms(took));
    EXPECT_LT(took, 8100ms + WAIT_SLACK);
    EXPECT_EQ(instrument.sim().requests().size(), 2u * static_cast<unsigned>(tries));
    EXPECT_EQ(instrument.sim().connections_accepted(), tries);
}

}  // namespace
