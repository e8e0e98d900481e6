/*
 * Applies and combines layers of settings. apply_to() writes each field a patch gives onto an
 * instrument's settings, and merge() lays a higher layer's given fields over this one's. Layers
 * merged bottom to top and then applied leave the last word to the top layer.
 */
#include "sim/plant/settings.h"

namespace marvok::sim {

void SettingsPatch::apply_to(Settings& settings) const
{
    if (fpm)
        settings.fpm.value = *fpm;
    if (f)
        settings.f.value = *f;
    if (fpm_wave)
        settings.fpm.wave = *fpm_wave;
    if (f_wave)
        settings.f.wave = *f_wave;
    if (fpm_noise)
        settings.fpm.noise = *fpm_noise;
    if (f_noise)
        settings.f.noise = *f_noise;
    // A fault replaces the kind of fault but keeps the current rate. fault_rate is applied
    // afterwards, so a patch giving both ends with its own rate.
    if (fault) {
        const double rate = settings.fault.rate;
        settings.fault = *fault;
        settings.fault.rate = rate;
    }
    if (fault_rate)
        settings.fault.rate = *fault_rate;
}

void SettingsPatch::merge(const SettingsPatch& over)
{
    const auto take = [](auto& mine, const auto& theirs) {
        if (theirs)
            mine = theirs;
    };
    take(fpm, over.fpm);
    take(f, over.f);
    take(fpm_wave, over.fpm_wave);
    take(f_wave, over.f_wave);
    take(fpm_noise, over.fpm_noise);
    take(f_noise, over.f_noise);
    take(fault, over.fault);
    take(fault_rate, over.fault_rate);
}

std::string beyond_float(std::string_view name, const Measurement& measurement)
{
    return std::string(name) + " " + format_number(measurement.value) + " with wave " + to_string(measurement.wave) +
           " and noise " + to_string(measurement.noise) + " can go beyond what a float holds";
}

}  // namespace marvok::sim
