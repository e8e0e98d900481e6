// What a browser opened without the token sees: a short page that says a
// token is needed and where marvok-sim printed it, instead of raw JSON. A
// client of the API, which does not ask for HTML first, keeps its JSON.
#pragma once

#include "sim/http/message.h"

namespace marvok::sim::http {

// Whether the request is a browser's navigation: it takes text/html.
bool wants_html(const Request& header);
// 401 as a page.
Response token_page(unsigned version);

}  // namespace marvok::sim::http
