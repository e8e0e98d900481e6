// Until the browser console is built in, the page says where the API is.
#include "web/assets.h"

namespace marvok::sim::web {

namespace {

constexpr Asset page{"/", "text/html; charset=utf-8",
                     "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>marvok-sim</title></head>\n"
                     "<body><h1>marvok-sim</h1><p>The control API is at <a href=\"/api/plant\">/api/plant</a>; "
                     "its description at <a href=\"/api/openapi.json\">/api/openapi.json</a>.</p></body></html>\n"};

}  // namespace

const Asset* find_asset(std::string_view path)
{
    return path == "/" ? &page : nullptr;
}

}  // namespace marvok::sim::web
