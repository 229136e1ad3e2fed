#pragma once
// The speakers chain's stream layer: finding a render endpoint by name or id, opening
// 48 kHz float stereo shared streams (falling back to the device's mix format), the run
// objects the chain's threads share, and the render thread that plays the processed
// blocks on the listening device.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/stream/stream_endpoint.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "platform/audio.hpp"
#include "platform/clock.hpp"
#include "result.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine::output {

inline constexpr std::string_view kOutputLog = "brannock_lib::engine::output";
inline constexpr std::string_view kOutputStreamLog = "brannock_lib::engine::output::stream";

// Glitch journal streams of the chain.
inline constexpr std::uint8_t kGlitchSource = 3;  // the source thread
inline constexpr std::uint8_t kGlitchOutput = 4;  // the render thread (and a full render ring)

// Source-to-render ring: 15360 interleaved samples (160 ms of stereo).
inline constexpr std::size_t kRenderRingSamples = 15360;

// The active render endpoint whose friendly name, cable name or id is `text`; or
// "Audio device "{}" was not found. Is it connected and enabled?".
Result<EndpointHandle> output_lookup_endpoint(platform::AudioSystem& audio, std::string_view text);

// The endpoint id a text names, or nothing.
std::optional<std::string> output_endpoint_id(platform::AudioSystem& audio, std::string_view text);

// Opens a render endpoint for render, or for capture (loopback), asking for 48 kHz float
// stereo; `buffer_periods` device periods of buffer. Not started.
Result<SharedStream> output_open_stream(platform::AudioSystem& audio, const EndpointHandle& endpoint, bool capture,
                                        std::uint32_t buffer_periods);

// A zero-filled float FIFO for one thread: written at the back, read at the front.
class SampleFifo {
public:
    explicit SampleFifo(std::size_t capacity) : buf_(capacity, 0.0f) {}
    std::size_t capacity() const noexcept { return buf_.size(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t free_space() const noexcept { return buf_.size() - size_; }
    // Appends all of `in` (the caller checks the room first); false when it does not fit.
    bool push(const float* in, std::size_t n) noexcept;
    // Takes exactly n samples; false when fewer are held.
    bool pop(float* out, std::size_t n) noexcept;
    void clear() noexcept { read_ = size_ = 0; }

private:
    std::vector<float> buf_;
    std::size_t read_ = 0;
    std::size_t size_ = 0;
};
SampleFifo new_sample_fifo(std::size_t capacity);

// Gaps between wake-ups longer than a threshold.
class LateWakeChecker {
public:
    explicit LateWakeChecker(platform::Nanos threshold) : threshold_(threshold) {}
    // Stores `now`; true when the gap since the stored point exceeds the threshold.
    bool late_wake_check(platform::SteadyTime now) noexcept;
    // Forgets the stored point (after a timed-out wait).
    void forget() noexcept { have_ = false; }

private:
    platform::Nanos threshold_;
    platform::SteadyTime previous_{};
    bool have_ = false;
};

// What the chain's threads share for one run: stop flag, xrun counter and error slot.
struct OutputRunObjects {
    FaultReporter fault;

    static OutputRunObjects make();
    bool stopping() const { return fault.stop->load(std::memory_order_relaxed); }
    std::uint64_t xruns() const { return fault.dropouts->load(std::memory_order_relaxed); }
    std::optional<std::string> error() const;
};

// Logs "output: " and the text, keeps the first error, raises the stop flag.
void report_stream_error(const OutputRunObjects& run, const std::string& text);

// What the render thread reports once it has opened its device.
struct RenderReady {
    float period_ms = 0.0f;
    float buffer_ms = 0.0f;
    // Set when the device (a sound server) wants a wake once the source thread has written
    // a wake's blocks: it then takes them at once, from the first on.
    std::shared_ptr<platform::AudioEvent> wake;
    // The device plays each frame at its place on the loopback's clock and keeps the delay
    // itself: the source thread hands on no lead and needs no cushion.
    bool placed = false;
};

struct RenderThreadArgs {
    std::string endpoint;
    rt::SampleReader ring;
    // Frames kept queued toward a sound server beyond its margin: what the source thread
    // hands on at a time, which it sets once it knows (optional).
    std::shared_ptr<std::atomic<std::uint64_t>> cushion;
    OutputRunObjects run;
    std::function<void(Result<RenderReady>)> report;
    std::function<void(std::shared_ptr<platform::AudioEvent>)> register_wake;  // optional
    // The source's loopback once it runs, and where the thread publishes what it keeps (see
    // RenderDeviceArgs).
    std::shared_ptr<std::atomic<const platform::CaptureService*>> capture;
    std::shared_ptr<std::atomic<std::uint64_t>> inserted;
    std::shared_ptr<RenderFigures> figures;
    // Where the ring's blocks sit on the loopback's clock (see RenderDeviceArgs::places).
    std::shared_ptr<rt::PositionMarks> places;
};

// The body of `bnk-out-render`: opens the output endpoint (one period of buffer), sends
// the open result once, then plays the ring until the stop flag is raised or the device
// fails (six 500 ms time-outs in a row count as unplugged).
void output_render_thread(platform::AudioSystem& audio, RenderThreadArgs args);

}  // namespace bnk::engine::output
