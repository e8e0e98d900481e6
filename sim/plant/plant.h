// The plant as every front sees it: each instrument's settings, register
// table, script and counters, and the stream of what happens to it. The
// Modbus server decides and answers each request through it, the HTTP control
// API reads and changes it, tests inspect it; all of it is safe to call from
// any thread. Each instrument has a lock of its own and the totals are
// atomics, so a change made through the API waits for at most one request of
// that one instrument, and serving never takes a lock shared by the plant.
// A change applies from the next request on.
#pragma once

#include "sim/plant/behaviour.h"
#include "sim/plant/events.h"
#include "sim/plant/protocol.h"
#include "sim/plant/settings.h"
#include "sim/system/sync.h"

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace marvok::sim {

struct Counters {
    std::uint64_t requests = 0, faults = 0;
    int connections_open = 0;
    std::optional<std::int64_t> last_request;  // unix_ms() of the latest, if any
    std::optional<Client> last_client;         // who sent the latest, if any
};

// A measurement as a host was last served it, and when (unix ms).
struct Served {
    float value = 0;
    std::int64_t t = 0;
};

struct InstrumentView {
    std::string address;
    Settings settings;
    double fpm_now = 0, f_now = 0;  // what a read would return now
    std::optional<Served> fpm_served, f_served;  // none before the first read of it
    Counters counters;
    std::size_t script_left = 0;
};

struct Totals {
    std::uint64_t requests = 0, faults = 0;
    // Requests by function code, and faults by what was applied (indexed by
    // Step::Kind; serve never counts).
    std::array<std::uint64_t, 256> by_function{};
    std::array<std::uint64_t, step_kind_count> by_kind{};
    std::uint64_t events_dropped = 0;
    int subscribers = 0;
};

class Plant {
public:
    // `clock`: seconds on the waveforms' time axis.
    Plant(std::vector<InstrumentOptions> plant, std::uint64_t seed, std::function<double()> clock);
    ~Plant();
    Plant(const Plant&) = delete;
    Plant& operator=(const Plant&) = delete;

    std::size_t size() const { return instruments_.size(); }
    const std::string& address(std::size_t instrument) const;
    std::optional<std::size_t> find(std::string_view address) const;
    // The instruments a filter names, in plant order: "" / "all" / "*" for
    // all, an address, a range FIRST-LAST, or a prefix of the address text
    // ("127.0.1."). Throws std::invalid_argument for a malformed one.
    std::vector<std::size_t> select(std::string_view filter) const;

    InstrumentView view(std::size_t instrument) const;
    // Applies `patch` to each instrument given, all or none: throws
    // SettingError (naming the key) when a result would not fit a float,
    // and then changes nothing. Set points given are stored in the
    // registers at once.
    // Unchecked, for the in-process fixture's set_fpm() and set_f(), which
    // serve any set point as it is.
    void apply(std::span<const std::size_t> instruments, const SettingsPatch& patch, bool checked = true);
    // The steps for the instrument's next requests, replacing the rest of
    // the old ones; empty clears.
    void script(std::size_t instrument, std::vector<Step> steps);
    // apply() and script() at once, under the instrument's lock, so that no
    // request sees the new settings with the old script: a plant file loaded
    // while hosts poll.
    void replace(std::size_t instrument, const SettingsPatch& patch, std::vector<Step> steps);
    std::array<std::uint16_t, protocol::holding_register_count> holding(std::size_t instrument) const;
    // As the table stands: a moving measurement is written into it only when
    // a read covers it, so this is what the latest read was served.
    std::array<std::uint16_t, protocol::input_register_count> input(std::size_t instrument) const;
    // Throws std::out_of_range when the values run past the table.
    void set_holding(std::size_t instrument, std::size_t first, std::span<const std::uint16_t> values);
    void set_input_register(std::size_t instrument, std::size_t index, std::uint16_t value);

    // The serving side. decide() decides a request's fate and counts it:
    // `given` when not null (a step of the in-process fixture's plant-wide
    // script, which goes first), else the instrument's script, else its
    // fault. The step goes to `step`; when it is to be served at once the
    // reply is written into `out` and its size into `reply_size`. `index`
    // counts the requests on its connection from 0; `client` sent it; `at`
    // is when the request was complete. answer() writes the normal reply.
    Applied decide(std::size_t instrument, int index, Client client, std::span<const std::uint8_t> frame,
                   const Step* given, std::chrono::steady_clock::time_point at, Step& step, protocol::Reply& out,
                   std::size_t& reply_size);
    std::size_t answer(std::size_t instrument, std::span<const std::uint8_t> frame, protocol::Reply& out);
    void connection_opened(std::size_t instrument, int connection, Client client);
    void connection_closed(std::size_t instrument, int connection, Client client);
    // For the event stream; costs an atomic load when nobody listens.
    // Called as the reply is handed to the socket (`replied`), or once it is
    // known that none will be; `arrived` is when the request was complete.
    void requested(std::size_t instrument, int connection, Client client, std::chrono::steady_clock::time_point arrived,
                   std::span<const std::uint8_t> frame, const Applied& applied, std::span<const std::uint8_t> reply,
                   bool replied)
    {
        if (subscriber_count_.load(std::memory_order_relaxed) > 0)
            publish_request(instrument, connection, client, arrived, frame, applied, reply, replied);
    }

    // At most `max_subscribers` at once: nullptr beyond. `wants` by
    // instrument, empty for all.
    std::shared_ptr<Subscriber> subscribe(std::vector<bool> wants, std::size_t capacity, int max_subscribers);
    void unsubscribe(const std::shared_ptr<Subscriber>& subscriber);

    Totals totals() const;

private:
    struct Instrument;

    void check(const Instrument& in, const SettingsPatch& patch) const;
    static void apply_locked(Instrument& in, const SettingsPatch& patch);
    std::size_t answer_locked(Instrument& in, std::span<const std::uint8_t> frame, protocol::Reply& out,
                              std::chrono::steady_clock::time_point sent);
    void publish(InstrumentEvent& event);
    // A connection opened or closed, to the subscribers if there are any.
    void publish_connection(InstrumentEvent::Kind kind, std::size_t instrument, int connection, Client client);
    void publish_request(std::size_t instrument, int connection, Client client,
                         std::chrono::steady_clock::time_point arrived, std::span<const std::uint8_t> frame,
                         const Applied& applied, std::span<const std::uint8_t> reply, bool replied);
    void count(const Applied& applied, std::uint8_t function);

    std::vector<std::unique_ptr<Instrument>> instruments_;  // made once
    std::unordered_map<std::string, std::size_t> index_;
    std::function<double()> clock_;
    Mutex edit_;  // one change through apply() at a time, so its check holds

    // A moment of the serving clock as a date, by one offset taken at the
    // start: the same moment gives the same date at every look.
    std::int64_t date(std::chrono::steady_clock::time_point at) const;
    const std::chrono::steady_clock::time_point steady_epoch_ = std::chrono::steady_clock::now();
    const std::int64_t unix_epoch_ms_ = unix_ms();

    std::atomic<std::uint64_t> requests_{0}, faults_{0}, dropped_{0};
    std::array<std::atomic<std::uint64_t>, 256> by_function_{};
    std::array<std::atomic<std::uint64_t>, step_kind_count> by_kind_{};

    std::atomic<int> subscriber_count_{0};
    mutable Mutex subscribers_mutex_;  // guards below
    std::uint64_t next_sequence_ = 0;
    std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

}  // namespace marvok::sim
