/*
 * Keeps each simulated instrument's settings, Modbus registers, generators and fault script, and
 * serves requests from them. The serving thread calls decide, which picks a given step, a scripted
 * step or a random fault and then answers through answer_locked. Reads of moving measurements are
 * recomputed into the input registers at that moment. Edits go through apply and replace, which
 * hold edit_ and then each instrument's own mutex. Connection and request events are numbered and
 * pushed to every interested Subscriber without waiting on readers, and plant-wide counters are
 * atomics that totals reads.
 */
#include "sim/plant/plant.h"

#include "sim/plant/addresses.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace marvok::sim {

namespace {

// Whether a read of `count` registers from `first` covers any of the two
// registers of the measurement at `at`.
bool covers(std::size_t first, std::size_t count, std::size_t at)
{
    // Closed-interval overlap of [first, first+count) with [at, at+2): first 3 and count 2 against
    // at 4 gives 3 < 6 and 4 < 5, so it covers.
    return first < at + 2 && at < first + count;
}

float load_float(const protocol::Registers& registers, std::size_t first)
{
    // The register at first is the low half and the one after it the high half of the float's
    // bits.
    const std::uint32_t bits = std::uint32_t{registers.input[first]} | std::uint32_t{registers.input[first + 1]} << 16;
    return std::bit_cast<float>(bits);
}

}  // namespace

// Plant ----------------------------------------------------------------------

// Kept small, since a plant has thousands; the script is a vector with a
// cursor, which costs nothing while empty.
struct Plant::Instrument {
    // Noise and fault chances get separate streams keyed on the address, so enabling faults does
    // not shift the noise values.
    Instrument(InstrumentOptions options, std::uint64_t seed)
        : address(std::move(options.address)),
          settings(options.settings),
          noise(stream_seed(seed, address, "noise")),
          chance(stream_seed(seed, address, "fault")),
          script(std::move(options.script))
    {
        // FPM occupies input registers 0 and 1, and F occupies 4 and 5.
        protocol::store_float(registers, 0, settings.fpm.value);
        protocol::store_float(registers, 4, settings.f.value);
    }

    const std::string address;
    mutable Mutex mutex;  // guards all below
    Settings settings;
    protocol::Registers registers;
    Random noise, chance;
    std::vector<Step> script;
    std::size_t next_step = 0;
    Counters counters;  // but last_request, which is kept as below
    // On the monotonic clock that serving reads anyway; made a date only
    // when somebody looks.
    std::optional<std::chrono::steady_clock::time_point> last_request_at;
    // When a normal reply last carried both words of FPM and of F: their
    // registers then hold what that host was served.
    std::optional<std::chrono::steady_clock::time_point> fpm_served_at, f_served_at;
};

Plant::Plant(std::vector<InstrumentOptions> plant, std::uint64_t seed, std::function<double()> clock)
    : clock_(std::move(clock))
{
    for (auto& options : plant) {
        // Instruments are held behind unique_ptr so references to them stay valid while the vector
        // grows; the index maps the address text to its position.
        auto& instrument = *instruments_.emplace_back(std::make_unique<Instrument>(std::move(options), seed));
        index_.emplace(instrument.address, instruments_.size() - 1);
    }
}

Plant::~Plant() = default;

const std::string& Plant::address(std::size_t instrument) const { return instruments_.at(instrument)->address; }

std::optional<std::size_t> Plant::find(std::string_view address) const
{
    // Asio's form, so that "::0001" finds "::1".
    const auto parsed = numeric_address(address);
    if (!parsed)
        return std::nullopt;
    // The key is parsed and printed back, so any spelling of the same address finds the stored
    // canonical text.
    const auto at = index_.find(parsed->to_string());
    if (at == index_.end())
        return std::nullopt;
    return at->second;
}

std::vector<std::size_t> Plant::select(std::string_view filter) const
{
    std::vector<std::size_t> chosen;
    // The empty filter, "all" and "*" select every instrument in order.
    if (filter.empty() || filter == "all" || filter == "*") {
        chosen.resize(instruments_.size());
        for (std::size_t i = 0; i < chosen.size(); ++i)
            chosen[i] = i;
        return chosen;
    }
    // A dash makes the filter a range; instruments whose addresses do not parse are skipped.
    if (const auto dash = filter.find('-'); dash != std::string_view::npos) {
        const auto first = numeric_address(filter.substr(0, dash)), last = numeric_address(filter.substr(dash + 1));
        if (!first || !last)
            throw std::invalid_argument("range " + in_quotes(filter) + " must be FIRST-LAST, two numeric addresses");
        const auto range = make_range(*first, *last, filter);
        for (std::size_t i = 0; i < instruments_.size(); ++i) {
            const auto address = numeric_address(instruments_[i]->address);
            if (address && range.contains(*address))
                chosen.push_back(i);
        }
        return chosen;
    }
    // A full address selects at most one instrument, or none when it is absent.
    if (numeric_address(filter)) {
        if (const auto at = find(filter))
            chosen.push_back(*at);
        return chosen;
    }
    if (!is_address_text(filter))
        throw std::invalid_argument(in_quotes(filter) + " is not an address, a range FIRST-LAST or the start of an address");
    // Anything else must look like a partial address and is matched as a text prefix.
    for (std::size_t i = 0; i < instruments_.size(); ++i)
        if (instruments_[i]->address.starts_with(filter))
            chosen.push_back(i);
    return chosen;
}

std::int64_t Plant::date(std::chrono::steady_clock::time_point at) const
{
    // Steady time is made a date by its offset from steady_epoch_ added to unix_epoch_ms_; floor
    // rounds time points before that epoch downward.
    return unix_epoch_ms_ + std::chrono::floor<std::chrono::milliseconds>(at - steady_epoch_).count();
}

InstrumentView Plant::view(std::size_t instrument) const
{
    const auto& in = *instruments_.at(instrument);
    InstrumentView view;
    view.address = in.address;
    Lock lock(in.mutex);
    view.settings = in.settings;
    view.counters = in.counters;
    if (in.last_request_at)
        view.counters.last_request = date(*in.last_request_at);
    // next_step never exceeds the script size, since decide resets both when it consumes the last
    // step.
    view.script_left = in.script.size() - in.next_step;
    if (in.fpm_served_at)
        view.fpm_served = Served{load_float(in.registers, 0), date(*in.fpm_served_at)};
    if (in.f_served_at)
        view.f_served = Served{load_float(in.registers, 4), date(*in.f_served_at)};
    // What a read of both would give now, from a copy of the noise stream so
    // that looking does not change what the instrument serves next.
    Random noise = in.noise;
    std::optional<double> now;
    const auto value = [&](const Measurement& measurement, std::size_t at) -> double {
        // A still measurement is read from its registers, which may also have been set by
        // set_input_register.
        if (!measurement.moves())
            return load_float(in.registers, at);
        // The clock is read at most once, so FPM and F are computed for the same moment.
        if (!now)
            now = clock_();
        return measurement.at(*now, noise);
    };
    view.fpm_now = value(in.settings.fpm, 0);
    view.f_now = value(in.settings.f, 4);
    return view;
}

// Throws SettingError, naming the first key given for the measurement, when
// the patch would leave one of the instrument's measurements beyond a float.
void Plant::check(const Instrument& in, const SettingsPatch& patch) const
{
    // Works on a copy taken under the lock, so a patch that fails the check never touches the
    // instrument.
    Settings settings;
    {
        Lock lock(in.mutex);
        settings = in.settings;
    }
    patch.apply_to(settings);
    const struct {
        const Measurement& measurement;
        const char* name;
        bool given[3];
    } checks[] = {
        {settings.fpm, "fpm", {bool(patch.fpm), bool(patch.fpm_wave), bool(patch.fpm_noise)}},
        {settings.f, "f", {bool(patch.f), bool(patch.f_wave), bool(patch.f_noise)}},
    };
    for (const auto& check : checks) {
        if (check.measurement.fits_float())
            continue;
        static constexpr const char* suffixes[] = {"", "-wave", "-noise"};
        std::string key = check.name;
        // The first key the patch gave, in the order value, wave, noise, names the error; with
        // none given the bare measurement name is used.
        for (int k = 0; k < 3; ++k)
            if (check.given[k]) {
                key += suffixes[k];
                break;
            }
        const auto reason = "at " + in.address + " " + beyond_float(check.name, check.measurement);
        throw SettingError(key + ": " + reason, key, reason);
    }
}

void Plant::apply_locked(Instrument& in, const SettingsPatch& patch)
{
    // Registers are rewritten only when a new set point is given; a wave or noise change leaves
    // the stored value until the next read.
    patch.apply_to(in.settings);
    if (patch.fpm)
        protocol::store_float(in.registers, 0, in.settings.fpm.value);
    if (patch.f)
        protocol::store_float(in.registers, 4, in.settings.f.value);
}

void Plant::apply(std::span<const std::size_t> instruments, const SettingsPatch& patch, bool checked)
{
    Lock edit(edit_);
    // All instruments are checked before any is changed, so a throw leaves every one as it was;
    // edit_ keeps other edits out between checking and applying.
    for (const auto i : checked ? instruments : std::span<const std::size_t>{})
        check(*instruments_.at(i), patch);
    for (const auto i : instruments) {
        auto& in = *instruments_[i];
        Lock lock(in.mutex);
        apply_locked(in, patch);
    }
}

// A check failure throws before the lock is taken, leaving both settings and script untouched.
void Plant::replace(std::size_t instrument, const SettingsPatch& patch, std::vector<Step> steps)
{
    Lock edit(edit_);
    auto& in = *instruments_.at(instrument);
    check(in, patch);
    Lock lock(in.mutex);
    apply_locked(in, patch);
    in.script = std::move(steps);
    in.next_step = 0;
}

// Does not take edit_, so it can run alongside apply and replace; it only needs the instrument's
// lock.
void Plant::script(std::size_t instrument, std::vector<Step> steps)
{
    auto& in = *instruments_.at(instrument);
    Lock lock(in.mutex);
    in.script = std::move(steps);
    in.next_step = 0;
}

std::array<std::uint16_t, protocol::holding_register_count> Plant::holding(std::size_t instrument) const
{
    const auto& in = *instruments_.at(instrument);
    Lock lock(in.mutex);
    return in.registers.holding;
}

std::array<std::uint16_t, protocol::input_register_count> Plant::input(std::size_t instrument) const
{
    const auto& in = *instruments_.at(instrument);
    Lock lock(in.mutex);
    return in.registers.input;
}

void Plant::set_holding(std::size_t instrument, std::size_t first, std::span<const std::uint16_t> values)
{
    auto& in = *instruments_.at(instrument);
    // Written to avoid overflowing first plus size: first 98 with 3 values gives 3 > 2 and throws.
    if (first > protocol::holding_register_count || values.size() > protocol::holding_register_count - first)
        throw std::out_of_range("the values run past the 100 holding registers");
    Lock lock(in.mutex);
    std::copy(values.begin(), values.end(), in.registers.holding.begin() + static_cast<std::ptrdiff_t>(first));
}

void Plant::set_input_register(std::size_t instrument, std::size_t index, std::uint16_t value)
{
    auto& in = *instruments_.at(instrument);
    Lock lock(in.mutex);
    // at() throws std::out_of_range for an index outside the input registers.
    in.registers.input.at(index) = value;
}

Applied Plant::decide(std::size_t instrument, int index, Client client, std::span<const std::uint8_t> frame,
                      const Step* given, std::chrono::steady_clock::time_point at, Step& step, protocol::Reply& out,
                      std::size_t& reply_size)
{
    auto& in = *instruments_[instrument];
    Applied applied;
    {
        Lock lock(in.mutex);
        ++in.counters.requests;
        // Kept as a steady time point; view converts it to a date only when asked.
        in.last_request_at = at;
        in.counters.last_client = client;
        // Priority order: a step passed by the caller, then the next scripted step, then the
        // configured fault.
        if (given) {
            step = *given;
            applied = {Applied::Source::step, step.kind, step.ms, false};
        } else if (in.next_step < in.script.size()) {
            step = std::move(in.script[in.next_step++]);
            // Clearing the script after its last step returns it to the empty state, which costs
            // nothing.
            if (in.next_step == in.script.size()) {
                in.script.clear();
                in.next_step = 0;
            }
            applied = {Applied::Source::step, step.kind, step.ms, false};
        } else {
            const Fault& fault = in.settings.fault;
            step = {};
            // A rate of 1 or more hits without drawing from chance; otherwise each eligible
            // request advances the fault stream once. first_only skips every index above 0.
            const bool hits = fault.mode != FaultMode::none && !(fault.first_only && index > 0) &&
                              (fault.rate >= 1.0 || in.chance.uniform() < fault.rate);
            if (hits) {
                step.kind = step_of(fault.mode);
                step.ms = fault.ms;
                applied = {Applied::Source::fault, step.kind, step.ms, fault.first_only};
            }
        }
        // Only a serve step is answered here; every other kind counts as a fault, and reply_size
        // is left as the caller set it.
        if (step.kind != Step::Kind::serve)
            ++in.counters.faults;
        else
            reply_size = answer_locked(in, frame, out, at);
    }
    // Plant totals are atomics and are counted after the instrument lock is released.
    count(applied, frame[protocol::header_size]);
    return applied;
}

std::size_t Plant::answer(std::size_t instrument, std::span<const std::uint8_t> frame, protocol::Reply& out)
{
    auto& in = *instruments_[instrument];
    Lock lock(in.mutex);
    return answer_locked(in, frame, out, std::chrono::steady_clock::now());
}

std::size_t Plant::answer_locked(Instrument& in, std::span<const std::uint8_t> frame, protocol::Reply& out,
                                 std::chrono::steady_clock::time_point sent)
{
    // Only function 4 with exactly an address and a count can need moving values; every other
    // request goes straight to protocol::respond.
    if (frame[protocol::header_size] != 4 || frame.size() != protocol::header_size + 5)
        return protocol::respond(in.registers, frame, out);
    // A moving measurement is read afresh when the request covers it.
    const std::size_t first = frame[8] << 8 | frame[9], count = frame[10] << 8 | frame[11];
    std::optional<double> now;
    for (const auto& [measurement, at] : {std::pair{&in.settings.fpm, 0}, std::pair{&in.settings.f, 4}})
        if (measurement->moves() && covers(first, count, at)) {
            if (!now)
                now = clock_();
            // This advances the instrument's noise stream, unlike view, which works on a copy.
            protocol::store_float(in.registers, at, measurement->at(*now, in.noise));
        }
    const auto size = protocol::respond(in.registers, frame, out);
    // An exception reply has a different function byte, so nothing is marked as served.
    if (out[protocol::header_size] == 4) {  // not an exception
        // FPM counts as served only when the read starts at 0; F counts for any read spanning 4
        // and 5, e.g. first 2 with count 4 gives 2 <= 4 and 6 >= 6.
        if (first == 0 && count >= 2)
            in.fpm_served_at = sent;
        if (first <= 4 && first + count >= 6)
            in.f_served_at = sent;
    }
    return size;
}

void Plant::count(const Applied& applied, std::uint8_t function)
{
    requests_.fetch_add(1, std::memory_order_relaxed);
    by_function_[function].fetch_add(1, std::memory_order_relaxed);
    if (applied.kind != Step::Kind::serve) {
        faults_.fetch_add(1, std::memory_order_relaxed);
        by_kind_[static_cast<std::size_t>(applied.kind)].fetch_add(1, std::memory_order_relaxed);
    }
}

void Plant::publish_connection(InstrumentEvent::Kind kind, std::size_t instrument, int connection, Client client)
{
    // With no subscribers no event is built and no sequence number is used.
    if (subscriber_count_.load(std::memory_order_relaxed) == 0)
        return;
    InstrumentEvent event;
    event.kind = kind;
    event.t = unix_ms();
    event.instrument = static_cast<std::uint32_t>(instrument);
    event.connection = connection;
    event.client = client;
    publish(event);
}

void Plant::connection_opened(std::size_t instrument, int connection, Client client)
{
    auto& in = *instruments_[instrument];
    {
        Lock lock(in.mutex);
        ++in.counters.connections_open;
    }
    publish_connection(InstrumentEvent::Kind::connection_open, instrument, connection, client);
}

void Plant::connection_closed(std::size_t instrument, int connection, Client client)
{
    // The event first: whoever sees the count drop finds the event there.
    publish_connection(InstrumentEvent::Kind::connection_closed, instrument, connection, client);
    auto& in = *instruments_[instrument];
    Lock lock(in.mutex);
    // The guard keeps the count from wrapping below zero.
    if (in.counters.connections_open > 0)
        --in.counters.connections_open;
}

void Plant::publish_request(std::size_t instrument, int connection, Client client,
                            std::chrono::steady_clock::time_point arrived, std::span<const std::uint8_t> frame,
                            const Applied& applied, std::span<const std::uint8_t> reply, bool replied)
{
    using namespace std::chrono;
    // The arrival was read on the monotonic clock; it becomes a date by the
    // time since, so that both dates come from one reading of the wall clock.
    const auto waited = duration_cast<microseconds>(steady_clock::now() - arrived).count();
    const auto now_us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    InstrumentEvent event;
    event.t = now_us / 1000;
    event.received = (now_us - waited) / 1000;
    // Without a reply the latency is -1, though received still shows when the request was
    // complete.
    event.latency_us = replied ? waited : -1;
    event.instrument = static_cast<std::uint32_t>(instrument);
    event.connection = connection;
    event.client = client;
    event.transaction = static_cast<std::uint16_t>(frame[0] << 8 | frame[1]);
    event.unit = frame[6];
    event.function = frame[protocol::header_size];
    // Functions 3, 4, 6 and 16 all carry an address and a count (6: its
    // value) right after the code; others are shown with zeros.
    if (frame.size() >= protocol::header_size + 5 &&
        (event.function == 3 || event.function == 4 || event.function == 16)) {
        event.address = static_cast<std::uint16_t>(frame[8] << 8 | frame[9]);
        event.count = static_cast<std::uint16_t>(frame[10] << 8 | frame[11]);
    } else if (frame.size() >= protocol::header_size + 5 && event.function == 6) {
        event.address = static_cast<std::uint16_t>(frame[8] << 8 | frame[9]);
        event.count = 1;
    }
    event.applied = applied;
    event.replied = replied;
    // Clamped to the event's fixed array, so a longer reply is cut rather than overrunning it.
    event.reply_size = static_cast<std::uint16_t>(std::min(reply.size(), event.reply.size()));
    if (event.reply_size > 0)  // none sent: the span may be null
        std::memcpy(event.reply.data(), reply.data(), event.reply_size);
    publish(event);
}

void Plant::publish(InstrumentEvent& event)
{
    Lock lock(subscribers_mutex_);
    // Numbering under the same lock as pushing means every subscriber sees sequence numbers in
    // increasing order.
    event.sequence = next_sequence_++;
    for (const auto& subscriber : subscribers_)
        if (subscriber->wants(event.instrument) && !subscriber->push(event))
            dropped_.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<Subscriber> Plant::subscribe(std::vector<bool> wants, std::size_t capacity, int max_subscribers)
{
    Lock lock(subscribers_mutex_);
    // At the limit the caller gets null and nothing is registered.
    if (static_cast<int>(subscribers_.size()) >= max_subscribers)
        return nullptr;
    // Padding to one entry per instrument keeps wants_[instrument] in range; added entries are
    // false.
    if (!wants.empty())
        wants.resize(instruments_.size());
    auto subscriber = std::make_shared<Subscriber>(capacity, std::move(wants));
    subscribers_.push_back(subscriber);
    subscriber_count_.store(static_cast<int>(subscribers_.size()));
    return subscriber;
}

void Plant::unsubscribe(const std::shared_ptr<Subscriber>& subscriber)
{
    Lock lock(subscribers_mutex_);
    // Removes the plant's reference; a reader still holding the shared_ptr can keep draining it.
    std::erase(subscribers_, subscriber);
    subscriber_count_.store(static_cast<int>(subscribers_.size()));
}

Totals Plant::totals() const
{
    Totals totals;
    // Each counter is loaded separately, so the totals may mix slightly different moments.
    totals.requests = requests_.load(std::memory_order_relaxed);
    totals.faults = faults_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < totals.by_function.size(); ++i)
        totals.by_function[i] = by_function_[i].load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < totals.by_kind.size(); ++i)
        totals.by_kind[i] = by_kind_[i].load(std::memory_order_relaxed);
    totals.events_dropped = dropped_.load(std::memory_order_relaxed);
    totals.subscribers = subscriber_count_.load(std::memory_order_relaxed);
    return totals;
}

}  // namespace marvok::sim
