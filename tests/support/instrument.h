// An in-process simulated instrument on a loopback address of its own, and a
// raw Modbus/TCP client with bounded waits to talk to it byte by byte.
#pragma once

#include "loopback.h"
#include "sim/serving/simulator.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace marvok::test {

class Instrument {
public:
    // Serves on a fresh random loopback address (options.listen is ignored)
    // at options.port, in the background until destroyed.
    explicit Instrument(sim::Options options = {});
    const Loopback& address() const { return address_; }
    sim::Simulator& sim() { return *sim_; }

private:
    Loopback address_;
    std::unique_ptr<sim::Simulator> sim_;
};

using Bytes = std::vector<std::uint8_t>;

// A Modbus/TCP frame: header (protocol id 0, length from the PDU) + PDU.
Bytes modbus_frame(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu);
// A request for `count` registers from `address` with function 3 or 4.
Bytes read_request(std::uint16_t transaction, std::uint8_t function, std::uint16_t address,
                   std::uint16_t count, std::uint8_t unit = 1);

// A blocking TCP client; every receive waits at most the time given.
class RawClient {
public:
    enum class Status { data, timeout, eof, reset, error };
    struct Received {
        Status status = Status::timeout;  // how the receive ended
        Bytes bytes;                      // what came before that
        int error = 0;                    // errno for Status::error
        // When the kernel received the last bytes read: bytes of one TCP
        // segment share it, so two pieces sent apart show their gap here
        // however late this thread got to read them.
        std::chrono::nanoseconds arrived{};
    };

    // Throws std::runtime_error when the connection cannot be made.
    explicit RawClient(const std::string& address, std::uint16_t port = 502);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends all of `bytes`; throws std::runtime_error on failure.
    void send(std::span<const std::uint8_t> bytes);
    // What one recv() of at most `most` bytes returns, once something
    // arrives within `wait`.
    Received receive_some(std::chrono::milliseconds wait, std::size_t most = SIZE_MAX);
    // Up to `count` bytes, gathered until `wait` has passed.
    Received receive(std::size_t count, std::chrono::milliseconds wait);
    // One whole frame as its header announces it (status data when complete).
    Received receive_frame(std::chrono::milliseconds wait);
    void close();

private:
    Received receive_bytes(std::size_t count, std::chrono::milliseconds wait, bool one_recv);

    int fd_ = -1;
};

const char* to_string(RawClient::Status status);

// An instrument that answers each request with a reply of two registers
// carrying `value`, cut into pieces at chosen places and sent with chosen
// pauses: what the client sees of a TCP stack that writes a reply in parts,
// or of a network path that cuts it. It serves one connection at a time on a
// fresh random loopback address, port 502, and answers requests in order, as
// an instrument does: the next request is answered once the last reply is
// out. It notes every request the moment it comes, even while it is still
// sending an earlier reply.
class PiecewiseInstrument {
public:
    using Wall = std::chrono::system_clock;  // the clock of the kernel's time stamps
    struct Piece {
        std::size_t end;                  // the reply's bytes up to here (13: the rest)
        std::chrono::milliseconds after;  // pause before it: from the request, or the last piece
    };
    // How one request is answered; no pieces: never.
    using Plan = std::vector<Piece>;
    // One request answered: when it reached this machine's TCP stack, and
    // when the last piece of its reply was due to go out (it went out no
    // sooner). The connection was open for all of that time.
    struct Exchange {
        Wall::time_point arrived, replied;
    };

    // Request n gets plans[n]; requests beyond the plans are never answered.
    PiecewiseInstrument(std::vector<Plan> plans, float value);
    ~PiecewiseInstrument();  // stops at once, mid-pause or not
    PiecewiseInstrument(const PiecewiseInstrument&) = delete;
    PiecewiseInstrument& operator=(const PiecewiseInstrument&) = delete;

    const Loopback& address() const { return address_; }
    // The reply each request gets: 00 00 00 00 00 07 01 04 04, then the
    // value's low-order word and its high-order word, high bytes first.
    static Bytes reply(float value);
    // Requests that have come, answered or not.
    int requests() const { return requests_.load(); }
    // Connections accepted.
    int connections() const { return connections_.load(); }
    // How much later than planned its pieces went out, at most: each plan
    // counts from when its request reached this machine's TCP stack (or
    // from the planned end of the reply before it, if that is later). A
    // machine that holds back this instrument's thread shows here; a request
    // the kernel did not stamp makes it the largest value.
    std::chrono::nanoseconds lateness() const { return std::chrono::nanoseconds(lateness_ns_.load()); }
    // From the first request's arrival to the second's: when the client gave
    // up its first wait (0 when no second request came).
    std::chrono::nanoseconds between_requests() const { return std::chrono::nanoseconds(between_ns_.load()); }
    // The requests answered in full, in order.
    std::vector<Exchange> exchanges() const;

private:
    struct Connection;
    void serve(std::stop_token stop);
    // Takes in what the client sends until `until` or until something comes,
    // noting each whole request as it arrives; false when asked to stop or
    // the client has gone.
    bool take_in(std::stop_token stop, Connection& connection, Wall::time_point until);
    // Sends the reply to the request that arrived at `came`; false when asked
    // to stop or the client has gone.
    bool answer(std::stop_token stop, Connection& connection, std::size_t n, Wall::time_point came);

    Loopback address_;
    int listener_ = -1;
    std::vector<Plan> plans_;
    Bytes reply_;
    std::atomic<int> requests_{0}, connections_{0};
    std::atomic<std::int64_t> lateness_ns_{0}, between_ns_{0};
    Wall::time_point first_arrival_{}, last_planned_{};  // the serving thread's
    mutable std::mutex exchanges_mutex_;
    std::vector<Exchange> exchanges_;
    std::jthread thread_;  // last: it starts once the rest is made
};

}  // namespace marvok::test
