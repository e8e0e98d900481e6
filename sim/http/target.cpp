/*
 * Splits a request target at its first '?' into a percent-decoded path and a map of decoded query
 * pairs, and lowercases ASCII letters for case-blind comparisons; a broken escape anywhere makes
 * the whole target unparsable.
 */
#include "sim/http/target.h"

namespace marvok::sim::http {

// Only A to Z change, so bytes of UTF-8 sequences pass through as they are.
std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

namespace {

// Percent-decoding; nothing for a broken escape.
std::optional<std::string> decoded(std::string_view text, bool plus_is_space)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            // An escape needs two characters after the '%': a trailing "%4" or a lone "%" is
            // refused.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // For "%41", high 4 and low 1 give 65, the byte 'A'; i then skips past both digits.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else if (plus_is_space && text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

std::optional<Target> parse_target(std::string_view target)
{
    Target parsed;
    const auto mark = target.find('?');
    // Only the query turns '+' into a space; in the path a '+' stays a '+'.
    const auto path = decoded(target.substr(0, mark), false);
    if (!path)
        return std::nullopt;
    parsed.path = *path;
    if (mark == std::string_view::npos)
        return parsed;
    auto rest = target.substr(mark + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        // An empty pair, as between the two '&' of "a=1&&b=2", is skipped.
        if (pair.empty())
            continue;
        const auto equals = pair.find('=');
        const auto key = decoded(pair.substr(0, equals), true);
        // A key without '=' gets an empty value, so "?debug" maps debug to an empty string.
        const auto value =
            decoded(equals == std::string_view::npos ? std::string_view{} : pair.substr(equals + 1), true);
        if (!key || !value)
            return std::nullopt;
        // emplace leaves a key already present untouched, which is how the first of a repeated key
        // is kept.
        parsed.query.emplace(*key, *value);
    }
    return parsed;
}

}  // namespace marvok::sim::http
