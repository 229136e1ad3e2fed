/*
 * Plays one source to a shared render stream on the calling thread, paced by the device's event.
 * Each pass asks how much room the device buffer has, renders that many frames as floats, converts
 * them to the device's format in a byte block and copies the block into the buffer the render
 * service hands out. A buffer or a song ends once enough silence has followed it, a live source
 * only through the stop flag or a device error. The headphone preview wraps the same run between
 * raising and lowering the shared preview flag.
 */
#include "engine/stream/stream_render_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "engine/capture_loop.hpp"
#include "engine/audio_thread.hpp"
#include "engine/stream/song_stream.hpp"
#include "engine/stream/stream_endpoint.hpp"

namespace bnk::engine {

// The same flag the audio thread reads, so a preview really keeps the live voice out
// of the monitor.
std::atomic<bool>& preview_playing() { return PREVIEW_PLAYING; }

// Failures while opening return at once; failures inside the loop break out of it, so the client
// is stopped before the error is returned. Ending through `stop` counts as success. A song must
// carry its state and a live source its pointer, as both are used unchecked.
Status run_render_stream(platform::AudioSystem& audio, std::string_view endpoint, std::atomic<bool>& stop,
                         RenderSource source) {
    auto* song = std::get_if<SongSource>(&source);
    auto* buffer = std::get_if<BufferSource>(&source);
    auto* live = std::get_if<LiveSource>(&source);

    auto body = [&]() -> Status {
        auto ep = find_endpoint(audio, platform::Flow::Render, endpoint);
        if (!ep) return fail(ep.error());
        auto stream = open_shared_stream(audio, *ep, platform::Flow::Render, false, 4);
        if (!stream) return fail(stream.error());
        auto render = stream->client->render_service();
        if (!render) return fail("Could not get the render client: " + render.error().describe());
        // S sizes both scratch blocks, and n below can't exceed it because the free room is at
        // most buffer_frames. A device buffer of 1056 frames gives S = 1056, one of 240 gives 480.
        const std::uint32_t S = std::max<std::uint32_t>(stream->buffer_frames, 480);
        std::vector<std::byte> bytes(static_cast<std::size_t>(S) * stream->bytes_per_frame);
        std::vector<float> samples(static_cast<std::size_t>(S) * (song ? 2 : 1));
        // The song's reader thread lives as long as this body, whichever way it returns.
        std::optional<SongStream> song_stream;
        if (song) {
            try {
                song_stream.emplace(*song, S);
            } catch (const std::system_error& e) {
                return fail(std::string("Could not start reading the song: ") + e.what());
            }
            // A head start, so the first blocks are the song's and not a gap.
            (void)song_stream->wait_ready(SongStream::kReadFrames, std::chrono::milliseconds(500));
        }
        if (auto r = stream->client->start(); !r) return fail("Could not start the render stream: " + r.error().describe());

        // The buffer source is read where it lies, shared with the feature.
        const std::span<const float> src =
            buffer && buffer->samples ? std::span<const float>(*buffer->samples) : std::span<const float>();
        std::uint64_t read_pos = 0;
        std::uint64_t silence = 0;
        Status result;
        while (!stop.load()) {
            // The timeout makes the loop read `stop` again about twice a second even when the
            // device no longer signals.
            if (!stream->event->wait(std::chrono::milliseconds(500))) continue;
            auto padding = stream->client->current_padding();
            if (!padding) {
                result = fail("render: " + padding.error().describe());
                break;
            }
            // The padding is capped at the buffer size, so the unsigned subtraction can't wrap:
            // 960 frames with 300 still queued leave 660 free.
            const std::uint32_t free = stream->buffer_frames - std::min(*padding, stream->buffer_frames);
            if (free == 0) continue;
            const std::uint32_t n = std::min(free, S);
            std::optional<AudioThreadScope> rt_scope(std::in_place);
            if (buffer) {
                for (std::uint32_t i = 0; i < n; ++i) {
                    // Past the end, and from the first frame on for a missing or empty buffer,
                    // zeros are played and counted toward the tail.
                    if (read_pos < src.size()) {
                        samples[i] = src[read_pos++];
                    } else {
                        samples[i] = 0.0f;
                        ++silence;
                    }
                }
                write_device_frames(stream->format, std::span<const float>(samples.data(), n), bytes);
            } else if (live) {
                live->source->render(std::span<float>(samples.data(), n));
                write_device_frames(stream->format, std::span<const float>(samples.data(), n), bytes);
            } else {
                std::span<float> out(samples.data(), static_cast<std::size_t>(n) * 2);
                song_stream->render(out, n);
                write_device_frames_stereo(stream->format, out, bytes);
            }
            rt_scope.reset();
            auto buf = (*render)->get_buffer(n);
            if (!buf) {
                result = fail("render: " + buf.error().describe());
                break;
            }
            std::memcpy(buf->data(), bytes.data(), std::min(buf->size(), static_cast<std::size_t>(n) * stream->bytes_per_frame));
            if (auto r = (*render)->release_buffer(n, 0); !r) {
                result = fail("render: " + r.error().describe());
                break;
            }
            // The device can hold at most S frames, so after 2 * S frames of silence nothing
            // audible is left in its queue when the client is stopped. With S = 480 that is 960
            // frames. For a live source the count stays 0 and this test never ends the run.
            if ((song_stream ? song_stream->tail() : silence) >= 2ull * S) break;
        }
        (void)stream->client->stop();
        return result;
    };

    if (song) {
        // The body has returned by the time `ended` is raised, so the song's reader thread is gone
        // and the device stream stopped. The flag is set on failure too.
        Status result = body();
        song->state->ended.store(true);
        return result;
    }
    return body();
}

void run_headphone_preview(platform::AudioSystem& audio, std::string_view device, std::atomic<bool>& stop,
                           std::shared_ptr<const std::vector<float>> samples,
                           const std::function<void(std::optional<std::string>)>& on_end) {
    // The flag is lowered before `on_end` runs, so the callback already finds the preview over. A
    // stopped preview reports nothing, like one that ran out.
    preview_playing().store(true);
    auto r = run_render_stream(audio, device, stop, BufferSource{std::move(samples)});
    preview_playing().store(false);
    if (on_end) {
        if (r) on_end(std::nullopt);
        else on_end(fmt::format("Could not play on \"{}\": {}", device, r.error()));
    }
}

}  // namespace bnk::engine
