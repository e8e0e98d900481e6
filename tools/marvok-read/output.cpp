/*
 * Turns one round's readings of an instrument into what goes on stdout, and writes it there. A
 * RowFormat is built once from the format, the plant flag and the measurement names. header() is
 * written before the first row and lines() for each Row, whose readings match those names one for
 * one by index. A row's status is its worst outcome, and format_value and iso8601_utc give all
 * three formats the same spelling of values and times.
 */
#include "output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace marvok::read {

const char* outcome_text(Outcome outcome)
{
    switch (outcome) {
    case Outcome::ok:
        return "ok";
    case Outcome::no_reply:
        return "no reply";
    case Outcome::no_connection:
        return "no connection";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// std::max relies on the declared order ok, no_reply, no_connection; a row without readings counts
// as ok.
Outcome Row::status() const
{
    Outcome worst = Outcome::ok;
    for (const Reading& r : readings)
        worst = std::max(worst, r.outcome);
    return worst;
}

RowFormat::RowFormat(Format format, bool plant, std::vector<MeasurementName> names)
    : format_(format), plant_(plant), names_(std::move(names))
{
}

std::string RowFormat::header() const
{
    if (format_ != Format::csv)
        return {};
    std::string header = "time,address";
    for (const MeasurementName& name : names_)
        header.append(1, ',').append(name.column);
    // Always there, so that a script reads one address and a plant alike.
    return header + ",status\n";
}

namespace {

// JSON has no NaN or infinity: such a measurement is written as the text
// the other formats print, rather than as null, which means "not read".
nlohmann::ordered_json json_value(const Reading& reading)
{
    if (reading.outcome != Outcome::ok)
        return nullptr;
    if (std::isnan(reading.value))
        return "nan";
    if (std::isinf(reading.value))
        return reading.value > 0 ? "inf" : "-inf";
    // The double nearest the printed digits, so that the JSON shows 350.1
    // like the other formats.
    const std::string text = format_value(reading.value);
    // from_chars leaves value as it was if parsing fails; a float 350.1 widened to double prints
    // as "350.1" and parses back to the double nearest 350.1.
    double value = reading.value;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

std::string RowFormat::lines(const Row& row) const
{
    const std::string& address = row.target->text;
    switch (format_) {
    case Format::text: {
        std::string text;
        // Readings are taken by the index of names_, so a row needs at least as many readings as
        // names.
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (row.readings[i].outcome != Outcome::ok)
                continue;
            if (plant_)
                text.append(address).append(1, ' ');
            text.append(names_[i].label).append(1, ' ');
            text.append(format_value(row.readings[i].value)).append(1, '\n');
        }
        return text;
    }
    case Format::csv: {
        std::string text = iso8601_utc(row.time) + "," + address;
        for (const Reading& reading : row.readings) {
            text += ',';
            // A failed reading leaves an empty field: with FPM failed and F read as 350.1, the
            // address is followed by ",,350.1,no reply".
            if (reading.outcome == Outcome::ok)
                text += format_value(reading.value);
        }
        text.append(1, ',').append(outcome_text(row.status()));
        return text + "\n";
    }
    case Format::json: {
        // ordered_json keeps keys in insertion order: time, address, the columns, then status.
        nlohmann::ordered_json object;
        object["time"] = iso8601_utc(row.time);
        object["address"] = address;
        for (std::size_t i = 0; i < names_.size(); ++i)
            object[names_[i].column] = json_value(row.readings[i]);
        object["status"] = outcome_text(row.status());
        return object.dump() + "\n";
    }
    }
    return {};
}

bool write_stdout(std::string_view text)
{
    if (text.empty())
        return true;
    // The reason is taken at once: a later call may overwrite errno.
    errno = 0;
    // A short write and a failed flush both count as failure; errno may still be 0, hence the
    // fallback reason.
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
        return true;
    const int error = errno;
    std::fprintf(stderr, "marvok-read: cannot write the output: %s\n",
                 error ? std::strerror(error) : "write failed");
    std::fflush(stderr);
    return false;
}

std::string format_value(double value)
{
    char text[64];
    std::to_chars_result result;
    // The float spelling is used only when the value is exactly a float within float range, so a
    // plain double such as 0.1 keeps its own shortest digits.
    if (std::isfinite(value) && std::fabs(value) <= std::numeric_limits<float>::max() &&
        static_cast<double>(static_cast<float>(value)) == value)
        result = std::to_chars(text, text + sizeof text, static_cast<float>(value));
    else
        result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string iso8601_utc(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(when);
    // floor rounds toward the past, so ms - day stays within one day even before 1970.
    const auto day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss time{ms - day};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                  unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                  int(time.minutes().count()), int(time.seconds().count()),
                  int(time.subseconds().count()));
    return text;
}

}  // namespace marvok::read
