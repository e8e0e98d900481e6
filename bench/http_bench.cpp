// What the HTTP control API costs the simulator:
//   keepalive/api/clients:N  keep-alive requests per second in paired rounds:
//                            marvok-sim without the API ("plain"), with the
//                            API and 10 event subscribers on the busy
//                            instrument, each reading ("api"), and a second
//                            simulator program (--baseline=PATH, e.g. the
//                            build before a change; by default plain again);
//                            api_per_plain and plain_per_baseline are the
//                            medians of the rounds' ratios
//   keepalive/console/clients:N
//                            the same pairing with a console open instead:
//                            one event subscriber to every instrument,
//                            reading everything, and a poll of the busiest
//                            40 instruments every 250 ms, as the page does
//   plant/first_page         a plant of --instruments instruments with the
//                            API: the time to answer the first page of
//                            instruments (first call, and the median of
//                            later ones), and the resident set of the
//                            simulator without and with the API
#include "bench_main.h"
#include "frames.h"
#include "load.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace mb = marvok::bench;

namespace {

// Port of the HTTP control API. The simulator is given it as ADDR:8502, and every GET and
// subscriber dials it.
constexpr std::uint16_t api_port = 8502;
// How many event subscribers the "api" side opens on the instrument under load.
constexpr int subscribers = 10;

// Makes a blocking connection to address:port. On failure it closes any socket it made and throws,
// so callers never see a bad descriptor.
int connect_to(const std::string& address, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto target = mb::endpoint(address, port);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot connect to " + address + ":" + std::to_string(port));
    }
    return fd;
}

// One GET with Connection: close; the whole answer.
std::string get(const std::string& address, const std::string& path)
{
    const int fd = connect_to(address, api_port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        throw std::runtime_error("cannot send to the API");
    }
    std::string answer;
    char buffer[65536];
    // Reads until the server closes, as Connection: close asks, or until 10 s pass with nothing to
    // read. Either way the text so far is returned unparsed, and callers check whether it starts
    // with the status line.
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Event subscribers on one instrument (every one when `instrument` is
// empty) that read everything, on a thread of their own, until destroyed.
class Subscribers {
public:
    // Every connection gets the same request without Connection: close, so its stream stays open.
    // The reader thread starts only after all descriptors are in fds_, because read() copies that
    // list once at its start.
    Subscribers(const std::string& api_address, const std::string& instrument, int count)
    {
        const std::string query = instrument.empty() ? "" : "?filter=" + instrument;
        const std::string request = "GET /api/events" + query + " HTTP/1.1\r\nHost: " + api_address + "\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            const int fd = connect_to(api_address, api_port);
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            fds_.push_back(fd);
        }
        reader_ = std::thread([this] { read(); });
    }
    // The reader sees stop_ within one 100 ms poll. The sockets are closed only after the join, so
    // the thread never polls a closed descriptor.
    ~Subscribers()
    {
        stop_ = true;
        reader_.join();
        for (const int fd : fds_)
            ::close(fd);
    }
    // Atomic because the reader thread adds to it while the benchmark thread reads it. Every
    // received byte counts, headers included.
    std::uint64_t bytes() const { return bytes_; }

private:
    void read()
    {
        std::vector<pollfd> polls;
        for (const int fd : fds_)
            polls.push_back({fd, POLLIN, 0});
        char buffer[65536];
        while (!stop_) {
            // The 100 ms time-out bounds how long a stop takes; a time-out or a poll error just
            // goes round again.
            if (::poll(polls.data(), polls.size(), 100) <= 0)
                continue;
            for (auto& p : polls)
                if (p.revents & POLLIN) {
                    // Data are counted and dropped; a read of zero or less adds nothing.
                    const ssize_t n = ::recv(p.fd, buffer, sizeof buffer, 0);
                    if (n > 0)
                        bytes_ += static_cast<std::uint64_t>(n);
                }
        }
    }

    std::vector<int> fds_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> bytes_{0};
};

// A console's poll of the instrument list, every `period` on a thread of its
// own, until destroyed.
class Poller {
public:
    // The thread starts in the initializer list. Each period runs from the start of one GET to the
    // start of the next. Sleeping in 10 ms steps lets the destructor stop the thread soon, though
    // a GET under way may hold it for up to get's 10 s wait.
    Poller(const std::string& api_address, const std::string& path, std::chrono::milliseconds period)
        : thread_([=, this] {
              while (!stop_) {
                  const auto next = std::chrono::steady_clock::now() + period;
                  // Only an answer that begins with the 200 status line counts as a page; any
                  // other answer, or none, counts as failed.
                  if (get(api_address, path).rfind("HTTP/1.1 200", 0) == 0)
                      ++pages_;
                  else
                      ++failed_;
                  while (!stop_ && std::chrono::steady_clock::now() < next)
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          })
    {
    }
    ~Poller()
    {
        stop_ = true;
        thread_.join();
    }
    int pages() const { return pages_; }
    int failed() const { return failed_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> pages_{0}, failed_{0};
    std::thread thread_;  // last: it starts once the counts are made
};

mb::Server start_sim(const std::string& program, const std::vector<std::string>& more, std::size_t instruments = 1,
                     const std::string& listen = "")
{
    std::string why;
    for (int attempt = 0; attempt < 10; ++attempt) {
        mb::Server server{mb::random_loopback_text(), nullptr};
        std::vector<std::string> argv{program, "--listen", listen.empty() ? server.address : listen, "--fpm",
                                      mb::fpm_text};
        if (!listen.empty())
            server.address = listen.substr(0, listen.find('-'));
        for (auto item : more) {
            if (const auto at = item.find("ADDR"); at != std::string::npos)
                item.replace(at, 4, server.address);
            argv.push_back(item);
        }
        // A null process means this attempt failed; why holds the reason that the error message
        // prints if every attempt fails.
        server.process = mb::ServerProcess::start(argv, instruments, std::chrono::seconds(60), why);
        if (server.process)
            return server;
    }
    std::cerr << "marvok_http_bench: cannot start " << program << ": " << why << "\n";
    // A bench that cannot start its servers has nothing to measure, so the whole program exits.
    std::exit(1);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<mb::Flag> flags{
        {"clients", "1,16", "numbers of keep-alive clients, comma-separated"},
        {"warmup_ms", "200", "time each run goes before counting"},
        {"rounds", "7", "rounds of the paired runs"},
        {"round_ms", "500", "time each server's run counts in a round, after warmup_ms"},
        {"instruments", "10000", "instruments in the plant of plant/first_page"},
        {"baseline", "", "another marvok-sim to pair with (default: the same one, without the API)"},
    };
    mb::initialize(&argc, argv,
                   "marvok_http_bench: what the HTTP control API costs marvok-sim: keep-alive throughput\n"
                   "without and with the API and 10 event subscribers, and a large plant's first page of\n"
                   "instruments and resident set. Servers on random loopback addresses, port 502 and 8502\n"
                   "(needs root or a network namespace).",
                   flags);
    // Each listed client count becomes its own benchmark on each side.
    const auto clients = mb::positive_list_flag(flags, "clients");
    mb::LoadLimits limits;
    // Each keep_alive_load run warms for warmup_ms and counts for round_ms, so one round of three
    // servers takes about three times their sum.
    limits.warmup = std::chrono::milliseconds(mb::positive_flag(flags, "warmup_ms"));
    limits.measure = std::chrono::milliseconds(mb::positive_flag(flags, "round_ms"));
    const long rounds = mb::positive_flag(flags, "rounds");
    const long instruments = mb::positive_flag(flags, "instruments");
    // Without --baseline, the third server runs the same program as the first, so
    // plain_per_baseline shows the spread between two identical servers.
    const std::string baseline = mb::flag(flags, "baseline").empty() ? mb::sim_program() : mb::flag(flags, "baseline");
    mb::raise_descriptor_limit();

    // 0: plain, 1: with the API and subscribers, 2: the baseline program.
    std::vector<mb::Server> servers;
    // Only servers[1] gets --http; servers 0 and 2 differ from it in nothing else.
    servers.push_back(start_sim(mb::sim_program(), {}));
    servers.push_back(start_sim(mb::sim_program(), {"--http", "ADDR:" + std::to_string(api_port)}));
    servers.push_back(start_sim(baseline, {}));
    const std::string api_address = servers[1].address;

    // The API's side of a run: "api", 10 subscribers on the busy instrument;
    // "console", a page open on the plant.
    for (const std::string side : {"api", "console"}) {
        for (const long n : clients) {
            const std::string name = "keepalive/" + side + "/clients:" + std::to_string(n);
            // n and side are copied because the loop ends before the benchmarks run. api_address,
            // servers and limits are taken by reference and live until main returns, after
            // RunSpecifiedBenchmarks.
            benchmark::RegisterBenchmark(name.c_str(), [&, n, side](benchmark::State& state) {
                const bool console = side == "console";
                // For "api", ten subscribers are filtered to api_address, the instrument of
                // servers[1] that the load hits. For "console", one unfiltered subscriber is
                // opened. Subscribers and poller stay on servers[1] through every round, including
                // the runs against servers 0 and 2.
                Subscribers watching(api_address, console ? "" : api_address, console ? 1 : subscribers);
                std::optional<Poller> polling;
                if (console)
                    polling.emplace(api_address, "/api/instruments?limit=40&sort=activity",
                                    std::chrono::milliseconds(250));
                // i picks the server: 0 plain, 1 api, 2 baseline. Any error, or a run with no
                // replies, fails the benchmark and ends the rounds.
                const auto rates = mb::rounds_of_three(state, [&](int i) -> std::optional<double> {
                    const auto result =
                        mb::keep_alive_load(mb::endpoint(servers[static_cast<std::size_t>(i)].address),
                                            static_cast<int>(n), limits);
                    if (result.errors > 0 || result.replies == 0) {
                        mb::fail(state, result.first_error.empty() ? "no replies" : result.first_error);
                        return std::nullopt;
                    }
                    return result.rate();
                });
                if (!rates)
                    return;
                state.counters["plain_req_per_s"] = mb::median((*rates)[0]);
                state.counters["api_req_per_s"] = mb::median((*rates)[1]);
                state.counters["baseline_req_per_s"] = mb::median((*rates)[2]);
                // A ratio above 1 means servers[1] answered more requests per second than the
                // plain server did.
                state.counters["api_per_plain"] = mb::median_ratio((*rates)[1], (*rates)[0]);
                state.counters["plain_per_baseline"] = mb::median_ratio((*rates)[0], (*rates)[2]);
                state.counters["event_bytes"] = static_cast<double>(watching.bytes());
                // Without event bytes, the api figures would not include what serving the
                // subscribers costs, so the benchmark is marked failed.
                if (watching.bytes() == 0)
                    mb::fail(state, "the subscribers received nothing");
                if (polling) {
                    state.counters["pages"] = polling->pages();
                    if (polling->failed() > 0)
                        mb::fail(state, "a poll of the instruments failed");
                }
            })->Iterations(rounds)->Unit(benchmark::kMillisecond);
        }
    }

    // One iteration only, because each run starts two plants of --instruments instruments.
    benchmark::RegisterBenchmark("plant/first_page", [&](benchmark::State& state) {
        for (auto _ : state) {
            // N addresses from 127.S.0.1 on, S the second part of a random one.
            const auto base = mb::random_loopback_text();
            const auto prefix = base.substr(0, base.find('.', 4) + 1);
            const auto last = static_cast<unsigned long>(instruments);  // offset of the last from 127.S.0.0
            const std::string range = prefix + "0.1-" + prefix + std::to_string(last / 256 % 256) + "." +
                                      std::to_string(last % 256);
            long plain_kib = 0;
            {
                auto plain = start_sim(mb::sim_program(), {}, static_cast<std::size_t>(instruments), range);
                // VmRSS is read in KiB, and is 0 when it cannot be read.
                plain_kib = plain.process->status_kib("VmRSS").value_or(0);
            }
            auto api = start_sim(mb::sim_program(), {"--http", "ADDR:" + std::to_string(api_port)},
                                 static_cast<std::size_t>(instruments), range);
            const auto start = std::chrono::steady_clock::now();
            // The time includes connecting and reading until the server closes.
            const auto first = get(api.address, "/api/instruments?limit=100");
            const double first_s = seconds_since(start);
            // The page must start with a 200 status line and report the whole plant as its total.
            if (first.rfind("HTTP/1.1 200", 0) != 0 || first.find("\"total\":" + std::to_string(instruments)) ==
                                                             std::string::npos) {
                mb::fail(state, "the first page is wrong: " + first.substr(0, 200));
                return;
            }
            std::vector<double> later;
            // Twenty more requests after the first; their median shows what a page costs once the
            // first call has been answered.
            for (int i = 0; i < 20; ++i) {
                const auto again = std::chrono::steady_clock::now();
                get(api.address, "/api/instruments?limit=100");
                later.push_back(seconds_since(again));
            }
            const long api_kib = api.process->status_kib("VmRSS").value_or(0);
            state.counters["first_page_ms"] = first_s * 1e3;
            state.counters["page_median_ms"] = mb::median(later) * 1e3;
            state.counters["rss_plain_mib"] = static_cast<double>(plain_kib) / 1024;
            state.counters["rss_api_mib"] = static_cast<double>(api_kib) / 1024;
            // The API server's resident set minus the plain one's, both read after start-up.
            state.counters["rss_growth_mib"] = static_cast<double>(api_kib - plain_kib) / 1024;
        }
    })->Iterations(1)->Unit(benchmark::kMillisecond);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Only the three long-lived servers go to finish; the plant servers end with their iteration.
    std::vector<mb::ServerProcess*> processes;
    for (auto& server : servers)
        processes.push_back(server.process.get());
    return mb::finish(processes);
}
