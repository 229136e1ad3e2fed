#pragma once
// The speakers chain's source thread `bnk-out-capture`: captures the source endpoint by
// loopback, paced by a silent clock stream on the same endpoint (a loopback alone gets
// no events while nothing plays), cuts 480-frame stereo blocks, runs the chain's stages
// and hands each block to the render thread and the meters. After it has reported its
// opening it never allocates, locks, logs or does I/O in its loop.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "engine/output/cells.hpp"
#include "engine/output/rt_block.hpp"
#include "engine/output/stream.hpp"
#include "platform/audio.hpp"
#include "result.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace bnk::engine::dsp {
struct OutputDspState;
}

namespace bnk::engine::output {

// Meter rings: 192000 interleaved samples (2 s of stereo) each.
inline constexpr std::size_t kMeterRingSamples = 192000;

// One block's meter values, published through a triple buffer.
struct OutputMeterFrame {
    std::uint64_t seq = 0;
    float peakIn = -200.0f, rmsIn = -200.0f, peakOut = -200.0f, rmsOut = -200.0f;
    float levelerGainDb = 0.0f, levelerLufs = -100.0f;
    float voicesGainDb = 0.0f, voicesLufs = -100.0f;
    float upwardGainDb = 0.0f, transientDb = 0.0f;
    float limiterGrDb = 0.0f;
    // trim; headphone and EQ; footsteps; clarity; stereo; voices; leveler; compare trim
    // and limiter; output level measurement.
    std::array<std::uint32_t, 9> stageUs{};
    std::uint32_t totalUs = 0;
    float cpuPercent = 0.0f;
    float unmaskDb = 0.0f;
    std::uint32_t unmaskUs = 0;
    std::uint8_t levelerFrozen = 0;
    std::uint8_t voicesActive = 0;
};

// The speakers plug-in rack's real-time end, when plug-in hosting runs.
class SpeakersRackNode {
public:
    virtual ~SpeakersRackNode() = default;
    // One block of both channels in place.
    virtual void process(std::span<float> left, std::span<float> right, std::uint32_t channels) noexcept = 0;
};

// The karaoke bus's real-time end: may replace or add to the block before the chain.
class SpeakersKaraokeBus {
public:
    virtual ~SpeakersKaraokeBus() = default;
    virtual void process(std::span<float> left, std::span<float> right) noexcept = 0;
};

struct SourceOpenReport {
    float capturePeriodMs = 0.0f;
    float captureBufferMs = 0.0f;
    float chainLatencyMs = 0.0f;
    // The loopback's capture, kept by the run until its threads are joined.
    std::shared_ptr<const platform::CaptureService> capture;
};

struct SourceThreadStart {
    std::function<void(Result<SourceOpenReport>)> report;  // answered exactly once
    std::string source_device;
    OutputRtParams first;
    rt::TripleReader<OutputRtParams> params;
    rt::TripleWriter<OutputMeterFrame> meters;
    rt::SampleWriter render;
    // Set when the render thread plays on a sound server: signalled once a wake, after the
    // wake's blocks, and the cushion the render thread keeps (set to what one wake of this
    // thread hands on).
    std::shared_ptr<platform::AudioEvent> render_wake;
    std::shared_ptr<std::atomic<std::uint64_t>> render_cushion;
    // Frames of silence this thread put into the render ring that the loopback never took
    // (the start's lead), told before they go in.
    std::shared_ptr<std::atomic<std::uint64_t>> render_inserted;
    // Set when the render thread's device plays each block at its place on the loopback's
    // clock: where the blocks sit, and that it wants no lead.
    std::shared_ptr<rt::PositionMarks> render_places;
    bool render_placed = false;
    rt::SampleWriter meter_in;
    rt::SampleWriter meter_out;
    OutputRunObjects run;
    std::unique_ptr<SpeakersRackNode> rack;         // optional
    std::unique_ptr<SpeakersKaraokeBus> karaoke;    // optional
    std::function<void(std::shared_ptr<platform::AudioEvent>)> register_wake;  // optional
};

// The thread body.
void output_source_thread(platform::AudioSystem& audio, SourceThreadStart start);

// One block through the chain as the source thread runs it, with the block last applied
// to `dsp`: input levels, the timed stages (none when bypassed), output levels. `frame`
// receives the block's meter values; the rest of it is the caller's.
void process_output_block(dsp::OutputDspState& dsp, std::span<float> left, std::span<float> right, const MicVoice& mic,
                          float unmask_request, SpeakersRackNode* rack, OutputMeterFrame& frame) noexcept;

// True on a source thread while it runs its loop (for the allocation checks).
bool on_output_audio_thread() noexcept;

}  // namespace bnk::engine::output
