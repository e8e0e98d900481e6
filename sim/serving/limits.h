// What a client may hold of the simulator: how long a request may take to
// arrive, how long a connection may say nothing, and how many connections
// may be open at once. Clients that connect and never finish a request
// would otherwise keep their descriptors forever, and once the process ran
// out of descriptors no instrument could answer anyone.
#pragma once

#include <chrono>
#include <cstddef>

namespace marvok::sim {

struct Limits {
    // From a request's first byte to its last. A host writes a request in
    // one piece, so only a stalled or hostile client comes near it.
    std::chrono::milliseconds request_timeout{10'000};
    // With no request under way and nothing owed to the client. Well above
    // the 8 s a host spends on an instrument that never answers (two waits
    // of 4 s on one connection), so a silent instrument still looks silent,
    // not closed. An instrument's late or split reply is owed: its wait is
    // never cut short.
    std::chrono::milliseconds idle_timeout{300'000};
    // Open connections across all instruments; 0 for no cap but the
    // process's own. When full, the connection that has been idle or
    // mid-request the longest is closed for the newcomer.
    std::size_t max_connections = 0;
};

inline constexpr std::chrono::milliseconds max_timeout{86'400'000};  // a day

}  // namespace marvok::sim
