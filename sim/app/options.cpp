/*
 * Reads marvok-sim's command line with CLI11. Four helpers register the options in one CLI::App,
 * each checked by the same parser that later builds its value, so bad text is rejected during
 * parsing with that parser's own message. After parsing, to_command_line turns the captured texts
 * into a CommandLine, sets a request field only where its option was given, and checks
 * combinations no single option can, such as the token's sources. Errors leave through usage or
 * fail as one prefixed line on stderr, while help and extra arguments are handled in
 * read_command_line.
 */
#include "sim/app/options.h"

#include "sim/app/help.h"
#include "sim/app/suggest.h"
#include "sim/app/token.h"
#include "sim/system/platform.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string_view>

namespace marvok::sim::app {

namespace {

// The ceiling for both timeout options: the largest count max_timeout holds, in milliseconds.
constexpr auto max_ms = static_cast<std::uint64_t>(max_timeout.count());

// A CLI11 check from a parser that throws std::invalid_argument.
template <class Parse>
CLI::Validator checked_by(Parse parse)
{
    // The text is parsed only to check it. An empty string tells CLI11 the text is valid, and any
    // other string is shown as the error. The empty second argument leaves the validator without a
    // description, so --help adds nothing to the option's own text.
    return CLI::Validator(
        [parse](std::string& text) -> std::string {
            try {
                parse(text);
                return "";
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
        },
        "");
}

float float_value(const std::string& text) { return parse_set_point(text); }

// parse_fault reports an unknown mode with an empty result, and here that becomes the exception
// checked_by expects.
Fault fault_value(const std::string& text)
{
    const auto fault = parse_fault(text);
    if (!fault)
        throw std::invalid_argument("unknown fault mode '" + text + "' (see --help)");
    return *fault;
}

double rate_value(const std::string& text)
{
    // Any parse failure leaves the rate at -1, so that it falls into the single range error below.
    // The negated test also rejects NaN, since every comparison with NaN is false.
    double rate = -1;
    try {
        rate = parse_number(text);
    } catch (const std::invalid_argument&) {
    }
    if (!(rate >= 0 && rate <= 1))
        throw std::invalid_argument("'" + text + "' is not a rate from 0 to 1");
    return rate;
}

std::uint64_t seed_value(const std::string& text)
{
    const auto seed = parse_whole(text);
    if (!seed)
        throw std::invalid_argument("'" + text + "' is not a whole number from 0 to 2^64-1");
    return *seed;
}

// A whole number from 0 to `most`.
template <std::uint64_t most>
std::uint64_t whole_value(const std::string& text)
{
    // Reuses the seed parser for any whole number, then applies the bound. E.g. whole_value<1000>
    // takes "999" but rejects "1001" with "'1001' is more than 1000".
    const auto value = seed_value(text);
    if (value > most)
        throw std::invalid_argument("'" + text + "' is more than " + std::to_string(most));
    return value;
}

// Makes a message fit on one output line: trailing line breaks and spaces are dropped and inner
// line breaks become spaces, e.g. "a\nb\n" becomes "a b".
std::string one_line(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    for (auto& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

// The option values as given, and whether each was.
struct Given {
    std::vector<std::string> listen;
    // Starts at 502 but reaches the request only when --port was given.
    int port = 502;
    // Kept as text and converted only after parsing, so that each value goes through the parser
    // that already checked it.
    std::string config, fpm, f, fpm_wave, f_wave, fpm_noise, f_noise, fault, fault_rate, seed, http, http_token, http_token_file;
    std::string request_timeout, idle_timeout, max_connections;
    bool dump = false;
    // Each is set when its option is registered, and tests true once that option appeared.
    // to_command_line dereferences every one of them, so all four add_ helpers must run first.
    CLI::Option *port_option = nullptr, *fpm_option = nullptr, *fpm_wave_option = nullptr,
                *fpm_noise_option = nullptr, *f_option = nullptr, *f_wave_option = nullptr,
                *f_noise_option = nullptr, *fault_option = nullptr, *fault_rate_option = nullptr,
                *seed_option = nullptr, *request_timeout_option = nullptr, *idle_timeout_option = nullptr,
                *max_connections_option = nullptr, *http_option = nullptr, *http_token_option = nullptr,
                *http_token_file_option = nullptr;
};

// Where the instruments are, and the plant file.
void add_where_options(CLI::App& app, Given& g)
{
    // TakeAll keeps every --listen in the order given, and expected(1) makes each occurrence take
    // one value. The check runs expand_range on each value, so a malformed or oversized range
    // fails at parse time.
    app.add_option("--listen", g.listen,
                   "Listen on ADDR, a numeric IPv4 or IPv6 address,\n"
                   "or on each address from FIRST to LAST (e.g.\n"
                   "127.0.1.250-127.0.2.5; at most 65536), an\n"
                   "instrument of its own on each; repeat for more\n"
                   "(default 127.0.0.1)")
        ->type_name("ADDR|FIRST-LAST")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(checked_by(expand_range));
    // Uses CLI11's own range check, with its description emptied so that --help shows only the
    // text given here.
    g.port_option = app.add_option("--port", g.port, "TCP port, 0 for any free one (default 502)")
                            ->type_name("N")
                            ->check(CLI::Range(0, 65535).description(""));
    app.add_option("--config", g.config, config_help)->type_name("FILE");
}

// How every instrument behaves, unless the plant file says otherwise.
void add_behaviour_options(CLI::App& app, Given& g)
{
    g.fpm_option =
        app.add_option("--fpm", g.fpm, "FPM measurement (default 350.0)")->type_name("X")->check(checked_by(float_value));
    g.fpm_wave_option = app.add_option("--fpm-wave", g.fpm_wave, wave_help)
                                ->type_name("WAVE")
                                ->check(checked_by(parse_wave));
    g.fpm_noise_option = app.add_option("--fpm-noise", g.fpm_noise, noise_help)
                                 ->type_name("NOISE")
                                 ->check(checked_by(parse_noise));
    g.f_option =
        app.add_option("--f", g.f, "F measurement (default 50.0)")->type_name("X")->check(checked_by(float_value));
    g.f_wave_option = app.add_option("--f-wave", g.f_wave, "As --fpm-wave, for F around its value")
                              ->type_name("WAVE")
                              ->check(checked_by(parse_wave));
    g.f_noise_option = app.add_option("--f-noise", g.f_noise, "As --fpm-noise, for F")
                               ->type_name("NOISE")
                               ->check(checked_by(parse_noise));
    g.fault_option = app.add_option("--fault", g.fault, fault_help)->type_name("MODE")->check(checked_by(fault_value));
    g.fault_rate_option =
        app.add_option("--fault-rate", g.fault_rate,
                       "Apply the fault to each request it would hit only with\n"
                       "probability P, from 0 to 1 (default 1: every time)")
            ->type_name("P")
            ->check(checked_by(rate_value));
    g.seed_option = app.add_option("--seed", g.seed,
                                       "Seed for noise and fault rates, so that a run\n"
                                       "can be repeated, 0 to 2^64-1 (default: a new\n"
                                       "one each run; --dump shows it)")
                            ->type_name("N")
                            ->check(checked_by(seed_value));
}

// What a client may hold.
void add_limit_options(CLI::App& app, Given& g)
{
    // A default-constructed Limits supplies the defaults printed in the help texts, so the texts
    // follow any change to those defaults.
    const Limits defaults;
    g.request_timeout_option =
        app.add_option("--request-timeout", g.request_timeout,
                       "Close a connection whose request has begun but not\n"
                       "arrived whole, or whose reply cannot be written,\n"
                       "within MS milliseconds; 0: never (default " +
                           std::to_string(defaults.request_timeout.count()) + ")")
            ->type_name("MS")
            ->check(checked_by(whole_value<max_ms>));
    g.idle_timeout_option =
        app.add_option("--idle-timeout", g.idle_timeout,
                       "Close a connection that sends nothing and is owed\n"
                       "nothing for MS milliseconds; a late or split reply\n"
                       "is always waited for; 0: never (default " +
                           std::to_string(defaults.idle_timeout.count()) + ")")
            ->type_name("MS")
            ->check(checked_by(whole_value<max_ms>));
    // max_connections_limit is only the upper bound for parsing. fit_descriptors later lowers the
    // cap to what the descriptor limit leaves.
    g.max_connections_option =
        app.add_option("--max-connections", g.max_connections,
                       "Hold at most N connections across all addresses;\n"
                       "when full, a newcomer is taken and the connection\n"
                       "quiet the longest is closed (default and most: what\n"
                       "the limit on open descriptors allows, less 64 kept\n"
                       "in reserve)")
            ->type_name("N")
            ->check(checked_by(whole_value<max_connections_limit>));
}

// The control API, and --dump.
void add_api_options(CLI::App& app, Given& g)
{
    g.http_option = app.add_option("--http", g.http, http_help)
                            ->type_name("ADDR:PORT")
                            ->check(checked_by(parse_http_endpoint));
    g.http_token_option = app.add_option("--http-token", g.http_token, http_token_help)->type_name("TOKEN");
    g.http_token_file_option =
        app.add_option("--http-token-file", g.http_token_file, http_token_file_help)->type_name("FILE");
    // A flag: its presence sets g.dump to true.
    app.add_flag("--dump", g.dump,
                 "Print the plant as a plant file (each address with\n"
                 "every setting, and the limits), which --config reads\n"
                 "back as the same plant, and exit 0 without listening");
}

// What the options given make of the plant; a usage error's status when
// they do not go together.
std::variant<CommandLine, int> to_command_line(const Given& g)
{
    // These texts already passed the same parsers as validators, so they are parsed again here
    // only to get their values.
    CommandLine line;
    auto& request = line.request;
    request.listen = g.listen;
    request.config = g.config;
    // Only options that were given are copied, so fields of the request left untouched stay free
    // for the plant file or the built-in defaults.
    if (*g.port_option)
        request.port = static_cast<std::uint16_t>(g.port);
    if (*g.seed_option)
        request.seed = seed_value(g.seed);
    if (*g.request_timeout_option)
        request.request_timeout = std::chrono::milliseconds(whole_value<max_ms>(g.request_timeout));
    if (*g.idle_timeout_option)
        request.idle_timeout = std::chrono::milliseconds(whole_value<max_ms>(g.idle_timeout));
    if (*g.max_connections_option)
        request.max_connections = static_cast<std::size_t>(whole_value<max_connections_limit>(g.max_connections));
    auto& flags = request.flags;
    if (*g.fpm_option)
        flags.fpm = float_value(g.fpm);
    if (*g.f_option)
        flags.f = float_value(g.f);
    if (*g.fpm_wave_option)
        flags.fpm_wave = parse_wave(g.fpm_wave);
    if (*g.f_wave_option)
        flags.f_wave = parse_wave(g.f_wave);
    if (*g.fpm_noise_option)
        flags.fpm_noise = parse_noise(g.fpm_noise);
    if (*g.f_noise_option)
        flags.f_noise = parse_noise(g.f_noise);
    if (*g.fault_option)
        flags.fault = fault_value(g.fault);
    if (*g.http_option)
        request.http = parse_http_endpoint(g.http);
    // An explicitly empty token is refused, because further on an empty http_token stands for no
    // token at all and skips token_problem.
    if (*g.http_token_option && g.http_token.empty())
        return usage("--http-token: the token must not be empty ('auto' makes one)");
    // The token comes from one option at most; the environment variable is only a fallback when
    // neither option was given.
    if (*g.http_token_option && *g.http_token_file_option)
        return usage("--http-token and --http-token-file: give the token one way");
    line.http_token = g.http_token;
    // Names the token's source in any later error, e.g. "--http-token-file: " followed by the
    // problem.
    std::string from = "--http-token";
    if (*g.http_token_file_option) {
        from = "--http-token-file";
        try {
            line.http_token = read_token_file(g.http_token_file);
        } catch (const std::invalid_argument& e) {
            return usage(from + ": " + e.what());
        }
    } else if (const char* variable = std::getenv(token_variable); !*g.http_token_option && variable && *variable) {
        from = token_variable;
        line.http_token = variable;
        line.token_from_environment = true;
    }
    // Checks whichever source supplied the token, and only when one did.
    if (!line.http_token.empty())
        if (const auto problem = token_problem(line.http_token))
            return usage(from + ": " + *problem);
    if (*g.fault_rate_option) {
        // A rate without --fault is accepted when a plant file is given, since the file may name
        // the fault.
        if (!*g.fault_option && g.config.empty())
            return usage("--fault-rate needs --fault: which fault to inject");
        flags.fault_rate = rate_value(g.fault_rate);
    }
    line.dump = g.dump;
    return line;
}

// CLI11 lists the arguments it did not expect in an order of its own: here
// they are in the order given, with the nearest option for a misspelt one.
std::string unexpected(const CLI::App& app, int argc, char** argv)
{
    // remaining() holds the unexpected arguments. Matching them against argv restores the order
    // typed, and anything not found verbatim is appended at the end.
    auto left = app.remaining();
    std::vector<std::string> in_order;
    for (int i = 1; i < argc; ++i)
        if (const auto it = std::find(left.begin(), left.end(), argv[i]); it != left.end()) {
            in_order.push_back(*it);
            left.erase(it);
        }
    in_order.insert(in_order.end(), left.begin(), left.end());
    std::string text = in_order.size() == 1 ? "The following argument was not expected:"
                                             : "The following arguments were not expected:";
    for (const auto& argument : in_order)
        text += " " + argument;
    std::vector<std::string> names;
    for (const auto* option : app.get_options())
        for (const auto& name : option->get_lnames())
            names.push_back("--" + name);
    // Each unexpected argument is compared with every long option name. For one such as
    // --fpm-wav=3, only the part before '=' is named ahead of the suggestion.
    for (const auto& argument : in_order)
        if (const auto suggestion = nearest(argument, names))
            text += "; " + argument.substr(0, argument.find('=')) + ": did you mean " + *suggestion + "?";
    return text;
}

}  // namespace

// Prints one prefixed line to stderr and returns usage_error, which the callers pass on as the
// exit status.
int fail(const std::string& message)
{
    std::cerr << "marvok-sim: " << one_line(message) << std::endl;
    return usage_error;
}

int usage(const std::string& message)
{
    // Appends the pointer to --help. one_line is applied first, so the hint lands on the same line
    // as the whole message.
    return fail(one_line(message) + " (see marvok-sim --help)");
}

std::variant<CommandLine, int> read_command_line(int argc, char** argv)
{
    // Assembles the description around platform::how_to_stop, which fills the gap left between
    // description and description_end.
    CLI::App app(description + std::string(platform::how_to_stop) + description_end, "marvok-sim");
    app.get_formatter()->column_width(26);
    Given given;
    add_where_options(app, given);
    add_behaviour_options(app, given);
    add_limit_options(app, given);
    add_api_options(app, given);
    // The footer about SIGUSR1 appears only where the platform has a status signal.
    if (platform::has_status_signal)
        app.footer("SIGUSR1 prints a status line to stderr: instruments, connections open,\n"
                   "requests served (answered or not), faults injected, connections cut (closed\n"
                   "by a time-out, or for a newcomer when the cap was full).");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ExtrasError&) {
        return usage(unexpected(app, argc, argv));
    } catch (const CLI::ParseError& e) {
        return usage(e.what());
    }
    return to_command_line(given);
}

}  // namespace marvok::sim::app
