/*
 * Fits the engine's shared stream code to the speakers chain and supplies the small pieces its
 * threads work with. Lookups are fixed to render endpoints, even when the stream then opened on
 * one is a loopback capture. The run objects hold shared pointers, so threads given copies still
 * see one stop flag, one dropout counter and one error slot. The render thread's body repacks its
 * arguments and hands control to the common render device code.
 */
#include "engine/output/stream.hpp"

#include <algorithm>
#include <cstring>

#include "engine/glitch_log.hpp"

namespace bnk::engine::output {

Result<EndpointHandle> output_lookup_endpoint(platform::AudioSystem& audio, std::string_view text) {
    return find_endpoint(audio, platform::Flow::Render, text);
}

std::optional<std::string> output_endpoint_id(platform::AudioSystem& audio, std::string_view text) {
    auto ep = output_lookup_endpoint(audio, text);
    if (!ep) return std::nullopt;
    auto id = ep->device->id();
    if (!id) return std::nullopt;
    return *id;
}

Result<SharedStream> output_open_stream(platform::AudioSystem& audio, const EndpointHandle& endpoint, bool capture,
                                        std::uint32_t buffer_periods) {
    SharedStreamOptions o;
    o.channels = 2;
    o.raw_capture = false;
    o.log_prefix = "output";
    o.log_target = kOutputStreamLog;
    return open_shared_stream(audio, endpoint, endpoint.flow, capture, buffer_periods, o);
}

bool SampleFifo::push(const float* in, std::size_t n) noexcept {
    if (n > free_space()) return false;
    const std::size_t cap = buf_.size();
    // read_ stays below the capacity and size_ never exceeds it, so one subtraction is enough to
    // wrap. With capacity 8, read_ 6 and size_ 1, a push of 3 starts at 7, copies one sample there
    // and the other two to the front.
    std::size_t at = read_ + size_;
    if (at >= cap) at -= cap;
    const std::size_t first = std::min(n, cap - at);
    std::memcpy(buf_.data() + at, in, first * sizeof(float));
    if (n > first) std::memcpy(buf_.data(), in + first, (n - first) * sizeof(float));
    size_ += n;
    return true;
}

bool SampleFifo::pop(float* out, std::size_t n) noexcept {
    if (n > size_) return false;
    const std::size_t cap = buf_.size();
    const std::size_t first = std::min(n, cap - read_);
    std::memcpy(out, buf_.data() + read_, first * sizeof(float));
    if (n > first) std::memcpy(out + first, buf_.data(), (n - first) * sizeof(float));
    read_ += n;
    // Landing exactly on the capacity must wrap to 0 as well, since push and pop both count on
    // read_ being a valid index.
    if (read_ >= cap) read_ -= cap;
    size_ -= n;
    return true;
}

SampleFifo new_sample_fifo(std::size_t capacity) { return SampleFifo(capacity); }

bool LateWakeChecker::late_wake_check(platform::SteadyTime now) noexcept {
    // The first call after construction or forget() has no stored point and is never late. The
    // point moves on even after a late wake, so one long gap is reported once.
    const bool late = have_ && now - previous_ > threshold_;
    previous_ = now;
    have_ = true;
    return late;
}

OutputRunObjects OutputRunObjects::make() {
    OutputRunObjects r;
    r.fault.stop = std::make_shared<std::atomic<bool>>(false);
    r.fault.dropouts = std::make_shared<std::atomic<std::uint64_t>>(0);
    r.fault.error = std::make_shared<ErrorSlot>();
    r.fault.log_prefix = "output";
    r.fault.log_target = kOutputStreamLog;
    return r;
}

std::optional<std::string> OutputRunObjects::error() const {
    // Another thread may be writing the slot, so the text is copied out under its mutex.
    std::lock_guard g(fault.error->m);
    return fault.error->text;
}

void report_stream_error(const OutputRunObjects& run, const std::string& text) {
    report_engine_thread_error(run.fault, text);
}

void output_render_thread(platform::AudioSystem& audio, RenderThreadArgs args) {
    RenderDeviceArgs a;
    a.endpoint = std::move(args.endpoint);
    a.ring = std::make_shared<SampleRingReader>(std::move(args.ring));
    a.fault = args.run.fault;
    a.report = [report = std::move(args.report)](Result<RenderOpenReport> r) {
        // Calling an empty std::function would throw on this thread, so a missing callback is
        // skipped.
        if (!report) return;
        if (!r) return report(fail(std::move(r.error())));
        report(RenderReady{r->device_period_ms, r->buffer_ms, r->event, r->placed});
    };
    a.data_wakes = true;  // the source thread signals after each wake's blocks
    a.glitch_source = kGlitchOutput;
    a.record_glitch = glitch::record_glitch;
    a.mode = RenderMode::Shared;
    a.safety_frames = std::move(args.cushion);
    a.ring_channels = 2;
    a.register_wake = std::move(args.register_wake);
    a.capture = std::move(args.capture);
    a.capture_glitches = kGlitchSource;
    a.inserted = std::move(args.inserted);
    a.figures = std::move(args.figures);
    a.places = std::move(args.places);
    run_render_device(audio, std::move(a));
}

}  // namespace bnk::engine::output
