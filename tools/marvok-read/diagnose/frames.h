// The library's side of one exchange, as the diagnosis repeats it: the
// request frame it sends, the reply it accepts (its length and the top bit
// of its function code), what the reply's header says is still due, the
// names of exception codes, and the two registers read as a float in the
// four common word and byte orders. Mirrors modbus/transactions.cpp and
// exports/exports.cpp, whose functions are the library's own and not
// reachable from outside it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace marvok::read::diagnose {

using Bytes = std::vector<std::uint8_t>;

constexpr int frame_size = 261;
constexpr long read_wait_ms = 4000;  // each wait of a register read
constexpr int measurement_unit = 1;
constexpr int read_input_registers = 4;
constexpr int read_holding_registers = 3;

// The 12-byte read request: transaction and protocol identifiers 0.
Bytes read_request(int unit, int function, int first, int count);

// The length of a passing reply to a read of `count` registers.
constexpr int reply_length(int count) { return 9 + 2 * count; }

// Bytes still due of a reply of which `received` bytes are in `frame`, as
// its header tells it (the rest of the header while its length field has
// not come).
int bytes_due(const std::uint8_t* frame, int received);

struct ExceptionName {
    const char* name;     // "illegal data address"
    const char* meaning;  // what it most likely means for this instrument
};
ExceptionName exception_name(int code);

// "00 06 01 04"
std::string hex(const std::uint8_t* bytes, std::size_t count);
inline std::string hex(const Bytes& bytes) { return hex(bytes.data(), bytes.size()); }

struct Decoded {
    const char* order;  // "low-word-first" (the library's), ...
    float value;
    bool plausible;     // finite, not denormal, not enormous
};
// The four orders of reply bytes 9 to 12; the library's first.
std::array<Decoded, 4> decode_orders(const std::uint8_t* registers);

bool plausible(float value);

}  // namespace marvok::read::diagnose
