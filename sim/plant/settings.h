// A change of settings, as one layer of a plant file, the command line or
// the control API gives it, and the errors that name the setting at fault.
#pragma once

#include "sim/plant/behaviour.h"
#include "sim/plant/measurement.h"

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marvok::sim {

// The settings an instrument has, as a plant file, the control API and its
// description name them: the one table of their keys, in the order they are
// listed and shown.
enum class Setting { fpm, fpm_wave, fpm_noise, f, f_wave, f_noise, fault, fault_rate };
struct SettingName {
    Setting setting;
    std::string_view name;
    enum class Form { number, text, fraction } form;  // fraction: a number from 0 to 1
    std::string_view example;  // empty for none
};
inline constexpr SettingName setting_names[] = {
    {Setting::fpm, "fpm", SettingName::Form::number, ""},
    {Setting::fpm_wave, "fpm-wave", SettingName::Form::text, "sine:20:60s"},
    {Setting::fpm_noise, "fpm-noise", SettingName::Form::text, "uniform:0.5"},
    {Setting::f, "f", SettingName::Form::number, ""},
    {Setting::f_wave, "f-wave", SettingName::Form::text, ""},
    {Setting::f_noise, "f-noise", SettingName::Form::text, ""},
    {Setting::fault, "fault", SettingName::Form::text, "late:1500"},
    {Setting::fault_rate, "fault-rate", SettingName::Form::fraction, ""},
};
inline constexpr std::size_t setting_count = 8;
static_assert(std::size(setting_names) == setting_count);

constexpr std::optional<Setting> setting_named(std::string_view name)
{
    for (const auto& entry : setting_names)
        if (entry.name == name)
            return entry.setting;
    return std::nullopt;
}

// The settings one layer gives; what it leaves out, the layers under it decide.
struct SettingsPatch {
    std::optional<float> fpm, f;
    std::optional<Wave> fpm_wave, f_wave;
    std::optional<Noise> fpm_noise, f_noise;
    std::optional<Fault> fault;  // its rate is not used: see fault_rate
    std::optional<double> fault_rate;

    void apply_to(Settings& settings) const;
    void merge(const SettingsPatch& over);  // what `over` gives wins
};

struct PlantError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bad value at one place of a plant file or settings object: `key` is where
// ("fpm", "instruments[2].fault"; empty when no one key is at fault) and
// `reason` what is wrong with it.
struct SettingError : PlantError {
    SettingError(const std::string& message, std::string key, std::string reason)
        : PlantError(message), key(std::move(key)), reason(std::move(reason))
    {
    }
    std::string key, reason;
};

// Why `measurement`, named `name`, is refused when its set point, wave and
// noise together reach beyond what a float holds (see fits_float()).
std::string beyond_float(std::string_view name, const Measurement& measurement);

}  // namespace marvok::sim
