// The simulator's inside, shared by the files that make it up and by no
// one else: lifecycle.cpp (making, starting and stopping it, and what the
// public class asks of it), listeners.cpp (listening, accepting, the cap and
// the time-out sweep) and simulator.cpp (one connection's serving, the hot
// path, whose small steps are defined there and nowhere else so that they
// stay inlined into the coroutine).
#pragma once

#include "sim/plant/plant.h"
#include "sim/plant/protocol.h"
#include "sim/serving/connection_watch.h"
#include "sim/serving/simulator.h"
#include "sim/serving/test_hooks.h"
#include "sim/system/sockets.h"
#include "sim/system/sync.h"
#include "sim/system/wakeup.h"

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace marvok::sim {

class Simulator::Impl {
public:
    explicit Impl(Options options);
    ~Impl();

    void open();
    void start();
    void run();
    void stop();
    std::vector<std::string> endpoints() const;

    void set_measurement(std::optional<float> SettingsPatch::*which, float value);
    void set_input_register(int index, std::uint16_t value);
    std::uint16_t holding_register(int index) const;
    void script(std::vector<Step> steps) { hooks_.script(std::move(steps)); }
    Plant& plant() { return plant_; }
    std::vector<Request> requests() const { return hooks_.requests(); }
    Stats stats() const;

private:
    using tcp = asio::ip::tcp;
    using Acceptor = sockets::Acceptor;
    using Executor = sockets::Executor;
    using Socket = sockets::Socket;
    using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             Executor>;
    template <typename T>
    using Task = asio::awaitable<T, Executor>;
    static constexpr asio::use_awaitable_t<Executor> use_task{};

    static constexpr std::size_t untracked = SIZE_MAX;

    using Clock = ConnectionWatch::Clock;
    using Phase = ConnectionWatch::Phase;

    // Where one instrument listens; what it serves is the plant's.
    struct Listener {
        Listener(asio::io_context& io, std::string address, std::size_t index)
            : address(std::move(address)), index(index), acceptor(io)
        {
        }

        std::string address;
        std::size_t index;  // in the plant
        Acceptor acceptor;
        tcp protocol = tcp::v4();
    };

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

    enum class Framing { whole, partial, bad };

    struct Tracked;  // simulator.cpp

    static std::size_t checked_index(int index);
    inline double seconds() const;  // lifecycle.cpp, for the plant's clock

    // lifecycle.cpp
    bool begin_serving_locked();
    void serve();
    void close_all();

    // listeners.cpp
    void open_locked();
    void close_listeners();
    Task<void> accept(Listener& listener, Socket& socket, tcp::endpoint& peer, std::error_code& ec);
    Task<void> accept_loop(Listener& listener);
    static bool out_of_descriptors(const std::error_code& ec);
    bool cut_one();
    Task<void> sweep_loop();

    // simulator.cpp: one connection's serving. Declared inline so that
    // they are compiled as they were when the class held them: each is
    // defined in simulator.cpp and used nowhere else.
    Task<void> serve_connection(std::unique_ptr<Connection> connection);
    inline void forget(Connection& connection);
    static inline bool would_block(const std::error_code& ec);
    static inline bool write_now(Socket& socket, std::span<const std::uint8_t>& bytes);
    inline Task<bool> wait_owing(Socket& socket, std::chrono::milliseconds delay, std::span<std::uint8_t> buffer,
                                 std::size_t& have);
    inline void enter(Connection& c, Phase phase, Clock::time_point now = Clock::now());
    inline void begin_request(Connection& c);
    inline Framing frame_in(Connection& c);
    static inline bool read_now(Connection& c, std::error_code& ec);
    static inline void hang_up(Socket& socket);
    inline void log_sent(Connection& c, std::span<const std::uint8_t> bytes);
    inline void log_nothing_sent(Connection& c);
    inline Next perform(Connection& c);
    inline void answer_late(Connection& c);
    static inline bool yields(const Connection& c);

    Options options_;  // but its instruments, which plant_ took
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

    Plant plant_;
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

}  // namespace marvok::sim
