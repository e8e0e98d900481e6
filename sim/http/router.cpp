/*
 * Picks a handler from the request's path and method and builds its response; the handlers call
 * the resource functions and the views to read or change the served plant. Every handler checks
 * its allowed methods first with `only`, so a wrong method is a 405 before any body is read.
 * handle is the one entry point: it turns any Refusal into an error response, and any other
 * exception into a logged 500, so no handler's failure escapes to the transport.
 */
#include "sim/http/router.h"

#include "sim/http/bodies.h"
#include "sim/http/metrics.h"
#include "sim/http/resources.h"
#include "sim/http/server.h"
#include "sim/web/assets.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string_view>

namespace marvok::sim::http {

namespace {

// Refuses a method the resource does not take.
void only(const Request& request, const std::string& path, std::initializer_list<bhttp::verb> allowed)
{
    // On a mismatch, the allowed verbs are joined into a list such as "GET, PATCH" and carried in
    // the refusal beside the message.
    if (std::find(allowed.begin(), allowed.end(), request.method()) != allowed.end())
        return;
    std::string allow;
    for (const auto verb : allowed)
        allow += (allow.empty() ? "" : ", ") + std::string(bhttp::to_string(verb));
    throw Refusal{bhttp::status::method_not_allowed,
                  std::string(request.method_string()) + " is not allowed on " + path, "", allow};
}

Response ok(const json& body, unsigned version) { return json_response(bhttp::status::ok, body, version); }

// prepare_payload sets the length headers from the body, so it must come after the body is
// assigned.
Response text(std::string body, const char* content_type, unsigned version)
{
    Response response{bhttp::status::ok, version};
    response.set(bhttp::field::content_type, content_type);
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// The console's page and files.
Response file(const std::string& path, unsigned version)
{
    // The asset table decides which paths exist; anything not in it, under "/" or "/assets/", is a
    // 404.
    const auto* asset = web::find_asset(path);
    if (!asset)
        throw Refusal{bhttp::status::not_found, "no such file: " + path, ""};
    Response response{bhttp::status::ok, version};
    response.set(bhttp::field::content_type, std::string(asset->content_type));
    response.body() = std::string(asset->body);
    response.prepare_payload();
    return response;
}

// /api/instruments: a page of them, or a change of many.
Response instruments(const Served& served, const Request& request, const Target& target)
{
    // The filter is checked before the body is parsed, so a missing filter is reported even when
    // the body is also bad.
    only(request, target.path, {bhttp::verb::get, bhttp::verb::patch});
    if (request.method() == bhttp::verb::get)
        return ok(page_json(served.model, target), request.version());
    const auto chosen = selected(served.model, target, true);
    const auto patch = parse_settings_body(request.body());
    apply(served.model, chosen, patch);
    return ok({{"changed", chosen.size()}}, request.version());
}

// /api/instruments/ADDRESS, and its /script, /holding and /input.
Response instrument(const Served& served, const Request& request, const std::string& path)
{
    const auto version = request.version();
    const auto method = request.method();
    // The prefix is removed and the remainder split at the first slash, e.g.
    // "/api/instruments/A/holding" gives the address "A" and the part "holding".
    auto rest = std::string_view(path).substr(std::string_view("/api/instruments/").size());
    std::string_view part;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        part = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    const auto address = std::string(rest);
    auto& model = served.model;
    // A trailing slash with nothing after it, e.g. "/api/instruments/A/" or "/api/instruments/",
    // matches no branch and ends in the final 404.
    if (part.empty() && path.back() != '/') {
        only(request, path, {bhttp::verb::get, bhttp::verb::patch});
        const auto at = instrument_at(model, address);
        if (method == bhttp::verb::patch)
            apply(model, std::span(&at, 1), parse_settings_body(request.body()));
        return ok(instrument_json(model.view(at)), version);
    }
    if (part == "script") {
        only(request, path, {bhttp::verb::put});
        const auto at = instrument_at(model, address);
        model.script(at, parse_script(parse_body(request.body())));
        return ok(instrument_json(model.view(at)), version);
    }
    if (part == "holding") {
        only(request, path, {bhttp::verb::get, bhttp::verb::put});
        const auto at = instrument_at(model, address);
        if (method == bhttp::verb::put) {
            // The reply reads the holding back after the write, so it shows the plant's stored
            // values rather than echoing the body.
            const auto [first, values] = parse_holding(parse_body(request.body()));
            model.set_holding(at, first, values);
        }
        return ok(holding_json(model.holding(at)), version);
    }
    if (part == "input") {
        only(request, path, {bhttp::verb::get});
        return ok(input_json(model.input(instrument_at(model, address))), version);
    }
    throw Refusal{bhttp::status::not_found, "no such resource: " + path, ""};
}

// Throws Refusal.
Response route(const Served& served, const Request& request, const Target& target)
{
    const auto version = request.version();
    const auto& path = target.path;
    if (path == "/" || path.starts_with("/assets/")) {
        only(request, path, {bhttp::verb::get});
        return file(path, version);
    }
    if (path == "/metrics") {
        only(request, path, {bhttp::verb::get});
        return text(metrics_text(served.model, served.connections()), "text/plain; version=0.0.4", version);
    }
    if (path == "/api/openapi.json") {
        only(request, path, {bhttp::verb::get});
        return text(std::string(openapi_json()), "application/json", version);
    }
    // Anything but GET is refused here. A GET continues, matches no later branch and gets the
    // final 404, since handle does not serve the stream.
    if (path == "/api/events")
        only(request, path, {bhttp::verb::get});  // GET is the stream, which the session serves
    if (path == "/api/plant") {
        only(request, path, {bhttp::verb::get, bhttp::verb::patch});
        // PATCH loads a whole plant file; GET describes the plant with its size, totals and
        // connection counts.
        if (request.method() == bhttp::verb::patch)
            return ok(load_plant(served.model, request.body()), version);
        const auto& model = served.model;
        return ok(plant_json(served.plant, model.size(), model.totals(), served.connections()), version);
    }
    if (path == "/api/instruments")
        return instruments(served, request, target);
    if (path.starts_with("/api/instruments/"))
        return instrument(served, request, path);
    throw Refusal{bhttp::status::not_found, "no such resource: " + path, ""};
}

}  // namespace

// Refusal is caught first because it is the client's error and gets its own status; any other
// exception is treated as a handler failure.
Response handle(const Served& served, const Request& request, const Target& target)
{
    try {
        return route(served, request, target);
    } catch (const Refusal& refusal) {
        return refusal_response(refusal, request.version());
    } catch (const std::exception& e) {
        // A bug, not the client's fault; the API stays up.
        std::fprintf(stderr, "marvok-sim: http: %s %s: %s\n", std::string(request.method_string()).c_str(),
                     target.path.c_str(), e.what());
        // The exception's message goes into the 500 body as well as into the log on stderr.
        return refusal_response({bhttp::status::internal_server_error, e.what(), ""}, request.version());
    }
}

}  // namespace marvok::sim::http
