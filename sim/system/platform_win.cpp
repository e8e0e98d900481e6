#include "sim/system/platform.h"

#include <winsock2.h>
#include <windows.h>

#include <csignal>
#include <cstdint>
#include <utility>

namespace marvok::sim::platform {

// Windows has no SIGUSR1; the status line is a POSIX affair.
const bool has_status_signal = false;
const char* const how_to_stop = "Ctrl-C";

std::string error_text(const std::error_code& ec)
{
    // mingw-w64's C++ library knows only the C library's errno texts, and
    // calls a socket error "Unknown error"; the system has its own words.
    if (ec.category() != std::system_category())
        return ec.message();
    char* text = nullptr;
    const DWORD size = ::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(ec.value()), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    if (size == 0 || text == nullptr) {
        // A system without the message (Wine has none for the socket codes):
        // the usual words for the errors listening meets.
        static constexpr std::pair<int, const char*> known[] = {
            {WSAEADDRINUSE, "Address already in use"},
            {WSAEADDRNOTAVAIL, "Cannot assign requested address"},
            {WSAEACCES, "Permission denied"},
            {WSAEINVAL, "Invalid argument"},
            {WSAEAFNOSUPPORT, "Address family not supported by protocol"},
            {WSAEMFILE, "Too many open sockets"},
            {WSAENOBUFS, "No buffer space available"},
            {WSAENETDOWN, "Network is down"},
        };
        for (const auto& [code, words] : known)
            if (code == ec.value())
                return words;
        return "system error " + std::to_string(ec.value());
    }
    std::string message(text, size);
    ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    return message.empty() ? ec.message() : message;
}

Signals::Signals(asio::io_context& io, std::function<void()> stop, std::function<void()> status)
    : set_(io, SIGINT, SIGTERM), stop_(std::move(stop)), status_(std::move(status))
{
    wait();
}

void Signals::wait()
{
    set_.async_wait([this](const std::error_code& ec, int) {
        if (!ec)
            stop_();
    });
}

// Sockets are handles, which no per-process count of descriptors limits.
std::size_t prepare_process() { return SIZE_MAX; }

}  // namespace marvok::sim::platform
