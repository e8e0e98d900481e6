// What the tests of marvok-read polling a plant share: a block of
// consecutive loopback addresses, each serving a simulated instrument or
// refusing, and readers of the rows and of the summary table.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "loopback.h"
#include "sim/serving/simulator.h"
#include "tool_support.h"

namespace marvok::test::tool_plant {

// Consecutive loopback addresses of our own, port 502, each serving an
// instrument or refusing every connection (bound, never listening). The
// first address ends in `first_last_part`, so a block may cross from one
// part to the next: .254, .255, then .0 of the next.
class Block {
public:
    using Plan = std::vector<std::optional<marvok::sim::Options>>;  // nullopt: refusing

    // A random loopback prefix supplies the second and third parts, and the last part is fixed. Up
    // to 100 prefixes are tried. Addresses are consecutive 32-bit values, so with the default 254
    // four addresses run .254, .255, then .0 and .1 of the next part.
    explicit Block(const Plan& plan, int first_last_part = 254)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const marvok::test::Loopback base = marvok::test::random_loopback();
            const std::uint32_t first = 127u << 24 | std::uint32_t(base.parts[1]) << 16 |
                                        std::uint32_t(base.parts[2]) << 8 |
                                        std::uint32_t(first_last_part);
            if (take(plan, first))
                return;
            // A failed take keeps what it got so far. Releasing it before the next attempt keeps
            // the vectors empty, so indexes again start at zero.
            release();
        }
        throw std::runtime_error("no free block of loopback addresses after 100 tries");
    }
    // Destroying the simulators and closing the bound sockets frees every address for later tests.
    ~Block() { release(); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // at() throws std::out_of_range past the plan's size. sim(i) is only meaningful for addresses
    // planned as instruments, since a refusing slot holds no simulator.
    const std::string& address(std::size_t i) const { return addresses_.at(i); }
    marvok::sim::Simulator& sim(std::size_t i) { return *sims_.at(i); }

private:
    // Takes every address of the plan from `first` on; false on a clash.
    bool take(const Plan& plan, std::uint32_t first)
    {
        // Each address gets its entries in addresses_ and sims_ before anything can fail, so both
        // vectors stay index-aligned with the plan.
        for (std::size_t i = 0; i < plan.size(); ++i) {
            in_addr raw{htonl(first + static_cast<std::uint32_t>(i))};
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &raw, text, sizeof text);
            addresses_.emplace_back(text);
            sims_.emplace_back();
            // The socket is bound to port 502 but never listens, so a connection is refused.
            // EADDRINUSE means something else holds that address and port, and the whole block is
            // tried elsewhere.
            if (!plan[i]) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(502);
                address.sin_addr = raw;
                if (fd < 0)
                    throw std::system_error(errno, std::generic_category(), "socket");
                // The descriptor is recorded before bind, so release closes it even when bind
                // fails.
                refusers_.push_back(fd);
                if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                    if (errno == EADDRINUSE)
                        return false;
                    throw std::system_error(errno, std::generic_category(), "bind " + addresses_.back());
                }
                continue;
            }
            marvok::sim::Options options = *plan[i];
            // open failing with address_in_use counts as a clash, just like EADDRINUSE on a
            // refusing address.
            options.listen = {text};
            sims_.back() = std::make_unique<marvok::sim::Simulator>(options);
            try {
                sims_.back()->open();
            } catch (const std::system_error& e) {
                if (e.code() == std::errc::address_in_use)
                    return false;
                throw;
            }
        }
        // Simulators start only once every address is taken, so a clash part way leaves none of
        // them running.
        for (auto& sim : sims_)
            if (sim)
                sim->start();
        return true;
    }

    void release()
    {
        sims_.clear();
        for (const int fd : refusers_)
            close(fd);
        refusers_.clear();
        addresses_.clear();
    }

    std::vector<std::string> addresses_;
    std::vector<std::unique_ptr<marvok::sim::Simulator>> sims_;
    std::vector<int> refusers_;
};

inline const marvok::sim::Options instrument{};
// An empty plan entry: the address refuses connections.
const std::nullopt_t refusing = std::nullopt;

inline marvok::sim::Options with_fault(const char* fault)
{
    marvok::sim::Options options;
    // The fault text must parse, since the optional result is dereferenced without a check.
    options.fault = *marvok::sim::parse_fault(fault);
    return options;
}

inline std::vector<std::string> fields(const std::string& line, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    // getline yields no field after a trailing separator, so one is added: "a,,b," gives "a", "",
    // "b", "". An empty line gives none.
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!line.empty() && line.back() == separator)
        parts.emplace_back();
    return parts;
}

// The summary table on stderr: for each address, its cells by column name.
inline std::map<std::string, std::map<std::string, std::string>> summary_of(const std::string& err)
{
    std::map<std::string, std::map<std::string, std::string>> table;
    const auto lines = lines_of(err);
    std::size_t at = 0;
    // Finds the first line starting "summary: ". The next line names the columns, and each later
    // line with as many words is a row keyed by its first word. The first line with another word
    // count ends the table. No summary or header gives an empty table.
    while (at < lines.size() && lines[at].rfind("summary: ", 0) != 0)
        ++at;
    if (at + 1 >= lines.size())
        return table;
    std::vector<std::string> columns;
    std::istringstream header(lines[at + 1]);
    for (std::string word; header >> word;)
        columns.push_back(word);
    for (std::size_t i = at + 2; i < lines.size(); ++i) {
        std::istringstream row(lines[i]);
        std::vector<std::string> cells;
        for (std::string word; row >> word;)
            cells.push_back(word);
        if (cells.size() != columns.size())
            break;
        // Column 0 is skipped because it is the address used as the key.
        for (std::size_t c = 1; c < cells.size(); ++c)
            table[cells[0]][columns[c]] = cells[c];
    }
    return table;
}

inline std::vector<std::string> with_block(const std::vector<std::string>& args, const Block& block)
{
    std::vector<std::string> result;
    for (std::string a : args) {
        // All four addresses are looked up for every argument, so the block needs at least four or
        // address() throws.
        for (std::size_t i = 0; i < 4; ++i)
            a = std::regex_replace(a, std::regex("\\{" + std::to_string(i) + "\\}"), block.address(i));
        result.push_back(a);
    }
    return result;
}

}  // namespace marvok::test::tool_plant
