#include "lib/callbacks.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/engine.hpp"
#include "engine/output/metering.hpp"
#include "platform/clock.hpp"
#include "shell/app.hpp"
#include "tray/tray.hpp"

namespace bnk::lib {

std::function<engine::MeterSettings()> meter_settings_source(std::shared_ptr<engine::EngineShared> engine) {
    return [engine] {
        std::lock_guard g(engine->lock);
        return engine->core.params.meters;
    };
}

std::function<bool()> mic_muted_probe(std::shared_ptr<engine::EngineShared> engine) {
    return [engine] {
        std::lock_guard g(engine->lock);
        return engine->core.params.muted;
    };
}

std::function<Result<nlohmann::json>(const std::string&, const nlohmann::json&)> action_forwarder(ActionDispatch d) {
    return [d = std::move(d)](const std::string& name, const nlohmann::json& args) -> Result<nlohmann::json> {
        if (!d) return fail("unknown action: " + name);
        return d(name, args);
    };
}

std::function<std::array<std::uint8_t, 3>()> obs_status_flags_probe(std::weak_ptr<shell::App> app) {
    return [app] {
        std::array<std::uint8_t, 3> out{0, 0, 0};
        auto a = app.lock();
        if (!a) return out;
        if (auto r = a->try_state<tray::ReplayAccess>(); r && r->recording) out[0] = r->recording() ? 1 : 0;
        if (auto m = a->try_state<DuckingProbe>(); m && m->ducking) out[1] = m->ducking() ? 1 : 0;
        if (auto p = a->try_state<tray::GameModeAccess>(); p && p->active) out[2] = p->active() ? 1 : 0;
        return out;
    };
}

std::function<std::optional<std::uint64_t>()> main_window_handle_provider(std::weak_ptr<shell::App> app) {
    return [app]() -> std::optional<std::uint64_t> {
        auto a = app.lock();
        if (!a) return std::nullopt;
        return a->native_window_handle("main");
    };
}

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

LightsStatus LightsSnapshot::operator()() {
    LightsStatus s;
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

std::function<LightsStatus()> lights_status_snapshot(std::shared_ptr<engine::EngineShared> engine) {
    // The start instant is taken once per process, on first use.
    static const platform::SteadyTime start = platform::clock().steady_now();
    LightsSources src;
    src.muted = mic_muted_probe(engine);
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
    // The music analyser, the meter list, the voice reading and the looper publish into
    // the app once they run; until then each reads as nothing.
    auto snap = std::make_shared<LightsSnapshot>(std::move(src));
    return [snap] { return (*snap)(); };
}

}  // namespace bnk::lib
