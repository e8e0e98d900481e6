// sim/web/assets.h
// The browser console's files, compiled into marvok-sim so that it needs nothing beside it.
#pragma once

#include <string_view>

namespace marvok::sim::web {

struct Asset {
    std::string_view path;  // "/" for the page itself, "/assets/console.js", ...
    std::string_view content_type;
    std::string_view body;
};

// nullptr for a path that is not one of the console's files.
const Asset* find_asset(std::string_view path);

}  // namespace marvok::sim::web
