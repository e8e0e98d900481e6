// marvok-sim: the simulated instruments as a program, for hosts to test
// against: one instrument or a whole plant of them, each on an address of its
// own. Serves until stopped (SIGINT or SIGTERM; Ctrl-C on Windows). Here the
// rooms are only wired together: the command line (options.cpp), the plant
// (config/), the descriptor budget, the simulator and the control API.
#include "sim/app/budget.h"
#include "sim/app/options.h"
#include "sim/config/plant_config.h"
#include "sim/http/server.h"
#include "sim/serving/simulator.h"
#include "sim/system/platform.h"

#include <asio.hpp>

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <variant>

namespace marvok::sim::app {

namespace {

// The error of a listener in the system's own words (the C++ library's text
// for a socket error is "Unknown error" on Windows), with a way out when the
// port is a privileged one.
std::string listen_error(const std::system_error& e, std::uint16_t port)
{
    std::string what = e.what();
    const std::string library_text = ": " + e.code().message();
    if (what.ends_with(library_text))
        what.erase(what.size() - library_text.size());
    what += ": " + platform::error_text(e.code());
    if (e.code() == std::errc::permission_denied && port > 0 && port < 1024)
        what += " (port " + std::to_string(port) + " needs root or the CAP_NET_BIND_SERVICE capability; run as root, or use --port with a port from 1024 up)";
    return what;
}

std::uint64_t random_seed()
{
    std::random_device device;
    return (std::uint64_t{device()} << 32 ^ device()) ^
           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Where the API is to be served, with its token; nothing when it is not;
// a usage error's status when the two do not go together.
std::variant<std::optional<http::Options>, int> api_options(const PlantConfig& plant, const CommandLine& line)
{
    if (!plant.http) {
        if (!line.http_token.empty() && !line.token_from_environment)
            return usage("--http-token needs --http (or \"http\" in the plant file): where to serve the API");
        return std::optional<http::Options>{};
    }
    http::Options api;
    api.address = plant.http->address;
    api.port = plant.http->port;
    api.token = line.http_token == "auto" ? http::random_token() : line.http_token;
    try {
        http::check_exposure(api.address, api.token);
    } catch (const std::invalid_argument& e) {
        return usage("--http " + std::string(e.what()));
    }
    return api;
}

void print_status(const Simulator& simulator)
{
    const auto stats = simulator.stats();
    std::cerr << "marvok-sim: status: instruments " << stats.instruments << ", connections open "
              << stats.connections_open << ", requests served " << stats.requests << ", faults injected "
              << stats.faults << ", connections cut " << stats.connections_cut << std::endl;
}

// "listening on" for each address, "console on" for the API, and the seed.
std::string ready_lines(const Simulator& simulator, const http::Server* server, std::uint64_t seed)
{
    std::string lines;
    for (const auto& endpoint : simulator.endpoints())
        lines += "listening on " + endpoint + "\n";
    if (server)
        lines += "console on " + server->url() + "\n";
    // Noise and fault rates follow from it: the run can be repeated.
    lines += "seed " + std::to_string(seed) + " (--seed " + std::to_string(seed) + " repeats this run)\n";
    return lines;
}

Options simulator_options(PlantConfig& plant)
{
    Options options;
    options.plant = std::move(plant.instruments);
    options.port = plant.port;
    options.seed = plant.seed;
    options.log_requests = false;
    options.limits = plant.limits;
    return options;
}

// Serves until a signal stops it.
int serve(PlantConfig plant, const std::optional<http::Options>& api)
{
    http::RunInfo info{plant.seed, plant.port};
    Simulator simulator(simulator_options(plant));
    // Catch the signals before binding (thousands of addresses take a
    // while, and SIGUSR1 would otherwise end the process) and before
    // announcing readiness, so that a stop sent as soon as the line is
    // read is a clean one.
    asio::io_context signals_io;
    platform::Signals signals(signals_io, [&] { simulator.stop(); }, [&] { print_status(simulator); });

    simulator.open();
    // Bound before anything is announced, so that a failure to bind it
    // stops the program before a reader believes it ready.
    std::optional<http::Server> server;
    if (api) {
        // The port bound, which --port 0 leaves to the system.
        const auto first = simulator.endpoints().front();
        info.port = static_cast<std::uint16_t>(std::stoul(first.substr(first.rfind(':') + 1)));
        const auto connections = [&simulator] {
            const auto stats = simulator.stats();
            return http::ConnectionTotals{stats.connections_open, stats.connections_accepted};
        };
        server.emplace(simulator.plant(), connections, info, *api);
        server->start();
    }
    simulator.start();
    std::cout << ready_lines(simulator, server ? &*server : nullptr, plant.seed) << std::flush;
    signals_io.run();
    return 0;
}

int run(int argc, char** argv)
{
    auto read = read_command_line(argc, argv);
    if (const auto* status = std::get_if<int>(&read))
        return *status;
    const auto& line = std::get<CommandLine>(read);
    PlantConfig plant;
    try {
        plant = resolve_plant(line.request, random_seed());
    } catch (const PlantError& e) {
        return fail(e.what());
    }
    if (line.dump) {
        std::cout << dump(plant) << std::flush;
        return std::cout ? 0 : 1;
    }
    const auto api = api_options(plant, line);
    if (const auto* status = std::get_if<int>(&api))
        return *status;
    if (const auto why = fit_descriptors(plant, platform::prepare_process()))
        return fail(*why);
    const auto port = plant.port;
    try {
        return serve(std::move(plant), std::get<std::optional<http::Options>>(api));
    } catch (const std::system_error& e) {
        return fail(listen_error(e, port));
    } catch (const std::exception& e) {
        fail(e.what());  // in the same form, but not the command line's fault
        return 1;
    }
}

}  // namespace

}  // namespace marvok::sim::app

int main(int argc, char** argv) { return marvok::sim::app::run(argc, argv); }
