/*
 * Generates Modbus load with non-blocking sockets and one epoll loop, and counts a transaction
 * only when its reply matches the expected bytes exactly. keep_alive_load keeps a fixed set of
 * connections, each with one request outstanding. connection_load opens a new connection for every
 * transaction, up to a set number at a time. Both use Exchange to send fpm_request and check the
 * reply against fpm_reply as it arrives. Both use Tally to decide when counting starts, when the
 * run ends and what the result reports. Each epoll event carries a slot index, which leads back to
 * its Exchange.
 */
#include "load.h"

#include "frames.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>

namespace marvok::bench {

namespace {

using clock = std::chrono::steady_clock;
// Size of each events array, and the most events epoll_wait may return at once.
constexpr int max_events = 1024;
// Beyond this many failures a run stops: the server is not there, and
// spinning on it would measure nothing.
constexpr std::uint64_t max_errors = 1000;

// error defaults to errno as it stands at the call, so callers pass nothing right after the
// failing call.
std::string errno_text(const char* what, int error = errno)
{
    return std::string(what) + ": " + std::strerror(error);
}

class Epoll {
public:
    Epoll() : fd_(epoll_create1(EPOLL_CLOEXEC))
    {
        if (fd_ < 0)
            throw std::runtime_error(errno_text("epoll_create1"));
    }
    ~Epoll() { close(fd_); }
    Epoll(const Epoll&) = delete;
    Epoll& operator=(const Epoll&) = delete;
    void add(int fd, std::uint32_t events, std::uint64_t data) { control(EPOLL_CTL_ADD, fd, events, data); }
    void modify(int fd, std::uint32_t events, std::uint64_t data) { control(EPOLL_CTL_MOD, fd, events, data); }
    // An EINTR counts as zero events, so the caller's loop simply calls tick() again. The 50 ms
    // time-outs the callers pass let the deadline be checked even when no socket is ready.
    int wait(epoll_event* events, int timeout_ms)
    {
        const int n = epoll_wait(fd_, events, max_events, timeout_ms);
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(errno_text("epoll_wait"));
        return n < 0 ? 0 : n;
    }

private:
    // data carries the slot index, which the event loops use to find the Exchange.
    void control(int op, int fd, std::uint32_t events, std::uint64_t data)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = data;
        if (epoll_ctl(fd_, op, fd, &ev) != 0)
            throw std::runtime_error(errno_text("epoll_ctl"));
    }
    int fd_;
};

// One client's half of a transaction: the request sent, the reply so far.
struct Exchange {
    int fd = -1;
    // The Modbus transaction identifier goes into both the request and the expected reply, so a
    // reply carrying any other identifier does not match.
    std::uint16_t transaction = 0;
    // Counts the reply bytes received so far; it goes back to 0 after each complete reply, so one
    // buffer serves every transaction.
    std::size_t have = 0;
    Reply reply{};
    // True while a non-blocking connect has not yet let the request go out; the slot then waits
    // for EPOLLOUT instead of EPOLLIN.
    bool connecting = false;

    bool send_request()
    {
        const auto request = fpm_request(transaction);
        return send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }

    enum class Read { partial, complete, wrong, lost };
    // Reads at most the bytes still missing, and compares only the new ones with the same offset
    // of the expected reply. With a reply split after 5 bytes, the first call checks bytes 0 to 4
    // and returns partial; the second checks the rest and returns complete. EAGAIN or EINTR gives
    // partial; a closed connection or any other error gives lost.
    Read receive()
    {
        const ssize_t n = recv(fd, reply.data() + have, reply.size() - have, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return Read::partial;
        if (n <= 0)
            return Read::lost;
        // Checked as it comes: a shorter answer (an exception reply) must not
        // leave the client waiting for bytes that never come.
        const auto expected = fpm_reply(transaction);
        if (std::memcmp(reply.data() + have, expected.data() + have, static_cast<std::size_t>(n)) != 0)
            return Read::wrong;
        have += static_cast<std::size_t>(n);
        if (have < reply.size())
            return Read::partial;
        have = 0;
        return Read::complete;
    }

    // Leaves fd at -1, so a second call does nothing and the event loops skip the slot.
    void close_socket()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Counts what is done and what went wrong, and measures the window between
// the end of the warm-up and the deadline.
class Tally {
public:
    // With warm true, the window opens at the first tick after the warm-up, and the run may go
    // past its end by first_reply_grace while nothing has been counted. With warm false, counting
    // starts at construction, with no warm-up and no grace. For a warm-up of 20 ms and a measure
    // of 300 ms, counting runs from about 20 ms to 320 ms after the start.
    Tally(const LoadLimits& limits, bool warm)
        : start_(clock::now()), warm_end_(start_ + (warm ? limits.warmup : std::chrono::milliseconds(0))),
          end_(warm_end_ + limits.measure), grace_(warm ? limits.first_reply_grace : std::chrono::milliseconds(0)),
          limits_(limits)
    {
        if (!warm)
            open_window(start_);
    }

    void done() { ++done_; }
    // Every error is counted; only the first one's text is kept.
    void error(const std::string& what)
    {
        if (result_.errors++ == 0)
            result_.first_error = what;
    }
    std::uint64_t done_count() const { return done_; }

    // Moves the window on; false once the run is over.
    bool tick()
    {
        const auto now = clock::now();
        if (!counting_from_ && now >= warm_end_)
            open_window(now);
        // True once at least one transaction has finished after the window opened.
        const bool counted = counting_from_ && done_ > done_at_start_;
        // Past end_, the run stops at once if something was counted; otherwise it waits until end_
        // + grace_. With a measure of 50 ms and a grace of 1000 ms, a first reply at 400 ms ends
        // the run at about 400 ms.
        const bool over = now >= end_ && (counted || now >= end_ + grace_);
        // max_transactions is compared with every transaction done, warm-up included.
        if (over || done_ >= limits_.max_transactions || result_.errors >= max_errors) {
            finish(now);
            return false;
        }
        return true;
    }

    // Only the first call fixes the result; later calls return it unchanged. If the window never
    // opened, seconds is 0 and every transaction done counts as a reply.
    LoadResult finish(clock::time_point now = clock::now())
    {
        if (!finished_) {
            finished_ = true;
            const auto from = counting_from_.value_or(now);
            result_.replies = done_ - done_at_start_;
            result_.seconds = std::chrono::duration<double>(now - from).count();
        }
        return result_;
    }

private:
    // Records when counting begins and how many transactions were done before it, then calls
    // window_opens if one is set.
    void open_window(clock::time_point now)
    {
        counting_from_ = now;
        done_at_start_ = done_;
        if (limits_.window_opens)
            limits_.window_opens();
    }

    clock::time_point start_, warm_end_, end_;
    clock::duration grace_;
    // Held by reference, so the caller's LoadLimits must outlive the Tally, as it does inside each
    // load function.
    const LoadLimits& limits_;
    std::optional<clock::time_point> counting_from_;
    std::uint64_t done_ = 0, done_at_start_ = 0;
    LoadResult result_;
    bool finished_ = false;
};

// flags are added to SOCK_CLOEXEC, for example SOCK_NONBLOCK; a failure throws instead of
// returning -1.
int tcp_socket(int flags)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0)
        throw std::runtime_error(errno_text("socket"));
    return fd;
}

}  // namespace

// Throws on text that inet_pton does not read as a dotted IPv4 address; the port is stored in
// network order.
sockaddr_in endpoint(const std::string& address, std::uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    return addr;
}

// Builds addresses 127.b.h.l. b is random in 1..254 and shared by the whole list, l runs 1..254,
// and h = i / 254 % 256. So i = 0 gives 127.b.0.1, i = 253 gives 127.b.0.254, and i = 254 gives
// 127.b.1.1. The addresses are distinct for up to 254 * 256 = 65024 sources and repeat after that.
std::vector<in_addr> loopback_sources(int count)
{
    std::mt19937 gen(std::random_device{}());
    const int b = std::uniform_int_distribution<int>(1, 254)(gen);
    std::vector<in_addr> sources;
    for (int i = 0; i < count; ++i) {
        in_addr a{};
        a.s_addr = htonl(0x7F000000u | static_cast<std::uint32_t>(b) << 16 |
                         static_cast<std::uint32_t>(i / 254 % 256) << 8 | static_cast<std::uint32_t>(i % 254 + 1));
        sources.push_back(a);
    }
    return sources;
}

// Each client keeps one transaction outstanding on its own connection and sends the next as soon
// as the previous reply has matched in full. A client that fails is closed and not replaced.
LoadResult keep_alive_load(const sockaddr_in& target, int clients, const LoadLimits& limits)
{
    Epoll epoll;
    std::vector<Exchange> conns(static_cast<std::size_t>(clients));
    Tally tally(limits, true);
    for (std::size_t i = 0; i < conns.size(); ++i) {
        Exchange& c = conns[i];
        c.fd = tcp_socket(0);
        const int on = 1;
        setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // The connect blocks, since the socket is made without SOCK_NONBLOCK; only afterwards is
        // it switched to non-blocking for the event loop.
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            tally.error(errno_text("connect"));
            c.close_socket();
            continue;
        }
        fcntl(c.fd, F_SETFL, O_NONBLOCK);
        epoll.add(c.fd, EPOLLIN, i);
        // Spreads the starting identifiers: client 0 starts at 0, client 1 at 7919, client 9 at
        // 71271 mod 65536 = 5735.
        c.transaction = static_cast<std::uint16_t>(i * 7919);
        if (!c.send_request()) {
            tally.error(errno_text("send"));
            c.close_socket();
        }
    }
    std::size_t alive = 0;
    for (const auto& c : conns)
        alive += c.fd >= 0;

    epoll_event events[max_events];
    // Ends when every client has failed or tick() says the run is over.
    while (alive > 0 && tally.tick()) {
        const int n = epoll.wait(events, 50);
        for (int k = 0; k < n; ++k) {
            Exchange& c = conns[events[k].data.u64];
            if (c.fd < 0)
                continue;
            const auto read = c.receive();
            if (read == Exchange::Read::partial)
                continue;
            if (read == Exchange::Read::complete) {
                tally.done();
                // The identifier moves on by one per transaction, wrapping at 65536.
                ++c.transaction;
                if (c.send_request())
                    continue;
                tally.error(errno_text("send"));
            } else {
                tally.error(read == Exchange::Read::wrong ? "a reply differs from the expected bytes"
                                                          : "the server closed a connection");
            }
            c.close_socket();
            --alive;
        }
    }
    for (auto& c : conns)
        c.close_socket();
    auto result = tally.finish();
    // alive can be 0 with no error text only when there were zero clients, because each dropped
    // client records an error.
    if (alive == 0 && result.first_error.empty())
        result.first_error = "no connection left";
    return result;
}

// Each transaction gets its own new connection, up to in_flight at a time. Targets are taken in
// turn, and so are source addresses when sources are given. With each_once, each target is tried
// at most once and counting starts at once; otherwise targets repeat and the warm-up applies.
LoadResult connection_load(const ConnectionLoad& load, const LoadLimits& limits)
{
    if (load.targets.empty() || load.in_flight < 1)
        throw std::invalid_argument("a connection load needs targets and at least one client");
    Epoll epoll;
    std::vector<Exchange> slots(static_cast<std::size_t>(load.in_flight));
    Tally tally(limits, !load.each_once);
    std::size_t next_target = 0, next_source = 0, busy = 0;
    std::uint64_t started = 0;
    std::uint16_t transaction = 0;

    // Begins the next transaction in slot i; false when there is none to begin.
    const auto begin = [&](std::size_t i) -> bool {
        // A failed bind or connect is counted, and the loop moves this slot on to the next target
        // while the run is not over. That way a refusing target does not leave the slot empty.
        for (;;) {
            if (load.each_once && next_target >= load.targets.size())
                return false;
            if (started >= limits.max_transactions)
                return false;
            ++started;
            const sockaddr_in& target = load.targets[next_target++ % load.targets.size()];
            Exchange& c = slots[i];
            c.fd = tcp_socket(SOCK_NONBLOCK);
            c.transaction = transaction++;
            c.have = 0;
            if (!load.sources.empty()) {
                const int on = 1;
                // Leaves the choice of local port until connect, so the kernel can pick it per
                // destination instead of reserving one at bind.
                setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
                sockaddr_in source{};
                source.sin_family = AF_INET;
                source.sin_addr = load.sources[next_source++ % load.sources.size()];
                if (bind(c.fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
                    tally.error(errno_text("bind"));
                    c.close_socket();
                    if (tally.tick())
                        continue;
                    return false;
                }
            }
            if (connect(c.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
                errno != EINPROGRESS) {
                tally.error(errno_text("connect"));
                c.close_socket();
                if (tally.tick())
                    continue;
                return false;
            }
            // On loopback the handshake is usually over by now: send at once
            // and skip a round of waiting for writability.
            c.connecting = !c.send_request();
            // EAGAIN or ENOTCONN means the handshake is still under way; any other error, such as
            // a refused connection, fails this target.
            if (c.connecting && errno != EAGAIN && errno != ENOTCONN) {
                tally.error(errno_text("connect"));
                c.close_socket();
                if (tally.tick())
                    continue;
                return false;
            }
            epoll.add(c.fd, c.connecting ? EPOLLOUT : EPOLLIN, i);
            ++busy;
            return true;
        }
    };
    // Frees slot i. Callers follow it with begin(i); if begin finds nothing to start, busy stays
    // lower, and the loop ends when busy reaches 0.
    const auto end = [&](std::size_t i) {
        slots[i].close_socket();
        --busy;
    };

    for (std::size_t i = 0; i < slots.size(); ++i)
        if (!begin(i))
            break;

    epoll_event events[max_events];
    while (busy > 0 && tally.tick()) {
        const int n = epoll.wait(events, 50);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[k].data.u64;
            Exchange& c = slots[i];
            if (c.fd < 0)
                continue;
            // Writability means the handshake is over, so the request is sent now. A failure other
            // than EAGAIN counts as a failed connect, and the slot moves on.
            if (c.connecting) {
                if (c.send_request()) {
                    c.connecting = false;
                    epoll.modify(c.fd, EPOLLIN, i);
                    continue;
                }
                if (errno == EAGAIN)
                    continue;
                tally.error(errno_text("connect"));
                end(i);
                begin(i);
                continue;
            }
            const auto read = c.receive();
            if (read == Exchange::Read::partial)
                continue;
            if (read == Exchange::Read::complete)
                tally.done();
            else
                tally.error(read == Exchange::Read::wrong ? "a reply differs from the expected bytes"
                                                          : "the server closed a connection before replying");
            // Every answered or failed transaction closes its connection, and the slot goes
            // straight on to the next target.
            end(i);
            begin(i);
        }
    }
    for (auto& c : slots)
        c.close_socket();
    auto result = tally.finish();
    // In a sweep, targets never started or still waiting when time ran out count as errors. With
    // one answering and one silent target, done 1 + errors 0 < 2, so one error is added with the
    // time-limit text.
    if (load.each_once && tally.done_count() + result.errors < load.targets.size()) {
        const auto missing = load.targets.size() - tally.done_count() - result.errors;
        result.errors += missing;
        if (result.first_error.empty())
            result.first_error = std::to_string(missing) + " targets not reached within the time limit";
    }
    return result;
}

}  // namespace marvok::bench
