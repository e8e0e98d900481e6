// The API's description, kept beside the server; a test compares its paths
// and methods with what the server answers.
#include "sim/http/message.h"
#include "sim/http/server.h"

#include "sim/plant/behaviour.h"
#include "sim/plant/settings.h"

#include <string>

namespace marvok::sim::http {

namespace {

// @STEPS@ stands for the script steps' names, @SETTINGS@ for the settings'
// properties, each from its one table.
constexpr std::string_view document = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "marvok-sim control API",
    "version": "1",
    "description": "Read and change a running plant of simulated instruments. Settings use the plant file's names and forms. Times are milliseconds since the Unix epoch. With a token in force, send it as 'Authorization: Bearer TOKEN' or as the query parameter token=TOKEN; without it every path answers 401 (see the response Unauthorized: a browser asking for text/html gets a page saying where the token is printed). A method a path does not list gets 405 with an Allow header naming the methods it takes (see the response MethodNotAllowed)."
  },
  "components": {
    "securitySchemes": {
      "bearer": {"type": "http", "scheme": "bearer"},
      "query": {"type": "apiKey", "in": "query", "name": "token"}
    },
    "parameters": {
      "address": {"name": "address", "in": "path", "required": true, "schema": {"type": "string"}, "example": "127.0.1.5"},
      "filter": {"name": "filter", "in": "query", "schema": {"type": "string"}, "description": "An address (127.0.1.5), a prefix (127.0.1.), a range (127.0.1.1-127.0.1.50), or all / * for every instrument; an empty filter is refused."},
      "faulted": {"name": "faulted", "in": "query", "schema": {"type": "boolean"}, "description": "true: only instruments whose fault is other than none or that have script steps waiting; false: only the others."},
      "polled_within": {"name": "polled_within", "in": "query", "schema": {"type": "integer", "minimum": 0, "maximum": 86400000}, "description": "Only instruments whose latest request came at most this many milliseconds ago, on the simulator's clock."}
    },
    "schemas": {
      "Error": {"type": "object", "required": ["error"], "properties": {"error": {"type": "string"}, "key": {"type": "string", "description": "The key at fault, when one is."}}},
      "Settings": {"type": "object", "additionalProperties": false, "properties": {
        @SETTINGS@}},
      "Served": {"type": "object", "nullable": true, "required": ["value", "t"], "properties": {"value": {"type": "number"}, "t": {"type": "integer", "description": "When the reply was sent, unix ms."}}},
      "Instrument": {"type": "object", "required": ["address", "settings", "now", "counters", "script_left"], "properties": {
        "address": {"type": "string"},
        "settings": {"$ref": "#/components/schemas/Settings"},
        "now": {"type": "object", "properties": {"fpm": {"type": "number"}, "f": {"type": "number"}}, "description": "What a read would return now."},
        "served": {"type": "object", "properties": {"fpm": {"$ref": "#/components/schemas/Served"}, "f": {"$ref": "#/components/schemas/Served"}}, "description": "What a host was last served of each measurement: the latest normal reply that carried both of its words. null before the first."},
        "counters": {"type": "object", "properties": {"requests": {"type": "integer"}, "faults": {"type": "integer"}, "connections_open": {"type": "integer"}, "last_request": {"type": "integer", "nullable": true}, "last_client": {"type": "string", "nullable": true, "example": "127.0.0.1:40412", "description": "ADDR:PORT of the host that made the latest request."}}},
        "script_left": {"type": "integer"}}},
      "Step": {"type": "object", "required": ["step"], "properties": {
        "step": {"type": "string", "enum": [@STEPS@]},
        "ms": {"type": "integer", "minimum": 0, "maximum": 3600000, "description": "late (required) and split (default 50)"},
        "bytes": {"type": "string", "example": "00 00 00 00 00 03 01 84 04", "description": "raw: the reply's bytes as hex pairs"}}},
      "Holding": {"type": "object", "properties": {"registers": {"type": "array", "minItems": 100, "maxItems": 100, "items": {"type": "integer", "minimum": 0, "maximum": 65535}}}},
      "Input": {"type": "object", "properties": {"registers": {"type": "array", "minItems": 10, "maxItems": 10, "items": {"type": "integer", "minimum": 0, "maximum": 65535}}}},
      "PlantFile": {"type": "object", "description": "A plant file, as marvok-sim --dump writes it and --config reads it: port, seed, request-timeout, idle-timeout, max-connections, http, listen, defaults, instruments (each with listen, settings and script).", "properties": {
        "listen": {"oneOf": [{"type": "string"}, {"type": "array", "items": {"type": "string"}}]},
        "defaults": {"$ref": "#/components/schemas/Settings"},
        "instruments": {"type": "array", "items": {"type": "object", "required": ["listen"], "properties": {"listen": {"oneOf": [{"type": "string"}, {"type": "array", "items": {"type": "string"}}]}, "script": {"type": "array", "items": {"$ref": "#/components/schemas/Step"}}}}},
        "port": {"type": "integer"}, "seed": {"type": "integer"}, "request-timeout": {"type": "integer"}, "idle-timeout": {"type": "integer"}, "max-connections": {"type": "integer"}, "http": {"type": "string"}}}
    },
    "responses": {
      "Error": {"description": "Refused; nothing of the request was applied.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Instrument": {"description": "The instrument.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Instrument"}}}},
      "Unauthorized": {"description": "A token is in force and the request has none, or another.", "headers": {"WWW-Authenticate": {"schema": {"type": "string"}, "description": "Bearer, on the HTML page."}}, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}, "text/html": {"schema": {"type": "string"}, "description": "To a request whose Accept names text/html (a browser): a short page saying where the simulator printed the URL with the token."}}},
      "MethodNotAllowed": {"description": "The path does not take this method; nothing was applied.", "headers": {"Allow": {"schema": {"type": "string", "example": "GET, PATCH"}, "description": "The methods the path takes."}}, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
    }
  },
  "security": [{}, {"bearer": []}, {"query": []}],
  "paths": {
    "/": {"get": {"summary": "The browser console.", "responses": {"200": {"description": "The page.", "content": {"text/html": {}}}}}},
    "/assets/{file}": {"get": {"summary": "The console's files.", "parameters": [{"name": "file", "in": "path", "required": true, "schema": {"type": "string"}}], "responses": {"200": {"description": "The file."}, "404": {"$ref": "#/components/responses/Error"}}}},
    "/api/plant": {
      "get": {"summary": "Seed, port, this run's identity, instrument count and totals.", "responses": {"200": {"description": "The plant.", "content": {"application/json": {"schema": {"type": "object", "properties": {
        "seed": {"type": "integer"}, "port": {"type": "integer"}, "instruments": {"type": "integer"},
        "started": {"type": "integer", "description": "When this run of the simulator started."},
        "run": {"type": "string", "pattern": "^[0-9a-f]{16}$", "description": "Random for each run: another value means the simulator restarted, whatever its seed."},
        "totals": {"type": "object", "properties": {"connections_open": {"type": "integer"}, "connections_accepted": {"type": "integer"}, "requests": {"type": "integer"}, "faults": {"type": "integer"}}}}}}}}}},
      "patch": {"summary": "Load a plant file: every instrument it names takes the file's settings and script, as --config would make it. All or nothing: an address this plant does not serve, or any bad value, is a 400 naming where. Keys a running plant cannot take are not applied, and listed. The body may be up to 16 MiB.",
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PlantFile"}}}},
        "responses": {"200": {"description": "How many instruments changed, and the keys not applied.", "content": {"application/json": {"schema": {"type": "object", "properties": {"changed": {"type": "integer"}, "not_applied": {"type": "array", "items": {"type": "string", "enum": ["port", "seed", "request-timeout", "idle-timeout", "max-connections", "http"]}}}}}}}, "400": {"$ref": "#/components/responses/Error"}, "413": {"$ref": "#/components/responses/Error"}}}},
    "/api/instruments": {
      "get": {"summary": "A page of instruments, in plant order.", "parameters": [
          {"$ref": "#/components/parameters/filter"},
          {"name": "offset", "in": "query", "schema": {"type": "integer", "minimum": 0, "default": 0}},
          {"name": "limit", "in": "query", "schema": {"type": "integer", "minimum": 0, "maximum": 1000, "default": 100}},
          {"name": "sort", "in": "query", "schema": {"type": "string", "enum": ["plant", "activity", "requests", "faults", "fpm", "f", "fault", "client"], "default": "plant"}, "description": "activity: the most recent request first; requests, faults, fpm, f (now): the largest first; fault: the faulted first, by their fault's text; client: by the last client's address and port, those never polled last. Ties keep plant order."},
          {"$ref": "#/components/parameters/faulted"},
          {"$ref": "#/components/parameters/polled_within"}],
        "responses": {"200": {"description": "The page.", "content": {"application/json": {"schema": {"type": "object", "properties": {
          "total": {"type": "integer", "description": "How many instruments the filters leave."}, "offset": {"type": "integer"}, "limit": {"type": "integer"},
          "items": {"type": "array", "items": {"$ref": "#/components/schemas/Instrument"}}}}}}}, "400": {"$ref": "#/components/responses/Error"}}},
      "patch": {"summary": "Change settings of every instrument the filter names (required; all or * for every one).", "parameters": [{"$ref": "#/components/parameters/filter"}],
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Settings"}}}},
        "responses": {"200": {"description": "How many changed.", "content": {"application/json": {"schema": {"type": "object", "properties": {"changed": {"type": "integer"}}}}}}, "400": {"$ref": "#/components/responses/Error"}, "413": {"$ref": "#/components/responses/Error"}}}},
    "/api/instruments/{address}": {
      "parameters": [{"$ref": "#/components/parameters/address"}],
      "get": {"summary": "One instrument.", "responses": {"200": {"$ref": "#/components/responses/Instrument"}, "404": {"$ref": "#/components/responses/Error"}}},
      "patch": {"summary": "Change any of its settings, from its next request on.", "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Settings"}}}},
        "responses": {"200": {"$ref": "#/components/responses/Instrument"}, "400": {"$ref": "#/components/responses/Error"}, "404": {"$ref": "#/components/responses/Error"}, "413": {"$ref": "#/components/responses/Error"}}}},
    "/api/instruments/{address}/script": {
      "parameters": [{"$ref": "#/components/parameters/address"}],
      "put": {"summary": "The steps for its next requests, in turn; then its fault setting applies. An empty list clears.",
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"type": "array", "items": {"$ref": "#/components/schemas/Step"}}}}},
        "responses": {"200": {"$ref": "#/components/responses/Instrument"}, "400": {"$ref": "#/components/responses/Error"}, "404": {"$ref": "#/components/responses/Error"}}}},
    "/api/instruments/{address}/holding": {
      "parameters": [{"$ref": "#/components/parameters/address"}],
      "get": {"summary": "Its 100 holding registers.", "responses": {"200": {"description": "The registers.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Holding"}}}}, "404": {"$ref": "#/components/responses/Error"}}},
      "put": {"summary": "Set all 100, or some from first on.",
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"oneOf": [
          {"type": "array", "minItems": 100, "maxItems": 100, "items": {"type": "integer", "minimum": 0, "maximum": 65535}},
          {"type": "object", "required": ["first", "values"], "properties": {"first": {"type": "integer", "minimum": 0, "maximum": 99}, "values": {"type": "array", "minItems": 1, "items": {"type": "integer", "minimum": 0, "maximum": 65535}}}}]}}}},
        "responses": {"200": {"description": "The registers now.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Holding"}}}}, "400": {"$ref": "#/components/responses/Error"}, "404": {"$ref": "#/components/responses/Error"}}}},
    "/api/instruments/{address}/input": {
      "parameters": [{"$ref": "#/components/parameters/address"}],
      "get": {"summary": "Its input registers 0-9 as they stand: what the latest read was served (a moving measurement is written into them when a read covers it).", "responses": {"200": {"description": "The registers.", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Input"}}}}, "404": {"$ref": "#/components/responses/Error"}}}},
    "/api/events": {"get": {"summary": "Server-Sent Events: 'request' (t, instrument, connection, client as ADDR:PORT, transaction and unit from the request's header, received: when the request was complete, latency_us: microseconds from then to the reply handed to the socket or null when none was sent, function, address, count, applied, reply as hex pairs or null), 'connection' (t, instrument, connection, client, state open or closed), 'dropped' (count of events this subscriber lost by reading too slowly); a ': keep-alive' comment at least every 15 s.",
      "parameters": [{"$ref": "#/components/parameters/filter"}],
      "responses": {"200": {"description": "The stream.", "content": {"text/event-stream": {}}}, "400": {"$ref": "#/components/responses/Error"}, "503": {"$ref": "#/components/responses/Error"}}}},
    "/metrics": {"get": {"summary": "Totals, requests by function code and faults by kind, in the Prometheus text format.", "responses": {"200": {"description": "The metrics.", "content": {"text/plain": {}}}}}},
    "/api/openapi.json": {"get": {"summary": "This description.", "responses": {"200": {"description": "OpenAPI 3.", "content": {"application/json": {}}}}}}
  }
}
)json";

// Builds the members of the Settings schema's properties object from setting_names, in that
// table's order, as bare JSON text to be spliced between the braces where @SETTINGS@ stands; it is
// not a whole object, so it holds no outer braces. A row added to setting_names therefore appears
// in the description with no edit to the document text.
std::string setting_properties()
{
    // Empty until the first member is written, which is how the loop tells whether a comma must go
    // before the next one.
    std::string properties;
    // Each row gives a setting, its name, its form and an example text; the setting itself is not
    // used here, only what is written about it.
    for (const auto& [setting, name, form, example] : setting_names) {
        // The first member opens with a bare quote and every later one with a comma and a space,
        // so for rows named a and b the text reads "a": {...}, "b": {...} with no trailing comma
        // to make the later parse fail.
        properties += (properties.empty() ? "\"" : ", \"") + std::string(name) + "\": {\"type\": ";
        // Only the text form is a JSON string; every other form, fractions among them, is
        // described as a number.
        properties += form == SettingName::Form::text ? "\"string\"" : "\"number\"";
        // A fraction gets bounds of 0 and 1 as well, so a fraction row named r with no example
        // comes out as "r": {"type": "number", "minimum": 0, "maximum": 1}.
        if (form == SettingName::Form::fraction)
            properties += ", \"minimum\": 0, \"maximum\": 1";
        // An empty example adds nothing; any other is written quoted as it stands, whatever the
        // form, so a number's example is shown as a string.
        if (!example.empty())
            properties += ", \"example\": \"" + std::string(example) + "\"";
        // Closes this member's schema object; the comma before the next member is added by the
        // next pass of the loop, not here.
        properties += "}";
    }
    // Returned for splicing in as it stands; with an empty table it is empty, and the properties
    // object is left with no members, which still parses.
    return properties;
}

// Replaces the first place `placeholder` is found in `text` with `with`; each placeholder occurs
// once in the document, so one replacement each is all the document needs.
void fill(std::string& text, std::string_view placeholder, const std::string& with)
{
    text.replace(text.find(placeholder), placeholder.size(), with);
}

// Makes the finished description: the placeholders filled from the step and setting tables, the
// text parsed, every operation given its 401 answer, and the result written back out as text.
std::string described()
{
    std::string names;
    // Quoted step names joined by a comma and a space, to sit inside the brackets of the Step
    // schema's enum: for steps named s and t, [@STEPS@] becomes ["s", "t"]. The kind is not needed
    // here.
    for (const auto& [kind, name] : step_names)
        names += (names.empty() ? "\"" : ", \"") + std::string(name) + "\"";
    // A copy, since the literal is a constant view and fill() edits in place.
    std::string text(document);
    fill(text, "@STEPS@", names);
    // Both fills must come before the parse: with a placeholder still in it the text is not valid
    // JSON, the bare @SETTINGS@ and [@STEPS@] standing where members and array items belong.
    fill(text, "@SETTINGS@", setting_properties());
    // Any operation may be refused for want of the token.
    auto described = json::parse(text);
    // A path item's keys are its methods and, for the paths with {address} in them, a shared
    // parameters array; that array is no operation and takes no responses. For
    // /api/instruments/{address}, get and patch each gain "401" and parameters is left as it is.
    for (auto& [path, item] : described["paths"].items())
        for (auto& [method, operation] : item.items())
            if (method != "parameters")
                operation["responses"]["401"] = {{"$ref", "#/components/responses/Unauthorized"}};
    // nlohmann::json keeps an object's keys in a std::map by default, so the served text lists
    // keys in sorted order rather than the literal's; dump(1) indents each level by one space.
    return described.dump(1);
}

}  // namespace

// Built at the first call and kept for the life of the program: a function-local static is
// initialised once, concurrent first callers wait for it, and if described() throws the next call
// tries again. The view returned points into that static, so it stays valid after the call.
std::string_view openapi_json()
{
    static const std::string text = described();
    return text;
}

}  // namespace marvok::sim::http
