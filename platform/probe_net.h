// Sockets for the host tool's diagnosis: a connect that says how it failed
// (refused, no answer, no route) and receives that say how they ended
// (closed, reset, nothing in time), which the library's own socket calls
// fold into one failure. probe_net_posix.cpp uses BSD sockets,
// probe_net_win.cpp Windows Sockets. Every wait is bounded by its caller.
#pragma once

#include <cstdint>
#include <string>

namespace marvok::probe_net {

using Socket = std::intptr_t;
constexpr Socket no_socket = -1;

// Starts the socket library where one must be started; false when it cannot.
bool startup();

enum class ConnectOutcome { connected, refused, no_answer, no_route, failed };

struct Connected {
    ConnectOutcome outcome = ConnectOutcome::failed;
    Socket socket = no_socket;  // only when connected
    std::string error;          // the system's words, when not connected
};

// A TCP connection to `ipv4` (dotted decimal) at `port`, given up after
// `limit_ms` without an answer.
Connected connect(const std::string& ipv4, std::uint16_t port, long limit_ms);

// Sends all of `data`; false when the connection would not take it.
bool send_all(Socket socket, const std::uint8_t* data, int length);

enum class ReceiveOutcome { data, timed_out, closed, reset, failed };

struct Received {
    ReceiveOutcome outcome = ReceiveOutcome::failed;
    int count = 0;  // bytes received, for data
};

// Waits up to `wait_ms` for the socket to be readable, then receives at
// most `capacity` bytes once.
Received receive(Socket socket, std::uint8_t* into, int capacity, long wait_ms);

void close(Socket socket);

// Microseconds on a clock that never goes back.
std::uint64_t now_us();

}  // namespace marvok::probe_net
