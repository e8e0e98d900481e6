// A change of settings, as one layer of a plant file, the command line or
// the control API gives it, and the errors that name the setting at fault.
#pragma once

#include "sim/plant/behaviour.h"
#include "sim/plant/measurement.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace marvok::sim {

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
