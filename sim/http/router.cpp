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

// Throws Refusal.
Response route(const Served& served, const Request& request, const Target& target)
{
    const auto version = request.version();
    const auto method = request.method();
    const auto& path = target.path;
    const auto ok = [&](const json& body) { return json_response(bhttp::status::ok, body, version); };
    const auto only = [&](std::initializer_list<bhttp::verb> allowed) {
        if (std::find(allowed.begin(), allowed.end(), method) != allowed.end())
            return;
        std::string allow;
        for (const auto verb : allowed)
            allow += (allow.empty() ? "" : ", ") + std::string(bhttp::to_string(verb));
        throw Refusal{bhttp::status::method_not_allowed,
                      std::string(request.method_string()) + " is not allowed on " + path, "", allow};
    };

    if (path == "/" || path.starts_with("/assets/")) {
        only({bhttp::verb::get});
        const auto* asset = web::find_asset(path);
        if (!asset)
            throw Refusal{bhttp::status::not_found, "no such file: " + path, ""};
        Response response{bhttp::status::ok, version};
        response.set(bhttp::field::content_type, std::string(asset->content_type));
        response.body() = std::string(asset->body);
        response.prepare_payload();
        return response;
    }
    if (path == "/metrics") {
        only({bhttp::verb::get});
        Response response{bhttp::status::ok, version};
        response.set(bhttp::field::content_type, "text/plain; version=0.0.4");
        response.body() = metrics_text(served.model, served.connections());
        response.prepare_payload();
        return response;
    }
    if (path == "/api/openapi.json") {
        only({bhttp::verb::get});
        Response response{bhttp::status::ok, version};
        response.set(bhttp::field::content_type, "application/json");
        response.body() = std::string(openapi_json());
        response.prepare_payload();
        return response;
    }
    if (path == "/api/events") {
        // GET is the stream, served before any handler.
        only({bhttp::verb::get});
    }
    if (path == "/api/plant") {
        only({bhttp::verb::get});
        return ok(plant_json(served.plant, served.model.size(), served.model.totals(), served.connections()));
    }
    if (path == "/api/instruments") {
        only({bhttp::verb::get, bhttp::verb::patch});
        if (method == bhttp::verb::get)
            return ok(page_json(served.model, target));
        const auto chosen = selected(served.model, target, true);
        const auto patch = parse_settings_body(request.body());
        apply(served.model, chosen, patch);
        return ok({{"changed", chosen.size()}});
    }
    constexpr std::string_view prefix = "/api/instruments/";
    if (path.starts_with(prefix)) {
        auto rest = std::string_view(path).substr(prefix.size());
        std::string_view part;
        if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
            part = rest.substr(slash + 1);
            rest = rest.substr(0, slash);
        }
        const auto address = std::string(rest);
        if (part.empty() && path.back() != '/') {
            only({bhttp::verb::get, bhttp::verb::patch});
            const auto at = instrument_at(served.model, address);
            if (method == bhttp::verb::patch)
                apply(served.model, std::span(&at, 1), parse_settings_body(request.body()));
            return ok(instrument_json(served.model.view(at)));
        }
        if (part == "script") {
            only({bhttp::verb::put});
            const auto at = instrument_at(served.model, address);
            served.model.script(at, parse_script(parse_body(request.body())));
            return ok(instrument_json(served.model.view(at)));
        }
        if (part == "holding") {
            only({bhttp::verb::get, bhttp::verb::put});
            const auto at = instrument_at(served.model, address);
            if (method == bhttp::verb::put) {
                const auto [first, values] = parse_holding(parse_body(request.body()));
                served.model.set_holding(at, first, values);
            }
            return ok(holding_json(served.model.holding(at)));
        }
    }
    throw Refusal{bhttp::status::not_found, "no such resource: " + path, ""};
}

}  // namespace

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
        return refusal_response({bhttp::status::internal_server_error, e.what(), ""}, request.version());
    }
}

}  // namespace marvok::sim::http
