// Where the control API's token comes from, and what a token may be. On a
// shared machine a token on the command line is shown to every user by ps;
// a file only its owner reads, or the environment, is not.
#pragma once

#include <optional>
#include <string>

namespace marvok::sim {

// The variable read when neither --http-token nor --http-token-file is given.
inline constexpr const char* token_variable = "MARVOK_SIM_HTTP_TOKEN";

// Why `token` cannot be the API's token (it would break the header or the
// URL it travels in, or be guessed): nothing when it can. "auto" can.
std::optional<std::string> token_problem(const std::string& token);

// The token in a file: its first line, without the line end. Throws
// std::invalid_argument saying why it cannot be read.
std::string read_token_file(const std::string& path);

}  // namespace marvok::sim
