// The replay state record ("replay:state"), its JSON forms, the notice and error slots
// and the application list the user tags.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "json/writer.hpp"
#include "platform/app_names.hpp"
#include "platform/audio.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "replay/mod.hpp"
#include "settings_files/files.hpp"
#include "shell/app.hpp"
#include "soundboard/library.hpp"

namespace bnk::replay {

namespace {

// Generic over the writer because the same templates serve both json::Writer, which makes text,
// and json::TreeWriter, which makes a tree. It writes only the value, so the caller must have
// written the key just before; an empty optional becomes an explicit null and the key is never
// left without a value.
template <class W>
void opt_u64(W& w, const std::optional<std::uint64_t>& v) {
    if (v) w.u64(*v);
    else w.null();
}

template <class W>
void str_list(W& w, const std::vector<std::string>& v) {
    w.begin_array();
    for (const auto& s : v) w.str(s);
    w.end_array();
}

// Shared by a notice sent on its own (ReplayNotice::write_json) and by "lastSaved" inside the
// state, so a reader can take both with the same code.
template <class W>
void write_notice(W& w, const ReplayNotice& n) {
    w.begin_object();
    w.key("kind").str(n.kind);
    w.key("message").str(n.message);
    w.key("path").opt_str(n.path);
    w.key("atMs").u64(n.atMs);
    w.end_object();
}

template <class W>
void write_recording(W& w, const RecordingStatus& r) {
    w.begin_object();
    w.key("name").str(r.name);
    w.key("folder").str(r.folder);
    w.key("startedAtMs").u64(r.startedAtMs);
    w.key("elapsedS").f32(r.elapsedS);
    w.key("tracks").begin_array();
    for (const auto& t : r.tracks) {
        w.begin_object();
        w.key("id").str(t.id);
        w.key("name").str(t.name);
        w.key("file").str(t.file);
        w.key("channels").u64(t.channels);
        w.key("peakDb").f32(t.peakDb);
        w.key("live").boolean(t.live);
        w.key("droppedSamples").u64(t.droppedSamples);
        w.end_object();
    }
    w.end_array();
    w.key("freeBytes");
    opt_u64(w, r.freeBytes);
    w.key("minFreeBytes").u64(r.minFreeBytes);
    w.key("bytesPerSecond").u64(r.bytesPerSecond);
    w.key("droppedSamples").u64(r.droppedSamples);
    w.key("micChainStarted").boolean(r.micChainStarted);
    w.end_object();
}

// The one place that decides the record's keys. ReplayState::write_json and serialize both run
// through it, so a field added here appears in the text and in the tree alike. Parts that are
// absent are written as null instead of being left out, which keeps the set of top-level keys the
// same in every state.
template <class W>
void write_state(W& w, const ReplayState& s) {
    w.begin_object();
    w.key("settings");
    write_json(w, s.settings);
    const auto& b = s.buffer;
    w.key("buffer").begin_object();
    w.key("active").boolean(b.active);
    w.key("seconds").u64(b.seconds);
    w.key("gameModeShortened").boolean(b.gameModeShortened);
    w.key("filledS").f32(b.filledS);
    w.key("memoryBytes").u64(b.memoryBytes);
    w.key("memoryAtLengthBytes").u64(b.memoryAtLengthBytes);
    w.key("desktop").opt_str(b.desktop);
    w.key("desktopError").opt_str(b.desktopError);
    w.key("micLive").boolean(b.micLive);
    w.end_object();
    w.key("recording");
    // Null here is how a reader tells that no recording runs; build_state fills the optional only
    // while the buffers hold a session.
    if (s.recording) write_recording(w, *s.recording);
    else w.null();
    w.key("mixing").boolean(s.mixing);
    w.key("lastSession");
    if (s.lastSession) {
        const auto& l = *s.lastSession;
        w.begin_object();
        w.key("name").str(l.name);
        w.key("folder").str(l.folder);
        w.key("durationS").f64(l.durationS);
        w.key("tracks");
        str_list(w, l.tracks);
        w.key("streamMix").opt_str(l.streamMix);
        w.key("vodMix").opt_str(l.vodMix);
        w.key("stoppedBecause").str(l.stoppedBecause);
        w.key("notes");
        str_list(w, l.notes);
        w.end_object();
    } else {
        w.null();
    }
    w.key("lastSaved");
    if (s.lastSaved) write_notice(w, *s.lastSaved);
    else w.null();
    w.key("playing").opt_str(s.playing);
    w.key("replaysDir").opt_str(s.replaysDir);
    w.key("recordingsDir").opt_str(s.recordingsDir);
    w.key("apps").begin_array();
    for (const auto& a : s.apps) {
        w.begin_object();
        w.key("exe").str(a.exe);
        w.key("name").str(a.name);
        w.key("running").boolean(a.running);
        w.key("track").boolean(a.track);
        w.key("music").boolean(a.music);
        w.end_object();
    }
    w.end_array();
    w.key("error").opt_str(s.error);
    w.end_object();
}

std::uint64_t now_ms(platform::Clock& clock) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    // A system clock set before 1970 gives a negative count, and the cast alone would turn -1 into
    // 18446744073709551615. Such a time is reported as 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Either form of an app's name ("spotify", "spotify.exe") counts.
bool contains(const std::vector<std::string>& list, std::string_view v) { return platform::lists_app(list, v); }

// True only for a tap that holds a ring while the engine runs. A track that does not exist, one
// whose tap is of another kind, and one whose ring is empty all count as not live.
bool tap_live(const std::optional<ReplayTrack>& t, bool engine_running) {
    if (!t || !engine_running) return false;
    const auto& v = t->src.tap.variant();
    if (auto* m = std::get_if<engine::RecTap::VirtualMics>(&v)) return static_cast<bool>(m->ring);
    if (auto* c = std::get_if<engine::RecTap::Cohosts>(&v)) return static_cast<bool>(c->ring);
    return false;
}

// Reads the buffers and the session in place, so the caller holds buffers_m throughout, as
// build_state does. Nothing here asks a device or the disk; it only sums up what the worker has
// left behind.
RecordingStatus recording_status(const ReplayBuffers& b, const RecordingSession& ses, const ReplaySettings& settings,
                                 const MusicGuardSnapshot& guard, bool engine_running, platform::Clock& clock) {
    using T = TrackSource::Type;
    RecordingStatus r;
    r.name = ses.folderName;
    r.folder = settings::path_text(ses.folder);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ses.startWall.time_since_epoch()).count();
    r.startedAtMs = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    // Measured on the steady clock, so a change of the system time during a recording moves
    // neither the elapsed time nor its rate. The start shown to the user comes from the wall clock
    // instead.
    r.elapsedS = std::chrono::duration<float>(clock.steady_now() - ses.startInstant).count();
    // The same combined list that replay_tick hands to the session's pump, so the live mark below
    // judges the same applications as music as the recorded frames do.
    const auto music = effective_music_apps(settings.musicApps, guard);
    for (const auto& t : ses.tracks) {
        const auto& src = t.plan.source;
        bool live = false;
        switch (src.type) {
            // The main ring can hold the engine's tap while the engine is stopped, so both
            // conditions are needed.
            case T::MainRing: live = b.main.fed_by_engine() && engine_running; break;
            case T::Desktop: live = b.desktop && b.desktop->capture_running(); break;
            case T::App: {
                auto it = b.recording_apps.find(src.exe);
                live = it != b.recording_apps.end() && it->second.capture_running();
                break;
            }
            case T::DesktopWithoutMusic:
                // One running capture that is not music is enough to call the track live. When
                // every captured application is on the music list, or none is captured, it stays
                // false.
                for (const auto& [exe, app] : b.recording_apps)
                    if (!contains(music, exe) && app.capture_running()) live = true;
                break;
            case T::VirtualMic: live = tap_live(b.vmic, engine_running); break;
            case T::Cohost: live = tap_live(b.cohost, engine_running); break;
        }
        const std::uint64_t dropped = t.droppedQueue + t.lost;
        r.tracks.push_back({t.plan.id, t.plan.name, t.plan.file, t.plan.channels, t.levelDb, live, dropped});
        // Grows with the channels of every track: a two-channel track adds 2 x 192000 = 384000 and
        // a one-channel track 192000, together 576000 bytes per second.
        r.bytesPerSecond += t.plan.channels * 192000;
        r.droppedSamples += dropped;
    }
    // The figure the worker stored at its last scan, not a fresh query, so no disk access happens
    // under the buffer lock. It stays empty while the free space is unknown.
    r.freeBytes = b.free_space;
    r.minFreeBytes = min_free_bytes(settings.minFreeGb);
    r.micChainStarted = ses.startedMicChain;
    return r;
}

}  // namespace

std::string ReplayNotice::write_json() const {
    json::Writer w;
    write_notice(w, *this);
    return w.take();
}

std::string ReplayState::write_json() const {
    json::Writer w(json::Layout::Compact, 2048);
    write_state(w, *this);
    return w.take();
}

nlohmann::json ReplayState::serialize() const {
    json::TreeWriter w;
    write_state(w, *this);
    return w.take();
}

// Returns the user's list as it is unless the guard covers recordings; then the guard's names are
// appended in their order. Each name is checked against the growing result, so duplicates within
// the guard's own list fall out too. With {"player"} and guard names {"player.exe", "tunes",
// "tunes"} the result is {"player", "tunes"}.
std::vector<std::string> effective_music_apps(const std::vector<std::string>& list, const MusicGuardSnapshot& guard) {
    std::vector<std::string> out = list;
    if (!guard.recorder) return out;
    for (const auto& a : guard.apps)
        if (!contains(out, a)) out.push_back(a);
    return out;
}

// Built in two passes: the applications with a mixer session first, marked as running, then the
// tagged ones that were not among them. Without sessions the first pass is skipped, and tagged
// applications appear as not running. An empty `installed` function lets every tagged application
// through.
std::vector<ReplayApp> replay_app_list(const ReplaySettings& s, const std::optional<std::vector<MixerSession>>& sessions,
                                       const MusicGuardSnapshot& guard,
                                       const std::function<bool(std::string_view)>& installed) {
    const auto music = effective_music_apps(s.musicApps, guard);
    std::vector<ReplayApp> out;
    // Looks through what has been added so far, so the first entry of an application wins and
    // several sessions of one program become a single row.
    auto known = [&](std::string_view exe) {
        return std::any_of(out.begin(), out.end(), [&](const ReplayApp& a) { return platform::same_app(a.exe, exe); });
    };
    if (sessions) {
        for (const auto& session : *sessions) {
            const std::string name = soundboard::lower_unicode(session.exe);
            // The same names that the worker's capturable() turns down, so the list does not offer
            // a running session that could not be captured by its name. The rfind with position 0
            // is a prefix test.
            if (session.system_sounds || name.empty() || platform::same_app(name, "brannock") || name.rfind("pid ", 0) == 0 ||
                known(name))
                continue;
            out.push_back({name, session.name, true, contains(s.trackApps, name), contains(music, name)});
        }
    }
    // An application tagged in both lists is met twice but added once, through known(). Nothing is
    // lost by that, because both flags are worked out against both lists when the row is made.
    for (const auto* list : {&s.trackApps, &s.musicApps})
        for (const auto& exe : *list) {
            // A tagged app that does not run is listed only where it could: the default
            // music players of another system, or one taken off, are not.
            if (known(exe) || (installed && !installed(exe))) continue;
            out.push_back({exe, platform::app_label_from_exe(exe), false, contains(s.trackApps, exe), contains(music, exe)});
        }
    // Each name folded once, not at every comparison.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) keys.emplace_back(soundboard::lower_unicode(out[i].name), i);
    // Running applications come first, then the folded names in order; rows equal in both keep the
    // order they were added in. Running "Zeta" and "alpha" with a stopped "Beta" come out as
    // alpha, Zeta, Beta. The comparison reads `out` through the stored index, so `out` must stay
    // untouched until the sort is done.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (out[a.second].running != out[b.second].running) return out[a.second].running;
        return a.first < b.first;
    });
    std::vector<ReplayApp> sorted;
    sorted.reserve(out.size());
    // Each index occurs once in the keys, so each row is moved from exactly once.
    for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
    return sorted;
}

// Keeps the last list together with the inputs it was made from, and rebuilds it only when one of
// them differs. This matters because the state is built several times a second during a recording,
// and each rebuild may ask the desktop whether programs are installed. An input added to
// replay_app_list has to be added to the memo and to the comparison as well.
std::vector<ReplayApp> ReplayShared::app_list(const ReplaySettings& s,
                                              const std::optional<std::vector<MixerSession>>& sessions,
                                              const MusicGuardSnapshot& guard) {
    AppListMemo now{s.trackApps, s.musicApps, guard.apps, guard.recorder, std::nullopt, {}};
    if (sessions) {
        // An engaged but empty list and no list at all compare as different, as they should: the
        // first means that no session exists, the second that none could be read. The process ids
        // are left out, since the list does not show them.
        now.sessions.emplace();
        for (const auto& x : *sessions) now.sessions->emplace_back(x.exe, x.name, x.system_sounds);
    }
    // Held through the rebuild, so two callers cannot build the same list at once. The result is
    // copied out before the lock is released.
    std::lock_guard g(app_list_m_);
    const auto* m = app_list_memo_ ? &*app_list_memo_ : nullptr;
    if (!m || m->track != now.track || m->music != now.music || m->guard_apps != now.guard_apps ||
        m->guard_recorder != now.guard_recorder || m->sessions != now.sessions) {
        now.apps = replay_app_list(s, sessions, guard,
                                   [this](std::string_view app) { return engine->platform().desktop().program_installed(app); });
        app_list_memo_ = std::move(now);
    }
    return app_list_memo_->apps;
}

// Collects one record from state that lives under several locks. Settings, neighbours and the
// guard are read first, the buffers under buffers_m, the application list with no lock of this
// function held, and the small slots last. It takes these locks itself, so it must be called with
// none of them held.
ReplayState ReplayShared::build_state() {
    ReplayState st;
    st.settings = settings_snapshot();
    // Keeps this set of neighbours alive for the whole function, even when another one is put in
    // its place meanwhile; `n` refers into it.
    const std::shared_ptr<const ReplayNeighbours> held = neighbours_now();
    const ReplayNeighbours& n = *held;
    const MusicGuardSnapshot guard = n.music_guard ? n.music_guard() : MusicGuardSnapshot{};
    const bool engine_running = engine::engine_status_running(*engine);
    {
        std::lock_guard g(buffers_m);
        const std::uint64_t clock = clock_frames();
        const auto& b = buffers;
        auto& out = st.buffer;
        const std::uint32_t eff = st.settings.effective_seconds(b.game_mode);
        // The buffers also run for a recording alone. With the replay buffer switched off they are
        // then running but not active.
        out.active = b.running && st.settings.enabled;
        out.seconds = eff;
        out.gameModeShortened = st.settings.enabled && eff < st.settings.seconds;
        if (b.filling_start && b.target_length) {
            // Readers stay kReadLag behind the clock, so only frames up to there count as held.
            // Both subtractions are guarded because the values are unsigned: early on, the head
            // may still lie before the start of filling. A start at frame 1000000 and a head at
            // 1096000 give 96000 frames, cut to 48000 when that is the target length.
            const std::uint64_t head = clock > kReadLag ? clock - kReadLag : 0;
            const std::uint64_t held = head > *b.filling_start ? head - *b.filling_start : 0;
            out.filledS = static_cast<float>(static_cast<double>(std::min(*b.target_length, held)) / kRate);
        }
        out.memoryBytes = b.running ? b.memory_bytes() : 0;
        // Uses the length that was set, not the one shortened by game mode, so it tells what the
        // full buffer would take even while it is off.
        out.memoryAtLengthBytes = b.memory_bytes_at(st.settings.seconds, st.settings.desktop);
        if (b.desktop) {
            if (auto* c = b.desktop->capture(); c && !c->ended()) {
                // Indexed by the capture's target number, so the order must follow LoopbackTarget:
                // 0 gives "process", 1 "app", 2 "endpoint". A capture that has ended leaves the
                // field null.
                static constexpr const char* kKinds[] = {"process", "app", "endpoint"};
                if (c->target() < 3) out.desktop = kKinds[c->target()];
            }
            out.desktopError = b.desktop->error;
        }
        out.micLive = b.running && b.main.fed_by_engine() && engine_running;
        if (b.session) st.recording = recording_status(b, *b.session, st.settings, guard, engine_running, this->clock);
    }
    // Outside the buffer lock, because asking the mixer for its sessions and the desktop for
    // installed programs may take time, and the worker needs that lock on every pass.
    st.apps = app_list(st.settings, n.mixer_sessions ? n.mixer_sessions() : std::nullopt, guard);
    if (auto base = replay_base_folder_seen()) {
        st.replaysDir = settings::path_text(*base / "Replays");
        st.recordingsDir = settings::path_text(*base / "Recordings");
    }
    // These locks are held together until the end, so the last session, the notice, the playing
    // item and the error belong to one moment. Code that takes more than one of them must keep
    // this order, with error_m last, or two threads could block each other.
    std::unique_lock session_lk(last_session_m);
    std::unique_lock notice_lk(notice_m);
    std::unique_lock preview_lk(preview_m);
    st.lastSession = last_session;
    st.lastSaved = last_saved;
    st.playing = playing;
    st.mixing = mixing.load();
    std::unique_lock error_lk(error_m);
    st.error = error;
    return st;
}

// Holding app_m from building to sending makes states leave in the order they were built, so an
// older one cannot overtake a newer one. When the application is gone, nothing is built. Callers
// must have released the locks that build_state takes.
void ReplayShared::emit_state() {
    std::lock_guard g(app_m);
    auto a = app.lock();
    if (!a) return;
    a->emit("replay:state", build_state().write_json());
}

// A new notice replaces the last one and clears the error, since the two slots are shown side by
// side. Each lock is released before emit_state, which takes both again while it builds the
// record.
ReplayNotice ReplayShared::set_notice(std::string kind, std::string message, std::optional<std::string> path) {
    ReplayNotice n{std::move(kind), std::move(message), std::move(path), now_ms(clock)};
    {
        std::lock_guard g(notice_m);
        last_saved = n;
    }
    {
        std::lock_guard g(error_m);
        error.reset();
    }
    emit_state();
    return n;
}

// Leaves the last notice in place, unlike set_notice, which clears the error.
void ReplayShared::set_error(std::string text) {
    {
        std::lock_guard g(error_m);
        error = std::move(text);
    }
    emit_state();
}

// Empties both slots before the single emit, so listeners do not see a state with only one of them
// cleared.
void ReplayShared::clear_notice_and_error() {
    {
        std::lock_guard g(error_m);
        error.reset();
    }
    {
        std::lock_guard g(notice_m);
        last_saved.reset();
    }
    emit_state();
}

}  // namespace bnk::replay
