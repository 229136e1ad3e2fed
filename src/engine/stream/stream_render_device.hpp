#pragma once
// Render device threads: one thread drains one sample ring of the capture loop into
// one render endpoint (the output device, a virtual microphone, the monitor), keeping
// the ring's fill between a floor and a ceiling and recording every glitch.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "engine/glitch_log.hpp"
#include "engine/stream/placed_pump.hpp"
#include "engine/stream/stream_negotiate.hpp"
#include "platform/audio.hpp"
#include "result.hpp"
#include "rt/position_marks.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine {

// The first error of a run, kept once.
struct ErrorSlot {
    std::mutex m;
    std::optional<std::string> text;
};

// A run's stop flag, dropout counter and error slot, and where its failures are logged.
struct FaultReporter {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<std::uint64_t>> dropouts;
    std::shared_ptr<ErrorSlot> error;
    std::string_view log_prefix = "engine";
    std::string_view log_target = "brannock_lib::engine";
};

// Logs the prefix, ": " and the text at error level, keeps the first text and raises
// the stop flag.
void report_engine_thread_error(const FaultReporter& reporter, const std::string& text);

// The consumer end of a sample ring filled by the capture loop (counts in samples).
class RenderRingReader {
public:
    virtual ~RenderRingReader() = default;
    virtual std::size_t available() = 0;
    // Reads up to out.size() samples; returns how many.
    virtual std::size_t read(std::span<float> out) = 0;
    virtual void discard(std::size_t samples) = 0;
};

// The reader over a sample ring.
class SampleRingReader final : public RenderRingReader {
public:
    explicit SampleRingReader(rt::SampleReader r) : r_(std::move(r)) {}
    std::size_t available() override { return r_.size(); }
    std::size_t read(std::span<float> out) override { return r_.pop(out); }
    void discard(std::size_t samples) override;

private:
    rt::SampleReader r_;
};

using GlitchRecorder = void (*)(std::uint8_t source, std::uint8_t kind);

struct RenderOpenReport {
    std::optional<std::string> notes;
    std::uint32_t period_frames = 0;  // 0 for shared
    float device_period_ms = 0.0f;
    float buffer_ms = 0.0f;
    RenderMode mode = RenderMode::Shared;
    // The stream's event when the device wants it signalled for fresh audio: whoever fills
    // the ring signals it after each block, so the thread hands the block on at once.
    std::shared_ptr<platform::AudioEvent> event;
    // The device plays each frame at its place on the capture's clock (see
    // RenderDeviceArgs::places): it keeps the delay, and wants no lead or cushion.
    bool placed = false;
};

// What a render device thread keeps on the way to its device, published as it plays for
// the status (frames at 48 kHz, relaxed atomics). `timed`: the stream's figures come from
// its server's timing; `level`, `device` and `way` then read 0 (INT32_MIN) until they are
// known and settled, and the status shows nothing in their place before.
struct RenderFigures {
    // Frames a fresh block finds ahead of it: on a sound server the level kept there (its
    // target), on a device the program fills a period at a time its buffer and the
    // cushion above it.
    std::atomic<std::uint32_t> level{0};
    // The level the keeper aims at (its cushion, margin and the margin a dry device added).
    std::atomic<std::uint32_t> target{0};
    // What the device adds beyond that before it plays (a sound server's own latency of
    // the device, from its timing of the stream; never below zero).
    std::atomic<std::uint32_t> device{0};
    // Frames the level keeper dropped and repeated to follow a drift (or a change of its
    // target), and the corrections it made in one go while settling, since the start.
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> repeated{0};
    std::atomic<std::uint64_t> corrections{0};
    // The server's silent misses the keeper told (each counted as a dropout and an
    // underrun: a gap the listener heard).
    std::atomic<std::uint64_t> missed{0};
    // The way the audio takes from the capture's device to this device, from both servers'
    // own timing of their streams (frames, averaged over about a quarter second;
    // INT32_MIN until both told it and the level settled): on a sound server's stream fed
    // by a capture (through its idles, whose frames the ring's writer counts as left off
    // the way). And the drift the keeper follows (frames a second).
    std::atomic<bool> timed{false};
    std::atomic<std::int32_t> way{INT32_MIN};
    std::atomic<float> drift{0.0f};
};

struct RenderDeviceArgs {
    std::string endpoint;
    std::shared_ptr<RenderRingReader> ring;
    FaultReporter fault;
    // The one-shot open report; called at most once.
    std::function<void(Result<RenderOpenReport>)> report;
    std::uint8_t glitch_source = glitch::kSourceOutput;
    std::shared_ptr<std::atomic<std::uint64_t>> safety_frames;
    RenderMode mode = RenderMode::Shared;
    std::uint32_t ring_channels = 1;
    std::shared_ptr<std::atomic<bool>> second_stop;  // optional
    GlitchRecorder record_glitch = nullptr;          // optional
    // Hands the stream's event to the stopper, so a stop can wake the thread at once.
    std::function<void(std::shared_ptr<platform::AudioEvent>)> register_wake;  // optional
    // The ring's writer signals the report's event after each block it writes: a device
    // that wants such wakes (a sound server) then gets each block at once, and its level
    // is kept rather than topped up with silence.
    bool data_wakes = false;
    // Raised by the ring's writer while nothing is to be played for a while (optional): it
    // then writes nothing and signals once. The device is left idle (a sound server's
    // stream corked), nothing counted as lost, and restarts with the level's worth ahead
    // of the first audio after it, as at the start.
    std::shared_ptr<std::atomic<bool>> idle;
    // Where the thread publishes what it keeps (optional).
    std::shared_ptr<RenderFigures> figures;
    // The capture whose audio the ring carries, once it runs (optional): where both its
    // server and the device's tell where their streams are, the level is kept by the hold
    // between them (see RenderLevel), not by what the thread sees at its wakes.
    std::shared_ptr<std::atomic<const platform::CaptureService*>> capture;
    // Frames the ring's writer put on the way that the capture never took (a lead of
    // silence), so far, and frames of the capture it left off the way (while `idle`)
    // (optional).
    std::shared_ptr<std::atomic<std::uint64_t>> inserted;
    std::shared_ptr<std::atomic<std::uint64_t>> skipped;
    // The glitch log's source of that capture: its losses (a discontinuity, an overflow)
    // leave the hold counting audio that never came.
    std::optional<std::uint8_t> capture_glitches;
    // Where the ring's frames sit on the capture's clock, as its writer tells (optional): a
    // device that plays each frame at its place (RenderService::keeps_places) is handed
    // them with it.
    std::shared_ptr<rt::PositionMarks> places;
    // Taken by a device that plays each frame at its place (optional): the ring's writer
    // then runs the drain itself after each block (see PlacedPump).
    std::shared_ptr<PlacedPump> pump;
    // Frames of the ring that readers before this one took (its device opened again in the
    // same run): where the ring's places go on from.
    std::uint64_t ring_taken = 0;
};

// The thread body; returns when the stream has ended.
void run_render_device(platform::AudioSystem& audio, RenderDeviceArgs args);

}  // namespace bnk::engine
