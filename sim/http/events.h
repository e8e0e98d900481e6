// The event stream, GET /api/events: each subscriber's events as
// Server-Sent Events, taken from the plant on a tick all subscribers share,
// so that each event's text is made once.
#pragma once

#include "sim/http/message.h"
#include "sim/http/server.h"
#include "sim/http/target.h"
#include "sim/plant/events.h"
#include "sim/plant/plant.h"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace marvok::sim::http {

// One event as the stream sends it: "event: ...\ndata: {...}\n\n".
void append_event(std::string& out, const Plant& plant, const InstrumentEvent& event);

// The text of recent events, made once and shared by all subscribers: they
// take the same events within one tick of each other, so the first to reach
// an event formats it and the others copy its text. Used on the API's thread
// only. Slots keep their strings' storage, so once warm it allocates nothing.
class EventTexts {
public:
    explicit EventTexts(std::size_t slots) : slots_(std::max<std::size_t>(slots, 1)) {}

    void append(std::string& out, const Plant& plant, const InstrumentEvent& event)
    {
        auto& slot = slots_[event.sequence % slots_.size()];
        if (slot.sequence != event.sequence || !slot.filled) {
            slot.text.clear();
            append_event(slot.text, plant, event);
            slot.sequence = event.sequence;
            slot.filled = true;
        }
        out += slot.text;
    }

private:
    struct Slot {
        std::uint64_t sequence = 0;
        bool filled = false;
        std::string text;
    };
    std::vector<Slot> slots_;
};

// Serves the stream on `stream` until the subscriber leaves or a write
// fails; refuses a bad filter, or a subscriber beyond the cap, and closes.
boost::asio::awaitable<void> stream_events(boost::beast::tcp_stream& stream, const Request& header,
                                           const Target& target, Plant& plant, EventTexts& texts,
                                           const Options& options);

}  // namespace marvok::sim::http
