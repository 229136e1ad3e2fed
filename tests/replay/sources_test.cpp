// Loopback capture sources on the simulated machine, and the process table.
#include <gmock/gmock.h>

#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "replay/sources.hpp"

namespace bnk::replay {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackDebug, DesktopStarts) {
    auto p = std::make_shared<platform::sim::SimPlatform>(true);
    auto& audio = p->sim_audio();
    platform::sim::add_standard_endpoints(audio);
    auto c = start_loopback_capture(p->audio_ptr(), 0, 0, "desktop", 2s);
    ASSERT_TRUE(c) << c.error();
}

}  // namespace
}  // namespace bnk::replay
