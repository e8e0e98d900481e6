// The library's exchange, repeated with every step recorded: the request it
// sends, each piece of the reply with its time after the request and its
// bytes, how the gathering ended, the rest of an earlier reply dropped
// first, and each reply check with its verdict. The rules are the library's
// (modbus/transactions.cpp): pieces are gathered within the one wait while
// the reply is shorter than it must be and its header says more is due; a
// reply left unfinished is dropped by the next exchange on the connection.
#pragma once

#include "frames.h"
#include "probe_net.h"

#include <optional>
#include <string>
#include <vector>

namespace marvok::read::diagnose {

struct Piece {
    double ms;  // after the request was sent
    Bytes bytes;
};

enum class Ending { complete, timed_out, closed, reset, failed, not_sent };
const char* ending_text(Ending ending);  // "complete", "timed-out", ...

struct Check {
    const char* name;  // "length-at-least", "function-code-top-bit", "length-exact"
    bool passed;
};

struct ExchangeRecord {
    Bytes request;
    long wait_ms = read_wait_ms;
    std::vector<Piece> dropped;  // of an earlier reply, before this one's
    std::vector<Piece> pieces;
    Ending ending = Ending::failed;
    double ending_ms = 0;
    int expected = 0;  // the length a passing reply has
    int received = 0;
    Bytes reply;       // all pieces together
    std::vector<Check> checks;  // in the library's order, up to the first that fails
    bool passed = false;
    std::optional<int> exception_code;
    int left_due = 0;  // bytes the reply's header says are still to come

    // A cause word for what went wrong ("no-reply", "exception", ...), or
    // "ok".
    std::string cause() const;
};

// One connection and what is due on it of a reply an exchange left
// unfinished, as the library keeps it.
class Connection {
public:
    explicit Connection(probe_net::Socket socket) : socket_(socket) {}
    ~Connection() { probe_net::close(socket_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // One read of `count` registers from `first`, waiting `wait_ms` from
    // the request (the library: 4000).
    ExchangeRecord read(int unit, int function, int first, int count, long wait_ms = read_wait_ms);

    probe_net::Socket socket() const { return socket_; }

private:
    probe_net::Socket socket_;
    std::uint8_t frame_[frame_size] = {};
    int pending_ = 0;
};

}  // namespace marvok::read::diagnose
