/*
 * One worker thread owns the mixer's working state, and other threads reach it through a queue: a
 * caller posts a request with a reply slot, blocks, and gets back the state that resulted. Between
 * requests the same loop ticks: it refreshes sessions and levels, steps the ducking envelopes,
 * writes volumes and publishes a snapshot. Snapshots are copied under a lock into the shared
 * object, so reading the last state needs no trip to the thread. The shared object is built and
 * hooked up first, then the thread is started, and at the end ducked apps are restored before the
 * queue is closed and the thread joined. Hooks and the thread hold weak pointers to the shared
 * object, so they do not keep it alive.
 */
#include "mixer/mod.hpp"


#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/capture_loop.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/mod.hpp"
#include "json/excerpt.hpp"
#include "mixer/apps/app_list.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/audio.hpp"
#include "mixer/apps/classify.hpp"
#include "mixer/scenes/restore.hpp"
#include "mixer/scenes/scenes.hpp"
#include "mixer/state.hpp"
#include "mixer/state_json.hpp"
#include "mixer/text.hpp"
#include "platform/change_watch.hpp"
#include "platform/platform.hpp"
#include "settings_files/files.hpp"
#include "shell/app.hpp"
#include "soundboard/mod.hpp"

namespace bnk::mixer {

using platform::SteadyTime;
using namespace std::chrono_literals;

// ---- the request channel ----------------------------------------------------------------

namespace {

// Measured on the mixer's clock from before the request is queued, so time spent behind other
// requests counts too.
constexpr auto kReplyWait = 10s;
constexpr auto kTickPeriod = 50ms;
// The tick while no rule can duck: the levels it reads go out four times a second.
constexpr auto kQuietTickPeriod = 250ms;
// How long channels.json waits for more changes after one that may come in a stream.
constexpr auto kChannelsSaveGather = settings::GatheredSaver::kGather;
constexpr auto kRefreshPeriod = 1s;
// The step between ticks while an envelope moves, so that a fade does not advance in 50 ms stairs.
constexpr auto kFastStep = 10ms;

// Held by both the waiting caller and the message. A caller that gave up can leave, and a late
// answer still lands in living memory.
struct ReplySlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<MixerReply> reply;
    // Set when the message was destroyed unanswered; it ends the wait early, without a reply.
    bool abandoned = false;
};

// Answers a message exactly once; dropped unanswered it tells the caller at once.
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    // Moving empties the source's slot, so destroying a moved-from sender does not mark the
    // request as abandoned.
    ReplySender(ReplySender&&) = default;
    ReplySender& operator=(ReplySender&&) = default;
    ~ReplySender() {
        if (!slot_) return;
        {
            std::lock_guard g(slot_->m);
            if (!slot_->reply) slot_->abandoned = true;
        }
        slot_->cv.notify_all();
    }
    void send(MixerReply r) {
        if (!slot_) return;
        {
            std::lock_guard g(slot_->m);
            slot_->reply = std::move(r);
        }
        slot_->cv.notify_all();
        // Letting go of the slot makes a second send and the destructor do nothing.
        slot_.reset();
    }

private:
    std::shared_ptr<ReplySlot> slot_;
};

struct Message {
    ReplySender reply;
    MixerRequest request;
};

}  // namespace

// A queue with many senders and one receiver. Each end closes separately: senders closing lets the
// receiver finish what is queued, while the receiver going makes further sends fail.
class RequestChannel {
public:
    // False when the receiving end is gone.
    bool send(Message&& m) {
        {
            std::lock_guard g(m_);
            // Checked under the same lock that drop_receiver takes, so a message is either refused
            // here or is in the queue when that is emptied; none is left waiting in a queue that
            // nobody reads.
            if (receiver_gone_) return false;
            queue_.push_back(std::move(m));
        }
        cv_.notify_all();
        return true;
    }
    void close_senders() {
        {
            std::lock_guard g(m_);
            senders_gone_ = true;
        }
        cv_.notify_all();
    }
    void drop_receiver() {
        // Declared outside the locked block so that the messages die after the lock is released:
        // their destructors lock each reply slot and wake its caller.
        std::deque<Message> dropped;
        {
            std::lock_guard g(m_);
            receiver_gone_ = true;
            dropped.swap(queue_);
        }
    }
    // True for one caller only, so two loops can never read the same queue.
    bool take_receiver() {
        std::lock_guard g(m_);
        if (receiver_taken_) return false;
        receiver_taken_ = true;
        return true;
    }
    // False both before a thread has claimed the queue and after that thread has ended.
    bool receiver_alive() const {
        std::lock_guard g(m_);
        return receiver_taken_ && !receiver_gone_;
    }

    enum class Got { Message, Timeout, Closed, Changed };
    // Waits until a message arrives, the deadline passes, every sender is gone or the
    // audio state changes (its generation moves past `seen`, which then holds the new one).
    Got receive(platform::Clock& clock, SteadyTime deadline, std::optional<Message>& out, std::uint64_t& seen) {
        // The wait moves `seen` forward itself, so the old value is needed to tell a change from a
        // timeout.
        const std::uint64_t before = seen;
        std::unique_lock lk(m_);
        platform::wait_for_change(clock, platform::audio_changes(), lk, cv_, seen, deadline,
                                  [&] { return !queue_.empty() || senders_gone_; });
        // Messages come before closing: requests queued before the senders closed are still
        // handled, and Closed is reported only once the queue is empty.
        if (!queue_.empty()) {
            out.emplace(std::move(queue_.front()));
            queue_.pop_front();
            return Got::Message;
        }
        if (senders_gone_) return Got::Closed;
        return seen != before ? Got::Changed : Got::Timeout;
    }

    // receive() wakes on changes of the audio state while this lives.
    platform::ChangeWatch::Attachment watch_changes() { return platform::audio_changes().attach(m_, cv_); }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Message> queue_;
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
    bool receiver_taken_ = false;
};

// ---- MixerState helpers -------------------------------------------------------------------

std::uint64_t MixerState::unix_ms() const {
    // The count is in nanoseconds: 1,500,000,000 gives 1500. A clock set before the epoch gives 0
    // instead of wrapping to a huge unsigned number.
    const auto t = clock->system_now().time_since_epoch().count();
    return t < 0 ? 0 : static_cast<std::uint64_t>(t / 1'000'000);
}

// Remembers the last error of each file. A success erases it, so a later failure is logged again
// even with the same text, and a different error for the same file is logged at once.
void note_file_write(MixerState& st, const std::filesystem::path& file, const Status& result) {
    const std::string key = settings::path_text(file);
    if (result) {
        st.file_errors.erase(key);
        return;
    }
    auto it = st.file_errors.find(key);
    // A folder that stays read-only is warned about once, not at every step.
    if (it == st.file_errors.end() || it->second != result.error()) log::warn(kMixerLog, "mixer: {}", result.error());
    st.file_errors[key] = result.error();
}

// The due time is cleared before writing, whatever the outcome, so a failed write is not tried
// again on every pass of the loop. The unsaved copy is marked as written only on success.
void save_channels_config(MixerState& st) {
    st.channels_save_due.reset();
    const Status written = save_channels_file(st.paths.channels_config, st.channels);
    if (written && st.channels_unsaved) st.channels_unsaved->written();
    note_file_write(st, st.paths.channels_config, written);
}

// The first change sets the due time and later ones leave it alone, so a slider dragged without
// pause cannot put the save off for ever. The kept text is replaced each time and so holds the
// newest values.
void save_channels_config_soon(MixerState& st) {
    if (!st.channels_save_due) st.channels_save_due = st.now() + kChannelsSaveGather;
    // Until then a crash still writes it.
    if (!st.channels_unsaved) st.channels_unsaved = std::make_unique<settings::UnsavedCopy>(st.paths.channels_config);
    st.channels_unsaved->keep(channels_config_text(st.channels));
}

// With `all` set the due time is ignored; the loop uses that when it ends, since no later pass
// would write the change.
void save_waiting_channels_config(MixerState& st, bool all) {
    if (st.channels_save_due && (all || st.now() >= *st.channels_save_due)) save_channels_config(st);
}

// Writes the whole in-memory config, so whatever another writer put into the file meanwhile is
// lost.
void persist_mixer_config(MixerState& st) {
    note_file_write(st, st.paths.mixer_config, save_mixer_config(st.paths.mixer_config, st.config));
}

// ---- MixerShared --------------------------------------------------------------------------

std::shared_ptr<MixerShared> MixerShared::create(std::shared_ptr<platform::Platform> platform) {
    auto paths = mixer_config_paths();
    if (!paths) {
        log::warn(kMixerLog, "mixer: {}; using the current directory for its files", paths.error());
        paths = bare_mixer_paths();
    }
    // Points at the clock but shares ownership of the platform, so the platform lives as long as
    // anyone holds the clock.
    std::shared_ptr<platform::Clock> clock(platform, &platform->clock());
    return std::make_shared<MixerShared>(platform->audio_ptr(), std::move(clock), std::move(*paths));
}

MixerShared::MixerShared(std::shared_ptr<platform::AudioSystem> audio, std::shared_ptr<platform::Clock> clock,
                         MixerPaths paths)
    : audio_(std::move(audio)), clock_(std::move(clock)), paths_(std::move(paths)),
      channel_(std::make_shared<RequestChannel>()), payload_writer_(write_mixer_state),
      scene_applier_(apply_scene_steps) {}

MixerShared::~MixerShared() { stop(); }

MixerSnapshot MixerShared::published() const {
    std::lock_guard g(published_m_);
    return published_;
}

// Gives the stored error text until the first snapshot is published, and the last snapshot from
// then on, even after the thread has ended.
Result<MixerSnapshot> MixerShared::published_state() const {
    std::lock_guard g(published_m_);
    if (!ready_.load()) return fail(unpublished_error_);
    return published_;
}

// Ignored once a snapshot exists. The ready flag is read under the lock that publishing also
// holds, so the text cannot change halfway through a publish.
void MixerShared::note_unpublished(std::string text) {
    std::lock_guard g(published_m_);
    if (!ready_.load()) unpublished_error_ = std::move(text);
}

void MixerShared::set_speakers_rack(SpeakersRackHooks hooks) {
    std::lock_guard g(applier_m_);
    rack_ = std::move(hooks);
}

SpeakersRackHooks MixerShared::speakers_rack() {
    std::lock_guard g(applier_m_);
    return rack_;
}

void MixerShared::set_scene_announcer(std::function<void(const std::string&)> announce) {
    std::lock_guard g(applier_m_);
    announce_ = std::move(announce);
}

// The callback is copied under the lock and called outside it, so it may set or read these hooks
// itself without a deadlock.
void MixerShared::announce_scene(const std::string& name) {
    std::function<void(const std::string&)> announce;
    {
        std::lock_guard g(applier_m_);
        announce = announce_;
    }
    if (announce) announce(name);
}

// Started alone is not enough: the flag stays set after the thread has ended, whereas the channel
// knows that its receiver is gone.
bool MixerShared::running() const { return started_.load() && channel_->receiver_alive(); }

// Uses the lock that is held while the writer runs, so it is never replaced in the middle of a
// call. For the same reason the writer must not call this.
void MixerShared::set_payload_writer(PayloadWriter w) {
    std::lock_guard g(app_m_);
    payload_writer_ = std::move(w);
}

void MixerShared::set_scene_applier(SceneApplier a) {
    std::lock_guard g(applier_m_);
    scene_applier_ = std::move(a);
}

SceneApplier MixerShared::scene_applier() {
    std::lock_guard g(applier_m_);
    return scene_applier_;
}

void MixerShared::stop() {
    // Closing comes first, as the loop returns only on Closed; joining before that would wait for
    // ever. A second call finds nothing to join.
    channel_->close_senders();
    std::lock_guard g(thread_m_);
    if (!thread_.joinable()) return;
    // The mixer thread briefly holds strong pointers taken from its weak one. If such a pointer is
    // the last, the destructor runs on that thread, which cannot join itself. Detached, it goes on
    // with its own copies of the channel, audio and clock.
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
}

// ---- publishing -----------------------------------------------------------------------------

void emit_mixer_state(const std::weak_ptr<MixerShared>& weak, const MixerSnapshot& snapshot) {
    auto shared = weak.lock();
    if (!shared) return;
    {
        // Stored before the event goes out, so a listener that answers the event by asking for the
        // state gets this one or a newer one. This lock is released before the app's is taken.
        std::lock_guard g(shared->published_m_);
        shared->published_ = snapshot;
        shared->ready_.store(true);
    }
    std::lock_guard g(shared->app_m_);
    auto app = shared->app_.lock();
    if (!app || !shared->payload_writer_) return;
    // An exception that got past here would climb out of the loop and end the mixer thread over
    // one failed event.
    try {
        app->emit("mixer:state", shared->payload_writer_(snapshot));
    } catch (const std::exception& e) {
        log::warn(kMixerLog, "mixer:state emit failed: {}", e.what());
    }
}

// ---- the thread -------------------------------------------------------------------------------

std::unique_ptr<MixerState> load_mixer_state(std::shared_ptr<platform::AudioSystem> audio,
                                             std::shared_ptr<platform::Clock> clock, const MixerPaths& paths,
                                             std::function<void(const MixerSnapshot&)> on_state) {
    auto st = std::make_unique<MixerState>();
    st->audio = std::move(audio);
    st->clock = std::move(clock);
    st->paths = paths;
    st->config = lenient_load_output_pins(paths.mixer_config);
    st->ducking = load_ducking_config(paths.ducking_config);
    st->channels = load_channels_config(paths.channels_config);
    set_engine_rules(st->engine, st->ducking);
    st->engine.volumePower = st->audio->session_volume_power();
    // Ducks recorded by an earlier run that did not put its apps back. While any remain, the ticks
    // keep trying to settle them and the loop stays on its short tick.
    st->leftovers = load_ducking_restore(paths.ducking_restore).entries;
    if (!st->leftovers.empty()) {
        log::warn(kMixerLog, "mixer: Brannock stopped while {} app(s) were ducked; they are put back when they play",
                  st->leftovers.size());
        st->restore_signature = "pending";
    }
    st->policy = open_audio_policy_config(*st->audio);
    if (!st->policy.available())
        log::warn(kMixerLog, "mixer: per-app output routing unavailable: {}", st->policy.error.value_or(""));
    if (auto own = st->audio->process_image_path(st->audio->own_pid())) st->own_exe = platform::exe_name_of_path(*own);
    const SteadyTime now = st->now();
    st->last_refresh = now - 1s;
    // Set back by one full publishing period, so that the first tick already publishes and callers
    // stop getting the starting error.
    st->last_state_emit = now - 250ms;
    st->last_duck_step = now;
    st->on_state = std::move(on_state);
    return st;
}

namespace {

// One is added because fresh() takes 0 as "never stamped": a clock reading of 0 ms becomes 1.
std::uint64_t now_ms1(const MixerState& st) {
    return static_cast<std::uint64_t>(st.now().time_since_epoch().count() / 1'000'000) + 1;
}

// A stamp slightly ahead of `now`, written by another thread in between, counts as fresh;
// subtracting it would wrap. With a window of 250, a stamp of 1000 is fresh up to 1250 and stale
// at 1251.
bool fresh(std::uint64_t at, std::uint64_t now, std::uint64_t window) {
    return at != 0 && (now <= at || now - at <= window);
}

// The voice, soundboard and stood-down signals of this moment.
void sample_live_signals(MixerState& st) {
    const std::uint64_t now = now_ms1(st);
    DuckSignals& s = st.signals;
    // A stale heartbeat means the other microphone values are old. They are then replaced by
    // silence, so that a microphone chain which stopped in mid-speech does not keep apps ducked.
    if (fresh(engine::MIC_HEARTBEAT_MS.load(std::memory_order_relaxed), now, 250)) {
        s.voiceLive = true;
        s.voiceSpeaking = engine::MIC_VOICE_ACTIVE.load(std::memory_order_relaxed);
        s.voiceDb = engine::MIC_PEAK_DB.load(std::memory_order_relaxed);
    } else {
        s.voiceLive = false;
        s.voiceSpeaking = false;
        s.voiceDb = -100.0f;
    }
    s.soundboard = soundboard::soundboard_sounding(*st.clock);
}

void sample_stood_down(MixerState& st) {
    // The chain stamps every block while it unmasks: then it handles the voice itself.
    st.engine.voiceDucksStoodDown = fresh(engine::output::unmask_demand_stamp.load(std::memory_order_relaxed),
                                          engine::output::process_stamp_ms(), 500);
}

// Expired sessions do not count, so an app that once played on the endpoint is not held to be
// there.
bool on_endpoint(const MixerApp& a, const std::string& ep) {
    return std::any_of(a.sessions.begin(), a.sessions.end(),
                       [&](const MixerAppSession& s) { return s.endpointId == ep && s.state != "expired"; });
}

// Ducks of the apps playing only on the speakers chain's source, all by the same rules,
// are handed to the chain instead of their session volumes.
void decide_via_speakers(MixerState& st, const std::vector<MixerApp>& apps, std::vector<DuckInput>& inputs) {
    // Cleared first because each early return below means that the session volumes do the ducking.
    // The choice is all or nothing: one duck value goes to the chain, so a single app on the
    // source that also plays elsewhere, may not be ducked or has other rules keeps every app on
    // session volumes.
    for (auto& d : inputs) d.viaSpeakers = false;
    if (!st.engine.enabled) return;
    auto src = speakers_source_if_live(st);
    if (!src) return;
    // The source may be given as an endpoint id or as a name, so both are compared.
    auto ep = std::find_if(st.endpoints.begin(), st.endpoints.end(),
                           [&](const MixerEndpoint& e) { return e.id == *src || e.name == *src; });
    if (ep == st.endpoints.end()) return;
    std::vector<const MixerApp*> there;
    for (const auto& a : apps)
        if (a.state != "pinned" && a.state != "expired" && on_endpoint(a, ep->id)) there.push_back(&a);
    if (there.empty()) return;
    const auto first_rules = ducking_rules_for(st.engine, there.front()->exe);
    for (const MixerApp* a : there) {
        const bool only_there = std::all_of(a->sessions.begin(), a->sessions.end(), [&](const MixerAppSession& s) {
            return s.state == "expired" || s.endpointId == ep->id;
        });
        const bool eligible = !a->systemSounds && a->exe != st.own_exe;
        const auto rules = ducking_rules_for(st.engine, a->exe);
        // An app without rules also stops the handover: the chain's duck would turn it down
        // although nothing asks for that.
        if (!only_there || !eligible || rules.empty() || rules != first_rules) return;
    }
    for (auto& d : inputs) {
        auto a = std::find_if(there.begin(), there.end(), [&](const MixerApp* m) { return m->exe == d.exe; });
        if (a != there.end()) d.viaSpeakers = true;
    }
}

// Ends both the tick and the fast step. Moving the step time here makes the next step cover only
// the time since this one, whichever kind it is. Volumes have to be written before it is called.
void publish_duck_outputs(MixerState& st) {
    st.last_duck_step = st.now();
    const SpeakersOutputs o = speakers_outputs(st.engine);
    engine::output::speakers_duck_db.store(o.duckRequestDb, std::memory_order_relaxed);
    engine::output::unmask_request_db.store(o.unmaskDipDb, std::memory_order_relaxed);
    save_ducking_restore(st);
}

// The upper limit keeps a stall from finishing a fade in one jump: after 3 s asleep a tick steps
// by 1000 ms and a fast step by 100 ms. A clock that seems to run backwards gives the lower limit.
float elapsed_ms(SteadyTime from, SteadyTime to, float lo, float hi) {
    if (to < from) return lo;
    const double ms = std::chrono::duration<double, std::milli>(to - from).count();
    return std::clamp(static_cast<float>(ms), lo, hi);
}

void publish_state(MixerState& st) {
    if (st.on_state) st.on_state(build_mixer_snapshot(st));
}

}  // namespace

void mixer_tick(MixerState& st) {
    const SteadyTime now = st.now();
    if (now >= st.last_refresh && now - st.last_refresh >= kRefreshPeriod) {
        // Channels are assigned right after the refresh, so sessions found by it get their channel
        // in the same tick.
        mixer_refresh(st);
        assign_channels(st);
    }
    for (auto& e : st.endpoints) {
        if (e.control) e.control->set_peak_interval(st.peak_interval);
        refresh_endpoint_levels(e);
    }
    for (auto& [_, s] : st.sessions) {
        // A session that has gone keeps its entry for now, but its control is no longer asked for
        // levels and its last peak must not go on counting as sound.
        if (s.goneSince) {
            s.peak = 0.0f;
            continue;
        }
        if (s.control) s.control->set_peak_interval(st.peak_interval);
        refresh_session_levels(s);
    }

    // Built after the levels were read, as the ducking below works from the peaks in this list.
    const auto apps = build_app_list(st);
    std::vector<DuckInput> inputs;
    for (const auto& a : apps) {
        if (a.state == "pinned" || a.state == "expired") continue;
        // System sounds and this program's own app stay in the list but are marked as not to be
        // ducked.
        inputs.push_back(DuckInput{a.exe, a.peakDb, a.volume, !a.systemSounds && a.exe != st.own_exe, false});
    }
    decide_via_speakers(st, apps, inputs);
    sample_live_signals(st);
    st.signals.incomingExe.reset();
    st.signals.incomingDb = -60.0f;
    for (const auto& d : inputs) {
        if (!is_call_app(d.exe)) continue;
        // Picks the loudest call app. The first one is taken whatever its level, so a call at -70
        // dB still counts though the starting value is -60. With calls at -30 and -20 the second
        // wins; at equal levels the later one does.
        if (!st.signals.incomingExe || d.levelDb >= st.signals.incomingDb) {
            st.signals.incomingExe = d.exe;
            st.signals.incomingDb = d.levelDb;
        }
    }
    sample_stood_down(st);

    const float step = elapsed_ms(st.last_duck_step, st.now(), 1.0f, 1000.0f);
    // Kept in the state because the fast steps until the next tick work from these inputs instead
    // of reading the sessions again.
    st.duck_inputs = std::move(inputs);
    std::vector<GoneDuck> gone;
    write_duck_volumes(st, duck_step(st.engine, step, st.duck_inputs, st.signals, true, &gone));
    // Apps whose duck was running when they vanished come back in `gone`; they are handed on here
    // so that the lowered volume is not forgotten.
    keep_gone_ducks(st, gone);
    if (!st.leftovers.empty()) write_duck_volumes(st, settle_leftovers(st, st.unix_s()));
    publish_duck_outputs(st);

    // The clock is read again since the work above takes time. Requests move last_state_emit as
    // well, so a tick just after one does not publish again.
    const SteadyTime t = st.now();
    if (t >= st.last_state_emit && t - st.last_state_emit >= 250ms) {
        st.last_state_emit = t;
        publish_state(st);
    }
}

// Moves the envelopes between two ticks. Only the voice and soundboard signals are sampled afresh;
// app levels stay those of the last tick, which keeps a step cheap enough for every 10 ms.
void fast_duck_step(MixerState& st) {
    const float step = elapsed_ms(st.last_duck_step, st.now(), 1.0f, 100.0f);
    sample_live_signals(st);
    sample_stood_down(st);
    const VolumeWrites w = duck_step(st.engine, step, st.duck_inputs, st.signals, false);
    write_duck_volumes(st, w);
    // The volumes just written go back into the inputs, so the next fast step starts from them and
    // not from the older reading of the tick.
    for (const auto& [exe, v] : w)
        for (auto& d : st.duck_inputs)
            if (d.exe == exe) d.volume = v;
    publish_duck_outputs(st);
}

// The earliest of the next tick, a waiting save and, while an envelope moves, the next fast step.
// With a tick due at 140 ms and the last step at 100 ms, the loop wakes at 110.
SteadyTime next_wake(const MixerState& st, SteadyTime next_tick) {
    if (st.channels_save_due) next_tick = std::min(next_tick, *st.channels_save_due);
    if (!envelopes_moving(st.engine)) return next_tick;
    return std::min(next_tick, st.last_duck_step + kFastStep);
}

// Saves first: if the file cannot be written, the engine keeps the rules it has and the caller
// gets the error.
Status apply_ducking_change(MixerState& st) {
    auto saved = save_ducking_config(st.paths.ducking_config, st.ducking);
    note_file_write(st, st.paths.ducking_config, saved);
    if (!saved) return saved;
    set_engine_rules(st.engine, st.ducking);
    return {};
}

namespace {

// Bytes: a program's file name (at most 255) and ".exe".
constexpr std::size_t kLongestAppKey = 260;

void unique_rule_id(const MixerState& st, DuckRule& rule, const std::string& sent_id) {
    // A made-up id must not land on an existing rule; it stays "rule-" and a number.
    if (!trim_text(sent_id).empty()) return;
    auto taken = [&] {
        return std::any_of(st.ducking.rules.begin(), st.ducking.rules.end(),
                           [&](const DuckRule& r) { return r.id == rule.id; });
    };
    // Counts up from the current time until an id is free: at 5000 a taken id becomes "rule-5001",
    // then "rule-5002" if that is taken too. It must end, as the list of rules is finite.
    for (std::uint64_t n = st.unix_ms(); taken(); ++n) rule.id = fmt::format("rule-{}", n + 1);
}

}  // namespace

// Runs on the mixer thread, so it may change the state without a lock. Refused requests go through
// the common end too: the state is published even then, which puts a display that had already
// moved back to the real values.
MixerReply handle_request(MixerState& st, MixerRequest&& request, const SceneApplier& applier) {
    std::optional<reply::SceneApplied> scene;
    Status result = std::visit(
        [&](auto&& r) -> Status {
            using R = std::decay_t<decltype(r)>;
            // A request for an app names one, as a pin does: a blank name would be kept as an
            // app of its own, and its refusal named no app at all.
            if constexpr (requires { r.app; } && !std::is_same_v<R, req::AssignApp>)
                if (trim_text(r.app).empty()) return fail("no app was given");
            // An app is known by its program's file name, which is never longer than this.
            if constexpr (requires { r.app; })
                if (r.app.size() > kLongestAppKey) return fail(fmt::format("no app is named \"{}\"", bnk::json::excerpt(r.app)));
            if constexpr (std::is_same_v<R, req::SetAppVolume>) return set_app_volume(st, r.app, r.volume);
            else if constexpr (std::is_same_v<R, req::SetAppMute>) return set_app_user_mute(st, r.app, r.mute);
            else if constexpr (std::is_same_v<R, req::SetAppOutput>) return set_app_user_output(st, r.app, r.output);
            else if constexpr (std::is_same_v<R, req::SetEndpointVolume>) return set_endpoint_volume(st, r.endpoint, r.volume);
            else if constexpr (std::is_same_v<R, req::SetEndpointMute>) return set_endpoint_mute(st, r.endpoint, r.mute);
            else if constexpr (std::is_same_v<R, req::SelectOutput>) return select_mixer_output(st, r.output);
            else if constexpr (std::is_same_v<R, req::PinApp>) return pin_app(st, r.app, r.pinned);
            else if constexpr (std::is_same_v<R, req::SetDuckRule>) {
                // Copied before the rule is moved away, because a blank id as sent is the sign
                // that the checked rule carries a made-up one.
                const std::string sent = r.rule.id;
                auto rule = check_duck_rule(std::move(r.rule), st.unix_ms());
                if (!rule) return fail(rule.error());
                unique_rule_id(st, *rule, sent);
                put_duck_rule(st.ducking, std::move(*rule));
                return apply_ducking_change(st);
            } else if constexpr (std::is_same_v<R, req::DeleteDuckRule>) {
                if (auto d = delete_duck_rule(st.ducking, r.id); !d) return d;
                return apply_ducking_change(st);
            } else if constexpr (std::is_same_v<R, req::SetDuckingEnabled>) {
                st.ducking.enabled = r.enabled;
                return apply_ducking_change(st);
            } else if constexpr (std::is_same_v<R, req::ApplyScene>) {
                // A request without a scene is answered with an empty result, not an error.
                // Setting `scene` also decides the kind of reply below.
                if (r.scene) scene = applier ? applier(st, *r.scene) : apply_scene_steps(st, *r.scene);
                else scene = reply::SceneApplied{};
                return {};
            } else if constexpr (std::is_same_v<R, req::SetChannel>) return patch_channel(st, r.id, r.patch);
            else if constexpr (std::is_same_v<R, req::AssignApp>) return assign_app_channel(st, r.app, r.channel);
            else if constexpr (std::is_same_v<R, req::SetChatMix>) return set_chat_mix(st, r.value);
            else if constexpr (std::is_same_v<R, req::StepChannelVolume>) return step_channel_volume(st, r.id, r.delta);
            else if constexpr (std::is_same_v<R, req::ToggleChannelMute>) return toggle_channel_mute(st, r.id);
            else if constexpr (std::is_same_v<R, req::StepChatMix>) return step_chat_mix(st, r.delta);
            else if constexpr (std::is_same_v<R, req::SetDefaultOutput>) return set_default_output(st, r.endpoint);
            else if constexpr (std::is_same_v<R, req::Refresh>) {
                mixer_refresh(st);
                return {};
            } else if constexpr (std::is_same_v<R, req::ForgetKeptOutputs>) {
                // The file is written only when something was dropped.
                if (drop_kept_outputs(st.config)) persist_mixer_config(st);
                return {};
            } else {
                // A new request type without a branch of its own stops the build here instead of
                // being taken for a restore.
                static_assert(std::is_same_v<R, req::RestoreDuckedOnExit>);
                restore_ducked_now(st);
                return {};
            }
        },
        request);
    // The common end: publish, then answer with the same state.
    st.last_state_emit = st.now();
    MixerSnapshot snap = build_mixer_snapshot(st);
    if (st.on_state) st.on_state(snap);
    if (scene) {
        scene->snapshot = std::move(snap);
        return std::move(*scene);
    }
    if (!result) return reply::Error{result.error()};
    return reply::State{std::move(snap)};
}

namespace {

// Nothing for the 50 ms tick: no application session present, no envelope moving, no
// volume left to settle.
bool mixer_idle(const MixerState& st) {
    if (envelopes_moving(st.engine) || !st.leftovers.empty()) return false;
    // True for an empty list as well: with no sessions at all the mixer is idle.
    return std::all_of(st.sessions.begin(), st.sessions.end(), [](const auto& e) { return e.second.goneSince.has_value(); });
}

// No rule that can turn an app down, and nothing ducked or still settling: the 50 ms
// tick, which follows levels for ducking, has nothing to follow.
bool nothing_to_duck(const MixerState& st) {
    const auto& e = st.engine;
    // Switching ducking off is not enough to slow down. Apps still turned down have to be brought
    // back first, and that needs the short tick.
    if (envelopes_moving(e) || !st.leftovers.empty() || !e.duckedApps.empty()) return false;
    return !e.enabled || std::none_of(e.rules.begin(), e.rules.end(), [](const DuckRule& r) { return r.enabled; });
}

// How often the levels are read: four times a second on the long tick, so the sound
// server's meters need measure no shorter stretches (each one a message to this program).
std::chrono::milliseconds level_pace(const MixerState& st) {
    return mixer_idle(st) || nothing_to_duck(st) ? std::chrono::milliseconds(kQuietTickPeriod)
                                                 : std::chrono::milliseconds(kTickPeriod);
}

void mixer_loop(MixerState& st, RequestChannel& channel, const std::weak_ptr<MixerShared>& weak) {
    const auto attached = channel.watch_changes();
    // Read before the first refresh, so a change that comes in during it still differs from `seen`
    // and wakes the first wait.
    std::uint64_t seen = platform::audio_changes().generation();
    mixer_refresh(st);
    st.peak_interval = level_pace(st);
    mixer_tick(st);
    SteadyTime next_tick = st.now() + kTickPeriod;
    for (;;) {
        // Taken before the wait, so the fast step below goes by the same answer that set the wake
        // time. An envelope started by the request just handled gets its first fast step on a
        // later pass.
        const bool moving = envelopes_moving(st.engine);
        std::optional<Message> msg;
        const auto got = channel.receive(*st.clock, next_wake(st, next_tick), msg, seen);
        if (got == RequestChannel::Got::Closed) {
            save_waiting_channels_config(st, true);
            log::info(kMixerLog, "mixer: thread stopped");
            return;
        }
        if (got == RequestChannel::Got::Changed) {
            // A device, default or session changed: look now rather than at the next refresh.
            st.last_refresh = st.now() - kRefreshPeriod;
            // Makes the tick due in this same pass; with the refresh time set back as well, it
            // looks at the devices and sessions at once.
            next_tick = st.now();
        }
        if (msg) {
            SceneApplier applier;
            // Fetched for each request, so a replaced applier takes effect with the next scene.
            // When the shared object is gone it stays empty and the built-in steps are used.
            if (auto shared = weak.lock()) applier = shared->scene_applier();
            msg->reply.send(handle_request(st, std::move(msg->request), applier));
            // A request may leave work behind (a volume to settle): back to the short tick.
            next_tick = std::min(next_tick, st.now() + kTickPeriod);
        }
        save_waiting_channels_config(st);
        const SteadyTime now = st.now();
        // Skipped when a tick is due, because the tick steps the envelopes itself.
        if (moving && now >= st.last_duck_step + kFastStep && now < next_tick) fast_duck_step(st);
        if (now >= next_tick) {
            st.peak_interval = level_pace(st);
            mixer_tick(st);
            next_tick += kTickPeriod;
            // Ticks keep to a 50 ms grid, and short delays are caught up by ticks in quick
            // succession. Further behind, the grid starts anew: a tick due at 1000 that runs at
            // 1300 moves to 1050, is more than 200 behind, and so goes to 1350.
            if (now > next_tick + 200ms) next_tick = now + kTickPeriod;
            // With nothing to follow, the next tick is the one that looks for new sessions:
            // a change of the audio state wakes it, the backstop stands for a lost one.
            if (mixer_idle(st)) next_tick = std::max(next_tick, st.last_refresh + platform::kChangeBackstop);
            else if (nothing_to_duck(st)) next_tick = std::max(next_tick, now + kQuietTickPeriod);
        }
    }
}

}  // namespace

void start_mixer_thread(const std::shared_ptr<MixerShared>& shared, std::shared_ptr<shell::App> app) {
    {
        std::lock_guard g(shared->app_m_);
        // Set before the check for an earlier start, so a repeated call still changes which app
        // receives the events.
        shared->app_ = app;
    }
    if (shared->started_.exchange(true)) return;
    auto channel = shared->channel_;
    if (!channel->take_receiver()) return;
    shared->note_unpublished("the mixer is starting");
    // Were the thread to hold a strong pointer, the destructor that stops it could not run while
    // it lives. What it needs to go on working is copied below.
    std::weak_ptr<MixerShared> weak = shared;
    auto audio = shared->audio_;
    auto clock = shared->clock_;
    auto paths = shared->paths_;
    // Copied once, so the source has to be set before the thread is started; one set later does
    // not reach it.
    auto source = shared->speakers_source_;
    std::lock_guard g(shared->thread_m_);
    try {
        shared->thread_ = crash::start_thread("bnk-mixer", [channel, weak, audio, clock, paths, source] {
            try {
                auto st = load_mixer_state(audio, clock, paths,
                                           [weak](const MixerSnapshot& s) { emit_mixer_state(weak, s); });
                // Has to be in place before the loop, whose first tick may already ask for the
                // speakers' source.
                st->speakers_source = source;
                mixer_loop(*st, *channel, weak);
            } catch (const std::exception& e) {
                log::error(kMixerLog, "mixer: the thread failed: {}", e.what());
            }
            // Reached after a normal end and after a caught exception. Waiting callers are woken
            // at once, and later sends fail instead of waiting ten seconds.
            channel->drop_receiver();
            if (auto s = weak.lock()) s->note_unpublished("the mixer thread has stopped");
        });
    } catch (const std::system_error&) {
        throw std::runtime_error("spawn mixer thread");
    }
}

// Blocks the caller, so it must not be called on the mixer thread: that would wait for an answer
// only it can give.
Result<MixerReply> mixer_thread_call(MixerShared& shared, MixerRequest request) {
    if (!shared.started_.load()) return fail("the mixer is not running");
    auto slot = std::make_shared<ReplySlot>();
    const SteadyTime deadline = shared.clock_->steady_now() + kReplyWait;
    if (!shared.channel_->send(Message{ReplySender(slot), std::move(request)})) return fail("the mixer thread has stopped");
    std::unique_lock lk(slot->m);
    // Giving up does not withdraw the request. If it is still queued, the mixer may carry it out
    // later and the answer is simply dropped.
    shared.clock_->wait_until(lk, slot->cv, deadline, [&] { return slot->reply.has_value() || slot->abandoned; });
    if (!slot->reply) return fail("the mixer did not answer in time");
    return std::move(*slot->reply);
}

// Folds the reply kinds into one result. From an applied scene only the snapshot is passed on; a
// caller that wants the rest uses mixer_thread_call.
Result<MixerSnapshot> mixer_request(MixerShared& shared, MixerRequest request) {
    auto r = mixer_thread_call(shared, std::move(request));
    if (!r) return fail(r.error());
    if (auto* e = std::get_if<reply::Error>(&*r)) return fail(std::move(e->text));
    if (auto* s = std::get_if<reply::State>(&*r)) return std::move(s->snapshot);
    return std::move(std::get<reply::SceneApplied>(*r).snapshot);
}

// A failure is only logged, as shutting down has to go on. A mixer that was never started has
// ducked nothing, so nothing is asked of it.
void restore_ducked_on_exit(MixerShared& shared) {
    if (!shared.started()) return;
    auto r = mixer_thread_call(shared, req::RestoreDuckedOnExit{});
    std::string error;
    if (!r) error = r.error();
    else if (auto* e = std::get_if<reply::Error>(&*r)) error = e->text;
    if (!error.empty()) log::warn(kMixerLog, "mixer: could not restore ducked apps on exit: {}", error);
}

Result<bool> set_mixer_role_device(MixerShared& shared, const std::string& device_id) {
    const bool follow = device_id.empty() || device_id == "default";
    if (shared.running()) {
        // A device already in use is answered with false and causes neither a request nor a file
        // write.
        if (shared.published().output == std::optional<std::string>(device_id)) return false;
        auto r = mixer_request(shared, req::SelectOutput{follow ? std::nullopt : std::optional<std::string>(device_id)});
        if (!r) return fail(r.error());
        return true;
    }
    // With no thread running nobody holds the config in memory, so the file can be changed
    // directly and is read at the next start.
    MixerConfig c = lenient_load_output_pins(shared.paths().mixer_config);
    if (c.output == std::optional<std::string>(device_id)) return false;
    // Following the default is stored as no device, as the running mixer stores it.
    c.output = follow ? std::nullopt : std::optional<std::string>(device_id);
    if (auto s = save_mixer_config(shared.paths().mixer_config, c); !s) return fail(s.error());
    return true;
}

Status forget_kept_app_outputs(MixerShared* shared) {
    // A running mixer writes its own config whole, so a change made to the file behind its back
    // would be undone by its next save. The thread therefore has to do it.
    if (shared && shared->running()) {
        auto r = mixer_request(*shared, req::ForgetKeptOutputs{});
        if (!r) return fail(r.error());
        return {};
    }
    std::filesystem::path path;
    // With no mixer object the path is looked up anew. If the folder is unknown this fails,
    // instead of falling back to the current directory.
    if (shared) path = shared->paths().mixer_config;
    else if (auto paths = mixer_config_paths()) path = paths->mixer_config;
    else return fail(paths.error());
    MixerConfig c = lenient_load_output_pins(path);
    if (!drop_kept_outputs(c)) return {};
    return save_mixer_config(path, c);
}

void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    auto shared = MixerShared::create(std::move(platform));
    if (auto speakers = app.try_state<engine::output::OutputEngine>()) {
        std::weak_ptr<engine::output::OutputEngine> weak = speakers;
        shared->set_speakers_source([weak]() -> std::optional<std::string> {
            auto e = weak.lock();
            if (!e) return std::nullopt;
            // Runs on the mixer thread, and the engine's lock covers the look at its run. With the
            // chain stopped there is no source, and ducking stays with the session volumes.
            std::lock_guard g(e->lock);
            if (!e->run) return std::nullopt;
            return e->run->source_device();
        });
        // The speakers chain routes call apps to its source through the mixer.
        std::weak_ptr<MixerShared> weak_mixer = shared;
        std::lock_guard g(speakers->hooks_m);
        // Waits for the mixer thread, which itself takes the engine's lock to ask for the source.
        // Calling this with that lock held could leave both waiting until the reply time runs out.
        speakers->neighbours.route_app = [weak_mixer](const std::string& exe, const std::string& device) -> Status {
            auto m = weak_mixer.lock();
            if (!m || !m->running()) return fail("The Speakers mixer is not running yet.");
            auto r = mixer_request(*m, req::SetAppOutput{exe, device});
            if (!r) return fail(r.error());
            return {};
        };
    }
    // From here on start_thread and stop_module can find the mixer; before this both do nothing.
    app.manage(shared);
    if (auto engine = app.try_state<engine::EngineShared>()) {
        std::weak_ptr<MixerShared> weak = shared;
        std::lock_guard g(engine->neighbours_m);
        // Runs on the caller's thread and blocks while the mixer answers; without a running thread
        // it changes the file instead.
        engine->neighbours.mixer_role = [weak](const engine::RoleDevice& d) -> Result<bool> {
            auto s = weak.lock();
            if (!s) return fail("The mixer is not available");
            return set_mixer_role_device(*s, d.id);
        };
    }
}

void start_thread(shell::App& app) {
    if (auto shared = app.try_state<MixerShared>()) start_mixer_thread(shared, app.shared_from_this());
}

void stop_module(shell::App& app) {
    auto shared = app.try_state<MixerShared>();
    if (!shared) return;
    // Has to come before stop(): restoring is itself a request, and once the thread is joined
    // nobody would answer it and the apps would stay turned down.
    restore_ducked_on_exit(*shared);
    shared->stop();
}

}  // namespace bnk::mixer
