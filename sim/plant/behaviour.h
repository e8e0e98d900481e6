// The words for what an instrument does with a request: the fault modes, the
// steps of a script, an instrument's settings and what was applied, each
// with the one table of names that every front (command line, plant file,
// control API, its description and metrics) reads and writes.
#pragma once

#include "sim/plant/measurement.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marvok::sim {

enum class FaultMode { none, silent, close, reset, exception, late, split };

struct Fault {
    FaultMode mode = FaultMode::none;
    bool first_only = false;  // only the first request on each connection
    int ms = 0;               // late: the delay; split: the pause (0: 50 ms)
    double rate = 1.0;        // the share of those requests it hits, drawn for each
};

// The longest delay a late or split fault or step takes, in milliseconds.
inline constexpr int max_delay_ms = 3'600'000;
// A split's pause when none is given.
inline constexpr int default_split_ms = 50;

// Parses "none", "silent", "close", "reset", "exception", "late:MS", "split",
// "split:MS", and the "first-" form of each mode but none; MS is
// 0..max_delay_ms. The rate is left at 1.
std::optional<Fault> parse_fault(std::string_view text);
std::string to_string(const Fault& fault);  // as parse_fault() reads it

// How one instrument behaves.
struct Settings {
    Measurement fpm{350.0f}, f{50.0f};
    Fault fault{};
};

// What the simulator does with one request; a script is a list of these.
//   serve      answer normally
//   silent     never answer; the connection stays open and is read on
//   close      close the connection instead of answering
//   reset      abort the connection (the peer sees a reset)
//   exception  answer with exception 04 (server device failure)
//   late       answer normally after `ms` milliseconds
//   split      answer normally in two writes: the 7-byte header, then after
//              `ms` milliseconds (0: 50 ms) the rest
//   raw        answer with exactly `bytes`, in one write
// Only served requests (serve, late, split) change holding registers.
struct Step {
    enum class Kind { serve, silent, close, reset, exception, late, split, raw } kind = Kind::serve;
    int ms = 0;
    std::vector<std::uint8_t> bytes;
};
inline constexpr std::size_t step_kind_count = 8;

struct InstrumentOptions {
    std::string address;  // numeric IPv4 or IPv6
    Settings settings;
    std::vector<Step> script{};  // the steps of its first requests, in turn
};

// What was done with a request: a step of a script, the fault setting, or
// plain serving.
struct Applied {
    enum class Source : std::uint8_t { serve, fault, step } source = Source::serve;
    Step::Kind kind = Step::Kind::serve;
    int ms = 0;
    bool first_only = false;
};
// "serve", "fault:silent", "fault:late:300", "step:exception", "step:raw", ...
std::string to_string(const Applied& applied);

// The names, in the order help texts list them.
struct FaultName {
    FaultMode mode;
    std::string_view name;
};
inline constexpr FaultName fault_names[] = {
    {FaultMode::none, "none"},           {FaultMode::silent, "silent"}, {FaultMode::close, "close"},
    {FaultMode::reset, "reset"},         {FaultMode::exception, "exception"},
    {FaultMode::late, "late"},           {FaultMode::split, "split"},
};
struct StepName {
    Step::Kind kind;
    std::string_view name;
};
inline constexpr StepName step_names[] = {
    {Step::Kind::serve, "serve"},   {Step::Kind::silent, "silent"},       {Step::Kind::close, "close"},
    {Step::Kind::reset, "reset"},   {Step::Kind::exception, "exception"}, {Step::Kind::late, "late"},
    {Step::Kind::split, "split"},   {Step::Kind::raw, "raw"},
};
static_assert(std::size(step_names) == step_kind_count);

std::string_view name_of(Step::Kind kind);
std::optional<Step::Kind> step_named(std::string_view name);
// The step a fault mode takes (serve for none).
Step::Kind step_of(FaultMode mode);
// Whether a step or fault of this kind waits `ms` before its reply's end.
constexpr bool is_timed(Step::Kind kind) { return kind == Step::Kind::late || kind == Step::Kind::split; }

}  // namespace marvok::sim
