/*
 * Gives tests two instruments and one client, all over real loopback TCP. Instrument wraps the
 * simulator on a random loopback address. PiecewiseInstrument runs its own listener and one
 * serving thread that replies to each 12-byte request in timed pieces. RawClient sends raw frames
 * and reads them back under deadlines. Both sides set SO_TIMESTAMPNS and read through
 * receive_stamped, so arrival times come from the kernel rather than from when a thread got round
 * to reading. The serving thread owns the connection and the plan state, and tests read its
 * counters through atomics and its exchanges under a mutex.
 */
#include "instrument.h"

#include "bytes.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <deque>
#include <limits>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace marvok::test {

namespace {

// One receive, with when the kernel took the bytes in, on a socket with
// SO_TIMESTAMPNS set (nothing when it does not say): the time since the
// epoch of the system clock.
struct Stamped {
    ssize_t got;
    std::optional<std::chrono::nanoseconds> arrived;
};

// Reads with recvmsg so that the kernel's time stamp, if any, comes back as ancillary data in
// control, which is sized for one timespec. Only a read that returned bytes is searched; on 0 or
// -1, arrived stays empty and errno is as recvmsg left it for the caller.
Stamped receive_stamped(int fd, std::uint8_t* buffer, std::size_t size)
{
    iovec data{buffer, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    Stamped stamped{recvmsg(fd, &message, 0), std::nullopt};
    if (stamped.got > 0)
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec at{};
                std::memcpy(&at, CMSG_DATA(c), sizeof at);
                // Seconds plus nanoseconds since the system clock's epoch, the form that
                // PiecewiseInstrument turns into a Wall time point.
                stamped.arrived = std::chrono::seconds(at.tv_sec) + std::chrono::nanoseconds(at.tv_nsec);
            }
    return stamped;
}

}  // namespace

Instrument::Instrument(sim::Options options)
{
    // Each attempt picks a new random loopback address, so an address already taken is skipped
    // rather than fatal. Any other failure to open ends construction with the error, with
    // port_502_problem's text appended when it has something to say.
    for (int attempt = 0; attempt < 100; ++attempt) {
        address_ = random_loopback();
        options.listen = {address_.text};
        auto sim = std::make_unique<sim::Simulator>(options);
        try {
            sim->open();
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::address_in_use)
                continue;
            const auto problem = port_502_problem();
            throw std::runtime_error(std::string(e.what()) + (problem.empty() ? "" : "; " + problem));
        }
        // The simulator is kept only once open and start have both succeeded; a failed attempt's
        // simulator is destroyed at the end of its iteration.
        sim->start();
        sim_ = std::move(sim);
        return;
    }
    throw std::runtime_error("no free loopback address for the instrument after 100 tries");
}

// The length field counts the unit byte as well as the PDU, and bytes 2 and 3, the protocol id,
// stay zero from the vector's value-initialisation. For a 5-byte PDU the length is 6 and the frame
// is 12 bytes.
Bytes modbus_frame(std::uint16_t transaction, std::uint8_t unit, const Bytes& pdu)
{
    const auto length = pdu.size() + 1;
    Bytes out(7 + pdu.size());
    out[0] = static_cast<std::uint8_t>(transaction >> 8);
    out[1] = static_cast<std::uint8_t>(transaction);
    out[4] = static_cast<std::uint8_t>(length >> 8);
    out[5] = static_cast<std::uint8_t>(length);
    out[6] = unit;
    std::copy(pdu.begin(), pdu.end(), out.begin() + 7);
    return out;
}

Bytes read_request(std::uint16_t transaction, std::uint8_t function, std::uint16_t address,
                   std::uint16_t count, std::uint8_t unit)
{
    // Function, start address and count, with each 16-bit value high byte first: a 5-byte PDU, so
    // every read request is 12 bytes long.
    return modbus_frame(transaction, unit,
                        {function, static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                         static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)});
}

RawClient::RawClient(const std::string& address, std::uint16_t port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // On each failure the socket is closed before throwing, since the destructor never runs for a
    // constructor that throws.
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        close();
        throw std::runtime_error("not an IPv4 address: " + address);
    }
    // Connecting on loopback completes or fails at once; no wait to bound.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        close();
        throw std::runtime_error("connect " + address + ": " + std::strerror(error));
    }
    const int one = 1;
    // TCP_NODELAY sends each small frame at once instead of holding it back to coalesce.
    // SO_TIMESTAMPNS lets receive_stamped report when replies reached the kernel.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
}

RawClient::~RawClient() { close(); }

// Can be called any number of times: fd_ is set to -1 so that the destructor does not close the
// descriptor number a second time.
void RawClient::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void RawClient::send(std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. After a
        // short write, the remainder is sent on the next pass.
        const auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
}

// Passing one_recv makes receive_bytes return after the first successful read, however few bytes
// it brought.
RawClient::Received RawClient::receive_some(std::chrono::milliseconds wait, std::size_t most)
{
    return receive_bytes(most, wait, true);
}

RawClient::Received RawClient::receive(std::size_t count, std::chrono::milliseconds wait)
{
    return receive_bytes(count, wait, false);
}

// One deadline covers the whole call, and each poll is given only what is left of it, clamped at
// zero, so many small arrivals cannot stretch the wait. On timeout, end of stream or error, the
// bytes already gathered are returned with that status. Only reaching count, or one read in
// one_recv mode, gives Status::data, and a count of 0 gives it at once.
RawClient::Received RawClient::receive_bytes(std::size_t count, std::chrono::milliseconds wait, bool one_recv)
{
    Received result;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (result.bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            result.status = Status::timeout;
            return result;
        }
        std::uint8_t buffer[512];
        // Never asks for more than is still missing, so bytes of a following frame stay in the
        // socket for the next call.
        const auto want = std::min(sizeof buffer, count - result.bytes.size());
        const auto [got, arrived] = receive_stamped(fd_, buffer, want);
        if (got == 0) {
            result.status = Status::eof;
            return result;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            result.status = errno == ECONNRESET ? Status::reset : Status::error;
            result.error = errno;
            return result;
        }
        result.bytes.insert(result.bytes.end(), buffer, buffer + got);
        // Overwritten by each stamped read, so arrived ends as the stamp of the last read that
        // carried one.
        if (arrived)
            result.arrived = *arrived;
        if (one_recv)
            break;
    }
    result.status = Status::data;
    return result;
}

// Reads the 7-byte header, then as many bytes as its length field says follow the unit byte, all
// within the one deadline: a length of 6 means 5 more bytes, 12 in all. A partial or failed rest
// keeps the header and whatever came, with the rest's status. A length of 0 or 1 returns the
// header alone as data.
RawClient::Received RawClient::receive_frame(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    };
    auto result = receive(7, wait);
    if (result.status != Status::data)
        return result;
    // The length is big-endian in bytes 4 and 5, and it already counts the unit byte at index 6.
    const std::size_t length = result.bytes[4] << 8 | result.bytes[5];
    if (length > 1) {
        auto rest = receive(length - 1, left());
        result.bytes.insert(result.bytes.end(), rest.bytes.begin(), rest.bytes.end());
        result.status = rest.status;
        result.error = rest.error;
    }
    return result;
}

const char* to_string(RawClient::Status status)
{
    switch (status) {
    case RawClient::Status::data: return "data";
    case RawClient::Status::timeout: return "timeout";
    case RawClient::Status::eof: return "eof";
    case RawClient::Status::reset: return "reset";
    case RawClient::Status::error: return "error";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

PiecewiseInstrument::PiecewiseInstrument(std::vector<Plan> plans, float value)
    : plans_(std::move(plans)), reply_(reply(value))
{
    // The loop ends as soon as listener_ is set. EADDRINUSE moves on to a fresh random address;
    // any other bind or listen error is thrown.
    for (int attempt = 0; attempt < 100 && listener_ < 0; ++attempt) {
        address_ = random_loopback();
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        const int one = 1;
        // SO_REUSEADDR lets a new listener bind while earlier connections on the same address are
        // still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Time stamps from the start: an accepted socket takes the option
        // from its listener, so a request that comes before this thread has
        // accepted its connection is stamped too.
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(502);
        inet_pton(AF_INET, address_.text.c_str(), &addr.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
            const int error = errno;
            ::close(fd);
            if (error == EADDRINUSE)
                continue;
            const auto problem = port_502_problem();
            throw std::runtime_error("cannot serve on " + address_.text + ": " + std::strerror(error) +
                                     (problem.empty() ? "" : "; " + problem));
        }
        listener_ = fd;
    }
    if (listener_ < 0)
        throw std::runtime_error("no free loopback address for the instrument after 100 tries");
    // Started only after listener_, plans_ and reply_ are set, because serve reads them from the
    // new thread.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

PiecewiseInstrument::~PiecewiseInstrument()
{
    // serve and take_in check the stop token at least every 20 ms, so join returns promptly. The
    // listener is closed only after the thread has stopped using it.
    thread_.request_stop();
    if (thread_.joinable())
        thread_.join();
    ::close(listener_);
}

Bytes PiecewiseInstrument::reply(float value)
{
    const auto bits = std::bit_cast<std::uint32_t>(value);
    Bytes frame = hex("00 00 00 00 00 07 01 04 04");
    for (int shift : {8, 0, 24, 16})
        frame.push_back(static_cast<std::uint8_t>(bits >> shift));
    return frame;
}

// One connection's requests as they come: bytes not yet a whole request,
// and the arrival of each whole request not yet answered.
struct PiecewiseInstrument::Connection {
    int fd;
    Bytes partial;
    std::deque<std::pair<std::size_t, Wall::time_point>> waiting;  // request number, arrival
};

// Returns a copy under the mutex, because the serving thread appends to exchanges_ while tests
// read.
std::vector<PiecewiseInstrument::Exchange> PiecewiseInstrument::exchanges() const
{
    std::lock_guard lock(exchanges_mutex_);
    return exchanges_;
}

// Returns true without reading once until has passed, or after exactly one read; the caller loops
// for more. A poll error other than EINTR, end of stream or a failed read returns false.
bool PiecewiseInstrument::take_in(std::stop_token stop, Connection& c, Wall::time_point until)
{
    // Every wait is a poll of at most 20 ms, so a stop is noticed at once.
    for (;;) {
        if (stop.stop_requested())
            return false;
        // Rounded up: with 0.3 ms left, a 1 ms poll still runs. Rounding down would return true at
        // once and leave answer's loop calling back without waiting.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Wall::now());
        if (left.count() <= 0)
            return true;
        pollfd p{c.fd, POLLIN, 0};
        const int rc = poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 20)));
        if (rc < 0 && errno != EINTR)
            return false;
        if (rc > 0)
            break;
    }
    std::uint8_t buffer[64];
    const auto [got, stamp] = receive_stamped(c.fd, buffer, sizeof buffer);
    if (got <= 0)
        return false;
    // Without the kernel's stamp the arrival is known only as late as this
    // thread got to it: the case's timing cannot be told.
    if (!stamp)
        lateness_ns_ = std::numeric_limits<std::int64_t>::max();
    // The stamp is a duration since the system clock's epoch, which is why Wall is system_clock.
    // Every request completed by this one read gets the same arrival.
    const auto arrived = stamp ? Wall::time_point(std::chrono::duration_cast<Wall::duration>(*stamp)) : Wall::now();
    c.partial.insert(c.partial.end(), buffer, buffer + got);
    // The client's requests are 12 bytes each; one arrived with its last byte.
    while (c.partial.size() >= 12) {
        // Requests are split purely by size, 12 bytes each, without looking at their contents;
        // leftover bytes wait in partial for the next read.
        c.partial.erase(c.partial.begin(), c.partial.begin() + 12);
        const auto came = arrived;
        // fetch_add numbers requests across all connections, and the first two arrivals give
        // between_ns_.
        const auto n = static_cast<std::size_t>(requests_.fetch_add(1));
        if (n == 0)
            first_arrival_ = came;
        else if (n == 1)
            between_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(came - first_arrival_).count();
        c.waiting.emplace_back(n, came);
    }
    return true;
}

bool PiecewiseInstrument::answer(std::stop_token stop, Connection& c, std::size_t n, Wall::time_point came)
{
    if (n >= plans_.size())
        return true;  // never answered; later requests wait behind it
    // Counting from the later of the request's arrival and the previous reply's planned end keeps
    // replies from overlapping. If request 0 arrives at 0 ms with pieces after 100 and 50 ms, it
    // is planned to end at 150 ms, and request 1 arriving at 20 ms starts its own pauses from 150.
    auto planned = std::max(came, last_planned_);
    std::size_t sent = 0;
    for (const Piece& piece : plans_[n]) {
        planned += piece.after;
        // While pausing it keeps reading, so a request that arrives mid-reply is stamped and
        // queued at once. take_in returning true only means that until passed or something was
        // read, hence the loop.
        while (Wall::now() < planned)
            if (!take_in(stop, c, planned))
                return false;
        // A piece end past the reply, such as 13, sends the rest. A piece whose end is not beyond
        // what was sent sends nothing but still adds its pause.
        const std::size_t end = std::min(piece.end, reply_.size());
        // Measured just before the send, against the planned moment.
        const auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(Wall::now() - planned).count();
        if (late > lateness_ns_)
            lateness_ns_ = late;
        if (end > sent && ::send(c.fd, reply_.data() + sent, end - sent, MSG_NOSIGNAL) < 0)
            return false;  // the client has gone
        sent = std::max(sent, end);
    }
    // Recorded only after every piece went out. last_planned_ carries over to the next request and
    // to later connections.
    last_planned_ = planned;
    std::lock_guard lock(exchanges_mutex_);
    exchanges_.push_back({came, planned});
    return true;
}

// Accepts one connection at a time and serves it until it ends or a stop is asked; polling the
// listener every 20 ms lets a stop through while no connection is pending. At each step it either
// answers the oldest queued request or, when none is queued or the oldest has no plan, only takes
// in more. An unplanned request therefore stays at the front, and everything after it goes
// unanswered.
void PiecewiseInstrument::serve(std::stop_token stop)
{
    // take_in still polls in 20 ms steps and checks the stop token, so an hour's deadline only
    // means no deadline.
    const auto far = [] { return Wall::now() + std::chrono::hours(1); };
    for (;;) {
        pollfd p{listener_, POLLIN, 0};
        const int rc = poll(&p, 1, 20);
        if (stop.stop_requested() || (rc < 0 && errno != EINTR))
            return;
        if (rc <= 0)
            continue;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        connections_.fetch_add(1);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
        Connection c{fd, {}, {}};
        bool open = true;
        while (open) {
            if (c.waiting.empty() || c.waiting.front().first >= plans_.size()) {
                open = take_in(stop, c, far());
                continue;
            }
            const auto [n, came] = c.waiting.front();
            c.waiting.pop_front();
            open = answer(stop, c, n, came);
        }
        ::close(fd);
    }
}

}  // namespace marvok::test
