// What every room of the control API passes along: a request as Beast reads
// it, the response it is answered with, and Refusal, the one way a handler
// says no (thrown, and answered as a status and a JSON error).
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace marvok::sim::http {

namespace bhttp = boost::beast::http;
using nlohmann::json;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// An answer that refuses the request: a status and the JSON error, with the
// key at fault when there is one.
struct Refusal {
    bhttp::status status;
    std::string error;
    std::string key;
    std::string allow = {};  // a 405's methods, as its Allow header lists them
};

// What every response carries, whatever it is: it is never to be framed by
// another page, nor sniffed as another type, and a link followed from it
// does not tell the next site our address (with its ?token=).
void security_headers(bhttp::fields& fields);

// `text` with every byte that is not part of valid UTF-8 written as \xFF,
// so that a client's bytes can be quoted back in JSON.
std::string quoted_safely(std::string_view text);

// A JSON document, not to be cached.
Response json_response(bhttp::status status, const json& body, unsigned version);
// {"error": ..., "key": ...}, and the challenge a 401 carries.
Response refusal_response(const Refusal& refusal, unsigned version);
// 413 for a body over `limit` bytes.
Response body_too_large(std::size_t limit, unsigned version);
// 431, before the request's version is known.
Response header_too_large();

}  // namespace marvok::sim::http
