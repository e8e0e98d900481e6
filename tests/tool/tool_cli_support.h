// What the tests of marvok-read without an instrument share: running the
// tool with any arguments, and checking that what it printed is safe on a
// terminal.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

namespace marvok::test {

using namespace std::chrono_literals;

inline ProcessResult run_tool(std::vector<std::string> args, const std::string& program = MARVOK_READ_PROGRAM)
{
    args.insert(args.begin(), program);
    return marvok::test::run_process(args, 20s);
}

// No byte a terminal would act on: no control characters, no DEL, no
// C1 controls, no bytes that are not UTF-8 (bytes from 0x80 are only
// allowed as the message's own UTF-8, which these tests never produce).
inline bool terminal_safe(const std::string& line)
{
    for (const char c : line)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)
            return false;
    return true;
}

inline std::string joined(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args)
        text += (text.empty() ? "'" : " '") + a + "'";
    return text.empty() ? "(none)" : text;
}

}  // namespace marvok::test
