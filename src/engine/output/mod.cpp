#include "engine/output/mod.hpp"

#include <algorithm>
#include <cmath>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"

namespace bnk::engine::output {

bool chain_live(const OutputEngine& engine) { return engine.run && engine.run->live(); }

bool publish_locked(OutputEngine& engine) {
    if (!chain_live(engine)) return false;
    engine.run->params().write(build_output_rt_params(engine.params, engine.voices_live, engine.compare_trim_db));
    return true;
}

namespace {

void emit_status(OutputEngine& engine) {
    std::function<void()> emit;
    {
        std::lock_guard g(engine.event_m);
        emit = engine.status_emitter;
    }
    if (emit) emit();
}

void republish_mic(EngineShared& mic) {
    std::lock_guard g(mic.lock);
    if (mic.core.running && mic.core.engine) publish_dsp_block(mic.core, compose_dsp_block(mic.core));
}

}  // namespace

void publish_output_rt_params(OutputEngine& engine) {
    {
        std::lock_guard g(engine.lock);
        (void)publish_locked(engine);
    }
    emit_status(engine);
}

void set_compare_trim(OutputEngine& speakers, EngineShared* mic, Chain which, float db) {
    const float v = std::isfinite(db) ? std::clamp(db, -12.0f, 12.0f) : 0.0f;
    if (which == Chain::Speakers) {
        std::lock_guard g(speakers.lock);
        if (std::fabs(speakers.compare_trim_db - v) < 0.05f) return;
        speakers.compare_trim_db = v;
        (void)publish_locked(speakers);
        return;
    }
    if (!mic) return;
    std::lock_guard g(mic->lock);
    if (std::fabs(mic->core.live_trim - v) < 0.05f) return;
    mic->core.live_trim = v;
    if (mic->core.running && mic->core.engine) publish_dsp_block(mic->core, compose_dsp_block(mic->core));
}

void republish_after_rack_latency(OutputEngine& speakers, EngineShared* mic) {
    if (mic) republish_mic(*mic);
    publish_output_rt_params(speakers);
}

void start_module(shell::App& app, const std::shared_ptr<platform::Platform>& platform) {
    EndpointIdResolver resolve;
    if (platform) {
        resolve = [audio = platform->audio_ptr()](std::string_view text) { return output_endpoint_id(*audio, text); };
    }
    app.manage(std::make_shared<OutputEngine>(load_output_params(resolve)));
}

void stop_module(shell::App& app) {
    auto engine = app.try_state<OutputEngine>();
    if (!engine) return;
    std::unique_ptr<OutputRun> run;
    {
        std::lock_guard g(engine->lock);
        run = std::move(engine->run);
    }
    if (run) run->stop();
}

}  // namespace bnk::engine::output
