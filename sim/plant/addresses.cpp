/*
 * Turns numeric IPv4 and IPv6 text, and ranges written FIRST-LAST, into addresses and lists of
 * address text. expand_range parses both ends, checks them with make_range, counts the span with
 * span_of, and only then builds the list with walk. Each address is reached by adding one to the
 * previous one's big-endian bytes. A range is rejected before anything is allocated when it is too
 * large. endpoint_text writes the ADDR:PORT form used elsewhere.
 */
#include "sim/plant/addresses.h"

#include "sim/plant/measurement.h"

#include <algorithm>
#include <stdexcept>

namespace marvok::sim {

namespace {

// Big-endian bytes of either family, so that one walk serves both.
template <class Bytes>
Bytes plus_one(Bytes bytes)
{
    for (auto at = bytes.size(); at-- > 0;)
        if (++bytes[at] != 0)
            break;
    return bytes;
}

// LAST - FIRST + 1, or nothing when it is above max_addresses.
template <class Bytes>
std::optional<std::size_t> span_of(const Bytes& first, const Bytes& last)
{
    // Subtraction byte by byte from the least significant end.
    Bytes difference{};
    // Callers ensure LAST is not before FIRST, so no borrow is left after the top byte.
    int borrow = 0;
    for (auto at = first.size(); at-- > 0;) {
        int digit = int(last[at]) - int(first[at]) - borrow;
        borrow = digit < 0;
        difference[at] = static_cast<std::uint8_t>(digit + (borrow ? 256 : 0));
    }
    std::uint64_t count = 0;
    for (std::size_t at = 0; at < difference.size(); ++at) {
        count = count * 256 + difference[at];
        // Checking after each byte keeps the 16 IPv6 bytes from overflowing the 64-bit count; the
        // difference must stay below max_addresses so that difference plus one fits.
        if (count >= max_addresses)
            return std::nullopt;
    }
    return static_cast<std::size_t>(count + 1);
}

template <class Bytes, class Make>
std::vector<std::string> walk(Bytes first, std::size_t count, Make make)
{
    std::vector<std::string> addresses;
    addresses.reserve(count);
    for (std::size_t i = 0; i < count; ++i, first = plus_one(first))
        addresses.push_back(make(first).to_string());
    return addresses;
}

}  // namespace

std::optional<Address> numeric_address(std::string_view text)
{
    std::error_code ec;
    // The error_code overload reports unreadable text without throwing.
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return address;
}

Address parse_address(std::string_view text)
{
    const auto address = numeric_address(text);
    if (!address)
        throw std::invalid_argument(in_quotes(text) + " is not a numeric IPv4 or IPv6 address");
    return *address;
}

bool is_address_text(std::string_view text)
{
    // Empty text gives false; hex letters and colons admit IPv6 as well as IPv4.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
    });
}

bool AddressRange::contains(const Address& address) const
{
    // The family is compared first, so the ordering only decides between addresses of the same
    // family; both ends are included.
    return address.is_v4() == first.is_v4() && !(address < first) && !(last < address);
}

AddressRange make_range(const Address& first, const Address& last, std::string_view text)
{
    const auto range = "range " + in_quotes(text);
    if (first.is_v4() != last.is_v4())
        throw std::invalid_argument(range + " mixes IPv4 and IPv6");
    if (last < first)
        throw std::invalid_argument(range + " runs backwards: its first address is after its last");
    return {first, last};
}

std::vector<std::string> expand_range(std::string_view text)
{
    // The text is split at the first dash only; neither address form contains one.
    const auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return {parse_address(text).to_string()};
    const auto range = make_range(parse_address(text.substr(0, dash)), parse_address(text.substr(dash + 1)), text);
    const auto too_many = [&] {
        return std::invalid_argument("range " + in_quotes(text) + " has more than " + std::to_string(max_addresses) +
                                     " addresses");
    };
    if (range.first.is_v4()) {
        const auto first = range.first.to_v4().to_bytes();
        const auto count = span_of(first, range.last.to_v4().to_bytes());
        if (!count)
            throw too_many();
        return walk(first, *count, [](const auto& bytes) { return asio::ip::address_v4(bytes); });
    }
    const auto first = range.first.to_v6().to_bytes();
    const auto count = span_of(first, range.last.to_v6().to_bytes());
    if (!count)
        throw too_many();
    return walk(first, *count, [](const auto& bytes) { return asio::ip::address_v6(bytes); });
}

std::string endpoint_text(std::string_view address, std::uint16_t port)
{
    const bool v6 = address.find(':') != std::string_view::npos;
    const std::string host = v6 ? "[" + std::string(address) + "]" : std::string(address);
    return host + ":" + std::to_string(port);
}

}  // namespace marvok::sim
