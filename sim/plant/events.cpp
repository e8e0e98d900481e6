/*
 * Formats Modbus clients as dotted IPv4 text and implements the subscriber ring that
 * Plant::publish pushes into and readers drain with take. push and take share the ring, its head,
 * its size and the drop count under one mutex. A full ring refuses the new event rather than
 * overwriting old ones.
 */
#include "sim/plant/events.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace marvok::sim {

std::int64_t unix_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// `value`'s digits at `end`; returns the new end.
char* put_number(char* end, unsigned value)
{
    // Digits come out least significant first and are written back reversed; the do-while makes 0
    // give "0".
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0)
        *end++ = digits[--n];
    return end;
}

}  // namespace

void append_client(std::string& out, Client client)
{
    char text[32];  // "255.255.255.255:65535" and room to spare
    char* end = text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        end = put_number(end, (client.address >> shift) & 0xff);
        *end++ = shift > 0 ? '.' : ':';
    }
    end = put_number(end, client.port);
    out.append(text, end);
}

std::string to_string(Client client)
{
    std::string text;
    append_client(text, client);
    return text;
}

// Subscriber -----------------------------------------------------------------

Subscriber::Subscriber(std::size_t capacity, std::vector<bool> wants)
    : ring_(std::max<std::size_t>(capacity, 1)), wants_(std::move(wants))
{
}

static_assert(std::is_trivially_copyable_v<InstrumentEvent> && std::is_standard_layout_v<InstrumentEvent>);

bool Subscriber::push(const InstrumentEvent& event)
{
    Lock lock(mutex_);
    if (size_ == ring_.size()) {
        ++dropped_;
        return false;
    }
    // All but the unused tail of the reply, on the serving thread's path.
    auto& slot = ring_[(head_ + size_) % ring_.size()];
    // The static_assert above makes a bytewise copy well defined; only reply_size bytes of the
    // reply follow.
    std::memcpy(static_cast<void*>(&slot), &event, offsetof(InstrumentEvent, reply));
    std::memcpy(slot.reply.data(), event.reply.data(), event.reply_size);
    ++size_;
    return true;
}

std::uint64_t Subscriber::take(std::vector<InstrumentEvent>& out)
{
    Lock lock(mutex_);
    for (; size_ > 0; --size_, head_ = (head_ + 1) % ring_.size())
        out.push_back(ring_[head_]);
    // The loop has emptied the ring, so restarting at slot 0 loses nothing.
    head_ = 0;
    return std::exchange(dropped_, 0);
}

}  // namespace marvok::sim
