/*
 * Turns what a handler decides into Beast responses: JSON bodies that are not cached, refusals as
 * a status with an error object, and the 413 and 431 answers to requests too large to read, plus
 * the headers every response carries. Client bytes quoted back are first made valid UTF-8 by
 * quoted_safely(), which walks the text with utf8_length().
 */
#include "sim/http/message.h"

namespace marvok::sim::http {

namespace {

// HTTP/1.1, as Beast numbers it.
constexpr unsigned http_1_1 = 11;

// How many bytes of valid UTF-8 start `text`: 0 when it starts with none.
std::size_t utf8_length(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto first = byte(0);
    std::size_t length = 0;
    // For most lead bytes any continuation byte will do as the second; E0, ED, F0 and F4 narrow it
    // below.
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range
    if (first < 0x80)
        return 1;
    if (first >= 0xC2 && first <= 0xDF)
        length = 2;
    else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        // E0 80 80 would spell in three bytes what fits in one, so E0 takes only A0 to BF second;
        // ED stops at 9F so that D800 to DFFF never appear.
        low = first == 0xE0 ? 0xA0 : 0x80;   // no overlong forms
        high = first == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        low = first == 0xF0 ? 0x90 : 0x80;
        // F0 needs 90 or more second for the same reason as E0, and F4 stops at 8F.
        high = first == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    } else
        return 0;
    // A sequence cut short by the end of the text counts as invalid: C3 alone gives 0, while C3 A9
    // gives 2.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

}  // namespace

std::string quoted_safely(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    while (!text.empty()) {
        const auto length = utf8_length(text);
        // An invalid byte is written as \x and two upper-case hex digits, and only that one byte
        // is skipped, so a, FF, b comes out as a\xFFb and a lone lead byte does not swallow the
        // valid text after it.
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(text.front());
            out += "\\x";
            out += digits[byte >> 4];
            out += digits[byte & 15];
            text.remove_prefix(1);
        } else {
            out += text.substr(0, length);
            text.remove_prefix(length);
        }
    }
    return out;
}

void security_headers(bhttp::fields& fields)
{
    fields.set("X-Frame-Options", "DENY");
    fields.set("Content-Security-Policy", "frame-ancestors 'none'");
    fields.set("Referrer-Policy", "no-referrer");
    fields.set("X-Content-Type-Options", "nosniff");
}

Response json_response(bhttp::status status, const json& body, unsigned version)
{
    Response response{status, version};
    response.set(bhttp::field::content_type, "application/json");
    response.set(bhttp::field::cache_control, "no-store");
    // Replacing, not throwing, should a byte that is not UTF-8 ever get
    // past quoted_safely(): an answer is always sent.
    response.body() = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Sets Content-Length from the finished body.
    response.prepare_payload();
    return response;
}

Response refusal_response(const Refusal& refusal, unsigned version)
{
    json body = {{"error", quoted_safely(refusal.error)}};
    // An empty key means none, and the member is left out rather than sent empty.
    if (!refusal.key.empty())
        body["key"] = quoted_safely(refusal.key);
    auto response = json_response(refusal.status, body, version);
    if (refusal.status == bhttp::status::unauthorized)
        response.set(bhttp::field::www_authenticate, "Bearer");
    if (!refusal.allow.empty())
        response.set(bhttp::field::allow, refusal.allow);
    return response;
}

Response body_too_large(std::size_t limit, unsigned version)
{
    return refusal_response(
        {bhttp::status::payload_too_large, "the body is over " + std::to_string(limit) + " bytes", ""}, version);
}

Response header_too_large()
{
    return refusal_response(
        {bhttp::status::request_header_fields_too_large, "the request's header is too large", ""}, http_1_1);
}

}  // namespace marvok::sim::http
