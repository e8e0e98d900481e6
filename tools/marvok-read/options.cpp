/*
 * Turns the command line into Options, or into the exit code to end with at once.
 * parse_command_line lets CLI11 collect raw text and flags, then runs a chain of checks. Each
 * check runs only while no problem has been found, so the first problem found is the one reported.
 * The parse_* helpers convert raw text into option values, and gather_targets, which runs last,
 * fills in the instruments and whether the run is a plant run. A returned nullopt means the caller
 * goes on to run; any problem ends as one usage line and exit_usage.
 */
#include "options.h"

#include "output.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <string_view>

namespace marvok::read {

namespace {

constexpr const char* PROGRAM = "marvok-read";

// delay_ms is written only when the text passes; anything above the largest short (32767) is
// refused, so "40000" fails while "250" becomes 250.
Problem parse_delay(std::string_view text, short& delay_ms)
{
    int value = 0;
    if (!whole_decimal(text, value) || value > std::numeric_limits<short>::max())
        return "--delay must be a whole number of milliseconds from 0 to 32767, not " + in_quotes(text);
    delay_ms = static_cast<short>(value);
    return {};
}

// Zero is refused as well as bad text: a run reads at least one round.
Problem parse_count(std::string_view text, std::uint64_t& count)
{
    if (!whole_decimal(text, count) || count == 0)
        return "--count must be a whole number of rounds, 1 or more, not " + in_quotes(text);
    return {};
}

// Accepts a plain decimal, fractions included, within EVERY_MIN_SECONDS..EVERY_MAX_SECONDS;
// seconds is written only on success.
Problem parse_every(std::string_view text, double& seconds)
{
    double value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars on its own would take "-1", "inf" and "nan"; requiring a digit or '.' first
    // refuses every sign and word, and the empty text too.
    const bool digit_first = !text.empty() && (std::isdigit(static_cast<unsigned char>(text.front())) ||
                                               text.front() == '.');
    const auto [end, error] = std::from_chars(first, last, value);
    // end != last refuses trailing text such as "5s"; the range check then applies to what is
    // left, so ".5" passes only if 0.5 is within the bounds.
    if (!digit_first || error != std::errc{} || end != last || !std::isfinite(value) ||
        value < EVERY_MIN_SECONDS || value > EVERY_MAX_SECONDS) {
        char range[96];
        std::snprintf(range, sizeof range, "from %g to %g", EVERY_MIN_SECONDS, EVERY_MAX_SECONDS);
        return "--every must be a number of seconds " + std::string(range) + ", not " + in_quotes(text);
    }
    seconds = value;
    return {};
}

// The word is matched case-insensitively: "FPM" sets fpm and clears f, "f" does the reverse,
// "both" sets both. On a bad word neither flag changes.
Problem parse_measure(std::string_view text, bool& fpm, bool& f)
{
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "fpm" || lower == "f" || lower == "both") {
        fpm = lower != "f";
        f = lower != "fpm";
        return {};
    }
    return "--measure must be fpm, f or both, not " + in_quotes(text);
}

// The instruments from the positional arguments, then from each address
// file in turn.
Problem gather_targets(const std::vector<std::string>& positionals,
                       const std::vector<std::string>& files, Options& options)
{
    // Every address goes into one list so that arguments and files share a single order of first
    // appearance. Any problem the list reports, such as a span it refuses, ends the gathering at
    // once.
    AddressList list;
    bool ranges = false;
    for (const std::string& text : positionals) {
        Span span;
        Problem problem = parse_span(text, span);
        if (problem.empty())
            problem = list.add(span);
        if (!problem.empty())
            return problem;
        ranges = ranges || span.size() > 1 || text.find('-') != std::string::npos;
    }
    // Standard input can be consumed only once, so a second "-" is a usage error rather than an
    // empty read.
    bool stdin_read = false;
    for (const std::string& name : files) {
        if (name.empty())
            return "--addresses needs a file name, or - for standard input";
        Problem problem;
        if (name == "-") {
            if (stdin_read)
                return "--addresses - can be given once: standard input is read only once";
            stdin_read = true;
            problem = read_address_file("standard input", stdin, list);
        } else if (std::FILE* file = std::fopen(name.c_str(), "r")) {
            // The file is closed whether or not its read found a problem, and only then is the
            // problem returned.
            problem = read_address_file(name, file, list);
            std::fclose(file);
        } else {
            // errno still holds fopen's failure here, since nothing is called in between.
            problem = "cannot open the address file " + in_quotes(name) + ": " + std::strerror(errno);
        }
        if (!problem.empty())
            return problem;
    }
    // The message depends on whether files were given: with none, the address itself is missing;
    // with some, the files listed nothing.
    if (list.addresses().empty())
        return files.empty() ? "ADDRESS is required (or --addresses FILE)"
                             : "the address files list no address";
    for (const Ipv4 address : list.addresses())
        options.targets.push_back(target_of(address));
    // Plant mode depends on how the addresses were given, not on how many result: one address
    // given through --addresses is still a plant run, with addresses on each line.
    options.plant = positionals.size() > 1 || ranges || !files.empty();
    return {};
}

// CLI11 may spread a message over lines; the caller reports one line.
std::string one_line(std::string text)
{
    // Carriage returns become spaces too, and the trailing spaces this leaves are trimmed, so the
    // "(see ... --help)" suffix follows the message directly.
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The parser's messages quote the command line as it came: made visible
// here like the tool's own.
int usage_error(const std::string& problem)
{
    // visible() spells control characters and non-UTF-8 bytes as \xNN, so raw input quoted by the
    // parser cannot disturb the terminal.
    std::fprintf(stderr, "%s: %s (see %s --help)\n", PROGRAM, visible(one_line(problem)).c_str(),
                 PROGRAM);
    return exit_usage;
}

const char* const DESCRIPTION =
    "Reads the FPM and F measurements of one instrument or of a plant full of\n"
    "them through the Marvok library, loaded at run time as a host application\n"
    "loads it.";

// The library lookup text is inserted just before "Exit status:" in this footer, so that heading
// must stay in it.
const char* const FOOTER = R"(Addresses:
  ADDRESS is an IPv4 address (192.168.0.10) or a range FIRST-LAST of them
  (192.168.0.10-192.168.0.250; ranges run across parts: 10.0.0.250-10.0.1.5).
  An address file has one address or range per line; blank lines,
  everything after "#" and a UTF-8 byte order mark are ignored; a bad line
  is refused naming the file and the line number. Addresses come in the
  order first given (arguments, then files) and each is read once per
  round, however often it is listed. At most 65536 addresses in all, every
  address of a range counted.
  Messages quote bad input with its control characters, and bytes that are
  not UTF-8, spelled \xNN.

Rounds:
  A round reads every instrument once, one after the other: the library
  serialises its calls, so a round of N instruments takes at least N x 100 ms
  (N x 200 ms for both measurements), longer with --delay.
  With --every, rounds start every SECONDS on a fixed grid counted from the
  first one, so they do not drift. A round that overruns its period is
  followed by the next one at once; slots missed entirely are skipped, never
  made up in a burst. Without --every, rounds follow each other at once.

Output:
  Values are printed in the shortest form that reads back as the same number.
  A failed measurement is reported on stderr as "no connection" (the
  instrument did not accept a connection) or "no reply" (it accepted but did
  not answer), unless --quiet; its value is never printed.
  Text: one line per measurement read, "FPM 350.25", "F 50"; in a plant run
  (several addresses, a range or --addresses) each line starts with the
  address: "192.168.0.10 FPM 350.25".
  --csv: a header line, then one row per instrument per round: time, address,
  fpm and/or f, status (ok, no connection or no reply); the same columns for
  one address or many. A failed measurement leaves its cell empty.
  --json: one object per line per instrument per round:
  {"time":"...","address":"...","fpm":350.25,"f":50.0,"status":"ok"}; a
  failed value is null; a value that is not a number is the string "nan",
  "inf" or "-inf".
  The time is ISO 8601 in UTC, taken when the instrument's read began. Every
  line is written out as soon as it is complete.
  The status of a row is its worst measurement: no connection, then no reply.

Summary:
  Printed on stderr at the end of a plant run, after Ctrl-C, or with
  --summary: per instrument the rows read, how many were ok, no connection
  and no reply, and the smallest, mean and largest value of each measurement
  (values that are not finite numbers are left out).

Progress and Ctrl-C:
  When stderr is a terminal, a run of more than one round or instrument keeps
  one progress line there, rewritten as it goes; never in a pipe or a file.
  Ctrl-C (or SIGTERM) finishes the instrument being read (a library call
  cannot be cut short; one that gets no answer takes 8 s), prints the
  summary and exits with 130 (143 after SIGTERM); a second Ctrl-C stops at
  once.

Diagnosis:
  --diagnose ADDRESS reads FPM (F with --measure f) once through the library,
  then repeats the library's connect and exchange step by step, runs a few
  probes (none of which writes to the instrument), and says what failed and
  what to check. --json prints it all as one JSON document. It takes under a
  second for a refusal, about 40 s for a silent instrument, about 63 s for
  an address that never answers (42 s through the library, 21 s repeated).
  --save-plant FILE also writes a plant file with which marvok-sim --config
  FILE behaves as the instrument did. See docs/host-tool.md.

Exit status:
  0    every measurement was read
  1    the library could not be loaded, or lacks one of its functions
  2    the command line is wrong
  3    at least one measurement found no connection
  4    at least one measurement got no reply, and none found no connection
  5    the output could not be written (a full disk, a closed pipe)
  130  stopped by Ctrl-C before the run was complete (143: by SIGTERM)
  When several apply: 5 first, then 130 or 143, then 3, then 4.)";

// Where the library is looked for, as main.cpp does it.
std::string library_lookup()
{
    // The default search is described from the same build macros that Library::load in main.cpp
    // uses; a "." install folder means the program's own folder, which is not repeated.
    const std::string file = MARVOK_LIBRARY_FILE;
    const std::string installed = MARVOK_LIBRARY_FROM_PROGRAM;
    std::string text = "Library:\n  By default " + file + " next to this program, ";
    if (installed != ".")
        text += "then " + installed + "/" + file + "\n  (where an install puts it), ";
    return text + "then the one the system's library\n  search finds; --library PATH names another.\n\n";
}

}  // namespace

std::optional<int> parse_command_line(int argc, char** argv, Options& options)
{
    CLI::App app{DESCRIPTION, PROGRAM};
    app.set_version_flag("--version", std::string(PROGRAM) + " " + MARVOK_TOOL_VERSION);
    std::string footer = FOOTER;
    // find succeeds because FOOTER contains "Exit status:"; the lookup paragraph then sits between
    // Diagnosis and Exit status.
    footer.insert(footer.find("Exit status:"), library_lookup());
    app.footer(footer);
    app.get_formatter()->column_width(24);

    // Values are taken as raw strings and parsed after CLI11 is done, so every message has the
    // tool's own wording.
    std::vector<std::string> addresses, files;
    std::optional<std::string> delay, measure, every, count;
    // --summary and --no-summary are two flags so that neither given can be told apart from either
    // given; see where options.summary is set.
    bool csv = false, json = false, summary = false, no_summary = false;
    app.add_option("ADDRESS", addresses, "IPv4 address (192.168.0.10) or range FIRST-LAST")
        ->type_name("");
    app.add_option("--addresses", files, "Addresses and ranges from FILE, one a line (- stdin)")
        ->type_name("FILE")
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--delay", delay, "Pacing delay passed to the library, 0-32767 (default 0)")
        ->type_name("MS");
    app.add_option("--measure", measure, "What to read: fpm, f or both (default both)")
        ->type_name("WHAT");
    app.add_option("--every", every, "Start a round every SECONDS (fractions allowed)")
        ->type_name("SECONDS");
    app.add_option("--count", count, "Number of rounds (default 1)")->type_name("N");
    app.add_flag("--csv", csv, "Print CSV rows, one per instrument per round");
    app.add_flag("--json", json, "Print JSON objects, one a line, per instrument per round");
    app.add_flag("--summary", summary, "Print the summary on stderr at the end");
    app.add_flag("--no-summary", no_summary, "Never print the summary, not even after Ctrl-C");
    app.add_flag("-q,--quiet", options.quiet,
                 "No progress line, no line on stderr per failed measurement");
    app.add_option("--library", options.library, "Load this library file instead of the default")
        ->type_name("PATH");
    app.add_flag("--revision", options.revision, "Print the library's revision and exit");
    app.add_flag("--diagnose", options.diagnose,
                 "Say why reading ADDRESS fails (or what is odd when it does not)");
    app.add_option("--save-plant", options.save_plant,
                   "With --diagnose: write a marvok-sim plant file that behaves as the instrument did")
        ->type_name("FILE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as a ParseError with the Success code; only the other
        // codes are usage errors.
        if (e.get_exit_code() != static_cast<int>(CLI::ExitCodes::Success))
            return usage_error(e.what());
        // Help and version are output like any other: a full disk or a
        // closed pipe is reported, not taken for success.
        std::ostringstream text;
        // app.exit writes the help or version text into the buffer instead of the console, so the
        // write below can fail and be reported.
        app.exit(e, text, text);
        return write_stdout(text.str()) ? exit_all_read : exit_no_output;
    }

    // csv would win over json here, but the pair is refused further down in any case.
    options.format = csv ? Format::csv : json ? Format::json : Format::text;
    // options.summary stays unset when neither flag is given, so the run decides: a plant run or
    // an interrupted one prints the summary.
    if (summary || no_summary)
        options.summary = summary;
    Problem problem;
    if (options.revision) {
        // Reading options would be silently ignored: the user may have
        // meant to read an instrument and must not be told 103 instead.
        for (const char* reading : {"ADDRESS", "--addresses", "--delay", "--measure", "--every",
                                    "--count", "--csv", "--json", "--summary", "--no-summary"})
            if (app.count(reading) > 0) {
                // --library, --quiet and --diagnose pass this list; a --diagnose given with
                // --revision is refused by the diagnose check below.
                problem = std::string("--revision reads no instrument and cannot be used with ") +
                          reading;
                break;
            }
    }
    // --json, --measure, --quiet and --library remain allowed with a diagnosis.
    if (problem.empty() && options.diagnose) {
        // A diagnosis reads one instrument once, in its own way.
        for (const char* reading : {"--addresses", "--delay", "--every", "--count", "--csv", "--summary",
                                    "--no-summary", "--revision"})
            if (app.count(reading) > 0) {
                problem = std::string("--diagnose reads one instrument once and cannot be used with ") + reading;
                break;
            }
        if (problem.empty() && addresses.size() != 1)
            problem = "--diagnose needs exactly one ADDRESS";
        // addresses[0] exists here because the check above needed exactly one ADDRESS.
        if (problem.empty() && addresses[0].find('-') != std::string::npos)
            problem = "--diagnose needs one ADDRESS, not a range";
        if (problem.empty() && measure) {
            std::string lower(*measure);
            for (char& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Only "both" is refused here; any other bad word is left for parse_measure to report
            // in its own words.
            if (lower == "both")
                problem = "--diagnose reads one measurement: --measure fpm or --measure f";
        }
    }
    if (problem.empty() && options.save_plant && !options.diagnose)
        problem = "--save-plant needs --diagnose";
    if (problem.empty() && options.save_plant && options.save_plant->empty())
        problem = "--save-plant needs a file name";
    if (problem.empty() && csv && json)
        problem = "--csv and --json cannot be used together";
    if (problem.empty() && summary && no_summary)
        problem = "--summary and --no-summary cannot be used together";
    // The value checks come after the combination checks, so a wrong pairing is reported before a
    // bad value.
    if (problem.empty() && delay)
        problem = parse_delay(*delay, options.delay_ms);
    if (problem.empty() && measure)
        problem = parse_measure(*measure, options.read_fpm, options.read_f);
    if (problem.empty() && every) {
        double seconds = 0;
        problem = parse_every(*every, seconds);
        options.every_seconds = seconds;
    }
    if (problem.empty() && count)
        problem = parse_count(*count, options.count);
    if (problem.empty() && options.library && options.library->empty())
        problem = "--library needs a file name";
    // A revision query reads no instrument, so it needs no address; every other run, diagnoses
    // included, needs at least one.
    if (problem.empty() && !options.revision)
        problem = gather_targets(addresses, files, options);
    if (!problem.empty())
        return usage_error(problem);
    return std::nullopt;
}

}  // namespace marvok::read
