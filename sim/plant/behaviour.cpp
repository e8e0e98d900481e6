/*
 * Converts fault settings, steps and applied actions to and from text through the fault_names and
 * step_names tables, so reading and printing use the same words. parse_fault strips an optional
 * "first-" prefix, then splits the mode name from a ":MS" argument. It accepts the argument only
 * for timed modes and requires it for late. step_of maps each fault mode to the step it performs.
 * to_string(Applied) labels a request's action by where it came from.
 */
#include "sim/plant/behaviour.h"

namespace marvok::sim {

namespace {

std::optional<int> parse_ms(std::string_view text)
{
    const auto value = parse_whole(text);
    // The bound is checked before the cast, so the int never overflows.
    if (!value || *value > static_cast<std::uint64_t>(max_delay_ms))
        return std::nullopt;
    return static_cast<int>(*value);
}

std::optional<FaultMode> fault_named(std::string_view name)
{
    for (const auto& [mode, candidate] : fault_names)
        if (candidate == name)
            return mode;
    return std::nullopt;
}

}  // namespace

std::optional<Fault> parse_fault(std::string_view text)
{
    Fault fault;
    // Only the bare word gives mode none; "first-none" and "none:5" fail at the check below.
    if (text == "none")
        return fault;
    if (text.starts_with("first-")) {
        fault.first_only = true;
        text.remove_prefix(6);
    }
    std::string_view name = text, argument;
    const auto colon = text.find(':');
    const bool has_argument = colon != std::string_view::npos;
    if (has_argument) {
        name = text.substr(0, colon);
        argument = text.substr(colon + 1);
    }
    const auto mode = fault_named(name);
    if (!mode || *mode == FaultMode::none)
        return std::nullopt;
    fault.mode = *mode;
    const bool timed = is_timed(step_of(fault.mode));
    // "close:5" is rejected: only late and split take a time.
    if (has_argument && !timed)
        return std::nullopt;
    if (fault.mode == FaultMode::late && !has_argument)
        return std::nullopt;
    if (has_argument) {
        const auto ms = parse_ms(argument);
        if (!ms)
            return std::nullopt;
        fault.ms = *ms;
    } else if (fault.mode == FaultMode::split) {
        fault.ms = default_split_ms;
    }
    return fault;
}

std::string to_string(const Fault& fault)
{
    std::string text = fault.first_only ? "first-" : "";
    for (const auto& [mode, name] : fault_names)
        if (mode == fault.mode)
            text += name;
    // Timed modes always print their ms, so the output parses back to the same mode and time.
    if (is_timed(step_of(fault.mode)))
        text += ":" + std::to_string(fault.ms);
    return text;
}

std::string_view name_of(Step::Kind kind)
{
    for (const auto& [candidate, name] : step_names)
        if (candidate == kind)
            return name;
    // A kind that is not in the table reads as "serve".
    return "serve";
}

std::optional<Step::Kind> step_named(std::string_view name)
{
    for (const auto& [kind, candidate] : step_names)
        if (candidate == name)
            return kind;
    return std::nullopt;
}

Step::Kind step_of(FaultMode mode)
{
    switch (mode) {
    case FaultMode::silent: return Step::Kind::silent;
    case FaultMode::close: return Step::Kind::close;
    case FaultMode::reset: return Step::Kind::reset;
    case FaultMode::exception: return Step::Kind::exception;
    case FaultMode::late: return Step::Kind::late;
    case FaultMode::split: return Step::Kind::split;
    case FaultMode::none: break;
    }
    return Step::Kind::serve;
}

std::string to_string(const Applied& applied)
{
    // Plain serving prints just "serve", whatever its kind and ms.
    if (applied.source == Applied::Source::serve)
        return "serve";
    std::string text = applied.source == Applied::Source::fault ? "fault:" : "step:";
    if (applied.first_only)
        text += "first-";
    text += name_of(applied.kind);
    if (is_timed(applied.kind))
        text += ":" + std::to_string(applied.ms);
    return text;
}

}  // namespace marvok::sim
