/*
 * Gathers the singing session into one snapshot, turns it into JSON and hands it to the event
 * sink. build_state collects the callbacks' answers and the fields guarded by m, and emit_state
 * decides whether the snapshot is worth sending. Locks nest in one order: emit_m_, then m, then
 * player_m. Methods ending in _locked take no lock themselves, so their caller must hold m.
 * sing_status_paths works on the finished JSON alone and reduces it to a short status.
 */
#include "sing/session.hpp"

#include <cmath>
#include <utility>

#include "engine/waveform.hpp"
#include "platform/audio.hpp"
#include "sing/records_write.hpp"
#include "sing/recorder.hpp"
#include "sing/render/presets.hpp"

namespace bnk::sing {

namespace {

template <class W>
void write_check(W& w, const ReadyCheck& c) {
    w.begin_object();
    w.key("state").str(c.state);
    w.key("title").str(c.title);
    w.key("fix").opt_str(c.fix);
    w.end_object();
}

// One template serves both the text writer and the tree writer, so the two forms cannot drift
// apart. Each key must be followed by exactly one value, which is why every absent part writes an
// explicit null: readers find the same keys in every state.
template <class W>
void write_state(W& w, const SingState& s) {
    w.begin_object();
    w.key("song");
    if (s.song) {
        const Project& p = s.song->project;
        w.begin_object();
        w.key("name").str(p.name);
        w.key("folder").str(s.song->folder);
        w.key("source");
        detail::write_record(w, p.source);
        w.key("key");
        detail::write_key(w, p.key);
        w.key("tempo");
        detail::write_opt_f32(w, p.tempo);
        w.key("takes");
        detail::write_takes(w, p.takes);
        w.key("chosen");
        if (p.chosen) w.u64(*p.chosen);
        else w.null();
        w.key("pro");
        detail::write_record(w, p.pro);
        w.key("lastRender").value(p.lastRender);
        w.key("saved");
        detail::write_strings(w, p.saved);
        w.key("alignNudgeMs").f32(p.alignNudgeMs);
        w.key("musicReady").boolean(s.song->musicReady);
        // By take number; a take whose vocal could not be read has none.
        w.key("waveforms").begin_object();
        // JSON object keys are strings, so take 3 is stored under "3".
        for (const auto& [n, pairs] : s.song->waveforms) engine::write_waveform(w.key(std::to_string(n)), pairs);
        w.end_object();
        w.end_object();
    } else {
        // With no song the whole object is null, so the paths below /song that sing_status_paths
        // asks for come back null too.
        w.null();
    }
    w.key("ready").begin_object();
    w.key("mic");
    write_check(w, s.mic);
    w.key("headphones");
    write_check(w, s.headphones);
    w.key("music");
    write_check(w, s.music);
    w.key("level");
    if (s.level) {
        w.begin_object();
        w.key("state").str(s.level->state);
        w.key("progress").f32(s.level->progress);
        w.key("secondsLeft").f32(s.level->secondsLeft);
        w.key("verdict").opt_str(s.level->verdict);
        w.key("message").str(s.level->message);
        w.key("peakDb");
        detail::write_opt_f32(w, s.level->peakDb);
        w.key("changeDb");
        detail::write_opt_f32(w, s.level->changeDb);
        w.end_object();
    } else {
        w.null();
    }
    w.end_object();
    w.key("recording");
    if (s.recording) {
        w.begin_object();
        w.key("phase").str(s.recording->phase);
        w.key("count").u64(s.recording->count);
        w.key("take").u64(s.recording->take);
        w.key("elapsedS").f32(s.recording->elapsedS);
        w.key("levelDb").f32(s.recording->levelDb);
        w.key("tooLoud").boolean(s.recording->tooLoud);
        w.end_object();
    } else {
        w.null();
    }
    w.key("lastTake");
    if (s.lastTake) w.u64(*s.lastTake);
    else w.null();
    w.key("job");
    if (s.job) {
        w.begin_object();
        w.key("id").u64(s.job->id);
        w.key("state").str(s.job->state);
        w.key("progress").f32(s.job->progress);
        w.key("step").str(s.job->step);
        w.key("error").opt_str(s.job->error);
        w.end_object();
    } else {
        w.null();
    }
    w.key("playing");
    if (s.playing) {
        w.begin_object();
        w.key("what").str(s.playing->what);
        w.key("playing").boolean(s.playing->playing);
        w.key("positionS").f32(s.playing->positionS);
        w.key("durationS").f32(s.playing->durationS);
        w.key("after").boolean(s.playing->after);
        w.key("hasBefore").boolean(s.playing->hasBefore);
        w.end_object();
    } else {
        w.null();
    }
    w.key("copyright").opt_str(s.copyright);
    w.key("reverbMonitor").boolean(s.reverbMonitor);
    w.key("pitchHelp").boolean(s.pitchHelp);
    w.key("hasAiKey").boolean(s.hasAiKey);
    w.key("styles").begin_array();
    for (const auto& st : s.styles) {
        w.begin_object();
        w.key("id").str(st.id);
        w.key("label").str(st.label);
        w.end_object();
    }
    w.end_array();
    w.key("songs").begin_array();
    for (const auto& song : s.songs) detail::write_record(w, song);
    w.end_array();
    w.key("notes");
    detail::write_strings(w, s.notes);
    w.key("error").opt_str(s.error);
    w.key("seq").u64(s.seq);
    w.end_object();
}

// No engine view and an engine without an input device count as the same case. The device test
// comes first because both later branches read the device's name.
ReadyCheck mic_check(const std::optional<EngineView>& e) {
    if (!e || !e->inputDevice) return {"bad", "No mic picked", "Plug in your mic, then pick it in Audio setup."};
    if (e->running) return {"ok", "Mic: " + *e->inputDevice, std::nullopt};
    return {"warn", "Mic: " + *e->inputDevice + " (not started yet)", "It starts when you pick your song."};
}

constexpr std::string_view kWearHeadphones = "Wear headphones if you can: music from speakers leaks into the recording.";

ReadyCheck headphones_check(const std::optional<RenderEndpoint>& ep, bool voice_song) {
    namespace ff = platform::form_factor;
    if (!ep) return {"unknown", "Headphones: not sure what you are listening on", std::string(kWearHeadphones)};
    // An endpoint without a form factor is treated as Unknown and ends at the last return, as does
    // every kind other than headphones, headset or speakers.
    const std::uint32_t f = ep->form_factor.value_or(ff::Unknown);
    if (f == ff::Headphones || f == ff::Headset) return {"ok", "Headphones: " + ep->name, std::nullopt};
    if (f == ff::Speakers) {
        // A voice song has no music that could leak into the mic, so speakers are fine there.
        if (voice_song) return {"ok", "Playing on " + ep->name, std::nullopt};
        return {"warn", ep->name + " look like speakers", "Use headphones or the music will leak into your recording."};
    }
    return {"unknown", "Playing on " + ep->name, std::string(kWearHeadphones)};
}

// The fallback is used only when the callback is unset. A callback that answers with an empty
// optional has answered, and that empty value is returned.
template <class F>
auto call_or(const F& f, decltype(f()) fallback) {
    return f ? f() : fallback;
}

}  // namespace

std::string SingState::write_json() const {
    bnk::json::Writer w(bnk::json::Layout::Compact, 2048);
    write_state(w, *this);
    return w.take();
}

nlohmann::json SingState::to_value() const {
    bnk::json::TreeWriter w;
    write_state(w, *this);
    return w.take();
}

// Every lookup gives null for a missing path instead of throwing, so a partial state still yields
// a full set of keys.
nlohmann::json sing_status_paths(const nlohmann::json& state) {
    const auto at = [&](const char* ptr) -> nlohmann::json {
        if (!state.is_object()) return nullptr;
        const nlohmann::json::json_pointer p(ptr);
        try {
            return state.contains(p) ? state.at(p) : nlohmann::json(nullptr);
        } catch (const std::exception&) {
            return nullptr;  // a non-object on the way
        }
    };
    // A number rounded half away from zero to `tens` decimals; null otherwise.
    const auto rounded = [](const nlohmann::json& v, double scale) -> nlohmann::json {
        if (!v.is_number()) return nullptr;
        // The scale sets the decimals: 12.34 with scale 10 becomes 123.4, then 123, then 12.3.
        // Progress uses 100, so 0.456 becomes 0.46.
        const double r = std::round(v.get<double>() * scale) / scale;
        // Scaling a huge number can overflow to infinity, which JSON cannot hold.
        if (!std::isfinite(r)) return nullptr;
        return r;
    };
    nlohmann::json out = nlohmann::json::object();
    out["song"] = at("/song/name");
    const auto takes = at("/song/takes");
    out["takes"] = static_cast<std::uint64_t>(takes.is_array() ? takes.size() : 0);
    out["key"] = at("/song/key/name");
    out["recording"] = at("/recording/phase");
    out["elapsedS"] = rounded(at("/recording/elapsedS"), 10.0);
    out["tooLoud"] = at("/recording/tooLoud");
    out["lastTake"] = at("/lastTake");
    const auto job = at("/job");
    // Null stays null, meaning no job. A value of any other non-object type keeps the job's three
    // keys, each null, so readers can tell it from no job.
    if (job.is_null()) {
        out["job"] = nullptr;
    } else if (job.is_object()) {
        out["job"] = {{"state", job.value("state", nlohmann::json(nullptr))},
                      {"progress", rounded(job.value("progress", nlohmann::json(nullptr)), 100.0)},
                      {"step", job.value("step", nlohmann::json(nullptr))}};
    } else {
        out["job"] = {{"state", nullptr}, {"progress", nullptr}, {"step", nullptr}};
    }
    out["finished"] = !at("/song/lastRender").is_null();
    out["engine"] = at("/song/lastRender/engine");
    out["error"] = at("/error");
    return out;
}

float seconds_since(platform::SteadyTime from, platform::SteadyTime now) {
    // A start that lies in the future counts as zero rather than as negative time.
    if (now <= from) return 0.0f;
    const auto ns = (now - from).count();
    // Whole seconds and the remainder are converted apart to keep the fraction exact for long
    // spans: 2,500,000,000 ns becomes 2 + 0.5.
    return static_cast<float>(static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9);
}

// Counts 3, 2, 1 over three seconds: 0.4 s elapsed leaves 2.6, shown as 3, and 2.0 s leaves 1.
// From 3 s on nothing is left, but the clamp still shows 1 until the phase changes.
std::uint8_t count_in_number(float elapsed) {
    const float left = std::ceil(std::max(3.0f - elapsed, 0.0f));
    return static_cast<std::uint8_t>(std::clamp(left, 1.0f, 3.0f));
}

// Any callback in the links may be unset, so each use in this code tests it before calling. A null
// clock falls back to the platform's own.
SingSession::SingSession(SingLinks links, std::shared_ptr<platform::Clock> clock)
    : links_(std::move(links)), clock_(clock ? std::move(clock) : platform::clock_ptr()) {}

// A reading of waveforms still under way ends with the session.
SingSession::~SingSession() { stop_waveforms(); }

// The first sink stays for the life of the session; later calls are ignored. set_waker, by
// contrast, replaces the earlier one.
void SingSession::set_event_sink(std::function<void(std::string_view, std::string)> sink) {
    std::lock_guard g(sink_m_);
    if (!sink_) sink_ = std::move(sink);
}

// Takes m itself, and player_m inside it, so emit_state calls it with m free. The result is a copy
// that can be serialised after the locks are gone.
SingState SingSession::build_state() {
    SingState s;
    // Slow reads first, outside the lock: the song list and the key's presence.
    s.hasAiKey = call_or(links_.has_ai_key, false);
    if (links_.songs_folder) {
        if (auto folder = links_.songs_folder()) s.songs = sing_list_projects(*folder);
    }
    for (const auto& p : render::STYLE_PRESETS) s.styles.push_back({std::string(p.id), std::string(p.label)});

    std::lock_guard g(m);
    // Numbers are given per snapshot built, not per event sent, so a receiver can see gaps but a
    // later state has the higher number.
    s.seq = ++state_seq_;
    const platform::SteadyTime now = clock_->steady_now();
    // 1. Song.
    if (song && song_folder) s.song = SongView{song_folder->string(), *song, applied, take_waveforms};
    // 2. Level check.
    s.level = level;
    // 3. Recording.
    if (phase != kPhaseIdle) {
        // Count and elapsed time share phase_start: the count-in shows it as a number with elapsed
        // at 0, and recording shows it as seconds with the count at 0. While finishing, the level
        // is pinned to the floor so the meter does not keep its last reading.
        RecordingView r;
        r.take = take_n;
        const float elapsed = seconds_since(phase_start, now);
        if (phase == kPhaseFinishing) {
            r.phase = "finishing";
            r.levelDb = kLevelFloorDb;
        } else {
            r.phase = phase == kPhaseCountIn ? "countIn" : "recording";
            r.count = phase == kPhaseCountIn ? count_in_number(elapsed) : 0;
            r.elapsedS = phase == kPhaseRecording ? elapsed : 0.0f;
            r.levelDb = input_level;
            // Strictly above -3 dB: a level of exactly -3.0 is not yet too loud.
            r.tooLoud = input_level > -3.0f;
        }
        s.recording = r;
    }
    // 4. Mic.
    const std::optional<EngineView> engine = call_or(links_.engine, std::optional<EngineView>{});
    s.mic = mic_check(engine);
    // 5. Listening device.
    const std::string kind = song ? song->source.kind : std::string();
    const bool with_music = song && kind != "voice";
    std::optional<std::string> device;
    // Without music the singer hears only the monitor, so its device decides; with music it is the
    // speakers output. In both cases the engine's or speakers' current device wins over the one in
    // the parameters, and the general listening device is the last resort.
    if (!with_music) {
        if (engine && engine->monitorDevice) device = engine->monitorDevice;
        if (!device) device = call_or(links_.params_monitor_device, std::optional<std::string>{});
    } else {
        device = call_or(links_.speakers_output, std::optional<std::string>{});
        if (!device) device = call_or(links_.speakers_params_output, std::optional<std::string>{});
    }
    if (!device && links_.listening_device) {
        if (auto d = links_.listening_device()) device = *d;
    }
    // 6. Headphones.
    std::optional<RenderEndpoint> ep;
    // With no device or no lookup the endpoint stays empty, and the headphones check reports that
    // it is not sure.
    if (device && links_.find_render) ep = links_.find_render(*device);
    s.headphones = headphones_check(ep, song && kind == "voice");
    // 7. Music.
    if (!song) s.music = {"unknown", "No song picked yet", std::nullopt};
    else if (kind == "voice") s.music = {"ok", "Just your voice", std::nullopt};
    else if (applied) s.music = {"ok", "Music is ready", std::nullopt};
    else s.music = {"warn", "Music not set up yet", "Press Record and Brannock sets it up."};
    // 8, 9.
    if (song && kind == "app") s.copyright = std::string(kCopyrightNotice);
    s.job = job_view;
    s.lastTake = lastTake;
    // 10. Playback.
    {
        // Code that needs both locks must take m before player_m, as here, or two threads can
        // block each other.
        std::lock_guard pg(player_m);
        if (player && player->handle) {
            const Playback& h = *player->handle;
            PlayerView v;
            v.what = player->what;
            v.playing = !h.ended.load();
            const std::uint64_t len = h.length.load();
            // The position is held to the length, so a counter that has run past the end does not
            // show more than the duration. With a length of 480,000 and a position of 480,512 it
            // shows 10.0 s.
            v.positionS = static_cast<float>(static_cast<double>(std::min(h.position.load(), len)) / 48000.0);
            v.durationS = static_cast<float>(static_cast<double>(h.length.load()) / 48000.0);
            v.after = h.after.load();
            v.hasBefore = player->hasBefore;
            s.playing = v;
        }
    }
    // 11, 14.
    s.reverbMonitor = reverbMonitor;
    s.pitchHelp = pitchHelp;
    s.notes = notes;
    s.error = message;
    return s;
}

void SingSession::set_waker(std::function<void()> waker) {
    std::lock_guard g(waker_m_);
    waker_ = std::move(waker);
}

// Unforced calls are cheap to repeat: an unchanged or too early state is dropped. A forced call
// skips both tests and also runs the waker, even when no sink is set.
void SingSession::emit_state(bool force) {
    if (force) {
        std::lock_guard g(waker_m_);
        if (waker_) waker_();
    }
    {
        std::lock_guard g(sink_m_);
        if (!sink_) return;
    }
    // Held until the sink returns, so events leave in the order of their numbers and two threads
    // cannot send snapshots crosswise.
    std::lock_guard emitting(emit_m_);
    SingState state = build_state();
    // Compared without its number, which differs every time.
    std::string text;
    // The number is set to zero for the comparison text and put back before the payload is made.
    const std::uint64_t seq = std::exchange(state.seq, 0);
    try {
        text = state.write_json();
    } catch (const std::exception&) {
        text.clear();
    }
    state.seq = seq;
    {
        std::lock_guard g(m);
        const platform::SteadyTime now = clock_->steady_now();
        if (!force) {
            if (text == last_text_) return;
            // At most eight unforced events go out per second. A state dropped here is not stored
            // in last_text_, so a later call still sees the difference and sends it; without a
            // later call it stays unsent. A clock reading before the last event is dropped as
            // well.
            if (last_emit_ && (now < *last_emit_ || now - *last_emit_ < std::chrono::milliseconds(125))) return;
        }
        last_text_ = text;
        last_emit_ = now;
    }
    std::string payload;
    try {
        // The tree is built and dumped outside m, as this is the long part. dump throws on text
        // that is not valid UTF-8, and the event then carries a plain null.
        payload = state.to_value().dump();
    } catch (const std::exception&) {
        payload = "null";
    }
    std::function<void(std::string_view, std::string)> sink;
    {
        std::lock_guard g(sink_m_);
        // The sink is copied so that it runs without sink_m_ held.
        sink = sink_;
    }
    if (sink) sink(kSingStateEvent, std::move(payload));
}

// Notes are kept in the order they first came, and an exact repeat is dropped, so callers may
// report the same thing on every pass.
void SingSession::add_note(std::string text) {
    std::lock_guard g(m);
    for (const auto& n : notes)
        if (n == text) return;
    notes.push_back(std::move(text));
}

// The caller holds m. Setting phase_start begins the count-in that build_state displays, and
// clearing the message and last take keeps the previous attempt's outcome out of the new one's
// state.
void SingSession::arm_take_locked(std::uint32_t n) {
    phase = kPhaseCountIn;
    take_n = n;
    phase_start = clock_->steady_now();
    message.reset();
    lastTake.reset();
}

// The caller holds m. The waveforms are replaced together with the song because they are keyed by
// take number, and old ones would appear under the new song's takes. The applied flag, phase and
// job are left as they are.
void SingSession::open_song_locked(std::filesystem::path folder, Project project, TakeWaveforms waveforms) {
    song_folder = std::move(folder);
    song = std::move(project);
    take_waveforms = std::move(waveforms);
}

// Takes m twice and releases it in between, so the tempo callback does not run under the lock.
// Must be called without m held.
void SingSession::fill_key_and_tempo() {
    if (!links_.karaoke_facts) return;
    const KaraokeFacts facts = links_.karaoke_facts();
    bool open = false, file_song = false;
    {
        std::lock_guard g(m);
        open = song.has_value();
        file_song = open && song->source.kind == "file";
    }
    std::optional<float> tempo;
    // A file song relies on the file's own tempo even when that is empty; the music's tempo is
    // then not asked for.
    if (file_song) tempo = facts.file_bpm;
    else if (links_.music_tempo) tempo = links_.music_tempo();
    std::lock_guard g(m);
    // The song may have been closed while the lock was free, so it is tested again before anything
    // is written.
    if (!song || !song_folder) return;
    // A voice song gets neither key nor tempo, but its project is still saved below.
    if (song->source.kind != "voice") {
        if (!song->key && facts.key) song->key = facts.key;
        // Only empty fields are filled, so a key or tempo already in the project stays. The tempo
        // is kept to one decimal: 123.456 becomes 1234.56, then 1235, then 123.5. A value that is
        // not finite is left out.
        if (!song->tempo && tempo && std::isfinite(*tempo))
            song->tempo = static_cast<float>(std::round(static_cast<double>(*tempo) * 10.0) / 10.0);
    }
    (void)save_project(*song_folder, *song);
}

}  // namespace bnk::sing
