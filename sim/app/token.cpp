/*
 * Checks a control-API token and reads one from a file. token_problem() accepts "auto" outright,
 * and otherwise wants printable ASCII with no spaces, at least 16 characters long.
 * read_token_file() takes the file's first line without its line end.
 */
#include "sim/app/token.h"

#include <fstream>
#include <stdexcept>

namespace marvok::sim {

std::optional<std::string> token_problem(const std::string& token)
{
    constexpr std::size_t shortest = 16;
    if (token == "auto")
        return std::nullopt;
    // Allows 0x21 to 0x7E. Where char is signed, a byte above 0x7F is negative and fails c <= ' '
    // instead.
    for (const char c : token)
        if (c <= ' ' || c > '~')
            return "the token may hold only printable ASCII, with no spaces ('auto' makes one)";
    // Characters are checked first, so a short token with a space gets the character message.
    if (token.size() < shortest)
        return "the token must be at least " + std::to_string(shortest) +
               " characters, not " + std::to_string(token.size()) + " ('auto' makes one)";
    return std::nullopt;
}

std::string read_token_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::invalid_argument("cannot read " + path);
    // A token is short; a huge file is not one.
    std::string line;
    char c = 0;
    // Reading stops at the first newline or once the line passes 4096 characters, so a large file
    // is never read whole.
    while (in.get(c) && c != '\n' && line.size() <= 4096)
        line += c;
    // Drops the CR of a CRLF line end.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    // An empty file and an empty first line are refused alike.
    if (line.empty())
        throw std::invalid_argument(path + " holds no token on its first line");
    return line;
}

}  // namespace marvok::sim
