#include "sim/http/message.h"

namespace marvok::sim::http {

namespace {

// HTTP/1.1, as Beast numbers it.
constexpr unsigned http_1_1 = 11;

}  // namespace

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
    response.body() = body.dump() + "\n";
    response.prepare_payload();
    return response;
}

Response refusal_response(const Refusal& refusal, unsigned version)
{
    json body = {{"error", refusal.error}};
    if (!refusal.key.empty())
        body["key"] = refusal.key;
    auto response = json_response(refusal.status, body, version);
    if (refusal.status == bhttp::status::unauthorized)
        response.set(bhttp::field::www_authenticate, "Bearer");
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
