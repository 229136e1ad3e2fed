// The engine's live changes, narrower operations and the hooks other modules hand it.
#include "engine/engine.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/cohost/wake.hpp"
#include "engine/dsp/voice/vocoder.hpp"
#include "engine/looper/link.hpp"
#include "engine/looper/node.hpp"
#include "engine/neural_load.hpp"
#include "log/threads.hpp"

#include <nlohmann/json.hpp>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "log/log.hpp"
#include "platform/clock.hpp"
#include "platform/device_names.hpp"
#include "engine/capture_loop.hpp"
#include "engine/metering/meter_events.hpp"
#include "engine/dsp/voice/resource.hpp"
#include "engine/params/params_file.hpp"
#include "engine/vmix_levels.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"

namespace bnk::engine {

// ---- live changes --------------------------------------------------------------------

bool engine_path_needs_restart(std::string_view path) {
    // These settings shape what a run opens, so set_engine_param answers a change to one with a
    // whole engine start instead of a new parameter block.
    return path == "inputDevice" || path == "outputDevice" || path == "monitorDevice" || path == "cohost.enabled" ||
           path == "sidetone.deviceMode";
}

bool engine_path_is_live_only(std::string_view path) {
    // Paths of momentary state: set_engine_param and the deferred batch apply them like any other
    // setting but ask for no save on their account.
    return path == "tune.hard" || path == "voice.held" || path == "monitorRaw" || path == "harmony.held" ||
           path == "tune.midiTarget" || path == "harmony.midiNotes" || path == "tune.vibratoCents" ||
           path == "harmony.midiLevels";
}

namespace {
// Changes to these paths make set_engine_param send a status event besides the parameters event.
bool is_status_path(std::string_view p) {
    return p == "tune.enabled" || p == "denoise.model" || p == "monitorDevice" || p == "denoise.enabled" ||
           p == "limiter.enabled" || p.starts_with("voice.") || p.starts_with("buffer.") || p.starts_with("sidetone.") ||
           p.starts_with("cohost.") || p.starts_with("monitorFx.");
}
}  // namespace

// Stores one value, then brings the running chain, the neural voice and the listeners in line with
// it. Everything that reads or writes the core happens in the locked block; the follow-up calls
// run after it, since the engine lock is not recursive. `quiet` sends no events from here, begins
// no restart and leaves the save to the pending flag.
Status set_engine_param(EngineShared& engine, std::string_view path, const nlohmann::json& value, bool quiet) {
    bool restart = false;
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        EngineParams kept = c.params;
        // A refused path or value puts the earlier record back whole, so nothing set_path may have
        // touched on the way stays behind.
        if (auto r = c.params.set_path(path, value); !r) {
            c.params = std::move(kept);
            return r;
        }
        // The second check sees the new record beside the old one; if it fails, the change is
        // undone before anything is saved or published.
        if (auto r = engine_apply_params(c, kept); !r) {
            c.params = std::move(kept);
            return r;
        }
        if (!engine_path_is_live_only(path)) {
            if (quiet) engine.pending_save.store(true);
            else engine.saver.request(c.params);  // written off the lock, merged with a burst
        }
        const bool healthy = healthy_locked(c);
        // Without a healthy chain there is nothing to restart or to feed: the value is only
        // stored, and the next start picks it up from the record.
        restart = engine_path_needs_restart(path) && healthy;
        // A restart builds its own block, and while an owner holds the block the new value waits
        // in the parameters unpublished.
        if (!restart && healthy && !block_held(engine)) {
            publish_dsp_block(c, compose_dsp_block(c));
            // The safety buffer also lives in an atomic of the run, counted in frames at 48 kHz:
            // 10 ms is 480 frames, so 30 ms becomes 3 * 480 = 1440.
            if (path.starts_with("buffer."))
                c.engine->safety_frames->store(static_cast<std::uint64_t>(c.params.buffer.safetyMs / 10) * 480);
        }
        c.input_name = c.params.inputDevice;
        c.output_name = c.params.outputDevice;
        c.monitor_name = c.params.monitorDevice;
    }
    // A path the status shows is announced below, once.
    start_neural_load(engine, quiet || restart || !is_status_path(path));
    if (path.starts_with("voice.")) reload_neural_voice(engine, false);
    if (quiet) return {};
    // Starting comes after the engine lock is released, because the start/stop lock may only be
    // taken before it. When the start fails, the caller gets the error but the new setting stays
    // stored.
    if (restart) {
        auto r = start_engine(engine);
        if (!r) return fail(r.error());
        emit_engine_params(engine);
        return {};
    }
    if (is_status_path(path)) emit_engine_status(engine);
    emit_engine_params(engine);
    // The echo state follows at once, on this (worker) thread, so the answer and
    // "aec:status" already carry the change.
    if (path.starts_with("aec.")) refresh_aec_reference(engine);
    // The cohost lock is never taken together with the engine lock, which is why this waits until
    // the change is complete.
    if (path.starts_with("cohost.")) cohost::sync_cohosts(engine);
    return {};
}

// Applies a batch with one publish and no events sent from here. Saving is left to the pending
// flag, and a device path in the batch is stored without starting the engine again.
void set_engine_params_deferred(EngineShared& engine, const ChangeList& changes) {
    bool voice = false;
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        const EngineParams kept = c.params;
        // The batch is built on a copy, so the live record changes in one step once all values
        // have been tried.
        EngineParams work = c.params;
        bool all = true;
        for (const auto& [path, value] : changes)
            if (!work.set_path(path, value)) {
                all = false;
                break;
            }
        if (!all) {
            // Rare: a refused value is skipped on its own, the others still land.
            work = c.params;
            // Begins again from the untouched record and tries each value on a throwaway copy.
            // With A accepted, B refused and C accepted, the first pass stops at B, and this one
            // ends with A and C.
            for (const auto& [path, value] : changes) {
                EngineParams one = work;
                if (one.set_path(path, value)) work = std::move(one);
            }
        }
        c.params = std::move(work);
        // If the combined record cannot be applied, the whole batch is dropped, before the save
        // flag is set or a block is published.
        if (!engine_apply_params(c, kept)) {
            c.params = kept;
            return;
        }
        for (const auto& [path, value] : changes) {
            if (!engine_path_is_live_only(path)) engine.pending_save.store(true);
            voice = voice || path.starts_with("voice.");
        }
        if (healthy_locked(c)) publish_dsp_block(c, compose_dsp_block(c));
    }
    start_neural_load(engine);
    if (voice) reload_neural_voice(engine, false);
}

Result<EngineParams> set_engine_param_and_snapshot(EngineShared& engine, std::string_view path,
                                                   const nlohmann::json& value) {
    // Asked from outside (a page, the phone, the local API): the chain recording one of
    // Brannock's own devices, or the monitor playing into one, feeds Brannock its own sound.
    if (value.is_string()) {
        // Only strings can name a device; a value of another type goes straight on to set_path,
        // which decides whether to take it.
        const auto& name = value.get_ref<const std::string&>();
        if (path == "inputDevice" && !platform::is_real_microphone(name)) return fail(platform::not_a_microphone_text(name));
        if (path == "monitorDevice" && !platform::is_real_output(name)) return fail(platform::not_an_output_text(name));
    }
    if (auto r = set_engine_param(engine, path, value, false); !r) return fail(r.error());
    // Read after the change has released the lock, so a change from another thread in between
    // shows up in the answer too.
    return engine_params_snapshot(engine);
}

// ---- narrower operations ---------------------------------------------------------------

Result<EngineParams> replace_voice_params(EngineShared& engine, Voice voice) {
    // Filled under the lock, so the caller gets the record exactly as this change left it,
    // whatever other threads do while the events go out.
    EngineParams copy;
    {
        std::lock_guard g(engine.lock);
        auto& c = engine.core;
        EngineParams kept = c.params;
        sanitize_voice(voice);
        // Loading a preset never changes whether push-to-voice is being held.
        voice.held = c.params.voice.held;
        c.params.voice = std::move(voice);
        if (auto r = engine_apply_params(c, kept); !r) {
            c.params = std::move(kept);
            return fail(r.error());
        }
        engine.saver.request(c.params);
        if (healthy_locked(c)) publish_dsp_block(c, compose_dsp_block(c));
        copy = c.params;
    }
    start_neural_load(engine, false);
    reload_neural_voice(engine, false);
    emit_engine_status(engine);
    emit_engine_params(engine);
    return copy;
}

// Answers whether the output changed: false means the role already had that device. The monitor is
// an engine parameter, while the other two roles belong to modules that install their own setters.
Result<bool> set_output_role_device(EngineShared& engine, OutputRole role, const RoleDevice& device) {
    if (role == OutputRole::Monitor) {
        {
            std::lock_guard g(engine.lock);
            // The lock ends with this scope because set_engine_param takes it again. Leaving early
            // for the same name spares a needless restart.
            if (engine.core.params.monitorDevice == device.name) return false;
        }
        if (auto r = set_engine_param(engine, "monitorDevice", nlohmann::json(device.name), false); !r)
            return fail(r.error());
        return true;
    }
    std::function<Result<bool>(const RoleDevice&)> setter;
    {
        // The setter is copied out and called without the lock, so it may take its time or reach
        // the neighbours itself without blocking or deadlocking.
        std::lock_guard g(engine.neighbours_m);
        setter = role == OutputRole::Speakers ? engine.neighbours.speakers_role : engine.neighbours.mixer_role;
    }
    if (!setter)
        return fail(role == OutputRole::Speakers ? "The speakers chain is not available" : "The mixer is not available");
    return setter(device);
}

// Keeps up to nine taps and averages the eight gaps between them. Taps at 0, 0.5 and 1.0 s give 60
// / (1.0 / 2) = 120 bpm.
Result<TapResult> music_tap_tempo(EngineShared& engine) {
    const double now = std::chrono::duration<double>(engine.platform().clock().steady_now().time_since_epoch()).count();
    std::size_t n = 0;
    float bpm = 0.0f;
    {
        std::lock_guard g(engine.taps_m);
        auto& t = engine.taps;
        // A pause of more than 2 s starts a new count, as does a time that has not moved forward;
        // the second case also keeps the span below from being zero.
        if (!t.empty() && (t.back() >= now || now - t.back() > 2.0)) t.clear();
        const bool was_full = t.size() >= 9;
        t.push_back(now);
        if (was_full) t.erase(t.begin());
        n = t.size();
        if (n >= 2) {
            const double raw = 60.0 / ((t.back() - t.front()) / static_cast<double>(n - 1));
            const float narrowed = static_cast<float>(raw);
            // Rounded to a tenth, then held to 40 to 240: gaps of 0.47 s give 127.7, and gaps of a
            // full 2 s give 30, which is raised to 40.
            bpm = std::clamp(std::round(narrowed * 10.0f) / 10.0f, 40.0f, 240.0f);
        }
    }
    // One tap has no gap to measure, so the tempo stays as it is and the count of 1 tells the
    // caller to expect more.
    if (n < 2) return TapResult{engine_params_snapshot(engine), 1};
    if (auto r = set_engine_param(engine, "music.tempo", nlohmann::json(bpm), false); !r) return fail(r.error());
    return TapResult{engine_params_snapshot(engine), static_cast<std::uint32_t>(n)};
}

// Following switches the source first and then takes over the clock's current tempo, if there is
// one.
Status set_music_source(EngineShared& engine, bool follow) {
    const std::string current = engine_params_snapshot(engine).music.source;
    if (follow) {
        if (auto r = set_engine_param(engine, "music.source", nlohmann::json("midiClock"), false); !r) return r;
        std::function<std::optional<float>()> tempo;
        std::function<Status(float)> set_tempo;
        {
            std::lock_guard g(engine.neighbours_m);
            tempo = engine.neighbours.midi_clock_tempo;
            set_tempo = engine.neighbours.set_session_tempo;
        }
        // Both functions must be installed and the clock must have a reading; otherwise the source
        // is still switched and the tempo left alone.
        if (tempo && set_tempo)
            if (auto bpm = tempo()) return set_tempo(*bpm);
        return {};
    }
    // Only a source that was following the clock falls back to manual; any other choice is kept.
    if (current == "midiClock") return set_engine_param(engine, "music.source", nlohmann::json("manual"), false);
    return {};
}

namespace {
// Empties the return ring under the speech lock; the clips are freed by the caller's
// stack, outside the lock.
std::vector<SpeechClipRef> take_returned_clips(EngineShared& engine) {
    std::vector<SpeechClipRef> back;
    if (!engine.speech_returns) return back;
    SpeechClipRef clip;
    while (engine.speech_returns.try_pop(clip)) back.push_back(std::move(clip));
    return back;
}
}  // namespace

bool speech_chain_running(EngineShared& engine) {
    std::lock_guard g(engine.speak_m);
    // Having the control end is not enough: when it is the sole owner, no chain holds the other
    // end to take commands.
    return engine.speech_commands && !engine.speech_commands.sole_owner();
}

Status queue_speech_clip(EngineShared& engine, std::uint32_t id, SpeechClipRef clip, bool raw) {
    // Declared outside the locked scope so that returned clips are freed after the speech lock is
    // released.
    std::vector<SpeechClipRef> back;
    Status result;
    {
        std::lock_guard g(engine.speak_m);
        back = take_returned_clips(engine);
        if (!engine.speech_commands || engine.speech_commands.sole_owner()) {
            result = fail("The mic chain is not running");
        } else {
            SpeechCommand cmd{SpeechCommand::kPlay, static_cast<std::uint8_t>(raw ? 1 : 0), id, std::move(clip)};
            // A full ring refuses at once instead of waiting, and the caller is told to try again.
            if (!engine.speech_commands.try_push(std::move(cmd))) result = fail("Typed speech is busy; try again");
        }
    }
    return result;
}

// The default-built command travels in the same ring as the clips, so it lies behind those already
// queued.
void stop_speech_playback(EngineShared& engine) {
    std::lock_guard g(engine.speak_m);
    if (engine.speech_commands && engine.speech_commands.free_space() > 0)
        (void)engine.speech_commands.try_push(SpeechCommand{});
}

std::shared_ptr<SpeechPlayback> speech_playback(EngineShared& engine) {
    std::lock_guard g(engine.speak_m);
    return engine.speech_playback;
}

void reclaim_speech_clips(EngineShared& engine) {
    // Must stay above the guard: locals are destroyed in reverse order, so the lock opens first
    // and the clips are freed after it.
    std::vector<SpeechClipRef> back;
    std::lock_guard g(engine.speak_m);
    back = take_returned_clips(engine);
}

void set_soundboard_hook(EngineShared& engine, std::shared_ptr<SoundboardHostingHook> hook) {
    std::lock_guard g(engine.soundboard_m);
    engine.soundboard_hook = std::move(hook);
}

void set_virtual_mic_hook(EngineShared& engine, std::shared_ptr<VirtualMicHook> hook) {
    std::lock_guard g(engine.vmic_m);
    engine.vmic_hook = std::move(hook);
}

// Empty unless a run is up without an error. Each output's error slot is locked inside the engine
// lock, so code holding a slot must not ask for the engine lock.
std::vector<VirtualMicOutputStatus> live_vmic_output_status(EngineShared& engine) {
    std::vector<VirtualMicOutputStatus> out;
    std::lock_guard g(engine.lock);
    const auto& c = engine.core;
    if (!c.running || c.error || !c.engine) return out;
    for (const auto& o : c.engine->vmic_outputs) {
        VirtualMicOutputStatus st{o.number, o.name, std::nullopt, o.latency_ms, false};
        if (o.error) {
            std::lock_guard e(o.error->m);
            st.error = o.error->text;
        }
        // An output counts as working only with a measured latency and no error, so a planned one
        // that never opened is listed but not ok.
        st.ok = o.latency_ms > 0.0f && !st.error;
        out.push_back(std::move(st));
    }
    return out;
}

void set_analysis_hooks(EngineShared& engine, std::shared_ptr<const AnalysisHooks> hooks) {
    std::lock_guard g(engine.analysis_m);
    engine.analysis = std::move(hooks);
}

EngineRecTapReader take_engine_record_tap(EngineShared& engine) {
    std::lock_guard g(engine.rec_tap_m);
    // Moves the reader out and leaves an empty one, so a single caller owns it and a second call
    // gets nothing until the slot is filled again.
    return std::exchange(engine.rec_tap, {});
}

VmicRecTapReader take_vmic_record_tap(EngineShared& engine) {
    std::lock_guard g(engine.vmic_tap_m);
    return std::exchange(engine.vmic_tap, {});
}

std::size_t write_music_carrier(EngineShared& engine, std::span<const float> samples) {
    std::lock_guard g(engine.music_m);
    // Without a feed the samples are dropped and 0 is returned. The lock also keeps two writers
    // from pushing at once.
    if (!engine.music_feed) return 0;
    return engine.music_feed.push(samples);
}

}  // namespace bnk::engine
