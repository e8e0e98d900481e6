// marvok-read: reads an instrument's measurements through the Marvok library,
// loaded by file name and resolved by function name as any host does it.
#include "diagnose/command.h"
#include "dynlib.h"
#include "interrupt.h"
#include "marvok.h"
#include "options.h"
#include "output.h"
#include "streams.h"
#include "progress.h"
#include "schedule.h"
#include "summary.h"
#include "terminal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

// How long the library waits for a connection that gets no answer, on
// each of its two attempts; tests build the tool and the library with a
// shorter one.
#ifndef MARVOK_READ_CONNECT_LIMIT_MS
#define MARVOK_READ_CONNECT_LIMIT_MS 21000
#endif

namespace marvok::read {

namespace {

using RevisionFunction = double(MARVOK_CALL*)(void);
using ReadFunction = double(MARVOK_CALL*)(short, short, short, short, short);

// Calling through a pointer of the wrong convention would corrupt the stack
// on 32-bit Windows; tie the types to the header's declarations.
static_assert(std::is_same_v<RevisionFunction, decltype(&MARVOK_MODBUS_READ_DLL_SOFTWARE_REVISION)>);
static_assert(std::is_same_v<ReadFunction, decltype(&MARVOK_MODBUS_READ_FPM)>);
static_assert(std::is_same_v<ReadFunction, decltype(&MARVOK_MODBUS_READ_F)>);

constexpr const char* PROGRAM = "marvok-read";

class Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { dynlib::close(handle_); }

    // Loads the library and resolves its functions; on failure says why in
    // one line on stderr and returns false.
    bool load(const std::optional<std::string>& requested)
    {
        if (requested)
            return load_requested(*requested);
        // Beside the program, as in the build tree and on Windows; then in the
        // library folder of the tree it is installed in (bin/../lib), so that
        // an installed tool needs neither --library nor LD_LIBRARY_PATH.
        namespace fs = std::filesystem;
        std::vector<fs::path> folders;
        if (const std::string directory = dynlib::executable_directory(); !directory.empty()) {
            folders.emplace_back(directory);
            if (std::string_view(MARVOK_LIBRARY_FROM_PROGRAM) != ".")
                folders.push_back((fs::path(directory) / MARVOK_LIBRARY_FROM_PROGRAM).lexically_normal());
        }
        std::error_code ignored;
        for (const fs::path& folder : folders) {
            const fs::path file = folder / MARVOK_LIBRARY_FILE;
            // A file that is there but does not load is reported as it is:
            // another one found elsewhere would hide the fault.
            if (fs::exists(file, ignored))
                return open_and_resolve(file.string(), in_quotes(file.string()));
        }
        std::string error;
        handle_ = dynlib::open(MARVOK_LIBRARY_FILE, error);
        if (!handle_) {
            std::string tried;
            for (const fs::path& folder : folders)
                tried += (tried.empty() ? "not in " : ", nor in ") + in_quotes(folder.string());
            tried += tried.empty() ? "not found by the system's search" : ", nor found by the system's search";
            std::fprintf(stderr,
                         "%s: cannot load the library %s: %s (%s); give its path with --library PATH, "
                         "or add its folder to %s\n",
                         PROGRAM, MARVOK_LIBRARY_FILE, tried.c_str(), visible(error).c_str(),
                         dynlib::search_path_variable());
            return false;
        }
        return resolve_all(MARVOK_LIBRARY_FILE);
    }

    RevisionFunction revision = nullptr;
    ReadFunction fpm = nullptr;
    ReadFunction f = nullptr;

private:
    bool load_requested(const std::string& requested)
    {
        namespace fs = std::filesystem;
        std::error_code ignored;
        fs::path path(requested);
        // A bare name that exists here means this file: the loader would
        // otherwise search its own directories and might load another.
        if (!path.has_parent_path() && fs::is_regular_file(path, ignored))
            path = fs::path(".") / path;
        return open_and_resolve(path.make_preferred().string(), in_quotes(requested));
    }

    // `shown` names the file in messages.
    bool open_and_resolve(const std::string& path, const std::string& shown)
    {
        std::string error;
        handle_ = dynlib::open(path, error);
        if (!handle_) {
            std::fprintf(stderr, "%s: cannot load the library %s: %s\n", PROGRAM, shown.c_str(),
                         visible(error).c_str());
            return false;
        }
        return resolve_all(path);
    }

    bool resolve_all(const std::string& path)
    {
        return resolve("MARVOK_MODBUS_READ_DLL_SOFTWARE_REVISION", revision, path) &&
               resolve("MARVOK_MODBUS_READ_FPM", fpm, path) && resolve("MARVOK_MODBUS_READ_F", f, path);
    }

    template <typename Function>
    bool resolve(const char* name, Function& function, const std::string& path)
    {
        std::string error;
        const dynlib::Function found = dynlib::symbol(handle_, name, error);
        if (!found) {
            std::fprintf(stderr, "%s: the library %s has no function %s: %s\n", PROGRAM,
                         in_quotes(path).c_str(), name, visible(error).c_str());
            return false;
        }
        function = reinterpret_cast<Function>(found);
        return true;
    }

    dynlib::Handle handle_ = nullptr;
};

struct Measurement {
    MeasurementName name;
    ReadFunction read;
};

// What the time a failed call took tells of its cause: the library itself
// says nothing more.
std::string failure_cause(Outcome outcome, double ms)
{
    char time[32];
    if (ms < 1)
        std::snprintf(time, sizeof time, "under 1 ms");
    else if (ms < 1000)
        std::snprintf(time, sizeof time, "%.0f ms", ms);
    else
        std::snprintf(time, sizeof time, "%.1f s", ms / 1000);
    if (outcome == Outcome::no_connection) {
        if (ms >= MARVOK_READ_CONNECT_LIMIT_MS / 2)
            return std::string("no answer in ") + time +
                   ": it is off, the address is wrong, or a firewall drops the connection";
        // Windows tries a refused connect again for a second or two.
        return std::string(ms < 1000 ? "turned away at once (" : "turned away (") + time +
               "): nothing listens on its port 502, or there is no route to it";
    }
    if (ms >= 7500)
        return std::string("nothing within the two 4 s waits (") + time + ")";
    if (ms < 1000)
        return std::string("turned down at once (") + time +
               "): an exception, a closed connection, or a reply of the wrong length";
    return std::string("no valid reply after ") + time;
}

class Reader {
public:
    Reader(const Options& options, std::vector<Measurement> measurements)
        : options_(options),
          measurements_(std::move(measurements)),
          format_(options.format, options.plant, names()),
          summary_(names(), options.targets),
          single_(!options.plant && options.count == 1),
          // A single read shows that it waits: one that gets no answer
          // would otherwise print nothing for 8 s, or 42 s.
          progress_(!options.quiet && terminal::is_terminal(terminal::Stream::error)),
          shared_terminal_(terminal::is_terminal(terminal::Stream::output))
    {
    }

    int run()
    {
        warn_if_period_too_short();
        interrupt::install(progress_.enabled());
        const bool written = write(format_.header()) && poll();
        progress_.clear();
        interrupted_ = interrupt::requested();
        if (options_.summary.value_or(options_.plant || interrupted_)) {
            std::string rounds = std::to_string(rounds_started_);
            if (!written)
                rounds += " of " + std::to_string(options_.count) + " rounds, stopped: no output";
            else if (interrupted_)
                rounds += " of " + std::to_string(options_.count) + " rounds, interrupted";
            else
                rounds += rounds_started_ == 1 ? " round" : " rounds";
            std::fprintf(stderr, "summary: %s\n%s", rounds.c_str(), summary_.table().c_str());
            std::fflush(stderr);
        }
        if (!written)
            return exit_no_output;
        // The run is not complete: a script must not take it for one.
        if (const int signal = interrupt::signal_number())
            return exit_interrupted_base + signal;
        if (worst_ == Outcome::no_connection)
            return exit_no_connection;
        if (worst_ == Outcome::no_reply)
            return exit_no_reply;
        return exit_all_read;
    }

private:
    std::vector<MeasurementName> names() const
    {
        std::vector<MeasurementName> names;
        for (const Measurement& m : measurements_)
            names.push_back(m.name);
        return names;
    }

    // Every round until the count, a stop asked for, or output that cannot
    // be written (then false). Each row is written out as soon as it is
    // read, so that a run that is cut short keeps every row so far.
    bool poll()
    {
        std::optional<Schedule> schedule;
        if (options_.every_seconds)
            schedule.emplace(*options_.every_seconds);
        for (std::uint64_t round = 0; round < options_.count; ++round) {
            if (round > 0 && schedule && !schedule->wait_for_next_slot(interrupt::requested)) {
                interrupted_ = true;
                return true;
            }
            round_failures_ = {};
            for (std::size_t i = 0; i < options_.targets.size(); ++i) {
                if (interrupt::requested()) {
                    interrupted_ = true;
                    return true;
                }
                if (i == 0)
                    ++rounds_started_;
                show_progress(i);
                const Row row = read(options_.targets[i]);
                summary_.add(i, row);
                // Reading on when nothing can be written would lose every value.
                if (!write(format_.lines(row)))
                    return false;
            }
            // The line stays up while the next round is awaited: show it whole.
            show_progress(options_.targets.size(), true);
        }
        return true;
    }

    // One row: every selected measurement of one instrument, also after a
    // stop was asked for, so that no row is left half read.
    Row read(const Target& target)
    {
        Row row;
        row.time = std::chrono::system_clock::now();
        row.target = &target;
        const auto& a = target.parts;
        for (const Measurement& m : measurements_) {
            Reading reading;
            if (single_)
                progress_.show("reading " + std::string(m.name.label) + " from " + target.text +
                                   " (a silent instrument takes 8 s, one that is off 42 s)",
                               true);
            const auto started = std::chrono::steady_clock::now();
            reading.value = m.read(a[0], a[1], a[2], a[3], options_.delay_ms);
            const auto took = std::chrono::steady_clock::now() - started;
            if (reading.value == MARVOK_RESULT_NO_CONNECTION)
                reading.outcome = Outcome::no_connection;
            else if (reading.value == MARVOK_RESULT_NO_REPLY)
                reading.outcome = Outcome::no_reply;
            if (reading.outcome != Outcome::ok) {
                if (!options_.quiet)
                    report_failure(target, m, reading.outcome, took);
                worst_ = std::max(worst_, reading.outcome);
            }
            row.readings.push_back(reading);
        }
        const Outcome status = row.status();
        if (status == Outcome::no_connection)
            ++round_failures_.no_connection;
        else if (status == Outcome::no_reply)
            ++round_failures_.no_reply;
        return row;
    }

    // The failure with what its time tells, and, on the first failure of
    // the run, where to find out more.
    void report_failure(const Target& target, const Measurement& m, Outcome outcome,
                        std::chrono::steady_clock::duration took)
    {
        progress_.clear();
        const std::string why = failure_cause(outcome, std::chrono::duration<double, std::milli>(took).count());
        std::string hint;
        if (!hinted_) {
            hinted_ = true;
            hint = " (marvok-read --diagnose " + target.text +
                   " says why; see Troubleshooting in docs/host-tool.md)";
        }
        std::fprintf(stderr, "%s: %s %s reading %s: %s%s\n", PROGRAM,
                     outcome == Outcome::no_connection ? "no connection to" : "no reply from",
                     target.text.c_str(), m.name.label, why.c_str(), hint.c_str());
        std::fflush(stderr);
    }

    // Each measurement costs at least the library's 100 ms pause before it
    // closes (the delay, when longer): a period shorter than a round can
    // be makes every round overrun, which the user must know of once the
    // run takes a second or more longer than asked for.
    void warn_if_period_too_short() const
    {
        if (!options_.every_seconds || options_.count < 2)
            return;
        const double per_read_ms = std::max(100, static_cast<int>(options_.delay_ms));
        const double round_s = static_cast<double>(options_.targets.size() * measurements_.size()) * per_read_ms / 1000;
        const double overrun_s = (round_s - *options_.every_seconds) * static_cast<double>(options_.count - 1);
        if (overrun_s < 1)
            return;
        std::fprintf(stderr,
                     "%s: warning: --every %s is shorter than its rounds can be: %zu instrument%s x %zu "
                     "measurement%s that answer take at least %s s (%.0f ms each), so the rounds follow "
                     "each other at once\n",
                     PROGRAM, format_value(*options_.every_seconds).c_str(), options_.targets.size(),
                     options_.targets.size() == 1 ? "" : "s", measurements_.size(),
                     measurements_.size() == 1 ? "" : "s", format_value(round_s).c_str(), per_read_ms);
        std::fflush(stderr);
    }

    bool write(const std::string& text)
    {
        // Output to the terminal the progress line is on takes its place.
        if (shared_terminal_ && !text.empty())
            progress_.clear();
        return write_stdout(text);
    }

    void show_progress(std::size_t done, bool at_once = false)
    {
        if (single_)
            return;  // its own line says what it reads
        std::string text = "round " + std::to_string(rounds_started_) + "/" +
                           std::to_string(options_.count) + ": " + std::to_string(done) + "/" +
                           std::to_string(options_.targets.size()) + " instruments";
        if (round_failures_.no_connection)
            text += ", " + std::to_string(round_failures_.no_connection) + " no connection";
        if (round_failures_.no_reply)
            text += ", " + std::to_string(round_failures_.no_reply) + " no reply";
        progress_.show(text, at_once);
    }

    const Options& options_;
    std::vector<Measurement> measurements_;
    RowFormat format_;
    Summary summary_;
    bool single_;  // one instrument, one round
    bool hinted_ = false;  // the first failure has said where to find out more
    ProgressLine progress_;
    bool shared_terminal_;
    Outcome worst_ = Outcome::ok;
    std::uint64_t rounds_started_ = 0;
    bool interrupted_ = false;  // a stop was asked for
    struct {
        std::uint64_t no_connection = 0, no_reply = 0;
    } round_failures_;
};

}  // namespace

int run(int argc, char** argv)
{
    streams::prepare();
    Options options;
    if (const std::optional<int> exit_code = parse_command_line(argc, argv, options))
        return *exit_code;

    Library library;
    if (!library.load(options.library))
        return exit_no_library;

    if (options.revision) {
        return write_stdout(format_value(library.revision()) + "\n") ? exit_all_read : exit_no_output;
    }

    if (options.diagnose) {
        const auto& a = options.targets.front().parts;
        const ReadFunction read = options.read_fpm ? library.fpm : library.f;
        return diagnose::run(options, [&] { return read(a[0], a[1], a[2], a[3], 0); });
    }

    std::vector<Measurement> measurements;
    if (options.read_fpm)
        measurements.push_back({{"FPM", "fpm"}, library.fpm});
    if (options.read_f)
        measurements.push_back({{"F", "f"}, library.f});
    return Reader(options, std::move(measurements)).run();
}

}  // namespace marvok::read

int main(int argc, char** argv) { return marvok::read::run(argc, argv); }
