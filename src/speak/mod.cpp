/*
 * Holds the speech host's shared operations: settings, state snapshots, the queue of texts,
 * stopping and publication. A text passes through speak_enqueue_text, which cleans it, resolves
 * the voice, applies the limits and wakes the queue's waiters, while engine access goes through
 * the bridge. Changes end in speak_notify, which builds a fresh SpeakState and hands it to the
 * listener. Status, queue, settings, listener and box each have their own mutex, and code here
 * leaves the status, queue and settings locks before notifying.
 */
#include "speak/mod.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "engine/engine.hpp"
#include "engine/params/params_detail.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "platform/platform.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::speak {
namespace {

// Adapts the engine's free functions to the interface the speech host uses. It shares ownership of
// the engine, so the engine object lives at least as long as the bridge.
class EngineBridge final : public SpeakEngineBridge {
public:
    explicit EngineBridge(std::shared_ptr<engine::EngineShared> e) : engine_(std::move(e)) {}
    bool chain_running() override { return engine::speech_chain_running(*engine_); }
    Status start_chain() override {
        auto r = engine::start_engine(*engine_);
        if (!r) return fail(r.error());
        return {};
    }
    // The engine lock covers just the flag and is released before the reload is requested.
    // Clearing the hold only resets the flag and triggers no reload.
    void hold_neural_voice(bool hold) override {
        {
            std::lock_guard g(engine_->lock);
            engine_->core.speak_hold = hold;
        }
        // A parked voice comes back now when the voice settings use it.
        if (hold) engine::reload_neural_voice(*engine_, false);
    }
    std::string neural_status() override {
        std::lock_guard g(engine_->lock);
        const auto& c = engine_->core;
        const auto& n = c.params.voice.neural;
        // Without a neural voice in this process it is simply off.
        if (!n.enabled || !n.model || n.model->empty() || !c.loaders.load_neural) return "off";
        // The order of these checks decides the answer: a reload in flight reports "loading" even
        // while a previous voice is still present. "error" is what remains when a voice is
        // enabled, has a model and a loader, but is neither loading, loaded nor parked.
        if (c.neural_reload_in_flight) return "loading";
        if (c.neural_voice) return "loaded";
        if (c.neural_parked) return "parked";
        return "error";
    }
    Status queue_clip(std::uint32_t id, engine::SpeechClipRef clip, bool raw) override {
        return engine::queue_speech_clip(*engine_, id, std::move(clip), raw);
    }
    void stop_playback() override { engine::stop_speech_playback(*engine_); }
    std::shared_ptr<engine::SpeechPlayback> playback_block() override { return engine::speech_playback(*engine_); }
    void reclaim_clips() override { engine::reclaim_speech_clips(*engine_); }

private:
    std::shared_ptr<engine::EngineShared> engine_;
};

// One template feeds both the text writer and the tree writer, so speak_state_json and
// speak_state_value cannot drift apart in keys or order of writing.
template <class W>
void write_state(W& w, const SpeakState& s) {
    w.begin_object();
    w.key("phase").str(s.phase);
    w.key("text").opt_str(s.text);
    w.key("progress").f32(s.progress);
    w.key("durationSecs").f32(s.durationSecs);
    w.key("raw").boolean(s.raw);
    w.key("queued").u64(s.queued);
    w.key("error").opt_str(s.error);
    w.key("history").begin_array();
    for (const auto& h : s.history) w.str(h);
    w.end_array();
    w.key("phrases").begin_array();
    for (const auto& p : s.phrases) {
        w.begin_object();
        w.key("label").str(p.label);
        w.key("text").str(p.text);
        w.end_object();
    }
    w.end_array();
    w.key("chainRunning").boolean(s.chainRunning);
    w.key("neural").str(s.neural);
    w.end_object();
}

void write_levels(SpeakHost& host, const SpeakSettings& s) {
    if (auto pb = host.bridge->playback_block()) {
        // Relaxed stores are enough because each level is a value on its own and publishes no
        // other data. Without a playback block nothing is written.
        pb->headphone_level.store(s.monitor, std::memory_order_relaxed);
        pb->auto_mute.store(s.autoMute, std::memory_order_relaxed);
    }
}

// Guards the pointer g_published, not the host behind it, whose parts have their own locks.
std::mutex g_published_m;
std::shared_ptr<SpeakHost> g_published;

// First pass: exact id, or the name ignoring ASCII case; second: the name contains it.
std::optional<std::string> resolve_voice(const std::vector<VoiceInfo>& voices, const std::string& wanted) {
    auto ascii_lower = [](std::string s) {
        // Changes only the bytes A to Z, so the bytes of multi-byte UTF-8 characters pass through
        // untouched.
        for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return s;
    };
    const std::string lw = ascii_lower(wanted);
    // This pass covers the whole list before any partial match is tried. With "Anna Desktop"
    // listed before "Anna", asking for "anna" picks "Anna", whereas "desk" fails here and finds
    // "Anna Desktop" in the second pass. Among equal matches the first listed wins.
    for (const auto& v : voices)
        if (v.id == wanted || ascii_lower(v.name) == lw) return v.id;
    const std::string uw = engine::detail::to_lower_utf8(wanted);
    for (const auto& v : voices)
        if (engine::detail::to_lower_utf8(v.name).find(uw) != std::string::npos) return v.id;
    return std::nullopt;
}

}  // namespace

std::shared_ptr<SpeakEngineBridge> engine_bridge(std::shared_ptr<engine::EngineShared> engine) {
    return std::make_shared<EngineBridge>(std::move(engine));
}

std::string speak_state_json(const SpeakState& s) {
    json::Writer w(json::Layout::Compact, 256);
    write_state(w, s);
    return w.take();
}

nlohmann::json speak_state_value(const SpeakState& s) {
    json::TreeWriter w;
    write_state(w, s);
    return w.take();
}

SpeakHost::SpeakHost(std::optional<std::filesystem::path> p, std::shared_ptr<SpeakEngineBridge> b,
                     std::shared_ptr<SpeechSynth> s, platform::Clock& c, SpeakSettings initial)
    : path(std::move(p)), bridge(std::move(b)), synth(std::move(s)), clock(c), settings(std::move(initial)) {
    // The status keeps its own copy of the phrases, so a snapshot can read them under status_m
    // alone. It reads the settings member because initial has already been moved from.
    status.phrases = settings.phrases;
}

std::shared_ptr<SpeakHost> make_speak_host(std::optional<std::filesystem::path> path,
                                           std::shared_ptr<SpeakEngineBridge> bridge,
                                           std::shared_ptr<SpeechSynth> synth, platform::Clock& clock) {
    SpeakSettings s = load_speak_settings(path);
    auto host = std::make_shared<SpeakHost>(std::move(path), std::move(bridge), std::move(synth), clock, std::move(s));
    // Pushes the loaded levels to the playback block at once, so they apply before any patch is
    // made.
    write_levels(*host, speak_settings_copy(*host));
    return host;
}

std::shared_ptr<SpeakHost> speak_load_state(std::shared_ptr<engine::EngineShared> engine,
                                            std::shared_ptr<platform::SpeechVoices> voices) {
    std::optional<std::filesystem::path> path;
    // Without a data directory the path stays empty, and apply_speak_patch then keeps changes in
    // memory only.
    if (auto dir = settings::app_data_dir()) path = *dir / "speak.json";
    platform::Clock& clock = engine->platform().clock();
    return make_speak_host(std::move(path), engine_bridge(engine), std::make_shared<SpeechSynth>(std::move(voices)),
                           clock);
}

// Gathers the state from several sources in turn, without nesting status_m and queue_m. The parts
// may therefore come from slightly different moments, for example a queue count newer than the
// phase.
SpeakState speak_build_state(SpeakHost& host) {
    SpeakState s;
    {
        std::lock_guard g(host.status_m);
        const auto& st = host.status;
        s.phase = st.phase;
        s.text = st.text;
        s.progress = st.progress;
        s.durationSecs = st.durationSecs;
        s.raw = st.raw;
        s.error = st.error;
        s.history = st.history;
        s.phrases = st.phrases;
    }
    {
        std::lock_guard g(host.queue_m);
        s.queued = host.queue.size();
    }
    s.chainRunning = host.bridge->chain_running();
    s.neural = host.bridge->neural_status();
    return s;
}

void speak_notify(SpeakHost& host) {
    // Built under the listener's lock: a state built before another thread's newer one
    // must not reach the listener after it (a stale "idle" while the job speaks).
    std::lock_guard g(host.listener_m);
    // Building the state takes status_m and queue_m, so a caller must have released both before it
    // notifies.
    if (host.listener) host.listener(speak_build_state(host));
}

void speak_set_phase(SpeakHost& host, std::string_view phase, std::optional<std::string> text, bool raw) {
    {
        std::lock_guard g(host.status_m);
        host.status.phase = std::string(phase);
        host.status.text = std::move(text);
        host.status.raw = raw;
        // Progress and duration belong to the previous phase's clip, so each phase change starts
        // them at zero.
        host.status.progress = 0.0f;
        host.status.durationSecs = 0.0f;
    }
    speak_notify(host);
}

SpeakSettings speak_settings_copy(SpeakHost& host) {
    std::lock_guard g(host.settings_m);
    return host.settings;
}

Result<SpeakSettings> apply_speak_patch(SpeakHost& host, const SpeakPatch& patch) {
    // Held from the copy to the notification. Otherwise two patches, one changing monitor and one
    // autoMute, could start from the same copy, and the later write would drop the earlier change.
    std::lock_guard serial(host.patch_m);
    auto next = patched_settings(speak_settings_copy(host), patch);
    if (!next) return fail(next.error());
    if (host.path) {
        // The file is written before memory changes, so a failed write returns its error and
        // leaves the running settings as they were.
        if (auto w = settings::write_json_text_atomically(*host.path, settings_file_text(*next)); !w)
            return fail(w.error());
    }
    {
        std::lock_guard g(host.settings_m);
        host.settings = *next;
    }
    write_levels(host, *next);
    {
        std::lock_guard g(host.status_m);
        // Refreshes the copy the constructor made; without this, snapshots would go on showing the
        // old phrases.
        host.status.phrases = next->phrases;
    }
    speak_notify(host);
    return next;
}

Result<SpeakState> speak_enqueue_text(SpeakHost& host, std::string_view text, std::optional<std::string> voice,
                                      std::optional<bool> raw, bool from_remote) {
    // 1. The text.
    auto cleaned = clean_speech_text(text);
    if (!cleaned) return fail(cleaned.error());
    // 2. The voice, by id or name.
    std::optional<std::string> voice_id;
    if (voice) {
        const std::string wanted(engine::detail::trim_unicode(*voice));
        // A voice name that is blank after trimming counts as no voice requested, so voice_id
        // stays empty.
        if (!wanted.empty()) {
            const VoicesReply listed = list_windows_voices(host, false);
            voice_id = resolve_voice(listed.voices, wanted);
            if (!voice_id)
                return fail("No installed voice called \"" + bnk::json::excerpt(wanted) +
                            "\" (speak.voices lists them)");
        }
    }
    // 3. The phone and the API: at most 20 texts a minute.
    if (from_remote) {
        std::lock_guard g(host.rate_m);
        const auto now = host.clock.steady_now();
        // Drops entries from the front, where the oldest are. The cast cuts to whole seconds, so
        // an entry 59.9 seconds old counts as 59 and stays, and one of 60.0 is removed.
        while (!host.remote_window.empty() &&
               std::chrono::duration_cast<std::chrono::seconds>(now - host.remote_window.front()).count() >= 60)
            host.remote_window.pop_front();
        if (host.remote_window.size() >= kRemotePerMinute)
            return fail(fmt::format("Typed speech from the phone or the API is limited to {} a minute; wait a moment",
                                    kRemotePerMinute));
        // Reached only by texts that passed the cleaning, voice and rate checks, so texts refused
        // by those use up none of the allowance.
        host.remote_window.push_back(now);
    }
    // 4. The queue.
    {
        std::lock_guard g(host.queue_m);
        // The size check and the push share one lock, so two callers cannot both take the last
        // free place.
        if (host.queue.size() >= kMaxWaiting)
            return fail(fmt::format("{} texts are already waiting; stop or wait for them first", host.queue.size()));
        host.queue.push_back(SpeakJob{*cleaned, voice_id, raw});
    }
    // 5. History and error.
    {
        std::lock_guard g(host.status_m);
        auto& h = host.status.history;
        // Removing an equal entry first moves a repeated text to the end instead of listing it
        // twice: a, b, c followed by a gives b, c, a. The excess is then cut from the front, where
        // the oldest entries are.
        std::erase(h, *cleaned);
        h.push_back(*cleaned);
        if (h.size() > kHistory) h.erase(h.begin(), h.begin() + static_cast<std::ptrdiff_t>(h.size() - kHistory));
        // An accepted text clears the last error; a refused one returned earlier and leaves both
        // error and history alone.
        host.status.error.reset();
    }
    // 6-7.
    host.queue_cv.notify_all();
    speak_notify(host);
    return speak_build_state(host);
}

SpeakState speak_stop_all(SpeakHost& host) {
    {
        std::lock_guard g(host.queue_m);
        // Waiting texts go first, so that stopping the current one does not simply let the next
        // begin.
        host.queue.clear();
    }
    // A counter needs no reset after a stop: a reader can compare it with a value it noted earlier
    // to see that a stop came in between.
    host.stop_counter.fetch_add(1);
    host.bridge->stop_playback();
    speak_notify(host);
    return speak_build_state(host);
}

Status open_speak_box(SpeakHost& host) {
    std::shared_ptr<BoxController> box;
    {
        std::lock_guard g(host.box_m);
        if (!host.box || !*host.box) return fail(std::string(kNoBox));
        box = host.box;
    }
    try {
        // Success means only that the thread started. The box opens on that detached thread, so a
        // failure there is logged and does not reach the caller. The captured pointer keeps the
        // controller alive independently of the host.
        crash::start_thread("bnk-speak-box", [box] {
            if (auto r = (*box)(true); !r) log::warn(kSpeakLog, "speak: {}", r.error());
        }).detach();
    } catch (const std::system_error& e) {
        return fail(std::string("Could not open the speak box: ") + e.what());
    }
    return {};
}

// Passing null withdraws the host. Callers that already fetched it keep a valid object until they
// release their pointer.
void publish_speak_host(std::shared_ptr<SpeakHost> host) {
    std::lock_guard g(g_published_m);
    g_published = std::move(host);
}

std::shared_ptr<SpeakHost> published_speak_host() {
    std::lock_guard g(g_published_m);
    return g_published;
}

}  // namespace bnk::speak
