#pragma once
// Virtual mix buses: the per-block mix of each virtual microphone output (voice tap,
// soundboard, looper, instrument and up to eight application sends), the jitter buffers
// that pull the application sends from their rings, and the alignment delay line that
// lines up microphone taps. Everything here runs on the audio thread and allocates only
// at construction.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace bnk::engine {

inline constexpr std::size_t VMIX_APPS = 8;
inline constexpr std::size_t VMIX_BUSES = 3;  // main, stream, chat
inline constexpr std::size_t VMIX_SOURCES = 24;

struct VmixBus {
    std::array<float, VMIX_APPS> app_gains{};
    float voice_gain = 1.0f;
    float soundboard_gain = 1.0f;
    float looper_gain = 1.0f;
    float instrument_gain = 1.0f;
    std::uint8_t mic = 0;           // 0 all microphones, 1 host, 2..5 guest 1..4
    std::uint8_t voice_source = 1;  // 0 off, 1 processed, 2 clean, 3 raw
    bool enabled = true;
    bool operator==(const VmixBus&) const = default;
};
using VmixBuses = std::array<VmixBus, VMIX_BUSES>;

// Entry indexes of the source table.
namespace vmix_src {
inline constexpr std::size_t kProcessed = 0, kClean = 1, kRaw = 2, kSoundboard = 3, kApps = 4, kHostTap = 12,
                             kHostRaw = 17, kLooper = 22, kInstrument = 23;
}

// One block of each source, or an empty span.
struct VmixSources {
    std::array<std::span<const float>, VMIX_SOURCES> entries{};
    void clear() { entries.fill({}); }
};

// Writes `count` samples of the bus's mix into `out` (mono for channels 1, else
// interleaved stereo) and returns the peak.
float mix_bus(const VmixBus& bus, const VmixSources& sources, float* out, std::size_t count, std::uint32_t channels);

// The application sends as jitter-buffered blocks of 480 stereo frames.
class VirtualMix {
public:
    static constexpr std::size_t kStart = 1920;    // start level and target (20 ms)
    static constexpr std::size_t kBacklog = 5760;  // pulled back to the target above this
    static constexpr std::size_t kBlock = 960;     // 480 stereo frames

    VirtualMix(rt::TripleReader<VmixBuses> buses, std::array<rt::SampleReader, VMIX_APPS> apps);

    // Takes the newest bus records when the settings side published new ones.
    void update_buses();
    // Replaces application input `i` (0..7); returns the previous one.
    rt::SampleReader install_app(std::size_t i, rt::SampleReader reader);
    // Fills the eight application blocks for this block.
    void pull_apps();

    const VmixBuses& buses() const { return buses_; }
    bool has_audio(std::size_t i) const { return has_audio_[i]; }
    bool primed(std::size_t i) const { return primed_[i]; }
    std::span<const float> app_block(std::size_t i) const { return {blocks_.data() + i * kBlock, kBlock}; }
    // Whether an enabled bus takes this voice source (1 processed, 2 clean, 3 raw) with a gain above 0.
    bool wants_voice(std::uint8_t source) const;

private:
    void skip(rt::SampleReader& r, std::size_t n, float* scratch);
    rt::TripleReader<VmixBuses> bus_reader_;
    VmixBuses buses_{};
    std::array<rt::SampleReader, VMIX_APPS> apps_;
    std::array<bool, VMIX_APPS> primed_{};
    std::array<bool, VMIX_APPS> has_audio_{};
    std::vector<float> blocks_;
};

// A block delay line whose delay changes are cross-faded over one block.
class AlignDelay {
public:
    explicit AlignDelay(std::size_t len) : buf_(len == 0 ? 1 : len, 0.0f) {}
    void process(std::span<const float> in, std::size_t delay, std::span<float> out);
    std::size_t delay() const { return prev_; }

private:
    std::vector<float> buf_;
    std::size_t pos_ = 0;
    std::size_t prev_ = 0;
};

}  // namespace bnk::engine
