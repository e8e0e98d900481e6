// One connection's serving, the simulator's hot path (the benchmarks count
// its instructions per request). Starting and stopping are in
// lifecycle.cpp; listening, accepting and the time-out sweep in
// listeners.cpp.
#include "sim/serving/simulator_impl.h"

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include <cstring>

namespace marvok::sim {

namespace {

std::chrono::milliseconds millis(int ms)
{
    return std::chrono::milliseconds(ms > 0 ? ms : 0);
}

}  // namespace

// Keeps connections_open() true to what is open, however the coroutine
// serving the connection ends (returns, throws, or is destroyed unresumed).
struct Simulator::Impl::Tracked {
    Impl* impl;
    Connection& connection;
    ~Tracked()
    {
        impl->watch_.leave(connection.watch);
        impl->forget(connection);
    }
};

// Reads a frame, performs its step, ends the turn; until the peer
// leaves, a step hangs up, or the simulator stops. The work between the
// waits is in the plain functions below, so that a request costs no
// coroutine frame of its own.
auto Simulator::Impl::serve_connection(std::unique_ptr<Connection> connection) -> Task<void>
{
    Tracked tracked{this, *connection};
    Connection& c = *connection;
    auto& socket = c.socket;
    try {
        for (;; ++c.index) {
            begin_request(c);

            // Read a frame.
            Framing framing;
            while ((framing = frame_in(c)) == Framing::partial) {
                std::error_code ec;
                if (read_now(c, ec))
                    continue;
                if (ec)
                    co_return;
                c.have += co_await socket.async_read_some(c.free_space(), asio::redirect_error(use_task, ec));
                if (ec)
                    co_return;
            }
            if (framing == Framing::bad) {
                hang_up(socket);
                co_return;
            }

            // Perform its step.
            const Next next = perform(c);
            if (next == Next::hang_up)
                co_return;
            if (next == Next::late) {
                enter(c, Phase::owed);
                if (!co_await wait_owing(socket, millis(c.step.ms), c.buffer, c.have)) {
                    log_nothing_sent(c);  // the client left before its reply fell due
                    co_return;
                }
                enter(c, Phase::request);
                answer_late(c);
            } else if (next == Next::split) {
                auto header = c.out.first(protocol::header_size);
                if (!write_now(socket, header))
                    co_return;
                if (!header.empty()) {
                    enter(c, Phase::request);
                    co_await asio::async_write(socket, asio::buffer(header.data(), header.size()), use_task);
                }
                enter(c, Phase::owed);
                const int ms = c.step.ms > 0 ? c.step.ms : default_split_ms;
                if (!co_await wait_owing(socket, millis(ms), c.buffer, c.have))
                    co_return;
                enter(c, Phase::request);
                c.out = c.out.subspan(protocol::header_size);
            }

            // End the turn.
            if (!write_now(socket, c.out))
                co_return;
            if (!c.out.empty()) {
                // The client is not taking its replies: that is a request
                // under way until it does.
                enter(c, Phase::request);
                co_await asio::async_write(socket, asio::buffer(c.out.data(), c.out.size()), use_task);
            } else if (next == Next::write) {
                c.answered = c.arrived;
            }
            if (yields(c)) {
                co_await asio::post(use_task);
                c.read_at_once = true;
            }
        }
    } catch (const std::system_error&) {
        // The peer closed or reset, or the simulator is stopping.
    }
}

// Drops the frame just served and enters the phase the connection is
// in: one change of phase per request in the usual case, where the whole
// request comes in one piece and its reply leaves at once; the sweep
// runs on this thread and never sees the moments in between, only the
// waits.
inline void Simulator::Impl::begin_request(Connection& c)
{
    if (c.used > 0) {
        std::memmove(c.buffer.data(), c.buffer.data() + c.used, c.have - c.used);
        c.have -= c.used;
        c.used = 0;
    }
    if (c.index > 0 || c.have > 0)  // a new connection joined the watch as idle just now
        enter(c, c.have == 0 ? Phase::idle : Phase::request, c.answered ? *c.answered : Clock::now());
    c.answered.reset();
}

// Whether the buffer holds a whole frame (then `used` is its size), the
// start of one, or bytes that can start no frame.
inline auto Simulator::Impl::frame_in(Connection& c) -> Framing
{
    if (c.have >= protocol::header_size) {
        const auto size = protocol::frame_size(
            std::span<const std::uint8_t, protocol::header_size>(c.buffer.data(), protocol::header_size));
        if (!size)
            return Framing::bad;
        if (c.have >= *size) {
            c.used = *size;
            return Framing::whole;
        }
    }
    if (c.have > 0 && c.watch.phase == Phase::idle)
        enter(c, Phase::request);
    return Framing::partial;
}

// Takes what has arrived without waiting, once after each turn. True
// when bytes came; otherwise `ec` is set when the connection is over,
// clear when the read has to wait. The peer's close is the usual end of
// a connection: an error code, not an exception.
inline bool Simulator::Impl::read_now(Connection& c, std::error_code& ec)
{
    if (!c.read_at_once)
        return false;
    c.read_at_once = false;
    const std::size_t n = c.socket.read_some(c.free_space(), ec);
    if (!ec) {
        c.have += n;
        return true;
    }
    if (would_block(ec))
        ec.clear();
    return false;
}

// Takes the step the plant (or a test's script) has for the frame in the
// buffer, and does what needs no waiting.
inline auto Simulator::Impl::perform(Connection& c) -> Next
{
    Step given;
    std::size_t reply_size = 0;
    c.arrived = Clock::now();
    const auto frame = c.frame();
    const bool scripted = hooks_.next(c.id, frame, given);
    c.applied = plant_.decide(c.instrument, c.index, c.client, frame, scripted ? &given : nullptr, c.arrived,
                              c.step, c.reply, reply_size);
    c.out = {};
    switch (c.step.kind) {
    case Step::Kind::serve:
        c.out = {c.reply.data(), reply_size};
        log_sent(c, c.out);
        return Next::write;
    case Step::Kind::silent:
        log_nothing_sent(c);
        return Next::write;
    case Step::Kind::close:
        log_nothing_sent(c);
        hang_up(c.socket);
        return Next::hang_up;
    case Step::Kind::reset: {
        log_nothing_sent(c);
        std::error_code ec;
        c.socket.set_option(asio::socket_base::linger(true, 0), ec);
        c.socket.close(ec);
        return Next::hang_up;
    }
    case Step::Kind::exception:
        reply_size = protocol::exception_reply(frame, protocol::server_device_failure, c.reply);
        c.out = {c.reply.data(), reply_size};
        log_sent(c, c.out);
        return Next::write;
    case Step::Kind::late:
        return Next::late;
    case Step::Kind::split:
        // The whole reply is logged as sent: its end is only held back.
        reply_size = plant_.answer(c.instrument, frame, c.reply);
        log_sent(c, {c.reply.data(), reply_size});
        c.out = {c.reply.data(), reply_size};
        return Next::split;
    case Step::Kind::raw:
        c.out = c.step.bytes;
        if (c.out.empty())
            log_nothing_sent(c);
        else
            log_sent(c, c.out);
        return Next::write;
    }
    return Next::write;
}

// Called just before the reply is handed to the socket, or once no
// reply will be.
inline void Simulator::Impl::log_sent(Connection& c, std::span<const std::uint8_t> bytes)
{
    plant_.requested(c.instrument, c.id, c.client, c.arrived, c.frame(), c.applied, bytes, true);
}

inline void Simulator::Impl::log_nothing_sent(Connection& c)
{
    plant_.requested(c.instrument, c.id, c.client, c.arrived, c.frame(), c.applied, {}, false);
}

// A late reply, once due.
inline void Simulator::Impl::answer_late(Connection& c)
{
    const std::size_t reply_size = plant_.answer(c.instrument, c.frame(), c.reply);
    c.out = {c.reply.data(), reply_size};
    log_sent(c, c.out);
}

// Waits `delay` before a reply owed to the client while reading on, so
// that a client that leaves ends the wait at once instead of keeping its
// socket until the reply falls due. Whatever arrives meanwhile (a request
// sent ahead) is added to `buffer`. False when the connection is over.
inline auto Simulator::Impl::wait_owing(Socket& socket, std::chrono::milliseconds delay,
                                        std::span<std::uint8_t> buffer, std::size_t& have) -> Task<bool>
{
    namespace ex = asio::experimental;
    const auto due = std::chrono::steady_clock::now() + delay;
    Timer timer(socket.get_executor());
    for (;;) {
        timer.expires_at(due);
        std::error_code ec;
        if (have == buffer.size()) {
            // Nowhere to read to: a client that sends this far ahead is
            // still there.
            co_await timer.async_wait(asio::redirect_error(use_task, ec));
            co_return socket.is_open();
        }
        auto [order, timer_ec, read_ec, n] =
            co_await ex::make_parallel_group(
                timer.async_wait(ex::deferred),
                socket.async_read_some(asio::buffer(buffer.data() + have, buffer.size() - have), ex::deferred))
                .async_wait(ex::wait_for_one(), use_task);
        have += n;
        if (read_ec && read_ec != asio::error::operation_aborted)
            co_return false;  // gone, or reset
        if (order[0] == 0)
            co_return socket.is_open();
        if (read_ec)
            co_return false;  // closed here: stopping, or cut
    }
}

// Writes what the socket takes without waiting, which for a reply of a
// few hundred bytes is all of it: the coroutine goes straight back to
// reading instead of going round the loop once more. `bytes` keeps what
// is left. False when the connection is over.
inline bool Simulator::Impl::write_now(Socket& socket, std::span<const std::uint8_t>& bytes)
{
    if (bytes.empty())
        return true;
    std::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes = bytes.subspan(n);
    return !ec || would_block(ec);
}

inline bool Simulator::Impl::would_block(const std::error_code& ec)
{
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

inline void Simulator::Impl::hang_up(Socket& socket)
{
    std::error_code ec;
    socket.shutdown(Socket::shutdown_both, ec);
    socket.close(ec);
}

// The connection's turn ends with its reply. A client that sends ahead
// gets one request served per turn, like everyone else, so that a flood
// in its buffer keeps nobody waiting. And on a connection that has come
// back for more, the next read comes after the other connections'
// turns: by then a busy host has usually sent its next request, which
// the read then takes at once, where reading straight after the reply
// would find nothing and cost a system call and a wait for the socket.
// After a first request the usual next thing is the host's close, which
// is not worth the turn.
inline bool Simulator::Impl::yields(const Connection& c) { return c.index > 0 || c.have > c.used; }

inline void Simulator::Impl::enter(Connection& c, Phase phase, Clock::time_point now)
{
    watch_.enter(c.watch, phase, now);
}

inline void Simulator::Impl::forget(Connection& connection)
{
    if (connection.slot == untracked)
        return;
    // The last one takes the slot of the one that goes.
    Connection* last = connections_.back();
    connections_[connection.slot] = last;
    last->slot = connection.slot;
    connections_.pop_back();
    connection.slot = untracked;
    plant_.connection_closed(connection.instrument, connection.id, connection.client);
    --open_;
}

}  // namespace marvok::sim
