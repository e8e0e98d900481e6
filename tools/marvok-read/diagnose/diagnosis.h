// marvok-read --diagnose: why a read of one instrument fails, or what is odd
// about it when it does not. It reads once through the library as a host
// does, repeats the library's connect and exchanges with every step
// recorded (exchange.h), runs the probes that explain the failure (each
// bounded, labelled, and none of them writes), and gives a verdict: a cause
// word, one or two sentences of cause and next step, and the evidence, all
// in one JSON document (its field names are listed in docs/host-tool.md).
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace marvok::read::diagnose {

struct Subject {
    std::string address;        // dotted decimal
    const char* label = "FPM";  // the measurement read through the library
    const char* column = "fpm";
    int first_register = 0;     // 0 for FPM, 4 for F
    long connect_limit_ms = 21000;
};

// `library_read` is one call of the measurement's export; `note` tells a
// watching user what is under way (each step that may wait).
nlohmann::json diagnose(const Subject& subject, const std::function<double()>& library_read,
                        const std::function<void(const std::string&)>& note);

}  // namespace marvok::read::diagnose
