/*
 * Carries out one Modbus read on an open connection and records each step: the request, every
 * piece received with its time, how the receiving ended, and the checks the reply must pass. A
 * frame left half received by a timed-out read is remembered in pending_. The next read drains it
 * into dropped, so its late bytes are never taken for the new reply. cause() turns a record into
 * one word.
 */
#include "exchange.h"

#include <algorithm>

namespace marvok::read::diagnose {

namespace {

// Bytes 0 to 5 of a Modbus/TCP frame end with the length field, which bytes_due needs to find in
// place.
constexpr int length_field_end = 6;

double ms_since(std::uint64_t start_us) { return static_cast<double>(probe_net::now_us() - start_us) / 1000.0; }

long ms_left(std::uint64_t deadline_us)
{
    const std::uint64_t now = probe_net::now_us();
    // Rounded up, so time not yet run out never becomes a wait of 0: 1500 µs left gives 2 ms.
    return now < deadline_us ? static_cast<long>((deadline_us - now + 999) / 1000) : 0;
}

}  // namespace

const char* ending_text(Ending ending)
{
    switch (ending) {
    case Ending::complete: return "complete";
    case Ending::timed_out: return "timed-out";
    case Ending::closed: return "closed";
    case Ending::reset: return "reset";
    case Ending::failed: return "failed";
    case Ending::not_sent: return "not-sent";
    }
    return "failed";
}

std::string ExchangeRecord::cause() const
{
    if (passed)
        return "ok";
    switch (ending) {
    case Ending::not_sent: return "send-failed";
    case Ending::reset: return "reset";
    case Ending::failed: return "receive-failed";
    // Closed or timed out with nothing received means no reply; with part of a reply, the reply is
    // short or incomplete.
    case Ending::closed: return received == 0 ? "closed" : "short-reply";
    case Ending::timed_out: return received == 0 ? "no-reply" : "reply-incomplete";
    case Ending::complete: break;
    }
    if (exception_code)
        return "exception";
    // A complete exchange that failed has either an exception reply or a length other than the
    // expected one.
    return received < expected ? "short-reply" : "long-reply";
}

ExchangeRecord Connection::read(int unit, int function, int first, int count, long wait_ms)
{
    ExchangeRecord record;
    record.request = read_request(unit, function, first, count);
    record.wait_ms = wait_ms;
    record.expected = reply_length(count);
    const std::uint64_t sent = probe_net::now_us();
    if (!probe_net::send_all(socket_, record.request.data(), static_cast<int>(record.request.size()))) {
        record.ending = Ending::not_sent;
        return record;
    }
    const std::uint64_t deadline = sent + static_cast<std::uint64_t>(wait_ms) * 1000;

    // Receives into frame_ at `at`; false when the gathering ends here.
    const auto receive = [&](int at, int capacity, std::vector<Piece>& into, int& got) {
        const probe_net::Received r = probe_net::receive(socket_, frame_ + at, capacity, ms_left(deadline));
        record.ending_ms = ms_since(sent);
        got = r.count;
        switch (r.outcome) {
        case probe_net::ReceiveOutcome::data:
            into.push_back({record.ending_ms, Bytes(frame_ + at, frame_ + at + r.count)});
            return true;
        case probe_net::ReceiveOutcome::timed_out: record.ending = Ending::timed_out; return false;
        case probe_net::ReceiveOutcome::closed: record.ending = Ending::closed; return false;
        case probe_net::ReceiveOutcome::reset: record.ending = Ending::reset; return false;
        case probe_net::ReceiveOutcome::failed: record.ending = Ending::failed; return false;
        }
        return false;
    };

    while (pending_ > 0) {
        // Header bytes up to the length field stay in place so bytes_due can read them; later
        // stale bytes are overwritten from offset 6.
        const int at = std::min(pending_, length_field_end);
        int got = 0;
        if (!receive(at, std::min(bytes_due(frame_, pending_), frame_size - at), record.dropped, got)) {
            // Only a timeout keeps pending_: the stale frame is still owed, and the next read
            // drains it again.
            if (record.ending != Ending::timed_out)
                pending_ = 0;
            return record;
        }
        pending_ += got;
        if (bytes_due(frame_, pending_) == 0)
            pending_ = 0;
    }

    int received = 0;
    do {
        // The first receive may take a whole frame, since its length is not yet known; later
        // receives take only what is still due.
        const int capacity = received == 0 ? frame_size : std::min(bytes_due(frame_, received), frame_size - received);
        int got = 0;
        if (!receive(received, capacity, record.pieces, got)) {
            pending_ = record.ending == Ending::timed_out ? received : 0;
            record.received = received;
            record.reply.assign(frame_, frame_ + received);
            record.left_due = received > 0 ? bytes_due(frame_, received) : 0;
            if (received > 7 && (frame_[7] & 0x80) && received >= 9)
                record.exception_code = frame_[8];
            return record;
        }
        received += got;
    } while (received < record.expected && bytes_due(frame_, received) > 0);
    record.ending = Ending::complete;
    // Receiving stops at the expected length, and whatever a longer frame still owes is left for
    // the next read to drop.
    pending_ = bytes_due(frame_, received) > 0 ? received : 0;
    record.received = received;
    record.reply.assign(frame_, frame_ + received);
    record.left_due = bytes_due(frame_, received);

    const bool top_bit = received > 7 && (frame_[7] & 0x80) != 0;
    if (top_bit && received >= 9)
        record.exception_code = frame_[8];
    // Checks stop at the first that fails, so passed needs all three: long enough, no exception
    // bit, exact length.
    record.checks.push_back({"length-at-least", received >= record.expected});
    if (!record.checks.back().passed)
        return record;
    record.checks.push_back({"function-code-top-bit", !top_bit});
    if (!record.checks.back().passed)
        return record;
    record.checks.push_back({"length-exact", received == record.expected});
    record.passed = record.checks.back().passed;
    return record;
}

}  // namespace marvok::read::diagnose
