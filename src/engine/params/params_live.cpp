// Live batch changes and path reads of the engine parameters, and the heavy resources
// (ambience clip, neural voice) that the voice section brings in.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <unordered_map>
#include <utility>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/dsp/voice/resource.hpp"
#include "engine/engine.hpp"
#include "engine/neural_load.hpp"
#include "engine/neural_park.hpp"
#include "engine/params/stage_reset.hpp"
#include "platform/platform.hpp"
#include "settings_files/paths.hpp"

namespace bnk::engine {

namespace {

NeuralVoiceConfig neural_config(const VoiceNeural& n) {
    return {n.enabled, n.model, n.provider, n.pitch, n.chunkMs, n.extraMs, n.crossfadeMs, n.indexRate, n.standin};
}

// The settings whose change needs the model loaded anew.
bool same_model(const VoiceNeural& a, const VoiceNeural& b) {
    return a.model == b.model && a.provider == b.provider && a.chunkMs == b.chunkMs && a.extraMs == b.extraMs &&
           a.crossfadeMs == b.crossfadeMs && a.standin == b.standin;
}

std::int32_t pitch_cents(float semitones) {
    if (std::isnan(semitones)) return 0;
    const double cents = std::round(static_cast<double>(semitones) * 100.0);
    if (cents >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (cents <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(cents);
}

void write_controls(NeuralVoice& voice, const VoiceNeural& n) {
    voice.control->pitch_cents.store(pitch_cents(n.pitch));
    const float rate = std::isnan(n.indexRate) ? 0.0f : std::clamp(n.indexRate, 0.0f, 1.0f);
    voice.control->index_rate.store(rate);
}

// Hands the loaded clip (or its absence) to the audio thread.
void hand_over_ambience(EngineCore& core) {
    if (!core.engine || !core.engine->resources) return;
    push_engine_resource(*core.engine, ambience_resource(core.ambience));
}

// Hands the audio thread the stage of the loaded voice, or none. A voice whose stage a
// full ring dropped does not play, so it is not kept as loaded: the answer is false.
bool hand_over_neural(EngineCore& core) {
    ResourceItem item{1, nullptr, nullptr};
    if (core.neural_voice && core.engine && core.engine->resources) item = core.neural_voice->make_stage();
    item.kind = 1;
    if (!core.engine || !core.engine->resources) return true;
    drain_retired_items(*core.engine);
    return push_engine_resource_checked(*core.engine, item) || !core.neural_voice;
}

// Installs a freshly loaded voice (engine lock held); answers the voice it replaced.
std::shared_ptr<NeuralVoice> install_voice(EngineCore& c, std::shared_ptr<NeuralVoice> voice) {
    std::shared_ptr<NeuralVoice> old = std::move(c.neural_voice);
    c.neural_voice = std::move(voice);
    c.neural_blocks = c.neural_voice ? std::optional<std::uint32_t>(c.neural_voice->latency_blocks()) : std::nullopt;
    c.neural_loaded_at.reset();
    if (c.clock && c.neural_voice) c.neural_loaded_at = c.clock->steady_now();
    if (c.neural_voice) write_controls(*c.neural_voice, c.params.voice.neural);
    if (!hand_over_neural(c)) {
        old = std::move(c.neural_voice);
        c.neural_blocks.reset();
        c.neural_loaded_at.reset();
        c.neural_error = std::string(kNeuralRingFull);
    }
    if (c.engine) publish_dsp_block(c, compose_dsp_block(c));
    return old;
}

bool neural_wanted(const EngineCore& c) {
    const Voice& v = c.params.voice;
    return (v.enabled && v.neural.enabled && (!v.pushToVoice || v.held)) || (c.speak_hold && v.neural.enabled);
}

using LoadFn = std::function<Result<std::shared_ptr<NeuralVoice>>(const NeuralVoiceConfig&)>;

// A parked voice loaded again: installed only if it is still the one waited for.
std::shared_ptr<NeuralVoice> finish_reload(EngineCore& c, const NeuralLoadState::Reload& job,
                                           Result<std::shared_ptr<NeuralVoice>> loaded, platform::SteadyTime start,
                                           platform::Clock& clock) {
    c.neural_reload_in_flight = false;
    if (!loaded) {
        log::warn(kEngineLog, "engine: neural voice reload failed: {}", loaded.error());
        c.neural_parked.reset();
        c.neural_error = loaded.error();
        return {};
    }
    if (!same_model(c.params.voice.neural, job.snapshot) || !c.neural_parked) return std::move(*loaded);
    c.neural_parked.reset();
    c.neural_error.reset();
    c.neural_wanted_at = clock.steady_now();
    log::info(kEngineLog, "engine: neural voice reloaded in {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start).count());
    return install_voice(c, std::move(*loaded));
}

// A change's load: installed unless a later change took over.
std::shared_ptr<NeuralVoice> finish_load(EngineCore& c, const NeuralLoadState::Job& job,
                                         Result<std::shared_ptr<NeuralVoice>> loaded) {
    NeuralLoadState& st = neural_load_state(c);
    if (st.seq != job.seq) return loaded ? std::move(*loaded) : nullptr;
    st.loading = false;
    if (!loaded) {
        log::warn(kEngineLog, "engine: neural voice: {}", loaded.error());
        c.neural_error = loaded.error();
        return {};
    }
    return install_voice(c, std::move(*loaded));
}

// The body of "bnk-voice-load": takes the queued load (else the queued reload) in turn,
// loads it without any lock and installs the result. It holds the engine only while it
// reads or installs, never during a load, so the engine can end meanwhile (and then
// joins this thread).
void loader_loop(std::weak_ptr<EngineShared> weak) {
    for (;;) {
        std::optional<NeuralLoadState::Job> job;
        std::optional<NeuralLoadState::Reload> reload;
        LoadFn load;
        platform::SteadyTime start{};
        platform::Clock* clock = nullptr;
        {
            auto engine = weak.lock();
            if (!engine) return;
            std::lock_guard g(engine->lock);
            NeuralLoadState& st = neural_load_state(engine->core);
            if (st.closed || (!st.pending && !st.reload)) {
                st.busy = false;
                return;
            }
            if (st.pending) {
                job = std::exchange(st.pending, std::nullopt);
            } else {
                reload = std::exchange(st.reload, std::nullopt);
                // A change since it was asked for took over.
                if (!engine->core.neural_parked) continue;
            }
            load = engine->core.loaders.load_neural;
            clock = &engine->platform().clock();
            start = clock->steady_now();
        }
        if (job) {
            job->replaced.reset();  // its worker ends here, off the engine lock
            if (!job->config.model && !job->config.standin) continue;
        }
        Result<std::shared_ptr<NeuralVoice>> loaded =
            load ? load(job ? job->config : reload->config)
                 : Result<std::shared_ptr<NeuralVoice>>(fail(std::string(kNoNeuralLoader)));
        auto engine = weak.lock();
        if (!engine) return;
        std::shared_ptr<NeuralVoice> release;  // freed after the lock
        {
            std::lock_guard g(engine->lock);
            release = job ? finish_load(engine->core, *job, std::move(loaded))
                          : finish_reload(engine->core, *reload, std::move(loaded), start, *clock);
        }
        emit_engine_status(*engine);
        release.reset();
    }
}

}  // namespace

Status load_ambience_clip(EngineCore& core) {
    const auto& file = core.params.voice.ambience.file;
    if (!file) {
        core.ambience.reset();
        return {};
    }
    const std::string& name = *file;
    const std::string refusal = fmt::format("Ambience file \"{}\" is not in the ambience folder", name);
    // Only a plain file name: the name must not lead out of the folder.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
        name.find('\0') != std::string::npos)
        return fail(refusal);
    auto dir = settings::app_data_dir();
    if (!dir) return fail(std::move(dir.error()));
    const std::filesystem::path path = *dir / "ambience" / name;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || !S_ISREG(st.st_mode)) return fail(refusal);
    if (!core.loaders.decode_ambience) return fail(std::string(kNoAmbienceDecoder));
    auto clip = core.loaders.decode_ambience(path, name);
    if (!clip) return fail(std::move(clip.error()));
    core.ambience = std::move(*clip);
    return {};
}

namespace {
struct LoadStates {
    std::mutex m;  // guards the table; each entry is under its engine's lock
    std::unordered_map<const EngineCore*, std::unique_ptr<NeuralLoadState>> table;
};
// Never destroyed: an engine held by another file's static object may end at exit after
// this file's statics are gone, and its destructor still stops its loader here.
LoadStates& load_states() {
    static auto* states = new LoadStates;
    return *states;
}
}  // namespace

NeuralLoadState& neural_load_state(const EngineCore& core) {
    LoadStates& s = load_states();
    std::lock_guard g(s.m);
    auto& slot = s.table[&core];
    if (!slot) slot = std::make_unique<NeuralLoadState>();
    return *slot;
}

void forget_neural_load_state(const EngineCore& core) {
    std::unique_ptr<NeuralLoadState> gone;  // its replaced voice ends outside the table lock
    LoadStates& s = load_states();
    std::lock_guard g(s.m);
    if (auto it = s.table.find(&core); it != s.table.end()) {
        gone = std::move(it->second);
        s.table.erase(it);
    }
}

bool neural_loading(const EngineCore& core) { return neural_load_state(core).loading || core.neural_reload_in_flight; }

Status load_neural_voice(EngineCore& core) {
    const NeuralVoiceConfig config = neural_config(core.params.voice.neural);
    const bool wants = config.enabled && (config.model || config.standin);
    if (wants && !core.loaders.load_neural) return fail(std::string(kNoNeuralLoader));
    NeuralLoadState& st = neural_load_state(core);
    std::shared_ptr<NeuralVoice> replaced = std::move(core.neural_voice);
    core.neural_blocks.reset();
    core.neural_loaded_at.reset();
    hand_over_neural(core);  // the old feed leaves the audio thread
    ++st.seq;
    if (st.pending && st.pending->replaced && !replaced) replaced = std::move(st.pending->replaced);
    st.loading = wants;
    st.pending = NeuralLoadState::Job{st.seq, config, std::move(replaced)};
    if (!wants) {
        st.pending->config.model.reset();
        st.pending->config.standin = false;
    }
    return {};
}

void start_neural_load(EngineShared& engine, bool announce) {
    std::weak_ptr<EngineShared> weak;
    {
        std::lock_guard g(engine.self_m);
        weak = engine.self;
    }
    std::thread finished;
    std::shared_ptr<NeuralVoice> release;  // freed after the lock
    {
        std::lock_guard g(engine.lock);
        NeuralLoadState& st = neural_load_state(engine.core);
        const bool only_release =
            st.pending && !st.pending->config.model && !st.pending->config.standin && !st.reload;
        if (st.closed || (!st.busy && only_release)) {
            // Only a replaced voice to release: here, with no thread.
            if (st.pending) release = std::move(st.pending->replaced);
            st.pending.reset();
            if (st.closed) st.reload.reset();
        } else if (!st.busy && (st.pending || st.reload)) {
            // Started and parked under the lock, so two starts never meet in the slot; the
            // thread waits for the lock before it reads anything.
            try {
                std::thread t = crash::start_thread("bnk-voice-load", [weak] { loader_loop(weak); });
                finished = std::move(st.loader);  // a loader that has ended
                st.loader = std::move(t);
                st.busy = true;
            } catch (const std::system_error& e) {
                if (st.pending) {
                    release = std::move(st.pending->replaced);
                    if (st.pending->seq == st.seq) st.loading = false;
                    st.pending.reset();
                }
                if (st.reload) engine.core.neural_reload_in_flight = false;
                st.reload.reset();
                engine.core.neural_error = std::string("Could not start the voice model thread: ") + e.what();
            }
        }
    }
    release.reset();
    if (finished.joinable()) finished.join();
    if (announce) emit_engine_status(engine);
}

void stop_neural_loader(EngineShared& engine) {
    std::thread t;
    std::optional<NeuralLoadState::Job> job;
    {
        std::lock_guard g(engine.lock);
        NeuralLoadState& st = neural_load_state(engine.core);
        st.closed = true;
        t = std::move(st.loader);
        job = std::exchange(st.pending, std::nullopt);
        st.reload.reset();
    }
    job.reset();
    if (!t.joinable()) return;
    // The loader itself may drop the last hold on the engine; it ends on its next look.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}

Status engine_apply_params(EngineCore& core, const EngineParams& old) {
    if (core.engine) drain_retired_items(*core.engine);

    if (core.params.voice.ambience.file != old.voice.ambience.file) {
        if (auto r = load_ambience_clip(core); !r) return r;
        hand_over_ambience(core);
    }

    const VoiceNeural& now = core.params.voice.neural;
    const VoiceNeural& before = old.voice.neural;
    const bool turned_on_unloaded =
        now.enabled && !before.enabled && !core.neural_voice && !neural_loading(core) && !core.neural_parked;
    if (same_model(now, before) && !turned_on_unloaded) {
        if (core.neural_voice && (now.pitch != before.pitch || now.indexRate != before.indexRate))
            write_controls(*core.neural_voice, now);
        return {};
    }
    core.neural_error.reset();
    core.neural_parked.reset();
    core.neural_reload_in_flight = false;
    return load_neural_voice(core);
}

void set_voice_loaders(EngineShared& engine, VoiceLoaders loaders) {
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        if (loaders.decode_ambience) c.loaders.decode_ambience = std::move(loaders.decode_ambience);
        if (loaders.load_neural) c.loaders.load_neural = std::move(loaders.load_neural);
        if (auto r = load_ambience_clip(c); !r) log::warn(kEngineLog, "engine: ambience: {}", r.error());
        else hand_over_ambience(c);
        if (auto r = load_neural_voice(c); !r) {
            log::warn(kEngineLog, "engine: neural voice: {}", r.error());
            c.neural_error = r.error();
        }
        publish_dsp_block(c, compose_dsp_block(c));
    }
    start_neural_load(engine);
}

Result<EngineParams> engine_set_path(EngineShared& engine, const ChangeList& changes) {
    for (const auto& [path, value] : changes)
        if (engine_path_needs_restart(path)) return fail(fmt::format("{} cannot be part of an A/B or a snapshot", path));
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        EngineParams old = c.params;
        EngineParams work = c.params;
        for (const auto& [path, value] : changes)
            if (auto r = work.set_path(path, value); !r) return fail(std::move(r.error()));
        c.params = std::move(work);
        if (auto r = engine_apply_params(c, old); !r) {
            c.params = std::move(old);
            return fail(std::move(r.error()));
        }
        engine.saver.request(c.params);  // written off the lock; a failure is logged there
        if (c.engine && c.engine->params && !block_held(engine)) {
            publish_dsp_block(c, compose_dsp_block(c));
            c.engine->safety_frames->store(static_cast<std::uint64_t>(c.params.buffer.safetyMs / 10) * 480);
        }
    }
    start_neural_load(engine, false);
    bool voice = false;
    for (const auto& [path, value] : changes) voice = voice || (path.size() > 5 && path.starts_with("voice."));
    if (voice) reload_neural_voice(engine, false);
    emit_engine_status(engine);
    emit_engine_params(engine);
    if (std::any_of(changes.begin(), changes.end(), [](const auto& c) { return c.first.starts_with("aec."); }))
        refresh_aec_reference(engine);
    return engine_params_snapshot(engine);
}

namespace {
// A stage's values back to their defaults; whether it is on stays the user's choice.
template <class S>
void reset_keeping_on(S& s, const S& def) {
    const bool on = s.enabled;
    s = def;
    s.enabled = on;
}

// The leaves of `want` that differ from `now`, as parameter paths.
void differing_leaves(const nlohmann::json& now, const nlohmann::json& want, const std::string& path, ChangeList& out) {
    if (want.is_object() && now.is_object()) {
        for (auto it = want.begin(); it != want.end(); ++it)
            differing_leaves(now.contains(it.key()) ? now[it.key()] : nlohmann::json(), it.value(), path + "." + it.key(), out);
        return;
    }
    if (want.is_array() && now.is_array() && want.size() == now.size()) {
        for (std::size_t i = 0; i < want.size(); ++i) differing_leaves(now[i], want[i], fmt::format("{}.{}", path, i), out);
        return;
    }
    if (now != want) out.emplace_back(path, want);
}
}  // namespace

Result<EngineParams> reset_engine_stage(EngineShared& engine, std::string_view stage) {
    const EngineParams d = EngineParams::defaults();
    const EngineParams now = engine_params_snapshot(engine);
    EngineParams want = now;
    if (stage == "hpf") reset_keeping_on(want.hpf, d.hpf);
    else if (stage == "denoise") {
        // The lock guards the producer's hands, not the sound.
        reset_keeping_on(want.denoise, d.denoise);
        want.denoise.lock = now.denoise.lock;
    } else if (stage == "gate") reset_keeping_on(want.gate, d.gate);
    else if (stage == "gain") want.gain = d.gain;
    else if (stage == "eq") want.eq = d.eq;
    else if (stage == "enhance") {
        reset_keeping_on(want.enhance.exciter, d.enhance.exciter);
        reset_keeping_on(want.enhance.bass, d.enhance.bass);
    } else if (stage == "compressor") reset_keeping_on(want.compressor, d.compressor);
    else if (stage == "deesser") reset_keeping_on(want.deesser, d.deesser);
    else if (stage == "limiter") reset_keeping_on(want.limiter, d.limiter);
    else
        return fail(
            fmt::format("No chain stage \"{}\" to reset: hpf, denoise, gate, gain, eq, enhance, compressor, "
                        "deesser or limiter",
                        bnk::json::excerpt(stage)));
    ChangeList changes;
    const std::string key(stage);
    differing_leaves(now.to_value()[key], want.to_value()[key], key, changes);
    if (changes.empty()) return now;
    return engine_set_path(engine, changes);
}

std::optional<nlohmann::json> engine_read_param_path(EngineShared& engine, std::string_view path) {
    return engine_params_snapshot(engine).value_at(path);
}

std::optional<nlohmann::json> EngineParamAccess::read(std::string_view path) const {
    return engine_read_param_path(*engine_, path);
}

Status EngineParamAccess::write(const ChangeList& changes) const {
    auto r = engine_set_path(*engine_, changes);
    if (!r) return fail(std::move(r.error()));
    return {};
}

void set_block_hold(EngineShared& engine, std::optional<std::string> owner) {
    std::lock_guard g(engine.hold_m);
    engine.block_hold = std::move(owner);
}

bool block_held(EngineShared& engine) {
    std::lock_guard g(engine.hold_m);
    return engine.block_hold.has_value();
}

void set_game_light_denoise(EngineShared& engine, bool light) {
    bool deep_changed = false;
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        if (c.game_light_denoise == light) return;
        // The override only matters while DeepFilterNet would run; the status tells
        // the denoiser in use, so it goes out only when that changes.
        const auto chain = build_dsp_params(c.params).chain;
        deep_changed = chain.denoise_on && chain.denoise_deep;
        c.game_light_denoise = light;
        publish_dsp_block(c, compose_dsp_block(c));
    }
    if (deep_changed) emit_engine_status(engine);
}

void reload_neural_voice(EngineShared& engine, bool force) {
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        if (!c.neural_parked || c.neural_reload_in_flight) return;
        if (!force && !neural_wanted(c)) return;
        NeuralLoadState& st = neural_load_state(c);
        if (st.closed) return;
        c.neural_reload_in_flight = true;
        st.reload = NeuralLoadState::Reload{neural_config(c.params.voice.neural), c.params.voice.neural};
    }
    start_neural_load(engine);
}

std::optional<platform::Nanos> neural_idle_time(EngineShared& engine) {
    std::lock_guard g(engine.lock);
    auto& c = engine.core;
    if (!c.clock) return std::nullopt;
    const auto now = c.clock->steady_now();
    if (neural_wanted(c) || !c.neural_voice || !c.neural_wanted_at) {
        c.neural_wanted_at = now;
        return std::nullopt;
    }
    return now > *c.neural_wanted_at ? now - *c.neural_wanted_at : platform::Nanos::zero();
}

bool engine_park_neural_voice(EngineShared& engine, const std::string& reason) {
    std::shared_ptr<NeuralVoice> release;  // stopped and freed after the lock
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        if (!c.neural_voice || neural_wanted(c) || c.neural_reload_in_flight || neural_loading(c)) return false;
        if (c.engine && c.engine->resources) {
            drain_retired_items(*c.engine);
            // A full ring would leave the audio thread running the voice: it stays
            // loaded (and reported so) and the next pass tries again.
            if (!push_engine_resource_checked(*c.engine, ResourceItem{1, nullptr, nullptr})) return false;
        }
        release = std::move(c.neural_voice);
        c.neural_blocks.reset();
        c.neural_loaded_at.reset();
        c.neural_parked = reason;
        publish_dsp_block(c, compose_dsp_block(c));
    }
    release.reset();
    log::info(kEngineLog, "engine: neural voice unloaded ({})", reason);
    emit_engine_status(engine);
    return true;
}

}  // namespace bnk::engine
