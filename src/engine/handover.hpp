#pragma once
// What the engine hands to the modules that feed or tap the mic chain, and what they
// hand back: the soundboard's hosting hook and feed, the virtual microphones' hook and
// plan, the record taps and the sing-recorder tap (typed speech: engine/speech.hpp). The module
// sides come later; these are the engine's ends, built so that the audio thread only
// ever pops, pushes or tries.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/speech.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "engine/vmix.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace bnk::engine {

// ---- soundboard ----

// The soundboard's real-time feed, called on the audio thread once per block: renders
// 480 samples into `block` and says whether it produced sound. Must not allocate or lock.
class SoundboardFeed {
public:
    virtual ~SoundboardFeed() = default;
    virtual bool render(std::span<float> block) noexcept = 0;
};

class SoundboardHostingHook {
public:
    virtual ~SoundboardHostingHook() = default;
    // The soundboard stops its own playback and returns its feed for the capture thread.
    virtual std::shared_ptr<SoundboardFeed> hand_hosting_to_engine() = 0;
    virtual void take_hosting_back() = 0;
};

// ---- virtual microphones ----

struct VirtualMicOutputPlan {
    std::uint32_t number = 0;  // the thread is "bnk-vmic-" + number
    std::string endpoint;
    std::size_t bus = 0;       // index of its VmixBus (0 main, 1 stream, 2 chat)
};

struct VirtualMicPlan {
    std::vector<VirtualMicOutputPlan> outputs;
    rt::TripleReader<VmixBuses> buses;  // empty: default buses
    std::array<rt::SampleReader, VMIX_APPS> apps{};
    bool record_tap = false;
};

// One planned output after the start: opened or not, with its own error slot.
struct VirtualMicOutput {
    std::uint32_t number = 0;
    std::string name;
    std::shared_ptr<ErrorSlot> error;
    float latency_ms = 0.0f;  // 0 when it did not open
};

class VirtualMicHook {
public:
    virtual ~VirtualMicHook() = default;
    virtual std::optional<VirtualMicPlan> plan(const std::string& output_device) = 0;
    virtual void started(const std::vector<VirtualMicOutput>& outputs) = 0;
    virtual void stopped() = 0;
};

// ---- record taps (300 blocks each, about 3 s) ----

inline constexpr std::size_t kRecTapBlocks = 300;

// Five planes of 480: stream voice, raw microphone, soundboard, looper, instrument.
struct EngineRecBlock {
    std::array<float, 5 * 480> planes;
    // When the block's last frame reached the program (steady clock, ns; 0 unknown): a
    // recording places the block by it, not by when it took the block.
    std::int64_t captured_ns = 0;
    // The block does not follow on from the tap's last one (input was lost before it, or
    // the tap had no room for a block): a recording puts it at its place by its time, with
    // silence for what is missing.
    bool gap_before = false;
};
// The stream mix and the chat mix, each 480 interleaved stereo frames.
struct VmicRecBlock {
    std::array<float, 2 * 960> mixes;
    std::int64_t captured_ns = 0;  // as EngineRecBlock's
    bool gap_before = false;       // as EngineRecBlock's
};
// The co-host track tap: host (processed), then guests 1..4 processed and raw.
struct CohostRecBlock {
    std::array<float, 9 * 480> planes;
    std::int64_t captured_ns = 0;  // as EngineRecBlock's
    bool gap_before = false;       // as EngineRecBlock's
};
using EngineRecTapReader = rt::SpscConsumer<EngineRecBlock>;
using VmicRecTapReader = rt::SpscConsumer<VmicRecBlock>;
using CohostRecTapReader = rt::SpscConsumer<CohostRecBlock>;

// Whether the recorder wants the raw microphone, the virtual-mic and the co-host tracks (set by the
// recorder, read by the audio thread).
inline std::atomic<bool> RECORD_WANTS_RAW{false};
inline std::atomic<bool> RECORD_WANTS_VMICS{false};
inline std::atomic<bool> RECORD_WANTS_COHOSTS{false};

// ---- sing-recorder tap ----

struct SingTapItem {
    std::array<float, 960> samples;  // the input block (silence while muted), then 480 zeros
    std::uint64_t block = 0;
    std::uint64_t ns = 0;            // since the tap's start instant
};

// Process-wide: the recorder installs its ring under a one-byte lock that the audio
// thread only ever tries.
class SingTap {
public:
    static SingTap& instance();

    // Recorder side: installs (or, with an empty producer, removes) the ring and sets
    // the switch. Spins briefly while the audio thread holds the lock.
    void install(rt::SpscProducer<SingTapItem> ring, std::int64_t start_ns);
    void remove();

    // Audio side: one item per block while the switch is on.
    void push_block(std::span<const float> input, bool muted, std::int64_t now_ns) noexcept;

    bool on() const { return on_.load(std::memory_order_relaxed); }
    std::uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }
    std::uint64_t blocks() const { return counter_.load(std::memory_order_relaxed); }

private:
    void lock();
    void unlock() { lock_.store(0, std::memory_order_release); }
    std::atomic<bool> on_{false};
    std::atomic<std::uint8_t> lock_{0};
    std::atomic<std::uint64_t> counter_{0};
    std::atomic<std::uint64_t> drops_{0};
    rt::SpscProducer<SingTapItem> ring_;
    std::int64_t start_ns_ = 0;
    bool has_start_ = false;
};

}  // namespace bnk::engine
