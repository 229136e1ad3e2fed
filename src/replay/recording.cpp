// Starting, stopping and finishing multitrack recordings, and what is left of one when
// the program closes.
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/engine_shared.hpp"
#include "lib/version.hpp"
#include "platform/desktop.hpp"
#include "platform/free_space.hpp"
#include "platform/platform.hpp"
#include "replay/mod.hpp"
#include "settings_files/files.hpp"

namespace bnk::replay {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlreadyMixing = "The last recording's mixes are still being made; try again in a moment.";

// Clamped at 0 because the subtraction is unsigned: a clock still below kRecordLag would wrap to a
// huge position.
std::uint64_t record_position(std::uint64_t clock) { return clock > kRecordLag ? clock - kRecordLag : 0; }

// Calling an empty std::function throws, so without a music guard this gives a default snapshot,
// with no apps and every flag false.
MusicGuardSnapshot guard_of(const ReplayNeighbours& n) { return n.music_guard ? n.music_guard() : MusicGuardSnapshot{}; }

}  // namespace

std::optional<std::uint64_t> free_disk_bytes(platform::Desktop& desktop, const fs::path& path) {
    return platform::free_bytes_near(&desktop, path);
}

std::uint64_t min_free_bytes(float gb) {
    // Widened before multiplying, so the product is rounded as a double: 2.5 gives 2500000000,
    // while 0.1f, stored slightly above 0.1, gives 100000001.
    const double b = static_cast<double>(gb) * 1e9;
    // Written as a negated comparison so that NaN ends here as well as zero and negatives.
    if (!(b > 0.0)) return 0;
    // As a double this literal is exactly 2^64, so everything from there up, infinity included,
    // saturates. Casting such a value to 64 bits would be undefined.
    if (b >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(b);
}

// The answer can be out of date once the lock is released, so starting and stopping each check the
// session again themselves.
bool ReplayShared::is_recording() {
    std::lock_guard g(buffers_m);
    return buffers.session != nullptr;
}

Result<ReplayState> ReplayShared::start_recording() {
    // Held to the end of the start. The buffer lock is released between the check for a running
    // session and the storing of the new one, so two starts could otherwise both pass the check.
    std::lock_guard start_lock(record_start_m_);
    // Set by finish_recording_session and cleared once the mixes and the manifest are done or the
    // finishing thread could not be started.
    if (mixing.load()) return fail(std::string(kAlreadyMixing));
    {
        std::lock_guard g(buffers_m);
        if (buffers.session) return fail("Already recording");
    }
    const ReplaySettings settings = settings_snapshot();
    auto base = replay_base_folder();
    if (!base) return fail(base.error());
    const fs::path recordings = *base / "Recordings";
    std::error_code ec;
    // The error_code form reports failure without throwing, and a folder that already exists is no
    // error.
    fs::create_directories(recordings, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(recordings), ec.message()));
    platform::Desktop& desktop = engine->platform().desktop();
    // An unknown amount of free space does not stop the recording. The comparison is strict: with
    // a limit of 2 GB, exactly 2000000000 free bytes still pass, and a limit of 0 refuses nothing.
    if (auto free = free_disk_bytes(desktop, recordings); free && *free < min_free_bytes(settings.minFreeGb))
        return fail(fmt::format(
            "Only {:.1f} GB free on the drive with {}; recordings stop below {:.1f} GB (change it on the Record page).",
            static_cast<double>(*free) / 1e9, settings::path_text(recordings), settings.minFreeGb));

    const ReplayNeighbours n = neighbours_snapshot();
    // The voice tracks are the mic chain's: a recording starts the chain as Sing mode does,
    // rather than writing silent voice tracks while it is stopped.
    bool started_chain = false;
    // Comes after the folder and disk checks, so a start refused by those leaves the chain as it
    // was.
    if (n.start_mic_chain) {
        auto started = n.start_mic_chain();
        if (!started) return fail("Your mic could not start: " + started.error());
        started_chain = *started;
        if (started_chain) log::info(kReplayLog, "replay: started the mic chain for the recording");
    }
    const MusicGuardSnapshot guard = guard_of(n);
    const auto apps = replay_app_list(settings, n.mixer_sessions ? n.mixer_sessions() : std::nullopt, guard);
    PlanInputs in;
    in.recordRawMic = settings.recordRawMic;
    in.recordSoundboard = settings.recordSoundboard;
    in.recordDesktop = settings.recordDesktop;
    for (const auto& exe : settings.trackApps) {
        // A tagged application missing from the list still gets its entry, with the executable
        // name standing in for the display name.
        auto it = std::find_if(apps.begin(), apps.end(), [&](const ReplayApp& a) { return a.exe == exe; });
        in.apps.emplace_back(exe, it == apps.end() ? exe : it->name);
    }
    in.musicApps = effective_music_apps(settings.musicApps, guard);
    if (settings.recordVirtualMics && n.running_virtual_mics) in.virtualMics = n.running_virtual_mics();
    // Co-host tracks: the host, then every running guest, while co-hosts are mixed.
    if (settings.recordCohosts) {
        const auto co = engine::cohost::clone_cohost_status(*engine);
        for (const auto& m : co.mics)
            if (co.active && m.state == "running") in.cohostMics.emplace_back(m.index, m.name);
        // The host is named only when at least one guest was added, so an active co-host session
        // with nobody running adds nothing.
        if (!in.cohostMics.empty()) in.cohostHost = co.hostName;
    }
    if (n.looper_tracks) {
        const LooperTracks t = n.looper_tracks();
        in.looper = t.looper;
        in.instrument = t.instrument;
    }
    const auto plans = plan_tracks(in);

    // With an empty extension the name search works for folders too: "2025-01-31 20-15-07", then
    // "2025-01-31 20-15-07 (2)" if that exists.
    const fs::path folder = unique_file_path(recordings, replay_folder_name(clock.system_now()), "");
    // The start position lags the clock by the same kRecordLag as the last pump at the stop, so
    // both ends are measured alike.
    auto session = recording_disk_writer(folder, plans, record_position(clock_frames()), in.musicApps, clock,
                                         writer_queue_limit.load());
    if (!session) return fail(session.error());
    session->startedMicChain = started_chain;
    log::info(kReplayLog, "replay: recording {} tracks to {}", plans.size(), settings::path_text(folder));
    {
        // The session appears together with its cleared bookkeeping under one lock, so no pass of
        // the worker can pair the new session with counters or scan times from before it.
        std::lock_guard g(buffers_m);
        buffers.session = std::make_unique<RecordingSession>(std::move(*session));
        buffers.first_counters.clear();
        buffers.free_space.reset();
        buffers.recording_scan.reset();
    }
    // Must follow the storing of the session: a worker woken earlier could find nothing to record
    // and go back to waiting.
    wake_worker();
    {
        std::lock_guard g(error_m);
        error.reset();
    }
    emit_state();
    return build_state();
}

Result<ReplayState> ReplayShared::stop_recording() {
    {
        std::lock_guard g(buffers_m);
        if (!buffers.session) return fail("Not recording");
    }
    // Slept without the buffer lock, so the worker can go on draining. At 48 kHz the wait moves
    // the position of the last pump on by about 9600 frames, against the lag that record_position
    // subtracts.
    clock.sleep_for(std::chrono::milliseconds(200));
    // Another stop may have taken the session during the wait; this call then fails with "Not
    // recording".
    if (auto st = finish_recording_session("user", true); !st) return fail(st.error());
    return build_state();
}

Status ReplayShared::finish_recording_session(std::string_view reason, bool use_clock) {
    const ReplaySettings settings = settings_snapshot();
    // Fetched before the buffer lock is taken, so the neighbour's function does not run under it.
    const MusicGuardSnapshot guard = guard_of(neighbours_snapshot());
    std::unique_ptr<RecordingSession> session;
    std::map<std::string, ReplayTrack> captures;
    {
        std::lock_guard g(buffers_m);
        if (use_clock && buffers.session)
            buffers.session->pump(buffers, effective_music_apps(settings.musicApps, guard),
                                  record_position(clock_frames()));
        // The captures stop once the lock is released.
        captures = std::move(buffers.recording_apps);
        // A moved-from map is valid but its content is unspecified; clearing it makes it surely
        // empty.
        buffers.recording_apps.clear();
        // Moving the session out under the lock decides who finishes it: a second caller finds
        // null and returns an error.
        session = std::move(buffers.session);
    }
    captures.clear();
    if (!session) return fail("Not recording");
    // Set before the thread exists. Set later, it could overwrite the false that a quick finisher
    // stores, and block every further start.
    mixing.store(true);
    emit_state();
    std::lock_guard g(finishers_m_);
    // Finishers that are done are joined here, so their handles do not pile up.
    std::erase_if(finishers_, [](Finisher& f) {
        // The flag is the last thing the thread's body sets, so joining a finisher that has it
        // hardly waits. Those still mixing stay in the list.
        if (!f.done->load()) return false;
        f.thread.join();
        return true;
    });
    try {
        // The shared holder keeps the lambda copyable, which capturing the unique_ptr itself would
        // not.
        auto holder = std::make_shared<std::unique_ptr<RecordingSession>>(std::move(session));
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The thread owns a reference to the state, which therefore outlives the mixing, and its
        // own copy of the reason, since the caller's view may end sooner.
        std::thread t = crash::start_thread("bnk-rec-finish", [self = shared_from_this(), holder, done,
                                                               reason = std::string(reason)]() mutable {
            self->make_session_mixes(std::move(*holder), std::move(reason));
            done->store(true);
        });
        finishers_.push_back({std::move(t), std::move(done)});
    } catch (const std::system_error& e) {
        // Later recordings are not blocked; the tracks are finished as the session drops.
        mixing.store(false);
        emit_state();
        return fail(fmt::format("Could not finish the recording: {}", e.what()));
    }
    return {};
}

void ReplayShared::make_session_mixes(std::unique_ptr<RecordingSession> session, std::string reason) {
    // Read while the session still exists; after the reset below only the FinishedSession is left
    // to work from.
    const std::uint64_t dropped = session->dropped_frames();
    const FinishedSession f = session->stop_and_join(clock);
    session.reset();
    SessionEnd end = finish_session_files(f, dropped, reason, lib::kVersion);
    // A manifest that cannot be written is only logged; the session is still published as the last
    // one.
    if (auto st = write_session_json(f.folder, end.file); !st)
        log::warn(kSessionLog, "recorder: could not write {}: {}", "session.json", st.error());
    log::info(kReplayLog, "replay: recording {} finished ({:.0f} s, {})", f.folderName, end.file.durationS, reason);
    {
        std::lock_guard g(last_session_m);
        // Filled by position, so the order must match the fields of LastSession. Stored before
        // mixing is cleared, so a state showing the mixing as over already has the result.
        last_session = LastSession{f.folderName,       settings::path_text(f.folder), end.file.durationS,
                                   end.trackFiles,     end.file.mixes.stream,         end.file.mixes.vod,
                                   end.file.stoppedBecause, end.file.notes};
    }
    mixing.store(false);
    emit_state();
}

void ReplayShared::toggle_recording(std::string_view label) {
    // The check and the call do not share a lock. If the recording starts or ends in between, the
    // called method refuses and only the log tells.
    auto r = is_recording() ? stop_recording() : start_recording();
    if (!r) log::warn(kReplayLog, "replay: {}: {}", label, r.error());
}

void ReplayShared::finish_recordings_at_exit() {
    std::unique_ptr<RecordingSession> session;
    {
        std::lock_guard g(buffers_m);
        // Taken without a last pump, so the recording ends with what the session already holds.
        session = std::move(buffers.session);
    }
    if (session) {
        const FinishedSession f = session->stop_and_join(clock);
        session.reset();
        (void)write_session_json(f.folder, quit_manifest(f, lib::kVersion));
    }
    // Mixes still being made are waited for, so a recording stopped just before the
    // program closes keeps its mixes and its manifest.
    join_finishers();
}

void ReplayShared::join_finishers() {
    std::vector<Finisher> finishers;
    {
        std::lock_guard g(finishers_m_);
        // Taken out under the lock but joined without it, so a stop that needs the list does not
        // wait for a whole mix.
        finishers = std::move(finishers_);
        finishers_.clear();
    }
    for (auto& f : finishers) {
        if (!f.thread.joinable()) continue;
        // A thread cannot join itself; std::thread reports that as an error. Since a finisher
        // holds a reference to the state, the teardown may run on that very thread, which is then
        // detached.
        if (f.thread.get_id() == std::this_thread::get_id()) f.thread.detach();
        else f.thread.join();
    }
}

}  // namespace bnk::replay
