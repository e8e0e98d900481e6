#include "addresses.h"

#include <cerrno>
#include <cstring>

namespace marvok::read {

namespace {

bool ipv4(std::string_view text, Ipv4& address)
{
    Ipv4 value = 0;
    std::size_t part = 0;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = text.find('.', begin);
        const std::string_view piece =
            text.substr(begin, dot == std::string_view::npos ? std::string_view::npos : dot - begin);
        unsigned number = 0;
        if (part == 4 || piece.size() > 3 || (piece.size() > 1 && piece.front() == '0') ||
            !whole_decimal(piece, number) || number > 255)
            return false;
        value = value << 8 | number;
        ++part;
        if (dot == std::string_view::npos)
            break;
        begin = dot + 1;
    }
    if (part != 4)
        return false;
    address = value;
    return true;
}

std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, 0
// when there is none: overlong forms, surrogates and code points past
// U+10FFFF are not UTF-8 and some terminals decode them regardless.
std::size_t utf8_length(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    }
    if (length == 0 || text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

// The code point of a well-formed sequence of `length` bytes.
std::uint32_t code_point(std::string_view sequence, std::size_t length)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
    std::uint32_t code = byte(0) & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < length; ++i)
        code = code << 6 | (byte(i) & 0x3F);
    return code;
}

// Characters a terminal shows as nothing, or that reorder the text around
// them: in a message they would hide what is wrong with the line (a byte
// order mark before an address) or disguise it.
bool invisible(std::uint32_t code)
{
    return (code >= 0x80 && code <= 0x9F) ||  // the C1 controls, CSI among them
           code == 0xAD ||                    // soft hyphen
           (code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
           (code >= 0x2060 && code <= 0x206F) || code == 0xFEFF;
}

void append_escaped(std::string& out, unsigned char byte)
{
    constexpr char HEX[] = "0123456789ABCDEF";
    out.append("\\x").append(1, HEX[byte >> 4]).append(1, HEX[byte & 0xF]);
}

}  // namespace

std::string visible(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t length = c < 0x80 ? 0 : utf8_length(text.substr(i));
        if (length == 0) {
            append_escaped(out, c);
            ++i;
            continue;
        }
        if (invisible(code_point(text.substr(i), length))) {
            for (std::size_t k = 0; k < length; ++k)
                append_escaped(out, static_cast<unsigned char>(text[i + k]));
            i += length;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

std::string in_quotes(std::string_view text)
{
    // Appended piece by piece: "'" + string + "'" draws a false -Wrestrict
    // warning from GCC 12.
    const std::string shown = visible(text);
    std::string result;
    result.reserve(shown.size() + 2);
    result.append(1, '\'').append(shown).append(1, '\'');
    return result;
}

Target target_of(Ipv4 address)
{
    Target target;
    for (int i = 0; i < 4; ++i) {
        const unsigned part = address >> (24 - 8 * i) & 0xFF;
        target.parts[i] = static_cast<short>(part);
        if (i)
            target.text += '.';
        target.text += std::to_string(part);
    }
    return target;
}

Problem parse_ipv4(std::string_view text, Ipv4& address)
{
    if (ipv4(text, address))
        return {};
    return in_quotes(text) + " is not an IPv4 address (four numbers 0-255 joined by dots)";
}

Problem parse_span(std::string_view text, Span& span)
{
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos) {
        Problem problem = parse_ipv4(text, span.first);
        span.last = span.first;
        return problem;
    }
    Span parsed;
    if (!ipv4(text.substr(0, dash), parsed.first) || !ipv4(text.substr(dash + 1), parsed.last))
        return in_quotes(text) +
               " is not a range of IPv4 addresses (FIRST-LAST, each four numbers 0-255 joined by dots)";
    if (parsed.last < parsed.first)
        return "the range " + in_quotes(text) + " ends before it begins";
    span = parsed;
    return {};
}

Problem AddressList::add(const Span& span)
{
    if (span.size() > MAX_LISTED - listed_)
        return "too many addresses: at most " + std::to_string(MAX_LISTED) +
               " in all, counting every address of a range";
    listed_ += span.size();
    for (std::uint64_t a = span.first; a <= span.last; ++a)
        if (seen_.insert(static_cast<Ipv4>(a)).second)
            addresses_.push_back(static_cast<Ipv4>(a));
    return {};
}

Problem read_address_file(const std::string& name, std::FILE* file, AddressList& list)
{
    // A line this long is no address list: most likely a binary file, or
    // /dev/zero, which would otherwise be read into memory without end.
    constexpr std::size_t MAX_LINE = 4096;
    std::string line;
    unsigned long number = 0;
    for (;;) {
        line.clear();
        int c;
        while ((c = std::getc(file)) != EOF && c != '\n') {
            if (line.size() == MAX_LINE)
                return visible(name) + ":" + std::to_string(number + 1) + ": line longer than " +
                       std::to_string(MAX_LINE) + " characters";
            line += static_cast<char>(c);
        }
        if (std::ferror(file))
            return "cannot read " + visible(name) + ": " + std::strerror(errno);
        if (c == EOF && line.empty())
            break;
        ++number;
        std::string_view entry = line;
        // Windows editors often start a UTF-8 file with a byte order mark.
        if (number == 1 && entry.starts_with("\xEF\xBB\xBF"))
            entry.remove_prefix(3);
        entry = trimmed(entry.substr(0, entry.find('#')));
        if (entry.empty())
            continue;
        Span span;
        Problem problem = parse_span(entry, span);
        if (problem.empty())
            problem = list.add(span);
        if (!problem.empty())
            return visible(name) + ":" + std::to_string(number) + ": " + problem;
    }
    return {};
}

}  // namespace marvok::read
