#include "sim/serving/simulator.h"

#include "sim/plant/addresses.h"
#include "sim/plant/model.h"
#include "sim/plant/protocol.h"
#include "sim/serving/connection_watch.h"
#include "sim/serving/test_hooks.h"
#include "sim/system/loop.h"
#include "sim/system/sockets.h"
#include "sim/system/wakeup.h"

#include <asio.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>

#include "sim/system/sync.h"

#include <atomic>
#include <cstring>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace marvok::sim {

using asio::ip::tcp;

namespace {

using sockets::Acceptor;
using sockets::Executor;
using sockets::Socket;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <typename T>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> use_task;

std::string endpoint_text(const tcp::endpoint& endpoint)
{
    return sim::endpoint_text(endpoint.address().to_string(), endpoint.port());
}

// The peer as the plant keeps it; an IPv6 peer that is no IPv4 one in
// disguise is not known by it.
Client client_of(const tcp::endpoint& peer)
{
    const auto address = peer.address();
    if (address.is_v4())
        return {address.to_v4().to_uint(), peer.port()};
    if (const auto v6 = address.to_v6(); v6.is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint(), peer.port()};
    return {};
}

std::chrono::milliseconds millis(int ms)
{
    return std::chrono::milliseconds(ms > 0 ? ms : 0);
}

}  // namespace

namespace {

// Where one instrument listens; what it serves is the model's.
struct Listener {
    Listener(asio::io_context& io, std::string address, std::size_t index)
        : address(std::move(address)), index(index), acceptor(io)
    {
    }

    std::string address;
    std::size_t index;  // in the model
    Acceptor acceptor;
    tcp protocol = tcp::v4();
};

// The instruments to serve, taken out of `options`.
std::vector<InstrumentOptions> take_plant(Options& options)
{
    if (!options.plant.empty())
        return std::exchange(options.plant, {});
    Settings alike;
    alike.fpm.value = options.fpm;
    alike.f.value = options.f;
    alike.fault = options.fault;
    std::vector<InstrumentOptions> plant;
    for (const auto& address : options.listen)
        plant.push_back({address, alike});
    return plant;
}

}  // namespace

class Simulator::Impl {
public:
    explicit Impl(Options options)
        : options_(std::move(options)),
          model_(take_plant(options_), options_.seed, [this] { return seconds(); })
    {
        for (std::size_t i = 0; i < model_.size(); ++i)
            listeners_.emplace_back(*io_, model_.address(i), i);
    }

    ~Impl()
    {
        stop();
        // Coroutines parked when the loop stopped are destroyed with the
        // context; they still refer to the members below, so it goes first,
        // after the objects that belong to it.
        listeners_.clear();
        wakeup_.reset();
        io_.reset();
    }

    void open()
    {
        Lock lock(life_);
        if (stopped_)
            throw std::logic_error("the simulator has been stopped");
        open_locked();
    }

    void start()
    {
        Lock lock(life_);
        if (begin_serving_locked())
            thread_ = std::make_unique<Thread>([this] { serve(); });
    }

    void run()
    {
        {
            Lock lock(life_);
            if (!begin_serving_locked())
                return;
        }
        serve();
    }

    void stop()
    {
        std::unique_ptr<Thread> serving_thread;
        {
            Lock lock(life_);
            if (!stopped_) {
                stopped_ = true;
                if (serving_) {
                    wakeup_->wake();
                } else {
                    close_all();
                }
            }
            if (io_->get_executor().running_in_this_thread())
                return;
            while (serving_)
                served_.wait(lock);
            serving_thread = std::move(thread_);
        }
        if (serving_thread)
            serving_thread->join();
    }

    std::vector<std::string> endpoints() const
    {
        Lock lock(life_);
        return endpoints_;
    }

    void set_measurement(std::optional<float> SettingsPatch::*which, float value)
    {
        SettingsPatch patch;
        patch.*which = value;
        const auto all = model_.select("");
        model_.apply(all, patch, false);
    }

    void set_input_register(int index, std::uint16_t value)
    {
        const auto at = checked_index(index);
        if (at >= protocol::input_register_count)
            throw std::out_of_range("input register index beyond the table");
        for (std::size_t i = 0; i < model_.size(); ++i)
            model_.set_input_register(i, at, value);
    }

    std::uint16_t holding_register(int index) const
    {
        if (model_.size() == 0)
            throw std::out_of_range("no instrument");
        return model_.holding(0).at(checked_index(index));
    }

    void script(std::vector<Step> steps) { hooks_.script(std::move(steps)); }

    Plant& model() { return model_; }

    std::vector<Request> requests() const { return hooks_.requests(); }

    Stats stats() const
    {
        const auto totals = model_.totals();
        return {model_.size(), open_.load(), accepted_.load(), cut_.load(), totals.requests, totals.faults};
    }

private:
    static constexpr std::size_t untracked = SIZE_MAX;

    using Clock = ConnectionWatch::Clock;
    using Phase = ConnectionWatch::Phase;

    struct Connection {
        int id;
        std::size_t instrument;
        Client client;
        Socket socket;
        ConnectionWatch::Entry watch{};
        std::size_t slot = untracked;  // in connections_

        Connection(int id, std::size_t instrument, Client client, Socket socket)
            : id(id), instrument(instrument), client(client), socket(std::move(socket))
        {
        }

        // Here rather than in the coroutine's frame, which stays small enough
        // for Asio to recycle from one connection to the next. Room for a
        // whole frame and the next one's start: one receive takes whatever
        // has arrived, and frames are cut from the buffer.
        std::array<std::uint8_t, 2 * protocol::max_frame_size> buffer;
        protocol::Reply reply;
        std::size_t have = 0;  // bytes in buffer
        std::size_t used = 0;  // of them, the frame being served
        // Whether the next read is tried at once, without the loop: a new
        // connection's request has usually come in with it, and after a
        // turn the next one has usually arrived. Only when it has not does
        // the read go through the loop and wait.
        bool read_at_once = true;
        // When the last request arrived, if its reply left at once: a
        // moment ago, and a clock read saved on every request.
        std::optional<Clock::time_point> answered;

        // The request being served, and what is left to write of its reply.
        int index = 0;  // of the request on this connection
        Step step;
        Applied applied;
        Clock::time_point arrived;
        std::span<const std::uint8_t> out;

        std::span<const std::uint8_t> frame() const { return {buffer.data(), used}; }
        asio::mutable_buffer free_space() { return asio::buffer(buffer.data() + have, buffer.size() - have); }
    };

    // What the coroutine does once a request's step has been taken: the
    // steps that wait are the coroutine's, the rest is done already.
    enum class Next {
        write,     // the reply in `out`, which may be nothing
        late,      // the whole reply after step.ms
        split,     // the reply's header now, the rest after step.ms
        hang_up,   // closed or reset: the connection is over
    };

    // Keeps connections_open() true to what is open, however the coroutine
    // serving the connection ends (returns, throws, or is destroyed unresumed).
    struct Tracked {
        Impl* impl;
        Connection& connection;
        ~Tracked()
        {
            impl->watch_.leave(connection.watch);
            impl->forget(connection);
        }
    };

    static std::size_t checked_index(int index)
    {
        if (index < 0)
            throw std::out_of_range("negative register index");
        return static_cast<std::size_t>(index);
    }

    void open_locked()
    {
        if (!endpoints_.empty())
            return;
        if (listeners_.empty())
            throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                    "no address to listen on");
        std::vector<std::string> endpoints;
        endpoints.reserve(listeners_.size());
        for (auto& listener : listeners_) {
            const auto fail = [&](std::error_code ec) {
                // Nothing stays bound when one address fails.
                close_listeners();
                // Asio reports socket errors in a category of its own, which
                // compares equal to no std::errc; callers test for those.
                if (ec.category() == asio::system_category())
                    ec = std::error_code(ec.value(), std::system_category());
                throw std::system_error(ec, "cannot listen on " + sim::endpoint_text(listener.address, options_.port));
            };
            std::error_code ec;
            const auto address = asio::ip::make_address(listener.address, ec);
            if (ec)
                fail(ec);
            const tcp::endpoint endpoint(address, options_.port);
            listener.protocol = endpoint.protocol();
            sockets::listen(listener.acceptor, endpoint, ec);
            if (ec)
                fail(ec);
            endpoints.push_back(endpoint_text(listener.acceptor.local_endpoint()));
        }
        endpoints_ = std::move(endpoints);
    }

    // False when stopped already: a stop() that wins the race with run() or
    // start() on another thread must still mean stopped.
    bool begin_serving_locked()
    {
        if (stopped_)
            return false;
        if (serving_)
            throw std::logic_error("the simulator is already serving");
        open_locked();
        serving_ = true;
        wakeup_->arm();
        for (auto& listener : listeners_)
            asio::co_spawn(*io_, accept_loop(listener), asio::detached);
        asio::co_spawn(*io_, sweep_loop(), asio::detached);
        return true;
    }

    void serve()
    {
        run_reporting(*io_, "");
        Lock lock(life_);
        serving_ = false;
        served_.signal_all(lock);
    }

    void close_listeners()
    {
        std::error_code ec;
        for (auto& listener : listeners_)
            listener.acceptor.close(ec);
    }

    // On the serving thread, or when nothing serves.
    void close_all()
    {
        close_listeners();
        std::error_code ec;
        for (Connection* connection : connections_) {
            connection->socket.close(ec);
            connection->slot = untracked;
            model_.connection_closed(connection->instrument, connection->id, connection->client);
        }
        connections_.clear();
        open_ = 0;
    }

    void forget(Connection& connection)
    {
        if (connection.slot == untracked)
            return;
        // The last one takes the slot of the one that goes.
        Connection* last = connections_.back();
        connections_[connection.slot] = last;
        last->slot = connection.slot;
        connections_.pop_back();
        connection.slot = untracked;
        model_.connection_closed(connection.instrument, connection.id, connection.client);
        --open_;
    }

    // The next connection into `socket`, its peer into `peer`, or an error;
    // operation_aborted once closed. Called when none was waiting just now,
    // so it waits first.
    Task<void> accept(Listener& listener, Socket& socket, tcp::endpoint& peer, std::error_code& ec)
    {
        if (!sockets::accepts_waiting) {
            co_await listener.acceptor.async_accept(socket, peer, asio::redirect_error(use_task, ec));
            if (!ec)
                sockets::prepare_accepted(socket, ec);
            co_return;
        }
        do
            co_await listener.acceptor.async_wait(Acceptor::wait_read, asio::redirect_error(use_task, ec));
        while (!ec && !sockets::accept_waiting(listener.acceptor, listener.protocol, socket, peer, ec) && !ec);
    }

    Task<void> accept_loop(Listener& listener)
    {
        // Reused for each connection: it is moved into the connection, which
        // leaves it closed and ready for the next.
        Socket socket(*io_);
        tcp::endpoint peer;
        for (;;) {
            std::error_code ec;
            if (!sockets::accept_waiting(listener.acceptor, listener.protocol, socket, peer, ec) && !ec)
                co_await accept(listener, socket, peer, ec);
            if (!listener.acceptor.is_open() || ec == asio::error::operation_aborted)
                co_return;
            if (ec) {
                // Out of descriptors: a quiet connection makes room for this
                // one. Any other error: back off instead of spinning.
                if (out_of_descriptors(ec) && cut_one())
                    continue;
                Timer timer(*io_, std::chrono::milliseconds(50));
                co_await timer.async_wait(asio::redirect_error(use_task, ec));
                continue;
            }
            if (watch_.full() && !cut_one()) {
                // Every connection is owed a late reply: the newcomer waits
                // for nothing rather than pushing one of them out.
                socket.close(ec);
                continue;
            }
            const int id = static_cast<int>(++accepted_);
            ++open_;
            auto connection = std::make_unique<Connection>(id, listener.index, client_of(peer), std::move(socket));
            connection->watch.close = [raw = connection.get()] {
                std::error_code ignored;
                raw->socket.close(ignored);
            };
            watch_.join(connection->watch, ConnectionWatch::Clock::now());
            connection->slot = connections_.size();
            connections_.push_back(connection.get());
            model_.connection_opened(listener.index, id, connection->client);
            asio::co_spawn(*io_, serve_connection(std::move(connection)), asio::detached);
        }
    }

    static bool out_of_descriptors(const std::error_code& ec)
    {
        return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
               ec == std::errc::no_buffer_space;
    }

    bool cut_one()
    {
        if (!watch_.evict_one())
            return false;
        ++cut_;
        return true;
    }

    // Closes the connections past their time-outs, until stopped.
    Task<void> sweep_loop()
    {
        const auto& limits = watch_.limits();
        if (limits.idle_timeout.count() == 0 && limits.request_timeout.count() == 0)
            co_return;
        Timer timer(*io_);
        for (;;) {
            timer.expires_after(watch_.sweep_interval());
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(use_task, ec));
            if (ec)
                co_return;
            const auto before = watch_.size();
            watch_.sweep(ConnectionWatch::Clock::now());
            cut_ += before - watch_.size();
        }
    }

    static bool would_block(const std::error_code& ec)
    {
        return ec == asio::error::would_block || ec == asio::error::try_again;
    }

    // Writes what the socket takes without waiting, which for a reply of a
    // few hundred bytes is all of it: the coroutine goes straight back to
    // reading instead of going round the loop once more. `bytes` keeps what
    // is left. False when the connection is over.
    static bool write_now(Socket& socket, std::span<const std::uint8_t>& bytes)
    {
        if (bytes.empty())
            return true;
        std::error_code ec;
        const std::size_t n = socket.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        bytes = bytes.subspan(n);
        return !ec || would_block(ec);
    }

    // Waits `delay` before a reply owed to the client while reading on, so
    // that a client that leaves ends the wait at once instead of keeping its
    // socket until the reply falls due. Whatever arrives meanwhile (a request
    // sent ahead) is added to `buffer`. False when the connection is over.
    Task<bool> wait_owing(Socket& socket, std::chrono::milliseconds delay, std::span<std::uint8_t> buffer,
                          std::size_t& have)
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

    double seconds() const
    {
        if (options_.clock)
            return options_.clock();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
    }

    void enter(Connection& c, Phase phase, Clock::time_point now = Clock::now())
    {
        watch_.enter(c.watch, phase, now);
    }

    // Drops the frame just served and enters the phase the connection is
    // in: one change of phase per request in the usual case, where the whole
    // request comes in one piece and its reply leaves at once; the sweep
    // runs on this thread and never sees the moments in between, only the
    // waits.
    void begin_request(Connection& c)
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

    enum class Framing { whole, partial, bad };

    // Whether the buffer holds a whole frame (then `used` is its size), the
    // start of one, or bytes that can start no frame.
    Framing frame_in(Connection& c)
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
    static bool read_now(Connection& c, std::error_code& ec)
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

    static void hang_up(Socket& socket)
    {
        std::error_code ec;
        socket.shutdown(Socket::shutdown_both, ec);
        socket.close(ec);
    }

    // Called just before the reply is handed to the socket, or once no
    // reply will be.
    void log_sent(Connection& c, std::span<const std::uint8_t> bytes)
    {
        model_.requested(c.instrument, c.id, c.client, c.arrived, c.frame(), c.applied, bytes, true);
    }

    void log_nothing_sent(Connection& c)
    {
        model_.requested(c.instrument, c.id, c.client, c.arrived, c.frame(), c.applied, {}, false);
    }

    // Takes the step the plant (or a test's script) has for the frame in the
    // buffer, and does what needs no waiting.
    Next perform(Connection& c)
    {
        Step given;
        std::size_t reply_size = 0;
        c.arrived = Clock::now();
        const auto frame = c.frame();
        const bool scripted = hooks_.next(c.id, frame, given);
        c.applied = model_.decide(c.instrument, c.index, c.client, frame, scripted ? &given : nullptr, c.arrived,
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
            reply_size = model_.answer(c.instrument, frame, c.reply);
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

    // A late reply, once due.
    void answer_late(Connection& c)
    {
        const std::size_t reply_size = model_.answer(c.instrument, c.frame(), c.reply);
        c.out = {c.reply.data(), reply_size};
        log_sent(c, c.out);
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
    static bool yields(const Connection& c) { return c.index > 0 || c.have > c.used; }

    // Reads a frame, performs its step, ends the turn; until the peer
    // leaves, a step hangs up, or the simulator stops. The work between the
    // waits is in the plain functions above, so that a request costs no
    // coroutine frame of its own.
    Task<void> serve_connection(std::unique_ptr<Connection> connection)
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

    Options options_;  // but its plant, which the model took
    const std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();

    // Touched only by the serving thread, or under life_ when nothing serves;
    // made first, since the instruments' listeners belong to it. Without
    // locks where the platform allows (see wakeup.h): other threads reach
    // the loop only through wakeup_.
    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(loop_concurrency_hint());
    // Stops the loop from whichever thread calls stop().
    std::unique_ptr<Wakeup> wakeup_ = std::make_unique<Wakeup>(*io_, [this] {
        close_all();
        io_->stop();
    });

    Plant model_;
    std::deque<Listener> listeners_;  // stable addresses: connections refer to them

    TestHooks hooks_{options_.log_requests};
    std::atomic<std::uint64_t> accepted_{0}, cut_{0};
    std::atomic<int> open_{0};

    mutable Mutex life_;  // guards opening, serving and stopping
    Event served_;        // signalled once serving has ended
    bool serving_ = false;
    bool stopped_ = false;
    std::unique_ptr<Thread> thread_;
    std::vector<std::string> endpoints_;

    std::vector<Connection*> connections_;  // open ones, on the serving thread; each knows its slot
    ConnectionWatch watch_{options_.limits};                  // on the serving thread
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Simulator::~Simulator() = default;
void Simulator::open() { impl_->open(); }
void Simulator::start() { impl_->start(); }
void Simulator::run() { impl_->run(); }
void Simulator::stop() { impl_->stop(); }
std::vector<std::string> Simulator::endpoints() const { return impl_->endpoints(); }
void Simulator::set_fpm(float value) { impl_->set_measurement(&SettingsPatch::fpm, value); }
void Simulator::set_f(float value) { impl_->set_measurement(&SettingsPatch::f, value); }
Plant& Simulator::model() { return impl_->model(); }
void Simulator::set_input_register(int index, std::uint16_t value) { impl_->set_input_register(index, value); }
std::uint16_t Simulator::holding_register(int index) const { return impl_->holding_register(index); }
void Simulator::script(std::vector<Step> steps) { impl_->script(std::move(steps)); }
std::vector<Request> Simulator::requests() const { return impl_->requests(); }
int Simulator::connections_accepted() const { return static_cast<int>(impl_->stats().connections_accepted); }
int Simulator::connections_open() const { return impl_->stats().connections_open; }
Stats Simulator::stats() const { return impl_->stats(); }

}  // namespace marvok::sim
