// What a plain read says when it fails, and when its period cannot be kept:
// the time a failed call took tells a refusal from a connection that got no
// answer, and a fast refusal of the reply from 8 s of silence; the first
// failure of a run points to --diagnose; a period shorter than a round of
// instruments that answer is warned of once. The tool and the library are
// the builds with a 300 ms connect limit (tests/diagnose.cmake).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instrument.h"
#include "loopback.h"
#include "process.h"
#include "unanswered.h"

namespace {

using namespace std::chrono_literals;

marvok::test::ProcessResult read(std::vector<std::string> args)
{
    args.insert(args.begin(), MARVOK_READ_SHORT_CONNECT);
    args.insert(args.end(), {"--library", MARVOK_SHORT_CONNECT_LIBRARY});
    return marvok::test::run_process(args, 60s);
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// Each failure says what its time tells of the cause; only the first one
// of the run points to the diagnosis.
TEST(ReadHints, FailuresSayWhatTheirTimeTells)
{
    marvok::test::RefusingAddress refusing;
    marvok::test::UnansweredAddress unanswered;
    marvok::sim::Options exception;
    exception.fault = *marvok::sim::parse_fault("exception");
    marvok::test::Instrument refusing_replies(exception);
    marvok::sim::Options silent;
    silent.fault = *marvok::sim::parse_fault("silent");
    marvok::test::Instrument silent_one(silent);

    const auto r = read({refusing.address().text, unanswered.address().text, refusing_replies.address().text,
                         silent_one.address().text, "--measure", "fpm"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("no connection to " + refusing.address().text + " reading FPM: turned away at once"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("no connection to " + unanswered.address().text + " reading FPM: no answer in "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("no reply from " + refusing_replies.address().text + " reading FPM: turned down at once"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("no reply from " + silent_one.address().text +
                         " reading FPM: nothing within the two 4 s waits"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count(r.err, "--diagnose"), 1u) << r.err;
    EXPECT_NE(r.err.find("marvok-read --diagnose " + refusing.address().text + " says why"), std::string::npos);
}

// A period shorter than a round of answering instruments can take is
// warned of once, before the first row; a period that fits is not.
TEST(ReadHints, APeriodTooShortForARoundIsWarnedOfOnce)
{
    marvok::test::Instrument instrument;
    // Two measurements: at least 200 ms a round, against 50 ms asked for.
    const auto tight = read({instrument.address().text, "--csv", "--every", "0.05", "--count", "10"});
    EXPECT_EQ(tight.exit_code, 0) << tight.err;
    EXPECT_EQ(count(tight.err, "warning: --every 0.05 is shorter than its rounds can be"), 1u) << tight.err;
    EXPECT_NE(tight.err.find("take at least 0.2 s"), std::string::npos) << tight.err;

    const auto fits = read({instrument.address().text, "--csv", "--every", "0.3", "--count", "3"});
    EXPECT_EQ(fits.exit_code, 0) << fits.err;
    EXPECT_EQ(fits.err.find("warning"), std::string::npos) << fits.err;
}

}  // namespace

namespace {

// On a terminal, a single read shows what it waits for until its line is
// printed; in a pipe nothing of it appears.
TEST(ReadHints, ASingleReadShowsThatItWaitsOnATerminal)
{
    marvok::sim::Options silent;
    silent.fault = *marvok::sim::parse_fault("silent");
    marvok::test::Instrument instrument(silent);
    const std::string command = std::string("'") + MARVOK_READ_SHORT_CONNECT + "' " + instrument.address().text +
                                " --measure fpm --library '" + MARVOK_SHORT_CONNECT_LIBRARY + "'";
    // script(1) runs it on a pseudo-terminal; stdout and stderr both arrive
    // on its stdout.
    const auto shown = marvok::test::run_process(
        {"script", "--quiet", "--return", "--command", command, "/dev/null"}, 60s);
    EXPECT_EQ(shown.exit_code, 4) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("reading FPM from " + instrument.address().text), std::string::npos) << shown.out;
    // The failure line replaces it: what follows the last carriage return
    // before the failure is the failure alone.
    EXPECT_NE(shown.out.find("\rmarvok-read: no reply from"), std::string::npos) << shown.out;

    const auto piped = read({instrument.address().text, "--measure", "fpm"});
    EXPECT_EQ(piped.err.find("reading FPM from"), std::string::npos) << piped.err;
}

}  // namespace
