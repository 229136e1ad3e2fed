#pragma once
// The co-host stage on the audio thread: each guest's drift correction, own strip and
// alignment delay, the host's delay, the automix (the talker gets the level, idle mics
// and spill are pulled down), the mix into the main block or the post bus, and the
// shared meters record.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/cohost/align.hpp"
#include "engine/cohost/drift.hpp"
#include "engine/cohost/rt.hpp"
#include "engine/dsp/cohost_node.hpp"
#include "engine/dsp/mod.hpp"

namespace bnk::engine {
struct VmixSources;
struct CohostRecBlock;
}  // namespace bnk::engine

namespace bnk::engine::cohost {

// One guest's lane, built on a control thread and handed to the audio thread.
struct CohostStrip {
    explicit CohostStrip(const DspParams& strip) : chain(strip) {}
    DriftCorrector corrector;
    CaptureFifo::Consumer fifo;
    std::shared_ptr<const PacketClock> clock;
    dsp::MicChain chain;
    DelayAligner delay, raw_delay;
    std::array<float, kBlock> corrected{}, processed{}, aligned{}, raw_aligned{};
    dsp::ChainReport report{};
    bool locked = false;
};

struct ChannelState {
    double power = 0.0;
    double floor = -100.0;
    bool floor_started = false;
    double gain = 0.0;
    bool gain_started = false;
    std::array<double, 80> env{};
};

class CohostMixer final : public dsp::CohostNode {
public:
    explicit CohostMixer(std::shared_ptr<CohostMeters> meters);

    // Set by the loop before each block: the host's raw block, the user's mute, the
    // current block and the time (process clock, µs).
    void set_host_input(std::span<const float> raw, bool muted) noexcept;
    void set_block(const CohostBlock* block) noexcept { block_ = block; }
    void set_now(std::uint64_t now_us) noexcept { now_us_ = now_us; }
    // Installs a strip in a slot (returns the one it replaces) or empties it.
    std::unique_ptr<CohostStrip> install(std::size_t slot, std::unique_ptr<CohostStrip> strip) noexcept;
    CohostStrip* strip(std::size_t slot) { return strips_[slot].get(); }
    const CohostStrip* strip(std::size_t slot) const { return strips_[slot].get(); }
    // The host's block as it entered the chain (the last set_host_input).
    std::span<const float> host_input() const noexcept { return {host_raw_.data(), host_raw_.size()}; }
    bool has_lanes() const noexcept;
    // Brings every strip's chain to its parameters in the current block.
    void apply_strip_params() noexcept;

    bool process(std::span<float> block, std::span<float> bus) noexcept override;

    // Pearson correlation of two channels' envelope rings, or 0.
    double envelope_correlation(std::size_t a, std::size_t b) const noexcept;
    // The aligned host block and each guest's corrected block of the last call.
    std::span<const float> host_aligned() const { return host_aligned_; }
    const ChannelState& channel(std::size_t c) const { return ch_[c]; }
    int last_dominant() const { return has_dominant_ ? dominant_ : -1; }

    // The lined-up taps of the last call, for the virtual mix and the recorder: the host's
    // processed and raw blocks (silence while muted) and each guest's (empty while the
    // guest is absent or muted).
    std::span<const float> host_tap() const noexcept;
    std::span<const float> host_raw_tap() const noexcept;
    std::span<const float> guest_tap(std::size_t g) const noexcept;
    std::span<const float> guest_raw_tap(std::size_t g) const noexcept;
    // An installed, unmuted guest that the last call found talking.
    bool guests_speaking() const noexcept;

private:
    std::shared_ptr<CohostMeters> meters_;
    const CohostBlock* block_ = nullptr;
    CohostBlock fallback_{};
    std::uint64_t now_us_ = 0;
    std::array<std::unique_ptr<CohostStrip>, kGuests> strips_;
    DelayAligner host_delay_, host_raw_delay_;
    std::array<float, kBlock> host_raw_{}, host_aligned_{}, host_raw_aligned_{}, bus_{}, silence_{};
    std::array<bool, kChannels> active_{};
    std::size_t n_ = kBlock;
    bool host_muted_ = false;
    DelayAligner bus_delay_{48481};
    int hold_ = 0;
    std::array<ChannelState, kChannels> ch_{};
    std::size_t env_pos_ = 0;
    std::size_t env_fill_ = 0;
    int dominant_ = 0;
    bool has_dominant_ = false;
    double cost_us_ = 0.0;
};

// Fills the co-host entries of the virtual mix's source table from the stage's taps.
void fill_vmix_taps(const CohostMixer& stage, VmixSources& sources) noexcept;
// One item of the recorder's co-host track tap: the host's processed tap, then each
// guest's processed and raw tap (silence for an absent or muted guest).
void fill_track_block(const CohostMixer& stage, CohostRecBlock& item) noexcept;

// One item of the level check's ring from the last call: the host's input block, and per
// guest its presence (installed and locked), corrected block and input level.
void fill_check_item(const CohostMixer& stage, CohostCheckItem& item) noexcept;

// The meters payload: {"channels": [5 × {...}], "costUs"}. `running[i]`: guest i's
// slot is running.
nlohmann::json cohost_meters_snapshot(const CohostMeters& m, const std::array<bool, kGuests>& running);

}  // namespace bnk::engine::cohost
