// The replay worker "bnk-replay": takes over the engine's record taps, starts and
// restarts the loopback captures, sizes the 16-bit histories and drains every source
// into its ring once per pass.
#include <fmt/format.h>

#include <algorithm>

#include "log/log.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/engine.hpp"
#include "platform/audio.hpp"
#include "platform/platform.hpp"
#include "replay/mod.hpp"
#include "replay/sources.hpp"
#include "soundboard/library.hpp"

namespace bnk::replay {

namespace {

using namespace std::chrono_literals;
using engine::RecTap;

// Counted from the pass that saw a start fail, or the desktop capture end. Without it a device
// that cannot be opened would be tried again on every pass, and each try may hold the worker up
// for seconds.
constexpr auto kRetryDelay = 10s;
// Limits how often the mixer's sessions and the free disk space are asked for. A newly started
// application may therefore play for up to about this long before its capture begins.
constexpr auto kScanInterval = 2s;

// Discards everything queued, so a track that takes the ring over begins with current sound
// instead of old blocks. An empty consumer is accepted, which lets callers pass on the result of a
// take without testing it.
template <class Block>
void skip_backlog(rt::SpscConsumer<Block>& ring) {
    if (!ring) return;
    Block b;
    while (ring.try_pop(b)) {
    }
}

// Moves a track's feed out (to be stopped once the buffer lock is released).
RecTap take_feed(ReplayTrack& t) {
    RecTap feed = std::move(t.src.tap);
    // Leaves the track in a defined state without a feed; its ring and history stay as they are.
    // The feed ends when the returned value is destroyed, so the caller decides when that happens.
    t.src.tap = RecTap::None{};
    return feed;
}

// Does nothing unless the track is fed by the engine, so it may be called on a track that has no
// feed yet.
void skip_main_backlog(ReplayTrack& t) {
    if (auto* e = std::get_if<RecTap::Engine>(&t.src.tap.variant())) skip_backlog(e->ring);
}

Result<std::unique_ptr<LoopbackSource>> start_desktop_capture(const std::shared_ptr<platform::AudioSystem>& audio,
                                                              const std::shared_ptr<PacketBell>& bell) {
    // Two attempts in a row, each with its own time limit, so a machine on which neither reports
    // can hold the worker for about twice kLoopbackOpenLimit, 10 seconds. The first error is only
    // logged; the caller gets the second one.
    auto r = start_loopback_capture(audio, static_cast<std::uint32_t>(LoopbackTarget::Desktop), 0, "desktop",
                                    kLoopbackOpenLimit, bell);
    if (r) return r;
    log::info(kReplayLog, "replay: per-app loopback unavailable ({}); using the default output's loopback", r.error());
    return start_loopback_capture(audio, static_cast<std::uint32_t>(LoopbackTarget::DefaultOutput), 0, "desktop",
                                  kLoopbackOpenLimit, bell);
}

// Either form of an app's name ("spotify", "spotify.exe") counts.
bool listed(const std::vector<std::string>& list, std::string_view name) { return platform::lists_app(list, name); }

// A session whose application may be captured on its own.
bool capturable(const MixerSession& s, std::uint32_t own_pid, std::string_view name) {
    if (s.system_sounds || name.empty() || platform::same_app(name, "brannock") || name.rfind("pid ", 0) == 0) return false;
    // A session that holds this program's own process would record the program's own output, so it
    // is refused whatever name it has.
    return std::find(s.pids.begin(), s.pids.end(), own_pid) == s.pids.end();
}

// Says whether a capture is due: always for an application without a track, never while one runs.
// With none running, the retry time decides, and without a retry time it is due at once. A start
// that failed at 100 s is held back at 109 s and allowed again at 110 s.
bool needs_capture(const ReplayTrack* t, platform::SteadyTime now) {
    if (t) {
        auto* c = t->capture();
        if (c && !c->ended()) return false;
        if (t->retry && now < *t->retry) return false;
    }
    return true;
}

// A copy of what the running recording asks for, taken under the buffer lock, so that the slow
// part of the pass can use it after the lock is released and the session may already be gone. The
// defaults mean that nothing is being recorded.
struct RecordingNeeds {
    bool running = false;
    bool vmics = false;
    bool cohosts = false;
    bool scan_due = false;
    bool without_music = false;
    std::filesystem::path folder;
    std::vector<std::string> exes;       // the application tracks' executables
    std::vector<std::string> capturing;  // captures that run or wait for their retry
};

RecordingNeeds recording_needs(const ReplayBuffers& b, platform::SteadyTime now) {
    RecordingNeeds r;
    if (!b.session) return r;
    r.running = true;
    r.folder = b.session->folder;
    // Due on the first pass of a recording that has no scan time yet, then once the interval has
    // gone by.
    r.scan_due = !b.recording_scan || now - *b.recording_scan >= kScanInterval;
    for (const auto& t : b.session->tracks) {
        const auto type = t.plan.source.type;
        if (type == TrackSource::Type::VirtualMic) r.vmics = true;
        if (type == TrackSource::Type::Cohost) r.cohosts = true;
        if (type == TrackSource::Type::DesktopWithoutMusic) r.without_music = true;
        if (type == TrackSource::Type::App) r.exes.push_back(t.plan.source.exe);
    }
    // Lists every application that must not be started in this pass, whether because its capture
    // runs or because its retry time has not come.
    for (const auto& [name, t] : b.recording_apps)
        if (!needs_capture(&t, now)) r.capturing.push_back(name);
    return r;
}

}  // namespace

// Drains each source exactly once and tells whether any of them reported something. The |= on bool
// always evaluates its right side; written with || the first source with sound would keep the
// later ones from being drained. The caller holds buffers_m, and `clock` and `now_ns` must come
// from the same reading.
bool drain_tracks(ReplayBuffers& b, std::uint64_t clock, std::int64_t now_ns) {
    bool fed = RecTap::drain(b.main.src, clock, now_ns);
    if (b.desktop) fed |= RecTap::drain(b.desktop->src, clock, now_ns);
    for (auto& [_, t] : b.recording_apps) fed |= RecTap::drain(t.src, clock, now_ns);
    for (auto& [_, t] : b.replay_apps) fed |= RecTap::drain(t.src, clock, now_ns);
    if (b.vmic) fed |= RecTap::drain(b.vmic->src, clock, now_ns);
    if (b.cohost) fed |= RecTap::drain(b.cohost->src, clock, now_ns);
    return fed;
}

// One pass of the worker in two halves. The first gathers settings, takes new taps and opens
// captures, which may take seconds, without holding the buffer lock; the second takes the lock and
// puts the results in place, drains the sources and feeds the recording. The first half reads the
// desktop track and the application tracks unlocked, so those must be changed on this thread only.
TickOutcome replay_tick(ReplayShared& s) {
    const std::shared_ptr<const ReplaySettings> settings_held = s.settings_now();
    const ReplaySettings& settings = *settings_held;
    const std::shared_ptr<const ReplayNeighbours> held = s.neighbours_now();
    const ReplayNeighbours& n = *held;
    const MusicGuardSnapshot guard = n.music_guard ? n.music_guard() : MusicGuardSnapshot{};
    // One reading: the drains measure the taps' arrival times against `now` as the clock.
    const auto now = s.clock.steady_now();
    const std::uint64_t clock = s.clock_frames(now);
    const auto audio = s.engine->platform().audio_ptr();
    ReplayBuffers& b = s.buffers;  // changes go under the lock
    // The music list, made only when a recording asks for it.
    std::optional<std::vector<std::string>> music;
    // Kept for the rest of the pass once made, so the choice of captures and the pump at the end
    // work with the same list.
    auto music_apps = [&]() -> const std::vector<std::string>& {
        if (!music) music = effective_music_apps(settings.musicApps, guard);
        return *music;
    };

    // What the running recording needs, read briefly: starts and stops change it.
    RecordingNeeds rec;
    {
        std::lock_guard g(s.buffers_m);
        rec = recording_needs(b, now);
    }
    bool recording = rec.running;

    // A recording needs the worker even when the replay buffer is switched off.
    const bool active = settings.enabled || recording;
    const bool guarded = guard.replay && settings.enabled;
    // The guard removes the desktop capture only from the replay buffer. With the guard on and a
    // recording that keeps the desktop, the capture still runs for the recording, and step 5
    // leaves it without a history, so the guarded music does not reach a replay.
    const bool desktop_wanted = (settings.enabled && settings.desktop && !guarded) || (recording && settings.recordDesktop);
    // In place of the whole desktop, the guarded replay buffer captures each application that is
    // not music on its own.
    const bool apps_wanted = guarded && settings.desktop;

    // The engine's newest taps: what was queued before adoption is skipped.
    auto main_tap = engine::take_engine_record_tap(*s.engine);
    auto vmic_tap = engine::take_vmic_record_tap(*s.engine);
    skip_backlog(main_tap);
    auto cohost_tap = engine::cohost::take_cohost_record_tap(*s.engine);
    skip_backlog(vmic_tap);
    skip_backlog(cohost_tap);
    // Stored on every pass, so the request falls away by itself on the first pass after the
    // recording has ended.
    engine::RECORD_WANTS_VMICS.store(rec.vmics, std::memory_order_release);
    engine::RECORD_WANTS_COHOSTS.store(rec.cohosts, std::memory_order_release);

    // Captures are started without the buffer lock, so readers never wait for a device.
    std::optional<Result<std::unique_ptr<LoopbackSource>>> desktop_start;
    std::map<std::string, Result<std::unique_ptr<LoopbackSource>>> app_starts;
    std::optional<std::vector<MixerSession>> sessions;
    bool scan_due = false;
    if (active && desktop_wanted) {
        const ReplayTrack* d = b.desktop ? &*b.desktop : nullptr;
        const bool ended = d && d->capture() && d->capture()->ended();
        // A capture that has just ended is not replaced in this pass: step 4 first keeps its error
        // and sets the retry time, and a later pass starts the new one. A track without a capture
        // is started when it has no retry time or that time has come.
        if (!d || (!ended && !d->capture() && (!d->retry || now >= *d->retry))) desktop_start = start_desktop_capture(audio, s.packet_bell);
    }
    if (active && apps_wanted) scan_due = !b.replay_scan || now - *b.replay_scan >= kScanInterval;
    // One question to the mixer serves both the replay scan and the recording scan. The result
    // stays empty when neither is due, and the code below then leaves the application tracks as
    // they are.
    if (((active && apps_wanted && scan_due) || rec.scan_due) && n.mixer_sessions) sessions = n.mixer_sessions();
    // The recording's applications: the ones it tracks, and every other one that is not
    // music while it keeps the desktop without music.
    std::map<std::string, Result<std::unique_ptr<LoopbackSource>>> rec_starts;
    std::vector<std::string> rec_wanted;
    std::optional<std::uint64_t> free_space;
    if (rec.scan_due) {
        // Asked here and stored in step 8, so the disk query does not run under the buffer lock.
        free_space = free_disk_bytes(s.engine->platform().desktop(), rec.folder);
        if (sessions) {
            const std::uint32_t own = audio->own_pid();
            std::optional<ProcessTable> table;
            for (const auto& session : *sessions) {
                const std::string name = soundboard::lower_unicode(session.exe);
                // A program may own several mixer sessions; the check against the names already
                // collected makes it count once.
                if (!capturable(session, own, name) || listed(rec_wanted, name)) continue;
                // Wanted when the recording has a track for it, or when it keeps the desktop
                // without music and this is not music. The order of the conditions also means that
                // the music list is not made for a recording that does not need it.
                if (!listed(rec.exes, name) && !(rec.without_music && !listed(music_apps(), name))) continue;
                // Noted before the checks below, so step 8 gives the application a track even if
                // no capture can be started now. The track's time then runs from here, and a later
                // scan supplies the feed.
                rec_wanted.push_back(name);
                if (listed(rec.capturing, name)) continue;
                // Taken at the first application that really needs a start and reused for the
                // others, so a scan that finds everything running takes no snapshot.
                if (!table) table = snapshot_processes(*audio);
                const auto roots = table->root_pids(session.pids);
                if (roots.empty()) continue;
                // One capture per executable name, opened on the first root only, since an
                // application target takes in the whole process tree below it.
                rec_starts.emplace(name, start_loopback_capture(audio, static_cast<std::uint32_t>(LoopbackTarget::App),
                                                                roots.front(), name, kLoopbackOpenLimit, s.packet_bell));
            }
        }
    }
    if (active && apps_wanted && scan_due) {
        if (sessions) {
            const std::uint32_t own = audio->own_pid();
            std::optional<ProcessTable> table;
            for (const auto& session : *sessions) {
                const std::string name = soundboard::lower_unicode(session.exe);
                // The names already started in this pass are skipped, so two sessions of one
                // program do not open two captures.
                if (!capturable(session, own, name) || listed(guard.apps, name) || app_starts.contains(name)) continue;
                auto it = b.replay_apps.find(name);
                if (!needs_capture(it == b.replay_apps.end() ? nullptr : &it->second, now)) continue;
                if (!table) table = snapshot_processes(*audio);
                const auto roots = table->root_pids(session.pids);
                if (roots.empty()) continue;
                app_starts.emplace(name, start_loopback_capture(audio, static_cast<std::uint32_t>(LoopbackTarget::App),
                                                                roots.front(), name, kLoopbackOpenLimit, s.packet_bell));
            }
        }
    }

    // Dropped feeds and buffers end after the lock is released.
    std::vector<RecTap> graveyard;
    std::optional<ReplayBuffers> old_buffers;
    TickOutcome out;
    // Locals are destroyed in reverse order, so this guard goes before the graveyard, the old
    // buffers and any captures that were started but not used. It has to stay declared after them:
    // ending a feed may stop a capture thread, and readers would wait for that.
    std::lock_guard g(s.buffers_m);
    // A recording that started or ended since the look above: its captures and checks
    // wait for the next pass.
    if ((b.session != nullptr) != recording) {
        // When the recording has ended meanwhile, the captures opened for it are not adopted and
        // stop as this function returns. When one has just begun, its folder and tracks are not in
        // `rec`, so the scan of step 8 must not run on them.
        recording = b.session != nullptr;
        rec.scan_due = false;
    }

    // 1. Taps.
    if (main_tap) {
        // The engine's newest tap replaces the old one, while the ring of the track carries on, so
        // a restart of the engine does not cost the history.
        graveyard.push_back(take_feed(b.main));
        b.main.src.tap = RecTap::Engine{std::move(main_tap)};
    }
    if (vmic_tap) {
        if (b.vmic) {
            graveyard.push_back(take_feed(*b.vmic));
            b.vmic->src.tap = RecTap::VirtualMics{std::move(vmic_tap)};
        } else {
            // Without a recording that wants it there is no track to feed, but the tap is kept,
            // because it has already been taken from the engine and a later recording will need
            // it.
            b.parked_vmic = std::move(vmic_tap);
        }
    }
    if (!rec.vmics && b.vmic) {
        // The ring moves back to the parked slot before the track is destroyed; otherwise the next
        // recording would find no tap to adopt.
        if (auto* v = std::get_if<RecTap::VirtualMics>(&b.vmic->src.tap.variant())) b.parked_vmic = std::move(v->ring);
        b.vmic.reset();
    } else if (rec.vmics && !b.vmic) {
        b.vmic.emplace(4, clock);
        if (b.parked_vmic) b.vmic->src.tap = RecTap::VirtualMics{std::move(b.parked_vmic)};
    }
    // Drained on every pass while it is parked, so it does not fill up, and a recording that
    // adopts it does not begin with old sound.
    skip_backlog(b.parked_vmic);
    // The co-host tracks' tap, the same way.
    if (cohost_tap) {
        if (b.cohost) {
            graveyard.push_back(take_feed(*b.cohost));
            b.cohost->src.tap = RecTap::Cohosts{std::move(cohost_tap)};
        } else {
            b.parked_cohost = std::move(cohost_tap);
        }
    }
    if (!rec.cohosts && b.cohost) {
        if (auto* c = std::get_if<RecTap::Cohosts>(&b.cohost->src.tap.variant())) b.parked_cohost = std::move(c->ring);
        b.cohost.reset();
    } else if (rec.cohosts && !b.cohost) {
        b.cohost.emplace(9, clock);
        if (b.parked_cohost) b.cohost->src.tap = RecTap::Cohosts{std::move(b.parked_cohost)};
    }
    skip_backlog(b.parked_cohost);

    // 2. Off and not recording: back to the idle buffers, keeping the taps.
    if (!settings.enabled) {
        // With the buffer off, the raw microphone is asked for only by a recording that keeps it.
        // With the buffer on it is always wanted, as the other branch shows.
        engine::RECORD_WANTS_RAW.store(recording && settings.recordRawMic, std::memory_order_release);
        if (!recording) {
            // Runs once, on the pass that finds the buffers still running after everything was
            // switched off. The engine's tap and the parked rings are taken out first, because the
            // old buffers are about to be given up whole and the taps would end with them. The
            // memory itself is freed after the lock is released.
            if (b.running) {
                RecTap feed = take_feed(b.main);
                auto parked = std::move(b.parked_vmic);
                auto parked_cohost = std::move(b.parked_cohost);
                old_buffers.emplace(std::move(b));
                b = ReplayBuffers(clock);
                b.main.src.tap = std::move(feed);
                b.parked_vmic = std::move(parked);
                b.parked_cohost = std::move(parked_cohost);
                // Needed because an inactive pass sends no regular state; without this the last
                // one sent would still show the buffer as running.
                out.emit = true;
            }
            // The engine fills its tap whether or not anyone listens.
            skip_main_backlog(b.main);
            return out;
        }
    } else {
        engine::RECORD_WANTS_RAW.store(true, std::memory_order_release);
    }
    out.active = true;

    // 3. The main ring starts anew on the clock.
    if (!b.running) {
        b.running = true;
        // The new track would overwrite the tap, so it is moved out first and put back. What was
        // queued meanwhile is skipped, since the ring begins at the present clock.
        RecTap feed = take_feed(b.main);
        b.main = ReplayTrack(5, clock);
        b.main.src.tap = std::move(feed);
        skip_main_backlog(b.main);
    }

    // 4. Desktop.
    if (!desktop_wanted) {
        if (b.desktop) {
            graveyard.push_back(take_feed(*b.desktop));
            b.desktop.reset();
        }
    } else {
        // Made even when the start failed, so that there is a place for the error shown to the
        // user and for the retry time.
        if (!b.desktop) b.desktop.emplace(2, clock);
        auto& d = *b.desktop;
        if (auto* c = d.capture(); c && c->ended()) {
            // Read before the feed is taken: `c` points into the tap that the next line moves
            // away. The ring stays, so what was captured up to here can still be saved.
            d.error = c->error();
            graveyard.push_back(take_feed(d));
            d.retry = now + kRetryDelay;
        }
        if (desktop_start) {
            if (*desktop_start) {
                // Clearing the error and the retry time along with the new feed matters: an old
                // error would still be shown beside a capture that runs.
                graveyard.push_back(take_feed(d));
                d.src.tap = RecTap::Loopback{std::move(**desktop_start)};
                d.error.reset();
                d.retry.reset();
            } else {
                d.error = desktop_start->error();
                d.retry = now + kRetryDelay;
            }
        }
    }

    // 5. History length.
    const bool desktop_mirror = !(guarded && settings.desktop);
    if (settings.enabled) {
        const std::uint64_t frames = std::uint64_t{settings.effective_seconds(b.game_mode)} * kRate;
        // Reached when the buffer is switched on, when the length is changed and when game mode
        // shortens or restores it. On other passes the histories are left alone.
        if (!b.target_length || *b.target_length != frames) {
            b.target_length = frames;
            const bool created = b.main.ring().set_history(true, frames);
            if (b.desktop) b.desktop->ring().set_history(desktop_mirror, frames);
            for (auto& [_, t] : b.replay_apps) t.ring().set_history(true, frames);
            // Moves the start of filling only when the main history is new. After a mere change of
            // length the start stays, so the time shown as filled does not fall back to zero.
            if (created) b.filling_start = b.main.ring().counter;
        } else if (b.desktop && b.desktop->ring().mirror.has_value() != desktop_mirror) {
            // The length is unchanged but the guard was switched, so only the desktop's history
            // has to be created or dropped.
            b.desktop->ring().set_history(desktop_mirror, frames);
        }
    } else if (b.target_length) {
        // The buffer was switched off while a recording goes on. The histories go, but the rings
        // stay, because the recording still reads from them.
        b.target_length.reset();
        b.main.ring().set_history(false, 0);
        if (b.desktop) b.desktop->ring().set_history(false, 0);
        for (auto& [_, t] : b.replay_apps) t.ring().set_history(false, 0);
        b.filling_start.reset();
    } else if (b.desktop && b.desktop->ring().mirror) {
        b.desktop->ring().set_history(false, 0);
    }

    // 6. Applications that are not music, while the guard keeps music out of replays.
    if (apps_wanted) {
        if (scan_due) {
            // Set even when the sessions could not be read, so the next attempt comes after the
            // interval and not on the next pass.
            b.replay_scan = now;
            if (sessions) {
                for (auto it = b.replay_apps.begin(); it != b.replay_apps.end();) {
                    // An application that was added to the guard's list after its capture began
                    // loses its track and history at once, so its earlier sound is not in later
                    // replays either.
                    if (listed(guard.apps, it->first)) {
                        graveyard.push_back(take_feed(it->second));
                        it = b.replay_apps.erase(it);
                    } else {
                        ++it;
                    }
                }
                const std::uint32_t own = audio->own_pid();
                for (const auto& session : *sessions) {
                    const std::string name = soundboard::lower_unicode(session.exe);
                    if (!capturable(session, own, name) || listed(guard.apps, name)) continue;
                    auto it = b.replay_apps.find(name);
                    if (it == b.replay_apps.end()) {
                        it = b.replay_apps.emplace(name, ReplayTrack(2, clock)).first;
                        // The target length is normally set by now, since step 5 runs first and
                        // applications are wanted only with the buffer enabled; kRate, one second,
                        // is the fallback.
                        it->second.ring().set_history(true, b.target_length.value_or(kRate));
                    }
                    auto started = app_starts.find(name);
                    // No start in this pass means that the capture runs, that it waits for its
                    // retry, or that no process to capture was found.
                    if (started == app_starts.end()) continue;
                    auto& t = it->second;
                    if (started->second) {
                        graveyard.push_back(take_feed(t));
                        t.src.tap = RecTap::Loopback{std::move(*started->second)};
                        t.error.reset();
                        t.retry.reset();
                    } else {
                        t.error = started->second.error();
                        t.retry = now + kRetryDelay;
                    }
                    // The source has been moved out of the map, so the entry must go: a second
                    // session of the same program would otherwise find it, retire the fresh feed
                    // and install an empty one.
                    app_starts.erase(started);
                }
            }
        }
    } else {
        // The guard is off, or the buffer is, so the desktop capture takes over or nothing is
        // kept. The tracks' histories go with them.
        for (auto& [_, t] : b.replay_apps) graveyard.push_back(take_feed(t));
        b.replay_apps.clear();
    }

    // 7. Every source once, on the clock.
    out.fed = drain_tracks(b, clock, now.time_since_epoch().count());

    // Comes after the drain, so these captures end on the first pass that sees no recording.
    if (!recording) {
        for (auto& [_, t] : b.recording_apps) graveyard.push_back(take_feed(t));
        b.recording_apps.clear();
        return out;
    }

    // 8. The recording: its captures, the disk, then its frames 130 ms behind the clock.
    if (rec.scan_due) {
        b.recording_scan = now;
        if (sessions) {
            for (const auto& name : rec_wanted) {
                auto it = b.recording_apps.find(name);
                // A new track begins at the present clock. An existing one keeps its ring while
                // the feed is replaced below, so a restarted capture continues on the same
                // timeline.
                if (it == b.recording_apps.end()) it = b.recording_apps.emplace(name, ReplayTrack(2, clock)).first;
                auto started = rec_starts.find(name);
                if (started == rec_starts.end()) continue;
                auto& t = it->second;
                if (started->second) {
                    graveyard.push_back(take_feed(t));
                    t.src.tap = RecTap::Loopback{std::move(*started->second)};
                    t.error.reset();
                    t.retry.reset();
                } else {
                    log::info(kReplayLog, "replay: could not capture {}: {}", name, started->second.error());
                    t.error = started->second.error();
                    t.retry = now + kRetryDelay;
                }
            }
        }
        b.free_space = free_space;
        // Looked at only with each scan, so a failed writer is noticed within about the scan
        // interval. It comes before the disk check and wins when both apply. The stop is returned
        // instead of carried out here, because the buffer lock is still held.
        if (auto err = b.session->writerError->get()) {
            out.stop = TickStop{fmt::format("Recording stopped: {}", *err), "error"};
            return out;
        }
        // An unknown amount of free space does not stop a recording; only a known one below the
        // limit does.
        if (free_space && *free_space < min_free_bytes(settings.minFreeGb)) {
            out.stop = TickStop{fmt::format("Recording stopped: less than {:.1f} GB free on the drive.", settings.minFreeGb),
                                "lowDisk"};
            return out;
        }
    }
    // Runs after the drain, so the session sees this pass's sound. Reading a fixed lag behind the
    // clock gives captures time to deliver their packets; near the start, where the clock is
    // smaller than the lag, the position is held at 0 instead of wrapping round.
    b.session->pump(b, music_apps(), clock > kRecordLag ? clock - kRecordLag : 0);
    return out;
}

// Repeats replay_tick, carries out what it returns and then sleeps for a time that depends on it.
// The thread owns the state only during a pass, through the locked pointer of the inner block, so
// it does not keep the state alive while it waits.
void replay_worker(std::weak_ptr<ReplayShared> weak) {
    platform::SteadyTime last_perf{}, last_emit{};
    bool first = true;
    for (;;) {
        ReplayShared* raw = nullptr;
        std::optional<platform::Nanos> wait;  // none: off until woken
        bool idle = false;
        {
            auto s = weak.lock();
            if (!s) return;
            {
                std::lock_guard g(s->worker_m_);
                if (s->stopping_) return;
            }
            auto now = s->clock.steady_now();
            if (first) {
                // Set one second back, so the first pass reads game mode and, if active, sends a
                // state straight away.
                last_perf = last_emit = now - 1s;
                first = false;
            }
            if (now - last_perf >= 1s) {
                last_perf = now;
                const auto n = s->neighbours_now();
                // A missing provider and an unknown answer both count as no game. The question is
                // asked before the lock is taken, so readers do not wait for it.
                const bool game = n->game_mode ? n->game_mode().value_or(false) : false;
                std::lock_guard g(s->buffers_m);
                s->buffers.game_mode = game;
            }
            const TickOutcome out = replay_tick(*s);
            if (out.stop) {
                {
                    std::lock_guard g(s->error_m);
                    // Stored directly and not through set_error, which would send a state while
                    // the recording still counts as running. It is in place before the session is
                    // finished.
                    s->error = out.stop->message;
                }
                if (auto st = s->finish_recording_session(out.stop->reason, false); !st)
                    log::warn(kReplayLog, "replay: {}", st.error());
            }
            if (out.emit) s->emit_state();
            // Read after a possible stop, so the intervals below already fit the new situation.
            const bool recording = s->is_recording();
            // Read again because the pass may have spent seconds opening captures; the time from
            // before it would make the next state late.
            now = s->clock.steady_now();
            if (out.active) {
                if (now - last_emit >= (recording ? platform::Nanos(250ms) : platform::Nanos(1s))) {
                    last_emit = now;
                    s->emit_state();
                }
                // A pass every 20 ms while a recording runs, every 50 ms while audio only
                // fills the replay buffer (the taps' rings hold seconds: each pass is a wake
                // and its own work whatever it moves). With nothing playing the next packet
                // (or a second) brings the next pass, which fills the time between with
                // silence.
                idle = !recording && !out.fed;
                wait = idle ? platform::Nanos(1s) : recording ? platform::Nanos(20ms) : platform::Nanos(50ms);
            }
            raw = s.get();
        }
        // Without a strong reference while waiting: the state's end stops this thread.
        if (weak.expired()) return;
        // A wake that arrived during the pass is not lost: it has set worker_woken_, the predicate
        // is tested before sleeping, and the wait returns at once.
        std::unique_lock lk(raw->worker_m_);
        if (wait) {
            // Armed only for the long wait. In the short waits packets arrive all the time, and
            // each would cut the pause short.
            if (idle) raw->packet_bell->armed.store(true, std::memory_order_release);
            (void)raw->clock.wait_for(lk, raw->worker_cv_, *wait, [raw] { return raw->stopping_ || raw->worker_woken_; });
            // Disarms the bell when the wait ended for another reason, such as the time running
            // out, so packets during the coming pass do not ring.
            raw->packet_bell->armed.store(false, std::memory_order_relaxed);
            if (raw->stopping_) return;
        } else {
            // Off and not recording: nothing moves until a setting changes or a
            // recording starts, so the thread sleeps until one of them wakes it.
            (void)raw->clock.wait_until(lk, raw->worker_cv_, platform::SteadyTime::max(),
                                        [raw] { return raw->stopping_ || raw->worker_woken_; });
            if (raw->stopping_) return;
        }
        // Cleared under the same lock and before the next pass, so a change made while that pass
        // runs sets it again and brings one more pass.
        raw->worker_woken_ = false;
    }
}

}  // namespace bnk::replay
