// Running an event loop that outlives its handlers' bugs, for the Modbus
// loop (Asio) and the API's (Boost.Asio) alike.
#pragma once

#include <cstdio>
#include <exception>

namespace marvok::sim {

// Runs `io` until it stops or runs out of work. An exception a handler lets
// out is reported on stderr ("marvok-sim: " `who` and its text) and the loop
// runs on: a bug in one handler should not take the instruments or the API
// down.
template <class Context>
void run_reporting(Context& io, const char* who)
{
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "marvok-sim: %s%s\n", who, e.what());
        }
    }
}

}  // namespace marvok::sim
