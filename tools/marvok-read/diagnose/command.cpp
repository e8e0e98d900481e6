/*
 * Runs the --diagnose command from start to end. It starts the socket library, builds the Subject
 * from the first target and the chosen measurement, and runs the diagnosis, with a progress line
 * when stderr is a terminal. It writes the document to stdout, then the plant file when one is
 * asked for. The exit code follows the library's own read, not the diagnosis' cause, unless stdout
 * or the plant file cannot be written.
 */
#include "command.h"

#include "diagnosis.h"
#include "marvok.h"
#include "output.h"
#include "plant_file.h"
#include "probe_net.h"
#include "progress.h"
#include "render.h"
#include "terminal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

// The library's limit on a connect that gets no answer, which the
// diagnosis applies too; tests build both with a shorter one.
#ifndef MARVOK_READ_CONNECT_LIMIT_MS
#define MARVOK_READ_CONNECT_LIMIT_MS 21000
#endif

namespace marvok::read::diagnose {

namespace {

constexpr const char* PROGRAM = "marvok-read";

bool write_plant(const std::string& path, const nlohmann::json& diagnosis)
{
    const PlantFile plant = plant_of(diagnosis);
    // A diagnosis that yields no plant is reported but is not a failure, so the run's exit code
    // stays that of the read.
    if (!plant.plant) {
        std::fprintf(stderr, "%s: no plant file written: %s\n", PROGRAM, plant.why_not.c_str());
        return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << plant.plant->dump(1) << "\n";
    out.close();
    // Checked after close, so an error while flushing the last bytes counts as well.
    if (!out) {
        std::fprintf(stderr, "%s: cannot write the plant file %s: %s\n", PROGRAM, in_quotes(path).c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fprintf(stderr, "%s: plant file written to %s: marvok-sim --config %s serves the instrument as it was\n",
                 PROGRAM, in_quotes(path).c_str(), path.c_str());
    return true;
}

}  // namespace

int run(const Options& options, const std::function<double()>& read)
{
    if (!probe_net::startup()) {
        std::fprintf(stderr, "%s: cannot start the socket library\n", PROGRAM);
        return exit_no_connection;
    }
    Subject subject;
    subject.address = options.targets.front().text;
    // F is read from registers 4 and 5; FPM keeps the Subject defaults, starting at register 0.
    if (!options.read_fpm) {
        subject.label = "F";
        subject.column = "f";
        subject.first_register = 4;
    }
    subject.connect_limit_ms = MARVOK_READ_CONNECT_LIMIT_MS;

    ProgressLine progress(!options.quiet && terminal::is_terminal(terminal::Stream::error));
    const nlohmann::json doc = diagnose(subject, read, [&](const std::string& what) {
        progress.show("diagnosing " + subject.address + ": " + what + " ...", true);
    });
    // Cleared before stdout is written, so the progress line is not mixed into the output on a
    // shared terminal.
    progress.clear();

    const std::string text = options.format == Format::json ? doc.dump() + "\n" : render_text(doc);
    if (!write_stdout(text))
        return exit_no_output;
    if (options.save_plant && !write_plant(*options.save_plant, doc))
        return exit_no_output;
    const std::string result = doc["library"]["result"];
    // The result is one of the three words library_result sets, so every read outcome maps to an
    // exit code.
    return result == "ok" ? exit_all_read : result == "no connection" ? exit_no_connection : exit_no_reply;
}

}  // namespace marvok::read::diagnose
