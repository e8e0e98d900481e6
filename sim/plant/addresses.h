// Instruments' addresses: numeric IPv4 and IPv6 addresses, ranges of them
// (FIRST-LAST), and the ADDR:PORT text that every message and listing uses.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvok::sim {

inline constexpr std::size_t max_addresses = 65536;  // in one range, and in a plant

using Address = asio::ip::address;

// A numeric IPv4 or IPv6 address; nothing for anything else (no names).
std::optional<Address> numeric_address(std::string_view text);
// As numeric_address(); throws std::invalid_argument "'TEXT' is not a
// numeric IPv4 or IPv6 address".
Address parse_address(std::string_view text);
// Whether `text` could start an address: hex digits, dots and colons only.
bool is_address_text(std::string_view text);

// FIRST to LAST, both ends of one family, FIRST not after LAST.
struct AddressRange {
    Address first, last;
    bool contains(const Address& address) const;
};
// Throws std::invalid_argument naming the range `text` when the ends are of
// two families or run backwards.
AddressRange make_range(const Address& first, const Address& last, std::string_view text);

// Every address of "ADDR" or "FIRST-LAST" (at most max_addresses), in order,
// in the form Asio prints. Throws std::invalid_argument with a one-line
// reason.
std::vector<std::string> expand_range(std::string_view text);

// "ADDR:PORT", or "[ADDR]:PORT" for IPv6.
std::string endpoint_text(std::string_view address, std::uint16_t port);

}  // namespace marvok::sim
