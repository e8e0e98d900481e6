// A plant file loaded while hosts poll: each instrument takes its settings
// and its script at once, so no request sees one without the other.
#include "instrument.h"
#include "sim/plant/plant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace marvok::test {
namespace {

float served_fpm(const sim::protocol::Reply& reply)
{
    const std::uint32_t low = std::uint32_t{reply[9]} << 8 | reply[10];
    const std::uint32_t high = std::uint32_t{reply[11]} << 8 | reply[12];
    return std::bit_cast<float>(low | high << 16);
}

// Round r loads A (FPM odd, no script) and then B (FPM even, one exception
// scripted), as a plant file loaded twice: with settings and script taken
// at once, a host that meets a new even FPM has just been answered by B's
// exception. Settings and script changed one after the other would let a
// request in between be served B's FPM without B's exception.
TEST(PlantReplace, SettingsAndScriptChangeTogether)
{
    // An odd FPM to start with: the default is even, and a host served
    // before the first round would count it as B's without an exception.
    sim::InstrumentOptions start{"127.0.0.1", {}};
    start.settings.fpm.value = 1;
    sim::Plant plant({start}, 1, [] { return 0.0; });
    sim::Step exception;
    exception.kind = sim::Step::Kind::exception;

    std::atomic<bool> done{false};
    std::atomic<int> served{0}, wrong{0};
    std::thread host([&] {
        const auto frame = read_request(1, 4, 0, 2, 1);
        sim::Step step;
        sim::protocol::Reply reply;
        std::size_t size = 0;
        float last = 0;
        bool after_exception = false;
        while (!done.load()) {
            const auto applied = plant.decide(0, 0, {}, frame, nullptr, std::chrono::steady_clock::now(), step,
                                              reply, size);
            if (applied.kind != sim::Step::Kind::serve) {
                after_exception = true;
                continue;
            }
            ++served;
            const float fpm = served_fpm(reply);
            const bool even = static_cast<int>(fpm) % 2 == 0;
            if (fpm != last && even && !after_exception)
                ++wrong;
            last = fpm;
            after_exception = false;
        }
    });
    // Until the host has been served often, whichever thread the system
    // favours, within a bound.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0; (round < 20000 || served.load() < 20000) && std::chrono::steady_clock::now() < give_up;
         ++round) {
        sim::SettingsPatch a, b;
        a.fpm = static_cast<float>(round % 1000 * 2 + 1);
        b.fpm = static_cast<float>(round % 1000 * 2 + 2);
        plant.replace(0, a, {});
        plant.replace(0, b, {exception});
    }
    done = true;
    host.join();
    EXPECT_GE(served.load(), 20000);
    EXPECT_EQ(wrong.load(), 0) << "of " << served.load() << " served";
}

// A value beyond a float is refused before anything changes: the settings
// and the script stay as they were.
TEST(PlantReplace, ARefusalChangesNothing)
{
    sim::Plant plant({{"127.0.0.1", {}}}, 1, [] { return 0.0; });
    sim::SettingsPatch fine, beyond;
    fine.fpm = 3.0f;
    sim::Step silent;
    silent.kind = sim::Step::Kind::silent;
    plant.replace(0, fine, {silent, silent});
    beyond.fpm_wave = sim::Wave{};
    beyond.fpm_wave->shape = sim::Wave::Shape::sine;
    beyond.fpm_wave->amplitude = 1e39;
    EXPECT_THROW(plant.replace(0, beyond, {}), sim::SettingError);
    const auto view = plant.view(0);
    EXPECT_EQ(view.settings.fpm.value, 3.0f);
    EXPECT_EQ(view.script_left, 2u);
}

}  // namespace
}  // namespace marvok::test
