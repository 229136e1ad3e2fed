#include "engine/output/cells.hpp"

#include "engine/capture_loop.hpp"
#include "platform/clock.hpp"

namespace bnk::engine::output {

std::uint64_t process_stamp_ms() noexcept {
    const auto ns = platform::clock().steady_now().time_since_epoch().count();
    return ns > 0 ? static_cast<std::uint64_t>(ns / 1'000'000) + 1 : 1;
}

MicVoice read_mic_voice(std::uint64_t now_stamp) noexcept {
    const std::uint64_t stamp = MIC_HEARTBEAT_MS.load(std::memory_order_relaxed);
    // A stamp a little ahead of ours (read just before the mic wrote) counts as fresh.
    if (stamp == 0 || (now_stamp >= stamp && now_stamp - stamp >= 251)) return {};
    return {MIC_VOICE_ACTIVE.load(std::memory_order_relaxed), MIC_PEAK_DB.load(std::memory_order_relaxed)};
}

}  // namespace bnk::engine::output
