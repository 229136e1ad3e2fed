#include "engine/stream/stream_capture_runner.hpp"

#include <algorithm>
#include <cmath>

#include "engine/stream/stream_endpoint.hpp"

namespace bnk::engine {

void LevelSink::on_packet(std::span<const float> samples, std::atomic<bool>&) {
    float peak = 0.0f;
    for (float s : samples)
        if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    std::lock_guard g(record_->m);
    auto& slot = record_->peaks[slot_];
    slot = slot ? std::max(*slot, peak) : peak;
}

void AppendSink::on_packet(std::span<const float> samples, std::atomic<bool>&) {
    std::lock_guard g(buffer_->m);
    buffer_->samples.insert(buffer_->samples.end(), samples.begin(), samples.end());
}

void AppendUpToSink::on_packet(std::span<const float> samples, std::atomic<bool>& stop) {
    std::lock_guard g(buffer_->m);
    auto& buf = buffer_->samples;
    const std::size_t room = buf.size() < target_ ? target_ - buf.size() : 0;
    const std::size_t take = std::min(room, samples.size());
    buf.insert(buf.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    if (buf.size() >= target_) stop.store(true);
}

Status run_capture_stream(platform::AudioSystem& audio, std::string_view endpoint, std::atomic<bool>& stop,
                          CaptureSink& sink) {
    auto ep = find_endpoint(audio, platform::Flow::Capture, endpoint);
    if (!ep) return fail(ep.error());
    auto stream = open_shared_stream(audio, *ep, platform::Flow::Capture, true, 3);
    if (!stream) return fail(stream.error());
    auto capture = stream->client->capture_service();
    if (!capture) return fail("Could not get the capture client: " + capture.error().describe());
    const std::size_t scratch_frames = std::max<std::size_t>(stream->buffer_frames, 1920);
    std::vector<float> samples(scratch_frames);
    if (auto r = stream->client->start(); !r) return fail("Could not start the capture stream: " + r.error().describe());

    auto& service = **capture;
    while (!stop.load()) {
        if (!stream->event->wait(std::chrono::milliseconds(500))) continue;
        while (true) {
            auto next = service.next_packet_size();
            if (!next || *next == 0) break;
            auto packet = service.get_buffer();
            if (!packet) break;
            const std::size_t frames = packet->frames;
            if (frames <= scratch_frames) {
                std::span<float> out(samples.data(), frames);
                if (packet->flags & platform::packet_flags::Silent) {
                    std::fill(out.begin(), out.end(), 0.0f);
                } else {
                    const auto n = convert_capture_format(stream->format, packet->data, frames, out);
                    out = out.first(n);
                }
                (void)service.release_buffer(packet->frames);
                sink.on_packet(out, stop);
            } else {
                (void)service.release_buffer(packet->frames);  // larger than the whole buffer: dropped
            }
        }
    }
    (void)stream->client->stop();
    return {};
}

}  // namespace bnk::engine
