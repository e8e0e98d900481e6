/*
 * Tells a browser's navigation from an API client by its Accept header, and builds the 401 page
 * shown to such a browser in place of JSON.
 */
#include "sim/http/token_page.h"

#include "sim/http/target.h"

namespace marvok::sim::http {

bool wants_html(const Request& header)
{
    // Lowercased first, so "Text/HTML" also matches; with no Accept header the text is empty and
    // nothing matches.
    return lower(header[bhttp::field::accept]).find("text/html") != std::string::npos;
}

Response token_page(unsigned version)
{
    Response response{bhttp::status::unauthorized, version};
    response.set(bhttp::field::content_type, "text/html; charset=utf-8");
    // no-store keeps a browser from caching the refusal, and the policy set below allows no
    // resource at all and no framing of the page.
    response.set(bhttp::field::cache_control, "no-store");
    response.set(bhttp::field::www_authenticate, "Bearer");
    response.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    response.body() =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>marvok-sim: a token is needed</title></head><body>\n"
        "<h1>A token is needed</h1>\n"
        "<p>This simulator's control API and console require a token. Open the address "
        "<code>marvok-sim</code> printed when it started, on the line "
        "<code>console on http://ADDR:PORT/?token=TOKEN</code>: it carries the token.</p>\n"
        "<p>If the token was given with <code>--http-token-file</code> or "
        "<code>MARVOK_SIM_HTTP_TOKEN</code>, add <code>?token=TOKEN</code> to this address yourself.</p>\n"
        "</body></html>\n";
    // Sets Content-Length from the body.
    response.prepare_payload();
    return response;
}

}  // namespace marvok::sim::http
