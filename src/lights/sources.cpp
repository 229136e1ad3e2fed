#include "lights/sources.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/engine.hpp"
#include "engine/capture_loop.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/metering.hpp"
#include "engine/looper/player.hpp"
#include "looper/mod.hpp"
#include "musicbus/state.hpp"
#include "platform/clock.hpp"

namespace bnk::lights {

std::optional<LoopPosition> loop_position(const LoopClockReading& r) {
    if (!r.start_sample || r.length == 0) return std::nullopt;
    double tempo = r.bpm > 0.0f ? r.bpm : 120.0;
    tempo = std::clamp(tempo, 20.0, 400.0);
    const std::uint64_t per_bar = std::max<std::uint32_t>(r.beats_per_bar, 1);
    const double beat_len = 60.0 / tempo * 48000.0;
    const std::uint64_t bar_len = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(per_bar * beat_len)));
    const std::int64_t since = r.now_sample - *r.start_sample;
    const std::uint64_t pos = (since < 0 ? 0 : static_cast<std::uint64_t>(since)) % r.length;
    LoopPosition p;
    p.bar = static_cast<std::uint32_t>(pos / bar_len + 1);
    const auto beat = static_cast<std::uint64_t>(std::floor(static_cast<double>(pos % bar_len) / std::max(beat_len, 1.0))) + 1;
    p.beat = static_cast<std::uint32_t>(std::min<std::uint64_t>(per_bar, beat));
    p.bars = static_cast<std::uint32_t>(
        std::max<std::int64_t>(1, std::llround(static_cast<double>(r.length) / static_cast<double>(bar_len))));
    p.phase = static_cast<float>(static_cast<double>(pos) / static_cast<double>(r.length));
    return p;
}

ProgramReading LightsSnapshot::operator()() {
    ProgramReading s;
    s.nowMs = (sources_.elapsed_ms ? sources_.elapsed_ms() : 0) + 1;
    {
        std::lock_guard g(cache_m_);
        if (cached_at_ == 0 || s.nowMs > cached_at_ + 199) {
            cached_muted_ = sources_.muted ? sources_.muted() : false;
            cached_at_ = s.nowMs;
        }
        s.muted = cached_muted_;
    }
    if (sources_.voice) {
        auto [flag, value, at] = sources_.voice();
        const std::uint64_t age = s.nowMs > at ? s.nowMs - at : 0;
        if (at != 0 && age < 251) {
            s.voice = value;
            s.voiceFlag = flag;
        }
    }
    if (sources_.music) s.music = sources_.music();
    if (sources_.mic_out) {
        if (auto v = sources_.mic_out()) {
            s.micOutFound = true;
            s.micOut = *v;
        }
    }
    if (sources_.speakers) {
        auto [level, at] = sources_.speakers();
        if (at != 0 && s.nowMs >= at && s.nowMs - at <= 500) {
            s.speakersFresh = true;
            s.speakers = level;
        }
    }
    if (sources_.loop) {
        if (auto r = sources_.loop()) {
            if (auto p = loop_position(*r)) {
                s.loopRunning = true;
                s.loopBar = p->bar;
                s.loopBars = p->bars;
                s.loopBeat = p->beat;
                s.loopPhase = p->phase;
            }
        }
    }
    return s;
}

std::function<ProgramReading()> lights_status_snapshot(std::shared_ptr<engine::EngineShared> engine) {
    // The start instant is taken once per process, on first use.
    static const platform::SteadyTime start = platform::clock().steady_now();
    LightsSources src;
    src.muted = engine::mic_muted_probe(engine);
    src.elapsed_ms = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(platform::clock().steady_now() - start).count());
    };
    // The speakers chain's newest output peak, its stamp moved to this reader's time base.
    src.speakers = [] {
        const std::uint64_t start_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count());
        const std::uint64_t at = engine::output::speakers_output_peak_stamp.load(std::memory_order_acquire);
        const float level = engine::output::speakers_output_peak_db.load(std::memory_order_relaxed);
        return std::pair<float, std::uint64_t>{level, at > start_ms ? at - start_ms : 0};
    };
    // The music bus's live summary while its analysis runs.
    src.music = []() -> std::optional<nlohmann::json> {
        const auto m = musicbus::music_signals();
        if (!m.present) return std::nullopt;
        nlohmann::json key = nullptr;
        if (m.key)
            key = {{"mode", m.key->mode == musicbus::KeyMode::Minor ? "minor" : "major"},
                   {"tonic", m.key->tonic},
                   {"name", m.key->name}};
        return nlohmann::json{{"key", std::move(key)}, {"tempoPresent", m.tempoPresent}, {"bpm", m.bpm},
                              {"updatedAt", m.updatedAt},  {"onsets", m.onsets},
                              {"level", m.level},          {"period", m.period},
                              {"phase", m.phase}};
    };
    const std::uint64_t start_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count());
    // The audio thread's voice reading, its stamp moved to this reader's time base.
    src.voice = [start_ms] {
        const std::uint64_t at = engine::MIC_HEARTBEAT_MS.load(std::memory_order_relaxed);
        return std::tuple<bool, float, std::uint64_t>{engine::MIC_VOICE_ACTIVE.load(std::memory_order_relaxed),
                                                      engine::MIC_PEAK_DB.load(std::memory_order_relaxed),
                                                      at > start_ms ? at - start_ms : 0};
    };
    // The processed voice's short-term loudness while the meters measure it.
    src.mic_out = [] { return engine::MeterBank::instance().short_term_live(engine::MeterPoint::MicOut); };
    // The looper's master loop while its player runs.
    src.loop = []() -> std::optional<LoopClockReading> {
        auto looper = looper::looper_handle();
        if (!looper) return std::nullopt;
        std::shared_ptr<engine::looper::LoopPlayerStatus> node;
        {
            std::lock_guard g(looper->runtime_m);
            node = looper->rt.node;
        }
        if (!node) return std::nullopt;
        LoopClockReading r;
        const auto origin = node->loop_origin.load();
        if (origin >= 0) r.start_sample = origin;
        r.length = node->master_length.load();
        r.now_sample = static_cast<std::int64_t>(node->clock.load());
        r.bpm = node->tempo.load();
        r.beats_per_bar = looper->settings_snapshot().beatsPerBar;
        return r;
    };
    auto snap = std::make_shared<LightsSnapshot>(std::move(src));
    return [snap] { return (*snap)(); };
}

SnapshotSource lights_sample_source(std::shared_ptr<engine::EngineShared> engine) {
    auto snapshot = lights_status_snapshot(std::move(engine));
    return [snapshot] {
        const ProgramReading st = snapshot();
        LightsSample s;
        const std::uint64_t now = LightsModule::now_ms();
        if (st.music && st.music->is_object()) {
            const auto& m = *st.music;
            const auto& key = m["key"];
            if (key.is_object()) {
                s.analyser_state = LightsSample::Analyser::Key;
                s.key = key.value("name", "");
                s.tonic = key.value("tonic", std::uint8_t{0});
                s.minor = key.value("mode", "") == "minor";
            } else {
                s.analyser_state = LightsSample::Analyser::NoKey;
            }
            s.tempo_known = m.value("tempoPresent", false);
            s.bpm = m.value("bpm", 0.0f);
            s.music_onsets = m.value("onsets", std::uint64_t{0});
            s.music_db = m.value("level", -100.0f);
            s.beat_period_ms = s.tempo_known ? m.value("period", 0.0f) : 0.0f;
            s.beat_phase = m.value("phase", 0.0f);
            // The music bus stamps on its own clock; the age carries over.
            const std::uint64_t at = m.value("updatedAt", std::uint64_t{0});
            const std::uint64_t music_now = musicbus::music_signals_now_ms();
            const std::uint64_t age = music_now > at ? music_now - at : 0;
            s.beat_time = now > age ? now - age : 0;
        }
        s.loudness_valid = st.micOutFound;
        s.loudness = st.micOut;
        s.speakers_valid = st.speakersFresh;
        s.speakers_db = st.speakers;
        s.looper_playing = st.loopRunning;
        s.bar = st.loopBar;
        s.bars = st.loopBars;
        s.beat = st.loopBeat;
        s.loop_phase = st.loopPhase;
        s.voice_db = st.voice;
        s.voice_active = st.voiceFlag;
        s.muted = st.muted;
        return s;
    };
}

}  // namespace bnk::lights
