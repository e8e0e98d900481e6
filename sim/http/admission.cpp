#include "sim/http/admission.h"

#include "sim/plant/measurement.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace marvok::sim::http {

namespace {

// Compares without stopping at the first difference, so the time taken does
// not tell how much of a guessed token was right.
bool same_secret(std::string_view a, std::string_view b)
{
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i % (b.empty() ? 1 : b.size())]);
    return difference == 0 && !b.empty();
}

// A port as a Host gives it: one to five digits.
bool port_text(std::string_view text)
{
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The Host a request names, without its port, in lower case; nothing when
// it is not a name or an address with an optional port ("localhost:abc",
// "addr:port@other").
std::optional<std::string> host_of(std::string_view host)
{
    std::string text = lower(host);
    std::string_view rest = text;
    std::string name;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        name = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!std::all_of(name.begin(), name.end(), [](char c) { return hex_digit(c) >= 0 || c == ':' || c == '.'; }))
            return std::nullopt;
    } else {
        const auto colon = rest.find(':');
        name = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
            }))
            return std::nullopt;
    }
    if (!rest.empty() && (rest.front() != ':' || !port_text(rest.substr(1))))
        return std::nullopt;
    return name;
}

}  // namespace

bool is_loopback(std::string_view address)
{
    const auto parsed = numeric_address(address);
    return parsed && parsed->is_loopback();
}

std::string random_token()
{
    std::random_device device;
    std::string token;
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        auto word = device();
        for (int j = 0; j < 8; ++j, word >>= 4)
            token += digits[word & 15];
    }
    return token;
}

void check_exposure(std::string_view address, std::string_view token)
{
    const auto parsed = numeric_address(address);
    if (!parsed)
        throw std::invalid_argument(in_quotes(address) + " is not a numeric address for the HTTP API");
    if (!parsed->is_loopback() && token.empty())
        throw std::invalid_argument(std::string(address) +
                                    " is not a loopback address: the API is served there only with a token "
                                    "(--http-token TOKEN, or --http-token auto for a random one)");
}

Admission::Admission(Address bound, std::uint16_t port, std::string token)
    : bound_(bound), port_(port), token_(std::move(token))
{
}

std::optional<Refusal> Admission::check(const Request& request, const Target& target) const
{
    const auto host_field = request[bhttp::field::host];
    if (request.count(bhttp::field::host) > 1)
        return Refusal{bhttp::status::bad_request, "the request names its Host more than once", ""};
    const auto host = host_of(host_field);
    if (!host_field.empty() && !host)
        return Refusal{bhttp::status::bad_request, "the Host '" + std::string(host_field) + "' is malformed", ""};
    if (host_field.empty() || !our_host(*host))
        return Refusal{bhttp::status::forbidden, "the Host '" + std::string(host_field) + "' is not this server",
                       ""};
    if (auto refusal = cross_site(request))
        return refusal;
    if (!token_.empty()) {
        std::string given;
        const auto authorization = request[bhttp::field::authorization];
        // The scheme's name is case-insensitive, as every HTTP scheme's is.
        if (authorization.size() > 7 && lower(authorization.substr(0, 7)) == "bearer ") {
            const auto start = authorization.find_first_not_of(' ', 7);
            if (start != std::string_view::npos)
                given = std::string(authorization.substr(start));
        }
        else if (const auto token = target.query.find("token"); token != target.query.end())
            given = token->second;
        if (!same_secret(given, token_))
            return Refusal{bhttp::status::unauthorized,
                           given.empty() ? "a token is required" : "the token is wrong", ""};
    }
    return std::nullopt;
}

// A page of another site, or of another port of ours (which a browser calls
// the same site), may not use the API at all: not change it, not read it,
// not hold its event stream in a frame. A browser says where a request
// comes from (Sec-Fetch-Site, and Origin when it sends one) and what it is
// for (Sec-Fetch-Dest); only the console's own requests and what the user
// typed or bookmarked are ours. A client that is not a browser sends none.
std::optional<Refusal> Admission::cross_site(const Request& request) const
{
    const auto origin = request[bhttp::field::origin];
    if (!origin.empty() && !our_origin(origin))
        return Refusal{bhttp::status::forbidden,
                       "a request from the page at '" + std::string(origin) + "' is not allowed", ""};
    const auto site = lower(request["Sec-Fetch-Site"]);
    if (!site.empty() && site != "same-origin" && site != "none")
        return Refusal{bhttp::status::forbidden, "a request from another site's page is not allowed", ""};
    const auto destination = lower(request["Sec-Fetch-Dest"]);
    if (destination == "iframe" || destination == "frame" || destination == "embed" || destination == "object")
        return Refusal{bhttp::status::forbidden, "the API is not to be shown in a frame", ""};
    return std::nullopt;
}

// Names we answer to: a page that reached us through another name was
// most likely sent by a rebound DNS name.
bool Admission::our_host(const std::string& host) const
{
    if (host == "localhost")
        return true;
    const auto address = numeric_address(host);
    if (!address)
        return false;
    if (address->is_loopback() || *address == bound_)
        return true;
    // Bound to every interface: any numeric address of ours may be used,
    // and a rebound name is never numeric.
    return bound_.is_unspecified();
}

bool Admission::our_origin(std::string_view origin) const
{
    const std::string text = lower(origin);
    if (!text.starts_with("http://"))
        return false;
    auto rest = std::string_view(text).substr(7);
    if (rest.find('/') != std::string_view::npos)
        return false;
    std::string port = "80";
    std::string host;
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string_view::npos)
            return false;
        host = std::string(rest.substr(1, close - 1));
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return false;
            port = std::string(rest.substr(close + 2));
        }
    } else {
        const auto colon = rest.find(':');
        host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos)
            port = std::string(rest.substr(colon + 1));
    }
    return our_host(host) && port == std::to_string(port_);
}

}  // namespace marvok::sim::http
