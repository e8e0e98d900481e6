// The simulator's lifecycle: making it, opening, serving on a thread of its
// own or the caller's, stopping from any thread; and what the public class
// asks of it beside (set points, registers, the script, the counts).
#include "sim/serving/simulator_impl.h"

#include "sim/system/loop.h"

#include <stdexcept>
#include <utility>

namespace marvok::sim {

namespace {

// The instruments to serve, taken out of `options`.
std::vector<InstrumentOptions> take_plant(Options& options)
{
    // A non-empty plant is moved out, leaving options.plant empty; otherwise each listen address
    // gets an instrument with the same fpm, f and fault, and no listen addresses gives an empty
    // plant.
    if (!options.plant.empty())
        return std::exchange(options.plant, {});
    Settings alike;
    alike.fpm.value = options.fpm;
    alike.f.value = options.f;
    alike.fault = options.fault;
    std::vector<InstrumentOptions> plant;
    for (const auto& address : options.listen)
        plant.push_back({address, alike});
    return plant;
}

}  // namespace

// take_plant reads options_ after the move, so options_ must be initialised before plant_; the
// clock lambda captures this and reaches options_.clock and epoch_.
Simulator::Impl::Impl(Options options)
    : options_(std::move(options)),
      plant_(take_plant(options_), options_.seed, [this] { return seconds(); })
{
    // Each listener carries its instrument's index i, so connections accepted on it are credited
    // to instrument i.
    for (std::size_t i = 0; i < plant_.size(); ++i)
        listeners_.emplace_back(*io_, plant_.address(i), i);
}

Simulator::Impl::~Impl()
{
    // After stop() returns, no thread runs the loop.
    stop();
    // Coroutines parked when the loop stopped are destroyed with the
    // context; they still refer to the members below, so it goes first,
    // after the objects that belong to it.
    listeners_.clear();
    wakeup_.reset();
    io_.reset();
}

// Opening twice binds nothing more, since open_locked returns early once endpoints_ is filled;
// after stop() it throws instead.
void Simulator::Impl::open()
{
    Lock lock(life_);
    if (stopped_)
        throw std::logic_error("the simulator has been stopped");
    open_locked();
}

void Simulator::Impl::start()
{
    Lock lock(life_);
    // A start() that loses the race to stop() makes no thread and reports nothing; serve() cannot
    // finish before this lock is released, because it needs life_ to clear serving_.
    if (begin_serving_locked())
        thread_ = std::make_unique<Thread>([this] { serve(); });
}

void Simulator::Impl::run()
{
    {
        Lock lock(life_);
        if (!begin_serving_locked())
            return;
    }
    // Serves outside the lock, so stop() on another thread can take life_ and wake the loop.
    serve();
}

void Simulator::Impl::stop()
{
    std::unique_ptr<Thread> serving_thread;
    {
        Lock lock(life_);
        // Only the first stop() changes state; any later call just waits for serving to end.
        if (!stopped_) {
            stopped_ = true;
            if (serving_) {
                // While the loop runs, only its thread may close connections, so the wakeup has it
                // call close_all() there; with nothing serving, the closing happens here under the
                // lock.
                wakeup_->wake();
            } else {
                close_all();
            }
        }
        // From the loop's own thread, waiting would never end, since serving_ is only cleared
        // after the loop returns.
        if (io_->get_executor().running_in_this_thread())
            return;
        while (serving_)
            served_.wait(lock);
        // Taken out under the lock, so that of several concurrent stop() calls only one joins the
        // thread.
        serving_thread = std::move(thread_);
    }
    if (serving_thread)
        serving_thread->join();
}

std::vector<std::string> Simulator::Impl::endpoints() const
{
    Lock lock(life_);
    return endpoints_;
}

// False when stopped already: a stop() that wins the race with run() or
// start() on another thread must still mean stopped.
bool Simulator::Impl::begin_serving_locked()
{
    if (stopped_)
        return false;
    if (serving_)
        throw std::logic_error("the simulator is already serving");
    open_locked();
    serving_ = true;
    wakeup_->arm();
    for (auto& listener : listeners_)
        asio::co_spawn(*io_, accept_loop(listener), asio::detached);
    asio::co_spawn(*io_, sweep_loop(), asio::detached);
    return true;
}

void Simulator::Impl::serve()
{
    // Returns once the wakeup has stopped io_; only then is serving_ cleared and every stop()
    // waiter released.
    run_reporting(*io_, "");
    Lock lock(life_);
    serving_ = false;
    served_.signal_all(lock);
}

// On the serving thread, or when nothing serves.
void Simulator::Impl::close_all()
{
    close_listeners();
    std::error_code ec;
    for (Connection* connection : connections_) {
        connection->socket.close(ec);
        // Marking the slot untracked makes the later forget() of the coroutine's Tracked skip this
        // connection, so open_ and the plant's closing are not counted twice.
        connection->slot = untracked;
        plant_.connection_closed(connection->instrument, connection->id, connection->client);
    }
    connections_.clear();
    open_ = 0;
}

inline double Simulator::Impl::seconds() const
{
    // An injected clock overrides; otherwise the time is seconds since epoch_.
    if (options_.clock)
        return options_.clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

void Simulator::Impl::set_measurement(std::optional<float> SettingsPatch::*which, float value)
{
    SettingsPatch patch;
    // Only the field chosen by the member pointer is given a value in the patch.
    patch.*which = value;
    const auto all = plant_.select("");
    plant_.apply(all, patch, false);
}

void Simulator::Impl::set_input_register(int index, std::uint16_t value)
{
    // Negative indexes are rejected before the cast, and the upper bound after; each instrument
    // gets the same value.
    const auto at = checked_index(index);
    if (at >= protocol::input_register_count)
        throw std::out_of_range("input register index beyond the table");
    for (std::size_t i = 0; i < plant_.size(); ++i)
        plant_.set_input_register(i, at, value);
}

std::uint16_t Simulator::Impl::holding_register(int index) const
{
    if (plant_.size() == 0)
        throw std::out_of_range("no instrument");
    // Only the first instrument's holding table is read.
    return plant_.holding(0).at(checked_index(index));
}

std::size_t Simulator::Impl::checked_index(int index)
{
    if (index < 0)
        throw std::out_of_range("negative register index");
    // Without the check, -1 would wrap to SIZE_MAX.
    return static_cast<std::size_t>(index);
}

Stats Simulator::Impl::stats() const
{
    const auto totals = plant_.totals();
    // Each counter is loaded separately, so the figures need not come from one instant.
    return {plant_.size(), open_.load(), accepted_.load(), cut_.load(), totals.requests, totals.faults};
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Simulator::~Simulator() = default;
void Simulator::open() { impl_->open(); }
void Simulator::start() { impl_->start(); }
void Simulator::run() { impl_->run(); }
void Simulator::stop() { impl_->stop(); }
std::vector<std::string> Simulator::endpoints() const { return impl_->endpoints(); }
void Simulator::set_fpm(float value) { impl_->set_measurement(&SettingsPatch::fpm, value); }
void Simulator::set_f(float value) { impl_->set_measurement(&SettingsPatch::f, value); }
Plant& Simulator::plant() { return impl_->plant(); }
void Simulator::set_input_register(int index, std::uint16_t value) { impl_->set_input_register(index, value); }
std::uint16_t Simulator::holding_register(int index) const { return impl_->holding_register(index); }
void Simulator::script(std::vector<Step> steps) { impl_->script(std::move(steps)); }
std::vector<Request> Simulator::requests() const { return impl_->requests(); }
// Narrows the 64-bit count to int.
int Simulator::connections_accepted() const { return static_cast<int>(impl_->stats().connections_accepted); }
int Simulator::connections_open() const { return impl_->stats().connections_open; }
Stats Simulator::stats() const { return impl_->stats(); }

}  // namespace marvok::sim
