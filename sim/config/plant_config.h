// The plant a marvok-sim process serves: address ranges, a plant file (JSON),
// and each instrument's settings resolved from the layers that may give them,
// plus the listing --dump prints. No sockets: resolving only reads the file.
#pragma once

#include "sim/plant/addresses.h"
#include "sim/plant/behaviour.h"
#include "sim/plant/settings.h"
#include "sim/serving/limits.h"

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace marvok::sim {

// The largest plant file read: four times the dump of a full plant of
// max_addresses instruments with every setting at its longest.
inline constexpr std::size_t max_plant_file_size = std::size_t{64} << 20;
inline constexpr std::size_t max_connections_limit = 1'000'000;

// Where the HTTP control API listens: "ADDR:PORT" ("[ADDR]:PORT" for IPv6),
// ADDR numeric, PORT 0..65535 (0: any free one).
struct HttpEndpoint {
    std::string address;
    std::uint16_t port = 0;
};
// Throws std::invalid_argument with a one-line reason.
HttpEndpoint parse_http_endpoint(std::string_view text);

// What the command line asks for.
struct CommandLineLayer {
    std::vector<std::string> listen;  // addresses and ranges
    SettingsPatch flags;
    std::optional<std::uint16_t> port;
    std::optional<std::uint64_t> seed;
    std::string config;  // a plant file, or empty
    // Each wins over the file's.
    std::optional<std::chrono::milliseconds> request_timeout, idle_timeout;
    std::optional<std::size_t> max_connections;
    std::optional<HttpEndpoint> http;
};

struct PlantConfig {
    // In the order first named: --listen, the file's listen, its entries.
    std::vector<InstrumentOptions> instruments;
    std::uint16_t port = 502;
    std::uint64_t seed = 0;
    Limits limits{};
    std::optional<HttpEndpoint> http;  // the control API, when asked for
};

// The settings one JSON object gives, by the names, forms and checks of the
// plant file (as its "defaults" take them), from the object's text; for
// changing a running plant. Throws SettingError for malformed JSON, a key
// given twice, an unknown key or a bad value; `source` names the text in the
// message ("the body").
SettingsPatch parse_settings(std::string_view json_text, const std::string& source);

// Each instrument's settings are, from the lowest layer up: the built-in
// defaults, the file's "defaults", the command line's flags, then the file's
// "instruments" entries that name its address, in file order. The addresses
// are those of --listen, the file's "listen" and its entries (127.0.0.1 when
// none is named anywhere); the command line's port and seed win over the
// file's, and `fallback_seed` is used when neither gives one.
// Throws PlantError with one line: the file and where in it for a bad file
// (line and column for a syntax error, the key for a bad value).
PlantConfig resolve_plant(const CommandLineLayer& request, std::uint64_t fallback_seed);

// What a plant file changes in a running plant: each instrument it names,
// as --config would make it (settings and script), and the keys it gives
// that a running plant cannot take, in the order below.
struct PlantChange {
    std::vector<InstrumentOptions> instruments;
    std::vector<std::string> not_applied;
};
inline constexpr std::array<std::string_view, 6> live_keys_not_applied = {
    "port", "seed", "request-timeout", "idle-timeout", "max-connections", "http"};

// A plant file's text read by the same reader and checks as --config, for
// a running plant that serves the addresses `served` accepts: an address it
// does not is refused where the file names it. Throws PlantError (a
// SettingError naming where, when one place is at fault), as resolve_plant
// does, with `source` in place of the file's path.
PlantChange read_plant_change(std::string_view text, const std::string& source,
                              const std::function<bool(const std::string&)>& served);

// The plant as a plant file that loads as exactly this plant: port, seed,
// limits, and an entry per instrument, one line each, with every setting.
std::string dump(const PlantConfig& plant);

}  // namespace marvok::sim
