// marvok-sim's command line: its options, read into what the plant is to be,
// and the one form of its errors.
#pragma once

#include "sim/config/plant_config.h"

#include <string>
#include <variant>

namespace marvok::sim::app {

// The exit status of a command line, plant file or address refused.
inline constexpr int usage_error = 2;

// What the command line asks for.
struct CommandLine {
    CommandLineLayer request;
    std::string http_token;  // "auto": make one; empty: none given
    bool token_from_environment = false;  // used only when the API is served
    bool dump = false;
};

// The command line read; or, after --help or a refusal (printed), the exit
// status.
std::variant<CommandLine, int> read_command_line(int argc, char** argv);

// "marvok-sim: MESSAGE" on one line on stderr; returns usage_error.
int fail(const std::string& message);
// As fail(), for a command line to be mended: "(see marvok-sim --help)".
int usage(const std::string& message);

}  // namespace marvok::sim::app
