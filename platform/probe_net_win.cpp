// The diagnosis' sockets on Windows: a connect without blocking whose
// failure select reports in the exception set, its cause from SO_ERROR.
#include "probe_net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace marvok::probe_net {

namespace {

// Gives the system's own message for a Winsock or system error code. n is the count of characters
// FormatMessageA wrote into the 256-byte buffer, and it is 0 when the system has no text, which
// leaves s empty.
std::string system_text(int error)
{
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    std::string s(text, n);
    // System messages end in a period and a line break, and trimming them lets the caller append
    // its own punctuation. When nothing is left, the code number is given instead, e.g. "socket
    // error 10061".
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
        s.pop_back();
    return s.empty() ? "socket error " + std::to_string(error) : s;
}

// Sorts a connect failure into the outcomes callers tell apart. A network or host that is down or
// unreachable all counts as no route, and any code not listed is plain failure.
ConnectOutcome outcome_of(int error)
{
    switch (error) {
    case WSAECONNREFUSED: return ConnectOutcome::refused;
    case WSAETIMEDOUT: return ConnectOutcome::no_answer;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAENETDOWN:
    case WSAEHOSTDOWN: return ConnectOutcome::no_route;
    default: return ConnectOutcome::failed;
    }
}

// Splits milliseconds into the seconds and microseconds select takes, e.g. 2500 ms gives 2 s and
// 500000 µs.
timeval to_timeval(long ms) { return timeval{ms / 1000, ms % 1000 * 1000}; }

}  // namespace

// Asks for Winsock 2.2 and returns true only when WSAStartup succeeded.
bool startup()
{
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

std::uint64_t now_us()
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    // Whole seconds and the remainder are scaled apart so that counter times a million cannot
    // overflow. E.g. frequency 10,000,000 and counter 25,000,000 give 2 * 1,000,000 + 5,000,000 *
    // 1,000,000 / 10,000,000 = 2,500,000 µs.
    return static_cast<std::uint64_t>(counter.QuadPart / frequency.QuadPart * 1'000'000 +
                                      counter.QuadPart % frequency.QuadPart * 1'000'000 / frequency.QuadPart);
}

// Connects within a deadline. The socket is made non-blocking so connect returns at once, and
// select then waits up to limit_ms for it to turn writable (connected) or show in the exception
// set (failed). It is made blocking again before being handed out. On failure the socket is closed
// and only the outcome and the error text are set.
Connected connect(const std::string& ipv4, std::uint16_t port, long limit_ms)
{
    Connected result;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton returns 1 only for a valid dotted IPv4 text, so host names are refused here rather
    // than resolved.
    if (inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1) {
        result.error = "not an IPv4 address";
        return result;
    }
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        result.error = system_text(WSAGetLastError());
        return result;
    }
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    int error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval tv = to_timeval(limit_ms);
            // Winsock's select ignores its first argument, hence 0.
            const int rc = select(0, nullptr, &writable, &failed, &tv);
            int len = sizeof error;
            // No ready socket means the deadline passed, and this is reported as a time-out. A
            // socket that is writable but not in the exception set counts as connected.
            if (rc == 0)
                error = WSAETIMEDOUT;
            else if (rc < 0)
                error = WSAGetLastError();
            else if (FD_ISSET(s, &failed)) {
                // SO_ERROR holds the cause of the failed connect. When it cannot be read, or reads
                // 0, the failure is still counted as refused.
                if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0 || error == 0)
                    error = WSAECONNREFUSED;
            } else
                error = 0;
        }
    }
    if (error != 0) {
        closesocket(s);
        result.outcome = outcome_of(error);
        result.error = system_text(error);
        return result;
    }
    // The socket is blocking from here on; receive bounds its own waits with select.
    u_long off = 0;
    ioctlsocket(s, FIONBIO, &off);
    result.outcome = ConnectOutcome::connected;
    result.socket = static_cast<Socket>(s);
    return result;
}

// Loops because send may write fewer bytes than asked. It returns false on the first error or
// zero-byte send, after an unknown part may already have gone out.
bool send_all(Socket socket, const std::uint8_t* data, int length)
{
    int sent = 0;
    while (sent < length) {
        const int n = send(static_cast<SOCKET>(socket), reinterpret_cast<const char*>(data) + sent, length - sent, 0);
        if (n <= 0)
            return false;
        sent += n;
    }
    return true;
}

// Waits up to wait_ms for data, with a negative wait treated as 0 (a mere poll), then reads at
// most capacity bytes with one recv. A time-out, data, an orderly close (recv returns 0) and a
// reset or abort are told apart. Any other failure leaves the outcome as the result was
// constructed.
Received receive(Socket socket, std::uint8_t* into, int capacity, long wait_ms)
{
    Received result;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(socket), &readable);
    timeval tv = to_timeval(wait_ms < 0 ? 0 : wait_ms);
    const int rc = select(0, &readable, nullptr, nullptr, &tv);
    if (rc == 0) {
        result.outcome = ReceiveOutcome::timed_out;
        return result;
    }
    if (rc < 0)
        return result;
    const int n = recv(static_cast<SOCKET>(socket), reinterpret_cast<char*>(into), capacity, 0);
    if (n > 0) {
        result.outcome = ReceiveOutcome::data;
        result.count = n;
    } else if (n == 0) {
        result.outcome = ReceiveOutcome::closed;
    } else {
        const int error = WSAGetLastError();
        if (error == WSAECONNRESET || error == WSAECONNABORTED)
            result.outcome = ReceiveOutcome::reset;
    }
    return result;
}

void close(Socket socket)
{
    // no_socket marks an unconnected socket, so closing one is a no-op.
    if (socket != no_socket)
        closesocket(static_cast<SOCKET>(socket));
}

}  // namespace marvok::probe_net
