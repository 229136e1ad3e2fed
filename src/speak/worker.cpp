// The worker "bnk-speak": one queued text at a time, from the chain's start through
// the neural voice, synthesis and shaping to the clip's last sample.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "log/log.hpp"
#include "soundboard/decode.hpp"
#include "speak/mod.hpp"

namespace bnk::speak {
namespace {

using namespace std::chrono_literals;
constexpr auto kPoll = 50ms;
constexpr auto kNeuralLimit = 60s;
constexpr auto kIdleOut = 2s;

// How a job ended: done or quietly abandoned (no message), or failed.
struct Outcome {
    std::optional<std::string> error;
};

Outcome failed(std::string text) { return {std::move(text)}; }

Outcome run_job(SpeakHost& host, const SpeakJob& job) {
    auto& bridge = *host.bridge;
    auto& clock = host.clock;
    // 2-4.
    const std::uint64_t generation = host.stop_counter.load();
    const SpeakSettings s = speak_settings_copy(host);
    const bool raw = job.raw.value_or(s.raw);
    // 5. The chain must run.
    if (!bridge.chain_running()) {
        speak_set_phase(host, "starting", job.text, raw);
        if (auto r = bridge.start_chain(); !r)
            return failed("Typed speech needs the mic chain, and it could not start: " + r.error());
    }
    // 6. Speech through the voice waits for the neural voice.
    if (!raw) {
        bridge.hold_neural_voice(true);
        const auto since = clock.steady_now();
        bool announced = false;
        for (;;) {
            const std::string n = bridge.neural_status();
            if (n != "loading" && n != "parked") break;
            if (host.stop_counter.load() != generation) return {};
            if (clock.steady_now() - since > kNeuralLimit)
                return failed("The voice took too long to load; try again, or send it as is");
            if (!announced) {
                speak_set_phase(host, "loadingVoice", job.text, false);
                announced = true;
            }
            clock.sleep_for(kPoll);
        }
    }
    // 7-8. Synthesis.
    speak_set_phase(host, "synthesizing", job.text, raw);
    SpeechRequest request;
    request.voice = job.voice ? job.voice : s.voice;
    request.rate = s.rate;
    request.pitch = s.pitch;
    auto bytes = host.synth->synthesize(job.text, request);
    if (!bytes) return failed(bytes.error());
    // 9. Decoding to 48 kHz.
    soundboard::MemorySource source(*bytes);
    auto decoded = soundboard::decode_with_probe(source, std::string("wav"), "speech.wav", 1);
    if (!decoded) return failed(decoded.error());
    std::vector<float> samples = decoded->empty() ? std::vector<float>{} : std::move(decoded->front());
    // 10. Shaping.
    if (auto r = shape_speech(samples, s.volume); !r) return failed(r.error());
    // 11.
    if (host.stop_counter.load() != generation) return {};
    // 12. Into the chain.
    const std::uint32_t id = host.next_clip_id.fetch_add(1);
    const std::size_t n = samples.size();
    auto clip = std::make_shared<const engine::SpeechClip>(engine::SpeechClip{"typed speech", std::move(samples)});
    if (auto r = bridge.queue_clip(id, std::move(clip), raw); !r) return failed(r.error());
    // 13.
    const float duration = static_cast<float>(static_cast<double>(n) / 48000.0);
    {
        std::lock_guard g(host.status_m);
        host.status.phase = "speaking";
        host.status.text = job.text;
        host.status.raw = raw;
        host.status.progress = 0.0f;
        host.status.durationSecs = duration;
    }
    speak_notify(host);
    // 14. Following the playback.
    auto playback = bridge.playback_block();
    const auto deadline = clock.steady_now() + std::chrono::duration_cast<platform::Nanos>(
                                                   std::chrono::duration<double>(double(duration) + 5.0));
    auto last_progress = clock.steady_now();
    for (;;) {
        clock.sleep_for(kPoll);
        if (playback && playback->finished_id.load(std::memory_order_relaxed) == id) {
            bridge.reclaim_clips();
            std::lock_guard g(host.status_m);
            host.status.progress = 1.0f;
            return {};
        }
        if (!bridge.chain_running()) return failed("The mic chain stopped while speaking");
        if (clock.steady_now() > deadline) {
            bridge.stop_playback();
            return failed("Typed speech did not finish playing (is the mic chain stuck?)");
        }
        if (playback && playback->playing_id.load(std::memory_order_relaxed) == id &&
            clock.steady_now() - last_progress >= 100ms) {
            const auto played = playback->frames_played.load(std::memory_order_relaxed);
            const auto total = std::max<std::uint32_t>(playback->total_frames.load(std::memory_order_relaxed), 1);
            {
                std::lock_guard g(host.status_m);
                host.status.progress = std::min(static_cast<float>(played) / static_cast<float>(total), 1.0f);
            }
            speak_notify(host);
            last_progress = clock.steady_now();
        }
    }
}

// Waits for a job; none when the host is quitting.
std::optional<SpeakJob> next_job(SpeakHost& host) {
    std::unique_lock lock(host.queue_m);
    host.queue_cv.wait(lock, [&] { return !host.queue.empty() || host.quitting.load(); });
    if (host.quitting.load()) return std::nullopt;
    SpeakJob job = std::move(host.queue.front());
    host.queue.pop_front();
    return job;
}

}  // namespace

Status shape_speech(std::vector<float>& samples, float volume) {
    const std::size_t n = samples.size();
    const std::size_t f = n >= 480 ? 240 : n / 2;
    for (std::size_t k = 0; k < n && f > 0; ++k) {
        const std::size_t m = std::min(k, n - 1 - k);
        if (m < f) samples[k] *= static_cast<float>(m) / static_cast<float>(f);
    }
    float peak = 0.0f;
    for (float v : samples)
        if (!std::isnan(v)) peak = std::max(peak, std::fabs(v));
    if (peak < 0.0001f) return fail("The voice produced only silence");
    const float gain = std::max(volume, 0.0f) * 0.7f / peak;
    for (float& v : samples) v *= gain;
    return {};
}

void speak_worker(std::shared_ptr<SpeakHost> host) {
    auto& clock = host->clock;
    while (auto job = next_job(*host)) {
        for (;;) {
            Outcome out = run_job(*host, *job);
            // 15. A failure is logged and kept; the phase stays until the next step.
            if (out.error) {
                log::warn(kSpeakLog, "speak: {}", *out.error);
                std::lock_guard g(host->status_m);
                host->status.error = *out.error;
            }
            // 16. The next job without idling, or the idle-out.
            {
                std::lock_guard g(host->queue_m);
                if (!host->queue.empty() && !host->quitting.load()) {
                    job = std::move(host->queue.front());
                    host->queue.pop_front();
                    continue;
                }
            }
            break;
        }
        if (host->quitting.load()) return;
        auto playback = host->bridge->playback_block();
        const auto since = clock.steady_now();
        while (playback && playback->active.load(std::memory_order_relaxed) && host->bridge->chain_running() &&
               clock.steady_now() - since < kIdleOut)
            clock.sleep_for(kPoll);
        host->bridge->hold_neural_voice(false);
        speak_set_phase(*host, "idle", std::nullopt, false);
    }
}

}  // namespace bnk::speak
