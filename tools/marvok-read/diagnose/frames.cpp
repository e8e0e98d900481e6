/*
 * Builds the Modbus TCP read request, reads how much of a reply is still due from its header,
 * names exception codes, prints bytes as hex and tries two registers as a float in four word and
 * byte orders, judging each result plausible or not. The functions keep no state between calls.
 * bytes_due looks only at the header's length field, so a caller asks it again as each piece
 * arrives until it returns 0. decode_orders reads the four bytes it is pointed at and no more.
 */
#include "frames.h"

#include <cmath>
#include <cstring>

namespace marvok::read::diagnose {

namespace {

// The header's length field sits in bytes 4 and 5, so it is complete once 6 bytes have come; it
// counts the bytes that follow it.
constexpr int length_field_end = 6;
// Beyond these a measurement is taken for bytes in the wrong order: no flow,
// pressure or frequency an instrument reports comes near them.
constexpr float enormous = 1e12f;

// Joins four bytes most significant first and reinterprets the 32 bits as a float through memcpy,
// so the bit pattern is kept with no numeric conversion.
float from_bits(std::uint8_t b3, std::uint8_t b2, std::uint8_t b1, std::uint8_t b0)
{
    const std::uint32_t bits = std::uint32_t{b3} << 24 | std::uint32_t{b2} << 16 | std::uint32_t{b1} << 8 | b0;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

Bytes read_request(int unit, int function, int first, int count)
{
    // Each field is masked to its low byte, so a first register above 65535 wraps instead of
    // failing.
    const auto byte = [](int value) { return static_cast<std::uint8_t>(value & 0xFF); };
    // Six header bytes: zero identifiers and a length of 6, which covers unit, function and the
    // four bytes of address and count.
    return {0, 0, 0, 0, 0, 6, byte(unit), byte(function), byte(first >> 8), byte(first), byte(count >> 8),
            byte(count)};
}

int bytes_due(const std::uint8_t* frame, int received)
{
    // Before the length field is in, only the rest of the header is asked for: with 3 bytes
    // received this returns 3.
    if (received < length_field_end)
        return length_field_end - received;
    // Example: a header ending 00 07 gives 6 + 7 = 13 bytes, a passing two-register reply; with 10
    // received, 3 are still due, and with 13 or more, 0.
    const int length = length_field_end + (frame[4] << 8 | frame[5]);
    return received < length ? length - received : 0;
}

ExceptionName exception_name(int code)
{
    switch (code) {
    case 0x01: return {"illegal function", "it does not serve this function code: it may keep the values in holding registers (function 3)"};
    case 0x02: return {"illegal data address", "it has no such registers: another model, or a gateway with another register map"};
    case 0x03: return {"illegal data value", "it refuses the register count asked for"};
    case 0x04: return {"server device failure", "the instrument itself failed while reading: see its own display or log"};
    case 0x05: return {"acknowledge", "it accepted the request but answers later, which this library never waits for"};
    case 0x06: return {"server device busy", "it is busy with something else: another host may be polling it hard"};
    case 0x08: return {"memory parity error", "the instrument's memory failed a check: it needs service"};
    case 0x0A: return {"gateway path unavailable", "a gateway answered and has no path to unit 1: check the gateway's routing"};
    case 0x0B: return {"gateway target device failed to respond", "a gateway answered, but the device behind it did not: check the serial line and the device's unit identifier"};
    default: return {"unknown exception", "a code Modbus does not define"};
    }
}

std::string hex(const std::uint8_t* bytes, std::size_t count)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ' ';
        // High digit first, each byte as two uppercase digits: 0x0A becomes "0A". Single spaces go
        // between bytes, and zero bytes give an empty string.
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

bool plausible(float value)
{
    if (!std::isfinite(value))
        return false;
    // Zero is accepted on its own, since the magnitude floor below would otherwise reject a
    // reading of exactly zero.
    if (value == 0)
        return true;
    // Only normal finite values between 1e-6 and 1e12 in magnitude count: 5e-7 and 2e12 both fail.
    return std::fpclassify(value) == FP_NORMAL && std::fabs(value) < enormous && std::fabs(value) >= 1e-6f;
}

std::array<Decoded, 4> decode_orders(const std::uint8_t* r)
{
    // r[0..1] is register 0 high byte first, r[2..3] register 1.
    std::array<Decoded, 4> orders{{
        {"low-word-first", from_bits(r[2], r[3], r[0], r[1]), false},
        {"high-word-first", from_bits(r[0], r[1], r[2], r[3]), false},
        {"low-word-first-bytes-swapped", from_bits(r[3], r[2], r[1], r[0]), false},
        {"high-word-first-bytes-swapped", from_bits(r[1], r[0], r[3], r[2]), false},
    }};
    // Every order is judged by the same rule, so more than one may pass, or none.
    for (Decoded& d : orders)
        d.plausible = plausible(d.value);
    return orders;
}

}  // namespace marvok::read::diagnose
