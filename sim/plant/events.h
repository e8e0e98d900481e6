// What happens at the instruments, as the event stream shows it, and the
// rings its readers take it from: the serving thread publishes without
// waiting on any reader.
#pragma once

#include "sim/plant/behaviour.h"
#include "sim/plant/protocol.h"
#include "sim/system/sync.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace marvok::sim {

// Milliseconds since the Unix epoch.
std::int64_t unix_ms();

// A Modbus client as the simulator's accept saw it: its IPv4 address (the
// value of its four bytes, first byte highest) and port. Port 0, which no
// TCP peer has, stands for a client that cannot be written so (an IPv6 one).
struct Client {
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    bool known() const { return port != 0; }
    friend bool operator==(const Client&, const Client&) = default;
};

// "ADDR:PORT" appended to `out`, with neither allocation nor formatting
// library on the way.
void append_client(std::string& out, Client client);
std::string to_string(Client client);

// One thing that happened at an instrument, as the event stream shows it.
struct InstrumentEvent {
    enum class Kind : std::uint8_t { request, connection_open, connection_closed } kind = Kind::request;
    std::int64_t t = 0;  // unix_ms()
    // Counts the events published, from 0; the same event has the same
    // number for every subscriber, so its text can be made once.
    std::uint64_t sequence = 0;
    std::uint32_t instrument = 0;
    int connection = 0;
    Client client;
    // Requests only: the header's transaction and unit, when the request
    // was complete (unix ms), and the microseconds from then to the reply
    // handed to the socket (-1: nothing sent).
    std::uint16_t transaction = 0;
    std::uint8_t unit = 0;
    std::int64_t received = 0;
    std::int64_t latency_us = -1;
    // Requests only: the function code, first address and count (0 when
    // the request has no such fields), what was applied, and the bytes sent.
    std::uint8_t function = 0;
    std::uint16_t address = 0, count = 0;
    Applied applied;
    bool replied = false;
    std::uint16_t reply_size = 0;
    std::array<std::uint8_t, protocol::max_frame_size> reply{};
};

// One reader of the event stream: a ring of fixed size that the publisher
// never waits on; when it is full the newest events are dropped and counted.
class Subscriber {
public:
    Subscriber(std::size_t capacity, std::vector<bool> wants);
    bool wants(std::uint32_t instrument) const { return wants_.empty() || wants_[instrument]; }
    bool push(const InstrumentEvent& event);  // false when dropped
    // Moves what is waiting into `out`; returns the events dropped since the
    // last call.
    std::uint64_t take(std::vector<InstrumentEvent>& out);

private:
    Mutex mutex_;
    std::vector<InstrumentEvent> ring_;
    std::size_t head_ = 0, size_ = 0;
    std::uint64_t dropped_ = 0;
    const std::vector<bool> wants_;  // by instrument; empty: all
};

}  // namespace marvok::sim
