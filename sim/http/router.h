// Which resource a request is for, and its answer: a function of the plant
// and the request that knows no socket, so the transport only moves bytes.
#pragma once

#include "sim/http/message.h"
#include "sim/http/target.h"
#include "sim/http/views.h"
#include "sim/plant/plant.h"

#include <functional>

namespace marvok::sim::http {

// The plant the API serves, and what it shows beside it.
struct Served {
    Plant& plant;
    std::function<ConnectionTotals()> connections;  // called on the API's thread
    RunInfo info;
};

// The response to a whole request for any resource but the event stream
// (which the session serves, since it keeps the connection); a refusal, or
// a 500 for a handler's failure, is a response too.
Response handle(const Served& served, const Request& request, const Target& target);

}  // namespace marvok::sim::http
