// Where connections come from and where quiet ones go: binding every
// instrument's address, accepting (a waiting connection at once where the
// platform allows), the cap on open connections, and the time-out sweep.
// What a connection does once accepted is simulator.cpp's.
#include "sim/serving/simulator_impl.h"

#include "sim/plant/addresses.h"

namespace marvok::sim {

namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint)
{
    return sim::endpoint_text(endpoint.address().to_string(), endpoint.port());
}

// The peer as the plant keeps it; an IPv6 peer that is no IPv4 one in
// disguise is not known by it.
Client client_of(const asio::ip::tcp::endpoint& peer)
{
    const auto address = peer.address();
    if (address.is_v4())
        return {address.to_v4().to_uint(), peer.port()};
    if (const auto v6 = address.to_v6(); v6.is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint(), peer.port()};
    return {};
}

}  // namespace

void Simulator::Impl::open_locked()
{
    if (!endpoints_.empty())
        return;
    if (listeners_.empty())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "no address to listen on");
    std::vector<std::string> endpoints;
    endpoints.reserve(listeners_.size());
    for (auto& listener : listeners_) {
        const auto fail = [&](std::error_code ec) {
            // Nothing stays bound when one address fails.
            close_listeners();
            // Asio reports socket errors in a category of its own, which
            // compares equal to no std::errc; callers test for those.
            if (ec.category() == asio::system_category())
                ec = std::error_code(ec.value(), std::system_category());
            throw std::system_error(ec, "cannot listen on " + sim::endpoint_text(listener.address, options_.port));
        };
        std::error_code ec;
        const auto address = asio::ip::make_address(listener.address, ec);
        if (ec)
            fail(ec);
        const tcp::endpoint endpoint(address, options_.port);
        listener.protocol = endpoint.protocol();
        sockets::listen(listener.acceptor, endpoint, ec);
        if (ec)
            fail(ec);
        endpoints.push_back(endpoint_text(listener.acceptor.local_endpoint()));
    }
    endpoints_ = std::move(endpoints);
}

void Simulator::Impl::close_listeners()
{
    std::error_code ec;
    for (auto& listener : listeners_)
        listener.acceptor.close(ec);
}

auto Simulator::Impl::accept_loop(Listener& listener) -> Task<void>
{
    // Reused for each connection: it is moved into the connection, which
    // leaves it closed and ready for the next.
    Socket socket(*io_);
    tcp::endpoint peer;
    for (;;) {
        std::error_code ec;
        if (!sockets::accept_waiting(listener.acceptor, listener.protocol, socket, peer, ec) && !ec)
            co_await accept(listener, socket, peer, ec);
        if (!listener.acceptor.is_open() || ec == asio::error::operation_aborted)
            co_return;
        if (ec) {
            // Out of descriptors: a quiet connection makes room for this
            // one. Any other error: back off instead of spinning.
            if (out_of_descriptors(ec) && cut_one())
                continue;
            Timer timer(*io_, std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::redirect_error(use_task, ec));
            continue;
        }
        if (watch_.full() && !cut_one()) {
            // Every connection is owed a late reply: the newcomer waits
            // for nothing rather than pushing one of them out.
            socket.close(ec);
            continue;
        }
        const int id = static_cast<int>(++accepted_);
        ++open_;
        auto connection = std::make_unique<Connection>(id, listener.index, client_of(peer), std::move(socket));
        connection->watch.close = [raw = connection.get()] {
            std::error_code ignored;
            raw->socket.close(ignored);
        };
        watch_.join(connection->watch, ConnectionWatch::Clock::now());
        connection->slot = connections_.size();
        connections_.push_back(connection.get());
        plant_.connection_opened(listener.index, id, connection->client);
        asio::co_spawn(*io_, serve_connection(std::move(connection)), asio::detached);
    }
}

// The next connection into `socket`, its peer into `peer`, or an error;
// operation_aborted once closed. Called when none was waiting just now,
// so it waits first.
auto Simulator::Impl::accept(Listener& listener, Socket& socket, tcp::endpoint& peer, std::error_code& ec) -> Task<void>
{
    if (!sockets::accepts_waiting) {
        co_await listener.acceptor.async_accept(socket, peer, asio::redirect_error(use_task, ec));
        if (!ec)
            sockets::prepare_accepted(socket, ec);
        co_return;
    }
    do
        co_await listener.acceptor.async_wait(Acceptor::wait_read, asio::redirect_error(use_task, ec));
    while (!ec && !sockets::accept_waiting(listener.acceptor, listener.protocol, socket, peer, ec) && !ec);
}

bool Simulator::Impl::out_of_descriptors(const std::error_code& ec)
{
    return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
           ec == std::errc::no_buffer_space;
}

bool Simulator::Impl::cut_one()
{
    if (!watch_.evict_one())
        return false;
    ++cut_;
    return true;
}

// Closes the connections past their time-outs, until stopped.
auto Simulator::Impl::sweep_loop() -> Task<void>
{
    const auto& limits = watch_.limits();
    if (limits.idle_timeout.count() == 0 && limits.request_timeout.count() == 0)
        co_return;
    Timer timer(*io_);
    for (;;) {
        timer.expires_after(watch_.sweep_interval());
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(use_task, ec));
        if (ec)
            co_return;
        const auto before = watch_.size();
        watch_.sweep(ConnectionWatch::Clock::now());
        cut_ += before - watch_.size();
    }
}

}  // namespace marvok::sim
