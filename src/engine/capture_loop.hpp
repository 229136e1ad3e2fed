#pragma once
// The real-time loop `bnk-capture`: reads the input device, cuts 480-frame blocks, takes
// the newest parameter block, runs the mic chain and feeds the output and monitor rings.
// After its stream has started it never allocates, locks, logs or does I/O in its block
// cycle; everything arrives through triple buffers and bounded rings.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/audio_thread.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/dsp/mod.hpp"
#include "engine/params/dsp_params.hpp"
#include "engine/engine_shared.hpp"
#include "engine/handover.hpp"
#include "engine/metering/metering.hpp"
#include "engine/vmix.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "platform/audio.hpp"
#include "result.hpp"
#include "rt/position_marks.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace bnk::engine {


// Process-wide cells for the mixer's ducking.
inline std::atomic<bool> MIC_VOICE_ACTIVE{false};
inline std::atomic<std::uint64_t> MIC_HEARTBEAT_MS{0};
inline std::atomic<float> MIC_PEAK_DB{-100.0f};
// Raised while a headphone preview or a before/after playback plays on the monitor.
inline std::atomic<bool> PREVIEW_PLAYING{false};

// One block's meters for the analysis side.
struct MeterBlock {
    dsp::ChainReport chain{};
    float cpuPercent = 0.0f;
    float abMatchDb = 0.0f;
    float compareTrimDb = 0.0f;
    bool monitorRaw = false;
};

struct CaptureOpenReport {
    float device_period_ms = 0.0f;
    float device_buffer_ms = 0.0f;
    float chain_latency_ms = 0.0f;
    // The stream's service, for what its device tells of itself (its latency); only the
    // capture thread reads packets from it.
    std::shared_ptr<const platform::CaptureService> service;
};

// One opened virtual-mic output as the audio thread sees it: its stereo ring and its bus.
struct VmicRing {
    rt::SampleWriter writer;
    std::size_t bus = 0;
    std::shared_ptr<platform::AudioEvent> wake;  // signalled after each block, when set
    // Where each block sits on the capture's clock, for a device that plays it there.
    std::shared_ptr<rt::PositionMarks> places;
    // Its device's drain, where the device hands it over (see PlacedPump).
    std::shared_ptr<PlacedPump> pump;
};

// Ring sizes of one run.
inline constexpr std::size_t kOutputRingSamples = 7680;       // 160 ms mono
inline constexpr std::size_t kVmicRingSamples = 15360;        // 160 ms stereo
inline constexpr std::size_t kAnalysisRingSamples = 96000;    // 2 s
inline constexpr std::size_t kMusicFeedSamples = 9600;
// Blocks in a row that nothing reached the monitor in before it goes idle (1 s).
inline constexpr int kMonitorIdleBlocks = 100;

// The voice section as the fast monitor path runs it: no neural voice and no ambience
// bed, the application carrier heard as the key's chord, and, while the path stands in
// for the neural voice, the neural pitch added to the pitch effect (clamped to ±12).
VoiceParams fast_path_voice(const DspParams& p);

// Latency of the chain in samples for a block (what the raw delay line matches).
std::uint32_t chain_latency_samples(const DspParams& p);
// The latency of the chain's copy taken before the voice effects (the looper's "voicePreFx").
std::uint32_t pre_fx_latency_samples(const DspParams& p);

struct CaptureArgs {
    std::string input_device;
    rt::TripleReader<DspParams> params;
    DspParams initial{};
    rt::TripleWriter<MeterBlock> meters;
    rt::SampleWriter output;
    rt::SampleWriter monitor;  // empty without a monitor device
    // Raised while nothing has reached the monitor for a while: its blocks are neither
    // written nor signalled (see RenderDeviceArgs::idle). Without it the monitor is always fed.
    std::shared_ptr<std::atomic<bool>> monitor_idle;
    // Frames of the capture left off the monitor's way while it idles, so far (see
    // RenderDeviceArgs::skipped).
    std::shared_ptr<std::atomic<std::uint64_t>> monitor_skipped;
    // The render threads' events to signal after each block written to their rings, for
    // the devices that want them (see RenderOpenReport::event).
    std::shared_ptr<platform::AudioEvent> output_wake, monitor_wake;
    // Where the blocks written to the output and monitor rings sit on the capture's clock
    // (see RenderDeviceArgs::places); optional.
    std::shared_ptr<rt::PositionMarks> output_places, monitor_places;
    // Their devices' drains, run after each block where the devices hand them over.
    std::shared_ptr<PlacedPump> output_pump, monitor_pump;
    rt::SampleWriter analysis_in;   // input tap
    rt::SampleWriter analysis_out;  // output tap
    std::vector<VmicRing> vmics;    // opened virtual-mic outputs only
    std::unique_ptr<VirtualMix> vmix;  // present with a virtual-mic plan
    std::shared_ptr<SoundboardFeed> soundboard;
    std::unique_ptr<dsp::SpeechInsert> speech;  // typed speech; none in tests without it
    rt::SpscProducer<EngineRecBlock> rec_tap;
    rt::SpscProducer<VmicRecBlock> vmic_tap;  // only when the plan asks for it
    AppSourceReceiver app_sources;            // app slots of the virtual mix; empty in tests
    // The plug-in racks before the voice and after the chain, installed into the chain
    // before its first block (either may be absent).
    std::array<std::unique_ptr<dsp::MicRackNode>, 2> racks;
    EchoLinkEnds echo;                        // the echo link rings; empty in tests
    std::optional<cohost::CohostLoopEnds> cohost;  // with co-hosts on at the start
    rt::SpscConsumer<ResourceItem> resources;
    rt::SpscProducer<ResourceItem> retired;
    FaultReporter fault;
    std::shared_ptr<std::atomic<std::uint64_t>> safety_frames;
    // The one open report.
    std::function<void(Result<CaptureOpenReport>)> report;
    // Hands the stream's event to the stopper, so a stop can wake the thread at once.
    std::function<void(std::shared_ptr<platform::AudioEvent>)> register_wake;
    // Called once on the way out when the run ended with an error (this thread's or
    // another device thread's), so the status can be sent.
    std::function<void()> on_fault;
};

// The thread body.
void run_capture_loop(platform::AudioSystem& audio, CaptureArgs args);

}  // namespace bnk::engine
