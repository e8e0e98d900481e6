// The connect's own limit on POSIX, in a build of the library whose limit is
// 300 ms instead of 21 s (tests/CMakeLists.txt): an instrument whose SYNs go
// unanswered is given up after the limit, on each of the two attempts; a
// refused connection still fails at once; a connection that is made leaves
// the socket blocking, as the exchange expects it; and signals do not cut
// the wait short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>

#include <chrono>

#include "descriptors.h"
#include "instrument.h"
#include "library.h"
#include "loopback.h"
#include "marvok.h"
#include "modbus.h"
#include "unanswered.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using marvok::test::measure;
using marvok::test::open_descriptors;
using marvok::test::open_on;
using marvok::test::started_minus_stopped;

constexpr auto limit = 300ms;

TEST(ConnectLimit, AnUnansweredAddressIsGivenUpAfterTheLimit)
{
    marvok::test::UnansweredAddress silent;
    const long balance = started_minus_stopped();
    const int descriptors = open_descriptors();
    const auto before = Clock::now();
    EXPECT_EQ(open_on(silent.address()), 1);
    const auto took = Clock::now() - before;
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 700ms);  // far below the kernel's two minutes
    EXPECT_EQ(started_minus_stopped(), balance);
    EXPECT_EQ(open_descriptors(), descriptors) << "the given-up socket is closed";
}

TEST(ConnectLimit, ACallToAnUnansweredAddressGivesNoConnectionAfterTwoLimits)
{
    marvok::test::UnansweredAddress silent;
    const long balance = started_minus_stopped();
    const auto before = Clock::now();
    EXPECT_EQ(measure(MARVOK_MODBUS_READ_FPM, silent.address(), 500), MARVOK_RESULT_NO_CONNECTION);
    const auto took = Clock::now() - before;
    EXPECT_GE(took, 2 * limit) << "two attempts, each waiting out the limit";
    EXPECT_LT(took, 2 * limit + 1s) << "no pause, no pacing delay";
    EXPECT_EQ(started_minus_stopped(), balance);
}

TEST(ConnectLimit, ARefusedConnectionStillFailsAtOnce)
{
    marvok::test::RefusingAddress nobody;
    const auto before = Clock::now();
    EXPECT_EQ(measure(MARVOK_MODBUS_READ_F, nobody.address()), MARVOK_RESULT_NO_CONNECTION);
    // Far inside the limit; the exact figure is the timing tests'.
    EXPECT_LT(Clock::now() - before, limit / 2);
}

TEST(ConnectLimit, AConnectionMadeLeavesTheSocketBlocking)
{
    marvok::test::Instrument instrument;
    ASSERT_EQ(open_on(instrument.address()), 0);
    const int flags = fcntl(static_cast<int>(MODBUS_CONTEXT.sock), F_GETFL);
    EXPECT_NE(flags, -1);
    EXPECT_EQ(flags & O_NONBLOCK, 0);
    EXPECT_EQ(MODBUS_READ_INPUT_REGISTERS(1, 0, 2), 0);
    MODBUS_CLOSE();
}

void on_alarm(int) {}

TEST(ConnectLimit, SignalsDoNotCutTheWaitShort)
{
    marvok::test::UnansweredAddress silent;
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART: calls see EINTR
    sigaction(SIGALRM, &action, nullptr);
    itimerval every_5ms{{0, 5000}, {0, 5000}};
    setitimer(ITIMER_REAL, &every_5ms, nullptr);
    const auto before = Clock::now();
    const int result = open_on(silent.address());
    const auto took = Clock::now() - before;
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);  // the no-op handler stays: a late alarm is harmless
    EXPECT_EQ(result, 1);
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + 700ms);
}

}  // namespace
