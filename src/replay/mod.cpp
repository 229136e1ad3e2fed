/*
 * Keeps the replay module's shared state: its settings, what it knows of its neighbours, its audio
 * buffers and its threads. Settings and neighbour facts are immutable objects behind a pointer
 * that is swapped under a mutex, so readers keep a consistent copy without holding a lock. User
 * actions run either on the caller's thread or, through a bounded queue, one by one on an action
 * thread that is started on first use. A weak module slot lets other code find the state without
 * keeping it alive, and stop_threads takes everything down in a fixed order.
 */
#include "replay/mod.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/engine_shared.hpp"
#include "json/writer.hpp"
#include "platform/platform.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "soundboard/mod.hpp"

namespace bnk::replay {

namespace {

// The slot does not own the state: once the last shared pointer elsewhere is gone, replay_shared
// returns null.
std::mutex g_slot_m;
std::weak_ptr<ReplayShared> g_slot;

// Joins a thread, or lets it go when the caller is that thread.
void join_or_release(std::thread& t) {
    if (!t.joinable()) return;
    // A thread cannot join itself. That case arises when stop_threads runs on the very thread
    // being stopped, for example because it dropped the last reference to the state.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
}

}  // namespace

std::string_view action_label(ReplayActionKind kind) {
    switch (kind) {
        case ReplayActionKind::Save: return "save replay";
        case ReplayActionKind::ToSoundboard: return "replay to soundboard";
        case ReplayActionKind::PlayBack: return "play back";
        case ReplayActionKind::Record: return "record";
    }
    // Reached only by a value outside the enum, as every named kind returns above.
    return "replay";
}

// The subtraction is unsigned, so a clock still within the lag gives 0 instead of wrapping to a
// huge position.
std::uint64_t nominal_position(std::uint64_t clock) { return clock > engine::kRecClockLag ? clock - engine::kRecClockLag : 0; }

// ---- tracks and buffers ----

ReplayTrack::ReplayTrack(std::uint32_t channels, std::uint64_t clock)
    : src(engine::ReplayRing(channels, kRingFrames, nominal_position(clock))) {}

// The pointer belongs to the tap; it is null when the tap is of another kind or holds no capture.
engine::LoopbackCapture* ReplayTrack::capture() const {
    if (auto* lb = std::get_if<engine::RecTap::Loopback>(&src.tap.variant())) return lb->capture.get();
    return nullptr;
}

bool ReplayTrack::capture_running() const {
    auto* c = capture();
    return c && !c->ended();
}

bool ReplayTrack::fed_by_engine() const {
    const auto* e = std::get_if<engine::RecTap::Engine>(&src.tap.variant());
    // An engine tap whose ring is not set does not count as fed.
    return e && static_cast<bool>(e->ring);
}

ReplayBuffers::ReplayBuffers(std::uint64_t clock) : main(kMainChannels, clock) {}

std::uint64_t ReplayBuffers::memory_bytes() const {
    auto of = [](const ReplayTrack& t) {
        const auto& r = t.ring();
        // Ring samples are 4-byte floats and mirror samples 2-byte integers; storage holds
        // samples, not frames, so channels are already counted.
        std::uint64_t b = 4ull * r.storage.size();
        if (r.mirror) b += 2ull * r.mirror->storage.size();
        return b;
    };
    std::uint64_t total = of(main);
    if (desktop) total += of(*desktop);
    for (const auto& [_, t] : recording_apps) total += of(t);
    for (const auto& [_, t] : replay_apps) total += of(t);
    return total;
}

// Estimates the memory for a history of another length without allocating it. Each second of
// history costs 2 bytes per channel and frame, so 10 more seconds of a stereo track add 40 × kRate
// bytes.
std::uint64_t ReplayBuffers::memory_bytes_at(std::uint64_t seconds, bool with_desktop) const {
    // A ring's 5 s of f32 and, with a history, that many seconds of 16-bit frames.
    auto ring = [&](std::uint32_t channels, bool history) {
        return 4ull * channels * kRingFrames + (history ? 2ull * channels * seconds * kRate : 0);
    };
    std::uint64_t total = ring(kMainChannels, true);
    // A desktop track that does not exist yet is counted as if it had a history.
    if (with_desktop) total += ring(2, !desktop || desktop->ring().mirror.has_value());
    for (const auto& [_, t] : recording_apps) total += ring(t.ring().channels, false);
    for (const auto& [_, t] : replay_apps) total += ring(t.ring().channels, t.ring().mirror.has_value());
    return total;
}

// ---- the shared state ----

ReplayShared::ReplayShared(std::shared_ptr<engine::EngineShared> e, std::shared_ptr<soundboard::SoundboardState> lib,
                           std::optional<std::filesystem::path> path, ReplaySettings s)
    : config_path(std::move(path)),
      engine(std::move(e)),
      library(std::move(lib)),
      clock(engine->platform().clock()),
      created_at(clock.steady_now()),
      settings(std::make_shared<const ReplaySettings>(std::move(s))),
      buffers(0) {}

ReplayShared::~ReplayShared() { stop_threads(); }

std::uint64_t ReplayShared::clock_frames() const { return clock_frames(clock.steady_now()); }

std::uint64_t ReplayShared::clock_frames(platform::SteadyTime at) const {
    const auto ns = (at - created_at).count();
    // A time before the state was created counts as frame 0.
    if (ns <= 0) return 0;
    const double frames = static_cast<double>(ns) / 1e9 * static_cast<double>(kRate);
    // This is the largest double below 2^64. Converting a double that does not fit the integer is
    // undefined behaviour, so the result is capped before the cast.
    if (frames >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(frames);
}

ReplaySettings ReplayShared::settings_snapshot() { return *settings_now(); }

// The caller gets a reference to settings that never change; a later set_setting replaces the
// pointer and leaves this object as it was.
std::shared_ptr<const ReplaySettings> ReplayShared::settings_now() {
    std::lock_guard g(settings_m);
    return settings;
}

Result<ReplayState> ReplayShared::set_setting(std::string_view key, const nlohmann::json& value) {
    {
        // The lock is held across the file write too, so concurrent changes build on each other
        // and reach the file in the same order as memory.
        std::lock_guard g(settings_m);
        ReplaySettings copy = *settings;
        if (auto st = apply_replay_setting(copy, key, value); !st) return fail(st.error());
        // The file comes first: if the value is refused or the write fails, the settings in memory
        // stay as they were. Without a path the change lives in memory only.
        if (config_path) {
            if (auto st = settings::write_json_text_atomically(*config_path, replay_settings_text(copy)); !st)
                return fail(st.error());
        }
        settings = std::make_shared<const ReplaySettings>(std::move(copy));
    }
    wake_worker();
    log::info(kReplayLog, "replay: {} = {}", key, json::dump(value, json::Layout::Compact));
    emit_state();
    return build_state();
}

Result<ReplayState> ReplayShared::tag_app(std::string_view exe, std::string_view list, bool on) {
    const std::string name = soundboard::lower_unicode(soundboard::trim_unicode(exe));
    if (list != "track" && list != "music") return fail("Tag an app as \"track\" or \"music\"");
    const std::string_view key = list == "track" ? "trackApps" : "musicApps";
    const ReplaySettings s = settings_snapshot();
    std::vector<std::string> apps = list == "track" ? s.trackApps : s.musicApps;
    // Removing the name before adding it keeps the list free of duplicates and moves a repeated
    // tag to the end: tagging " A " in [a, b] gives [b, a]. Untagging a name that is not there
    // leaves the list as it is.
    apps.erase(std::remove(apps.begin(), apps.end(), name), apps.end());
    if (on) apps.push_back(name);
    return set_setting(key, nlohmann::json(apps));
}

ReplayNeighbours ReplayShared::neighbours_snapshot() { return *neighbours_now(); }

std::shared_ptr<const ReplayNeighbours> ReplayShared::neighbours_now() {
    std::lock_guard g(neighbours_m_);
    return neighbours_;
}

// The change is applied to a copy, so readers holding the old facts are not disturbed. It runs
// with neighbours_m_ held and must not call neighbours_now or set_neighbours itself.
void ReplayShared::set_neighbours(std::function<void(ReplayNeighbours&)> change) {
    std::lock_guard g(neighbours_m_);
    auto next = std::make_shared<ReplayNeighbours>(*neighbours_);
    change(*next);
    neighbours_ = std::move(next);
}

Status ReplayShared::run_action(ReplayActionKind kind) {
    switch (kind) {
        case ReplayActionKind::Save: {
            auto r = save_replay();
            if (!r) return fail(r.error());
            return {};
        }
        case ReplayActionKind::ToSoundboard: {
            auto r = clip_to_soundboard();
            if (!r) return fail(r.error());
            return {};
        }
        case ReplayActionKind::PlayBack: {
            auto r = play_back_last();
            if (!r) return fail(r.error());
            return {};
        }
        case ReplayActionKind::Record: {
            // One action serves as a toggle: it stops a running recording and otherwise starts
            // one.
            auto r = is_recording() ? stop_recording() : start_recording();
            if (!r) return fail(r.error());
            return {};
        }
    }
    return fail("Unknown replay action");
}

// ---- threads ----

void ReplayShared::start_worker() {
    // Only the first call does anything, and a start that failed is not tried again.
    if (worker_started.exchange(true)) return;
    // Before the worker starts any capture.
    packet_bell->ring = [signal = worker_signal_] {
        {
            std::lock_guard g(signal->m);
            signal->woken = true;
        }
        signal->cv.notify_all();
    };
    std::lock_guard g(worker_m_);
    // Checked under the lock that stop_threads takes to set stopping_: either no worker starts, or
    // worker_ is already assigned when it comes to be joined.
    if (stopping_) return;
    try {
        // The worker gets a weak pointer, so the running thread alone does not keep the state
        // alive.
        worker_ = crash::start_thread("bnk-replay", [weak = weak_from_this()] { replay_worker(weak); });
    } catch (const std::system_error&) {
        // Nothing is reported: the buffer stays idle.
    }
}

void ReplayShared::wake_worker() {
    {
        std::lock_guard g(worker_m_);
        // Set under the mutex, so a wake that comes just before the worker begins to wait is not
        // lost.
        worker_woken_ = true;
    }
    worker_cv_.notify_all();
}

// Returns false when the module is stopping, the queue is full or the thread cannot be started.
// Locks are taken as actions_m_, then worker_m_, the same order as in action_loop's wait; the
// reverse order could deadlock.
bool ReplayShared::enqueue_action(ReplayActionKind kind) {
    std::lock_guard g(actions_m_);
    {
        std::lock_guard w(worker_m_);
        if (stopping_) return false;
    }
    if (actions_.size() >= kActionQueueLimit) return false;
    if (!action_thread_.joinable()) {
        try {
            // This thread uses a plain `this`, so the state must outlive it; stop_threads, which
            // the destructor calls, joins it.
            action_thread_ = crash::start_thread("bnk-replay-act", [this] { action_loop(); });
        } catch (const std::system_error&) {
            return false;
        }
    }
    actions_.push_back(kind);
    actions_cv_.notify_one();
    return true;
}

void ReplayShared::action_loop() {
    for (;;) {
        ReplayActionKind kind;
        {
            std::unique_lock lk(actions_m_);
            actions_cv_.wait(lk, [&] {
                std::lock_guard w(worker_m_);
                return stopping_ || !actions_.empty();
            });
            // With an empty queue the wait can only have ended because of stopping_. A stop leaves
            // the loop through here, since stop_threads clears the queue.
            if (actions_.empty()) return;
            kind = actions_.front();
            actions_.pop_front();
        }
        // Runs with no queue lock held, so further actions can be queued meanwhile. Nobody waits
        // for the result, so an error goes to the log.
        if (auto st = run_action(kind); !st) log::warn(kReplayLog, "replay: {}: {}", action_label(kind), st.error());
    }
}

// Called by the destructor as well, so it may run twice; the second time the threads are no longer
// joinable and there is no session to end.
void ReplayShared::stop_threads() {
    {
        std::lock_guard g(worker_m_);
        // Set before actions_m_ is taken below: an enqueue_action running at the same time has
        // either queued its action, which is then cleared, or sees the flag and refuses.
        stopping_ = true;
    }
    worker_cv_.notify_all();
    {
        std::lock_guard g(actions_m_);
        actions_.clear();
    }
    actions_cv_.notify_all();
    join_or_release(worker_);
    join_or_release(action_thread_);
    preview_stop->store(true);
    std::thread preview;
    {
        std::lock_guard g(preview_m);
        preview_closed = true;
        // Moved out under the lock but joined after it is released, so a playback thread that
        // needs preview_m on its way out can finish.
        preview = std::move(preview_thread);
    }
    join_or_release(preview);
    // The captures stop outside the buffer lock.
    std::optional<ReplayBuffers> old;
    std::unique_ptr<RecordingSession> session;  // its writer finishes the files
    {
        std::lock_guard g(buffers_m);
        // Taken out before the buffers are moved, so it does not end together with `old`, and
        // taken even when the buffers are not running.
        session = std::move(buffers.session);
        if (buffers.running) {
            old.emplace(std::move(buffers));
            buffers = ReplayBuffers(clock_frames());
        }
    }
    // The old buffers and their captures go first, and the session after them.
    old.reset();
    session.reset();
    engine::RECORD_WANTS_RAW.store(false, std::memory_order_release);
    engine::RECORD_WANTS_VMICS.store(false, std::memory_order_release);
    engine::RECORD_WANTS_COHOSTS.store(false, std::memory_order_release);
    join_finishers();
}

// ---- module slot and actions ----

std::shared_ptr<ReplayShared> replay_shared() {
    std::lock_guard g(g_slot_m);
    return g_slot.lock();
}

void publish_replay_shared(std::shared_ptr<ReplayShared> shared) {
    std::lock_guard g(g_slot_m);
    // The first live state keeps the slot; another can take it only once that one is gone.
    // replay_load_state still returns its own state when it was not published.
    if (!g_slot.expired()) return;
    g_slot = shared;
}

void clear_replay_shared_for_tests() {
    std::lock_guard g(g_slot_m);
    g_slot.reset();
}

std::shared_ptr<ReplayShared> replay_load_state(std::shared_ptr<engine::EngineShared> engine,
                                                std::shared_ptr<soundboard::SoundboardState> library) {
    std::optional<std::filesystem::path> path;
    ReplaySettings s;
    // Without a data directory the defaults apply and the path stays empty, so set_setting saves
    // nothing to disk.
    if (auto dir = settings::app_data_dir()) {
        path = *dir / "replay.json";
        s = load_replay_settings(*path);
    }
    auto shared = std::make_shared<ReplayShared>(std::move(engine), std::move(library), std::move(path), std::move(s));
    publish_replay_shared(shared);
    return shared;
}

Status run_replay_action(ReplayActionKind kind, bool background) {
    auto shared = replay_shared();
    // A background call reports success in every case, and a refused or failed action shows only
    // in the log. A direct call runs on the caller's thread and hands the error back.
    if (background) {
        if (!shared) {
            log::warn(kReplayLog, "replay: {}: not ready yet", action_label(kind));
            return {};
        }
        if (!shared->enqueue_action(kind))
            log::warn(kReplayLog, "replay: {}: too many replay actions are waiting; dropped", action_label(kind));
        return {};
    }
    if (!shared) return fail("The replay buffer is not available in this process");
    return shared->run_action(kind);
}

}  // namespace bnk::replay
