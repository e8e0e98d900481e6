// Who may use the control API: the only place its rules live. A request
// must name us as its Host (a page that reached us through a rebound DNS
// name does not), carry the token when one is in force, and a change must
// not come from another site's page. The API is served beyond loopback only
// with a token.
#pragma once

#include "sim/http/message.h"
#include "sim/http/server.h"
#include "sim/http/target.h"
#include "sim/plant/addresses.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marvok::sim::http {

class Admission {
public:
    Admission() = default;  // admits nobody until listening
    // `bound`: the address listened on; `port` the port bound.
    Admission(Address bound, std::uint16_t port, std::string token);

    // Why the request, whose header is all that has been read, is refused;
    // nothing when it is admitted.
    std::optional<Refusal> check(const Request& header, const Target& target) const;

private:
    std::optional<Refusal> cross_site(const Request& request) const;
    bool our_host(const std::string& host) const;
    bool our_origin(std::string_view origin) const;

    Address bound_;
    std::uint16_t port_ = 0;
    std::string token_;
};

}  // namespace marvok::sim::http
