/*
 * Turns one press or release into a call on the module that owns the behaviour. JSON becomes an
 * Action through a name table indexed by the action id, and the runner tries small id-to-target
 * lookups before a switch takes what they leave. Flips read the current state and write its
 * opposite under one mutex per action id, which the control APIs share. Work that may be slow runs
 * inline for API callers, or goes through a bounded queue to a single worker thread for detached
 * callers. That thread has to be stopped before the process tears down its statics.
 */
#include "automation/actions.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "automation/arms.hpp"
#include "automation_shared/modules.hpp"
#include "automation/toggle_lock.hpp"
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "dmca/guard.hpp"
#include "engine/dsp/voice/presets.hpp"
#include "engine/engine.hpp"
#include "engine/output/control.hpp"
#include "engine/output/modes.hpp"
#include "engine/output/set_path.hpp"
#include "mixer/mod.hpp"
#include "replay/mod.hpp"
#include "soundboard/mod.hpp"

namespace bnk::automation {

using nlohmann::json;
using K = ActionKind;

// Row position is the contract here: name(), kind() and read_action cast between the row index and
// ActionId, so a row must sit exactly where its enumerator does. PushToTalk is row 0 and Sound is
// row 82. Inserting a row without its enumerator at the same place would give the actions after it
// the wrong name and kind. The kind matters too, because run_action drops the release of anything
// that is not Hold.
const std::array<ActionInfo, kActionCount> ACTION_TABLE = {{
    {"pushToTalk", K::Hold},          {"pushToVoice", K::Hold},
    {"voiceToggle", K::Toggle},       {"voiceNext", K::Once},
    {"voicePrev", K::Once},           {"soundStopAll", K::Once},
    {"soundRandom", K::Once},         {"outputModeCycle", K::Once},
    {"gameModeToggle", K::Toggle},    {"hearRaw", K::Hold},
    {"hearRawToggle", K::Toggle},     {"replaySave", K::Once},
    {"replayToSoundboard", K::Once},  {"replayPlayBack", K::Once},
    {"recordToggle", K::Toggle},      {"echoCancelToggle", K::Toggle},
    {"levelVoicesToggle", K::Toggle}, {"automixToggle", K::Toggle},
    {"guest1MuteToggle", K::Toggle},  {"guest2MuteToggle", K::Toggle},
    {"guest3MuteToggle", K::Toggle},  {"guest4MuteToggle", K::Toggle},
    {"speakBox", K::Once},            {"speakStop", K::Once},
    {"safeModeToggle", K::Toggle},    {"gameChannelUp", K::Once},
    {"gameChannelDown", K::Once},     {"gameChannelMuteToggle", K::Toggle},
    {"chatChannelUp", K::Once},       {"chatChannelDown", K::Once},
    {"chatChannelMuteToggle", K::Toggle}, {"mediaChannelUp", K::Once},
    {"mediaChannelDown", K::Once},    {"mediaChannelMuteToggle", K::Toggle},
    {"auxChannelUp", K::Once},        {"auxChannelDown", K::Once},
    {"auxChannelMuteToggle", K::Toggle}, {"chatMixToGame", K::Once},
    {"chatMixToChat", K::Once},       {"chatMixCentre", K::Once},
    {"tuneToggle", K::Toggle},        {"hardTune", K::Hold},
    {"tapTempo", K::Once},            {"harmonyToggle", K::Toggle},
    {"harmonyHold", K::Hold},         {"doublerToggle", K::Toggle},
    {"musicFollowToggle", K::Toggle}, {"musicLockKey", K::Toggle},
    {"echoToggle", K::Toggle},        {"pluginsBypassMic", K::Toggle},
    {"pluginsBypassSpeakers", K::Toggle}, {"pluginMic1Bypass", K::Toggle},
    {"pluginMic2Bypass", K::Toggle},  {"pluginMic3Bypass", K::Toggle},
    {"pluginMic4Bypass", K::Toggle},  {"abToggle", K::Toggle},
    {"monitorFxToggle", K::Toggle},   {"metersReset", K::Once},
    {"unmaskToggle", K::Toggle},      {"macrosCentre", K::Once},
    {"modulatorsToggle", K::Toggle},  {"looperCycle", K::Hold},
    {"looperRecord", K::Once},        {"looperOverdub", K::Once},
    {"looperPlayStop", K::Once},      {"looperUndo", K::Once},
    {"looperRedo", K::Once},          {"looperClear", K::Once},
    {"looperStopAll", K::Once},       {"looperPlayAll", K::Once},
    {"looperUndoAll", K::Once},       {"looperClearAll", K::Once},
    {"looperTrackNext", K::Once},     {"looperTrack1", K::Hold},
    {"looperTrack2", K::Hold},        {"looperTrack3", K::Hold},
    {"looperTrack4", K::Hold},        {"looperToggle", K::Toggle},
    {"instrumentToggle", K::Toggle},  {"chopGrab", K::Once},
    {"karaokeToggle", K::Toggle},     {"dmcaToggle", K::Toggle},
    {"sound", K::Hold},
}};

// The id indexes the table unchecked, so an Action must hold a declared enumerator. Ids made by
// read_action satisfy this because they come from the loop index.
std::string_view Action::name() const { return ACTION_TABLE[static_cast<std::size_t>(id)].name; }
ActionKind Action::kind() const { return ACTION_TABLE[static_cast<std::size_t>(id)].kind; }

// Writes the form read_action accepts. A soundId left on any other action is not written, so it
// does not survive a round trip.
json Action::to_value() const {
    json out = json::object();
    out["action"] = std::string(name());
    if (id == ActionId::Sound) out["soundId"] = soundId;
    return out;
}

// Normalises both accepted shapes to one object, then searches the table linearly for an exact,
// case-sensitive name. The row index found becomes the id.
Result<Action> read_action(const json& value) {
    const json* obj = &value;
    // Declared outside the branch because obj may point at it for the rest of the function.
    json wrapped;
    if (value.is_string()) {
        // A bare "tapTempo" becomes {"action": "tapTempo"}, so the checks below serve both shapes.
        // A bare "sound" gets through here too, but then fails for lack of a soundId.
        wrapped = json{{"action", value}};
        obj = &wrapped;
    }
    // One text answers three cases: a value that is neither string nor object, an object without
    // "action", and an "action" that is not a string.
    static const std::string kMissing = "missing \"action\" (see action.list)";
    if (!obj->is_object()) return fail(kMissing);
    auto it = obj->find("action");
    if (it == obj->end() || !it->is_string()) return fail(kMissing);
    const auto& name = it->get_ref<const std::string&>();
    for (std::size_t i = 0; i < kActionCount; ++i) {
        if (ACTION_TABLE[i].name != name) continue;
        Action a{static_cast<ActionId>(i), 0};
        // Other actions leave soundId at 0 even when the input carries one, so two reads of the
        // same action compare equal.
        if (a.id != ActionId::Sound) return a;
        auto id = obj->find("soundId");
        // A JSON integer written without fraction or exponent, 0..2^32-1.
        if (id != obj->end() && id->is_number_unsigned() && id->get<std::uint64_t>() <= 0xFFFFFFFFull) {
            // The narrowing cast loses nothing because the range was checked first: 4294967295
            // passes, while 4294967296 falls through to the error below.
            a.soundId = static_cast<std::uint32_t>(id->get<std::uint64_t>());
            return a;
        }
        // The JSON library stores a value built in code from a signed int as signed, even when it
        // is positive, so json(7) lands here while a parsed 7 takes the branch above. Negative
        // numbers and floats such as 7.0 match neither branch.
        if (id != obj->end() && id->is_number_integer() && !id->is_number_unsigned() && id->get<std::int64_t>() >= 0 &&
            id->get<std::int64_t>() <= 0xFFFFFFFFll) {
            a.soundId = static_cast<std::uint32_t>(id->get<std::int64_t>());
            return a;
        }
        return fail("\"sound\" needs a \"soundId\" (a whole number from sound.list)");
    }
    // The name comes from the caller and can have any length, so the message carries an excerpt of
    // it.
    return fail("Unknown action \"" + bnk::json::excerpt(name) + "\" (see action.list)");
}

// ---- the action worker ----

namespace {

// Counts waiting jobs only. The running job has already left the deque, so up to 33 can be
// accepted and unfinished at once.
constexpr std::size_t kWorkerQueue = 32;

// The mutex guards every other field except the condition variable. The thread member must not be
// joinable when this object is destroyed, since std::thread ends the process in that case;
// stop_action_worker takes the thread out and joins it.
struct ActionWorker {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    std::thread thread;
    bool stopping = false;
    bool started = false;

    // Thread body: runs jobs one at a time in the order they were queued. The mutex is held except
    // while waiting and while a job runs.
    void run() {
        std::unique_lock lk(m);
        for (;;) {
            cv.wait(lk, [&] { return stopping || !jobs.empty(); });
            // Tested before the queue is looked at, so a stop wins over jobs that are still
            // waiting.
            if (stopping) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            // The job runs unlocked, so submit can queue more and stop_action_worker can set its
            // flag while a slow job is busy. Holding the lock here would block hotkey callers for
            // the length of the job.
            lk.unlock();
            job();
            lk.lock();
        }
    }
};

// Created on first call; the language makes that initialisation thread-safe. Later calls share the
// same object, also after a stop and restart.
ActionWorker& worker() {
    static ActionWorker w;
    return w;
}

// Queues one slow arm; the caller has been told success once this returns true.
Status submit(std::function<void()> job) {
    auto& w = worker();
    std::lock_guard g(w.m);
    // Holds from the moment a stop begins until its join is over, so no job can slip in behind the
    // cleared queue.
    if (w.stopping) return fail("The program is closing");
    if (w.jobs.size() >= kWorkerQueue) return fail("Too many actions are waiting; try again in a moment");
    // The thread starts before the job is queued. If starting fails, nothing is left in the deque,
    // started stays false and the next submit tries again.
    if (!w.started) {
        try {
            // The mutex is still held, so the new thread waits at its first lock until the thread
            // handle is stored and the job is queued.
            w.thread = crash::start_thread("bnk-actions", [&w] { w.run(); });
        } catch (const std::system_error& e) {
            return fail(std::string("Could not start the action worker: ") + e.what());
        }
        w.started = true;
    }
    w.jobs.push_back(std::move(job));
    w.cv.notify_one();
    return {};
}

}  // namespace

// Must not be called from a job: the worker would then be joining itself. With no worker started
// it only resets the flags.
void stop_action_worker() {
    auto& w = worker();
    std::thread t;
    std::size_t dropped = 0;
    {
        std::lock_guard g(w.m);
        w.stopping = true;
        dropped = w.jobs.size();
        w.jobs.clear();
        // Moved out under the lock so that the join can happen without it.
        t = std::move(w.thread);
        w.cv.notify_all();
    }
    // The worker needs the mutex to leave its loop, so joining while holding it would deadlock.
    // This waits as long as the current job takes.
    if (t.joinable()) t.join();
    if (dropped) log::info(kActionsLog, "actions: {} waiting action(s) dropped at exit", dropped);
    // A later start in this process (tests) gets a fresh worker.
    std::lock_guard g(w.m);
    // Reset only after the join. Clearing the flag earlier could let the old thread miss the stop
    // and go back to waiting.
    w.stopping = false;
    w.started = false;
}

// ---- the runner ----

namespace {

// Toggles read and write under their variant's lock, so two quick presses alternate.
Status set_param(const ActionContext& ctx, std::string_view path, const json& value) {
    if (!ctx.engine) return fail(std::string(availability::kEngine));
    return engine::set_engine_param(*ctx.engine, path, value, false);
}

// The registry holds the speakers chain weakly. The result is null once the chain is gone, and
// otherwise keeps it alive while the caller uses it.
std::shared_ptr<engine::output::OutputEngine> speakers() { return automation_modules().speakers.lock(); }

// Drops the value the setter returns on success and passes on only its error, so speakers writes
// have the same Status shape as engine writes.
Status set_speakers(std::string_view path, const json& value) {
    auto s = speakers();
    if (!s) return fail(std::string(availability::kSpeakers));
    auto r = engine::output::set_output_setting(s, path, value);
    if (!r) return fail(r.error());
    return {};
}

// The engine parameter behind a plain engine toggle.
std::optional<std::string_view> engine_toggle_path(ActionId id) {
    // An id listed here also needs a case in read_toggle_state. Without one it would read as off
    // each time, and every press would write true.
    switch (id) {
        case ActionId::VoiceToggle: return "voice.enabled";
        case ActionId::HearRawToggle: return "monitorRaw";
        case ActionId::AutomixToggle: return "cohost.automix.enabled";
        case ActionId::TuneToggle: return "tune.enabled";
        case ActionId::HarmonyToggle: return "harmony.enabled";
        case ActionId::DoublerToggle: return "doubler.enabled";
        case ActionId::MusicLockKey: return "music.analyser.lockKey";
        case ActionId::EchoToggle: return "voice.echo.enabled";
        case ActionId::MonitorFxToggle: return "monitorFx.enabled";
        case ActionId::ModulatorsToggle: return "modulators.enabled";
        default: return std::nullopt;
    }
}

// Hold variants that make one engine flag follow the key.
std::optional<std::string_view> engine_hold_path(ActionId id) {
    // These ids must be Hold in ACTION_TABLE, otherwise run_action would drop the release and the
    // flag would stay set.
    switch (id) {
        case ActionId::PushToVoice: return "voice.held";
        case ActionId::HearRaw: return "monitorRaw";
        case ActionId::HardTune: return "tune.hard";
        case ActionId::HarmonyHold: return "harmony.held";
        default: return std::nullopt;
    }
}

// Returns 0 for an id that is not a guest mute, which lets run_action use the number itself as its
// condition. Guests count from 1, as in the parameter path.
int guest_number(ActionId id) {
    switch (id) {
        case ActionId::Guest1MuteToggle: return 1;
        case ActionId::Guest2MuteToggle: return 2;
        case ActionId::Guest3MuteToggle: return 3;
        case ActionId::Guest4MuteToggle: return 4;
        default: return 0;
    }
}

// Describes the change without touching the mixer, so the caller can check availability first. The
// float is a signed step: gameChannelUp gives +0.05 and gameChannelDown -0.05. For the chat mix,
// minus means towards game and plus towards chat. The kinds that take no step carry 0.
std::optional<MixerAction> mixer_action(ActionId id) {
    using enum ActionId;
    using MK = MixerAction::Kind;
    switch (id) {
        case GameChannelUp: return MixerAction{MK::Step, "game", 0.05f};
        case GameChannelDown: return MixerAction{MK::Step, "game", -0.05f};
        case GameChannelMuteToggle: return MixerAction{MK::ToggleMute, "game", 0.0f};
        case ChatChannelUp: return MixerAction{MK::Step, "chat", 0.05f};
        case ChatChannelDown: return MixerAction{MK::Step, "chat", -0.05f};
        case ChatChannelMuteToggle: return MixerAction{MK::ToggleMute, "chat", 0.0f};
        case MediaChannelUp: return MixerAction{MK::Step, "media", 0.05f};
        case MediaChannelDown: return MixerAction{MK::Step, "media", -0.05f};
        case MediaChannelMuteToggle: return MixerAction{MK::ToggleMute, "media", 0.0f};
        case AuxChannelUp: return MixerAction{MK::Step, "aux", 0.05f};
        case AuxChannelDown: return MixerAction{MK::Step, "aux", -0.05f};
        case AuxChannelMuteToggle: return MixerAction{MK::ToggleMute, "aux", 0.0f};
        case ChatMixToGame: return MixerAction{MK::MoveChatMix, "", -0.1f};
        case ChatMixToChat: return MixerAction{MK::MoveChatMix, "", 0.1f};
        case ChatMixCentre: return MixerAction{MK::CentreChatMix, "", 0.0f};
        default: return std::nullopt;
    }
}

// Only the cycle-type ids depend on the edge; the others ignore `pressed`, since run_action has
// already dropped their releases. Track ids name a track from 1 to 4, while an empty track means
// the action names none.
std::optional<LooperAction> looper_action(ActionId id, bool pressed) {
    using enum ActionId;
    using LK = LooperAction::Kind;
    // Pressing looperTrack2 yields track 2 with Cycle, and letting go yields track 2 with Release.
    // That is why these ids are Hold in the table.
    const LooperOp cycle = pressed ? LooperOp::Cycle : LooperOp::Release;
    switch (id) {
        case LooperCycle: return LooperAction{LK::TrackOp, std::nullopt, cycle};
        case LooperRecord: return LooperAction{LK::TrackOp, std::nullopt, LooperOp::Record};
        case LooperOverdub: return LooperAction{LK::TrackOp, std::nullopt, LooperOp::Overdub};
        case LooperUndo: return LooperAction{LK::TrackOp, std::nullopt, LooperOp::Undo};
        case LooperRedo: return LooperAction{LK::TrackOp, std::nullopt, LooperOp::Redo};
        case LooperClear: return LooperAction{LK::TrackOp, std::nullopt, LooperOp::Clear};
        case LooperTrack1: return LooperAction{LK::TrackOp, 1, cycle};
        case LooperTrack2: return LooperAction{LK::TrackOp, 2, cycle};
        case LooperTrack3: return LooperAction{LK::TrackOp, 3, cycle};
        case LooperTrack4: return LooperAction{LK::TrackOp, 4, cycle};
        case LooperPlayStop: return LooperAction{LK::PlayStop};
        case LooperStopAll: return LooperAction{LK::AllWord, std::nullopt, {}, "stopAll"};
        case LooperPlayAll: return LooperAction{LK::AllWord, std::nullopt, {}, "playAll"};
        case LooperUndoAll: return LooperAction{LK::AllWord, std::nullopt, {}, "undoAll"};
        case LooperClearAll: return LooperAction{LK::AllWord, std::nullopt, {}, "clearAll"};
        case LooperTrackNext: return LooperAction{LK::SelectNext};
        default: return std::nullopt;
    }
}

// Single microphone plugins are numbered from 1. The 0 beside the two whole-chain targets is a
// filler, not a plugin number.
std::optional<PluginBypassTarget> plugin_target(ActionId id) {
    using enum ActionId;
    switch (id) {
        case PluginsBypassMic: return PluginBypassTarget{PluginBypassTarget::WholeMic, 0};
        case PluginsBypassSpeakers: return PluginBypassTarget{PluginBypassTarget::WholeSpeakers, 0};
        case PluginMic1Bypass: return PluginBypassTarget{PluginBypassTarget::MicPlugin, 1};
        case PluginMic2Bypass: return PluginBypassTarget{PluginBypassTarget::MicPlugin, 2};
        case PluginMic3Bypass: return PluginBypassTarget{PluginBypassTarget::MicPlugin, 3};
        case PluginMic4Bypass: return PluginBypassTarget{PluginBypassTarget::MicPlugin, 4};
        default: return std::nullopt;
    }
}

// A slow arm: its availability is known; `body` runs here or on the worker, where an
// error only becomes a warning under the module's word.
Status slow_arm(const ActionContext& ctx, std::string_view word, std::function<Status()> body) {
    // Inline, the caller gets the body's own error and any exception it throws. Detached, the
    // returned Status says only whether the job was queued.
    if (!ctx.run_detached) return body();
    // The job can outlive the caller's frame. The body must therefore own what it captures, which
    // is why callers capture shared pointers and ids by value, and `word` must view a string
    // literal because only the view is copied.
    return submit([word, body = std::move(body)] {
        Status r;
        // Nobody is left to catch on the worker thread, and an exception leaving a thread function
        // ends the process, so standard exceptions become a logged error.
        try {
            r = body();
        } catch (const std::exception& e) {
            r = fail(e.what());
        }
        if (!r) log::warn(kActionsLog, "{}: {}", word, r.error());
    });
}

}  // namespace

std::mutex& toggle_lock(ActionId id) {
    // Separate mutexes mean that flipping one action does not wait for another. They are not
    // recursive: code already running under an id's lock must not take the same one again.
    static std::array<std::mutex, kActionCount> locks;
    return locks[static_cast<std::size_t>(id)];
}

// Takes no toggle lock itself, so it can be called inside locked_toggle. Outside one, the answer
// may be stale by the time it is used.
bool read_toggle_state(const ActionContext& ctx, ActionId id) {
    using enum ActionId;
    const auto mods = automation_modules();
    // Copies the parameters only when a case asks for them; cases that read other modules skip
    // that cost.
    auto params = [&]() -> std::optional<engine::EngineParams> {
        if (!ctx.engine) return std::nullopt;
        return engine::engine_params_snapshot(*ctx.engine);
    };
    switch (id) {
        case VoiceToggle: if (auto p = params()) return p->voice.enabled; return false;
        case HearRawToggle: if (auto p = params()) return p->monitorRaw; return false;
        case EchoCancelToggle: {
            auto p = params();
            if (!p) return false;
            // Any mode other than "on" defers to whether cancellation is running at the moment. A
            // mode that leaves it running thus reads as on, and the next press writes "off".
            if (p->aec.mode == "on") return true;
            return mods.aecActive ? mods.aecActive() : false;
        }
        case LevelVoicesToggle:
        case UnmaskToggle: {
            auto s = mods.speakers.lock();
            if (!s) return false;
            const auto o = engine::output::output_params_snapshot(*s);
            return id == LevelVoicesToggle ? o.voices.enabled : o.unmask.enabled;
        }
        case AutomixToggle: if (auto p = params()) return p->cohost.automix.enabled; return false;
        case Guest1MuteToggle:
        case Guest2MuteToggle:
        case Guest3MuteToggle:
        case Guest4MuteToggle: {
            auto p = params();
            const auto n = static_cast<std::size_t>(guest_number(id));
            // The list can hold fewer microphones than the guest number; the size test keeps the
            // index inside it. Guest 3 needs a size of at least 3 and reads index 2.
            if (!p || p->cohost.mics.size() < n) return false;
            return p->cohost.mics[n - 1].muted;
        }
        case TuneToggle: if (auto p = params()) return p->tune.enabled; return false;
        case HarmonyToggle: if (auto p = params()) return p->harmony.enabled; return false;
        case DoublerToggle: if (auto p = params()) return p->doubler.enabled; return false;
        case MusicFollowToggle: if (auto p = params()) return p->music.source == "followMusic"; return false;
        case MusicLockKey: if (auto p = params()) return p->music.analyser.lockKey; return false;
        case EchoToggle: if (auto p = params()) return p->voice.echo.enabled; return false;
        case MonitorFxToggle: if (auto p = params()) return p->monitorFx.enabled; return false;
        case ModulatorsToggle: if (auto p = params()) return p->modulators.enabled; return false;
        case LooperToggle: return mods.looper ? mods.looper->looper_enabled() : false;
        case InstrumentToggle: return mods.looper ? mods.looper->instrument_enabled() : false;
        case KaraokeToggle: return mods.karaoke ? mods.karaoke->is_on() : false;
        case DmcaToggle: {
            auto g = dmca::registered_guard();
            return g ? dmca::dmca_guard_snapshot(*g).enabled : false;
        }
        // Ids without a case answer false as well, AbToggle for one, so false means off only for
        // the ids listed above.
        default: return false;
    }
}

// Order: drop releases that mean nothing, try the lookups, then the switch. An id matched by a
// lookup never reaches the switch. Most branches test for their module before doing or queueing
// work, so even a detached caller hears at once that it is absent.
Status run_action(const ActionContext& ctx, const Action& action, bool pressed) {
    using enum ActionId;
    const ActionId id = action.id;
    // Releasing a Toggle or Once key counts as success without effect. Otherwise one key stroke
    // would flip a toggle twice.
    if (!pressed && !action.is_hold()) return {};

    if (auto path = engine_toggle_path(id))
        return locked_toggle(id, [&] { return set_param(ctx, *path, json(!read_toggle_state(ctx, id))); });
    // Press writes true and release writes false. Nothing is read first, so no toggle lock is
    // needed.
    if (auto path = engine_hold_path(id)) return set_param(ctx, *path, json(pressed));
    if (int n = guest_number(id)) {
        return locked_toggle(id, [&] {
            auto p = ctx.engine ? std::optional(engine::engine_params_snapshot(*ctx.engine)) : std::nullopt;
            const auto k = static_cast<std::size_t>(n);
            // With no engine or a short list this counts as unmuted, and the write below then goes
            // ahead and reports its own error.
            const bool muted = p && p->cohost.mics.size() >= k ? p->cohost.mics[k - 1].muted : false;
            // The path counts from 1 while the vector counts from 0: guest 2 reads mics[1] and
            // writes "cohost.mics.2.muted".
            return set_param(ctx, "cohost.mics." + std::to_string(n) + ".muted", json(!muted));
        });
    }
    if (auto m = mixer_action(id)) {
        auto mixer = automation_modules().mixer.lock();
        if (!mixer || !mixer->running()) return fail(std::string(availability::kMixer));
        // The captured shared pointer keeps the mixer alive until a queued job has run.
        return slow_arm(ctx, "mixer", [mixer, step = *m] { return run_mixer_action(*mixer, step); });
    }
    if (auto t = plugin_target(id)) {
        auto plugins = automation_modules().plugins;
        if (!plugins) return fail(std::string(availability::kPlugins));
        return slow_arm(ctx, "plugins", [plugins, target = *t, id] {
            // The lock is taken inside the job, around the bypass itself, so waiting in the queue
            // does not hold it.
            return locked_toggle(id, [&] { return bypass_plugins_action(*plugins, target); });
        });
    }
    if (auto l = looper_action(id, pressed)) {
        auto looper = automation_modules().looper;
        if (!looper) return fail(std::string(availability::kLooper));
        // Does not go through slow_arm: press and release reach the looper on the calling thread,
        // in the order they came, and the caller gets the looper's own result.
        return run_looper_action(*looper, *l);
    }

    switch (id) {
        case PushToTalk:
            // With push to talk switched off, the key succeeds and leaves "muted" alone.
            if (!ctx.push_to_talk_enabled) return {};
            // Inverted on purpose of the path: pressing writes muted=false, letting go writes
            // muted=true.
            return set_param(ctx, "muted", json(!pressed));
        case EchoCancelToggle:
            return locked_toggle(id, [&] {
                // The parameter is a word rather than a flag, so the state read is mapped to the
                // opposite word: reading on writes "off", reading off writes "on".
                return set_param(ctx, "aec.mode", json(read_toggle_state(ctx, id) ? "off" : "on"));
            });
        case MusicFollowToggle:
            return locked_toggle(id, [&] {
                return set_param(ctx, "music.source", json(read_toggle_state(ctx, id) ? "manual" : "followMusic"));
            });
        case LevelVoicesToggle:
            return locked_toggle(id, [&] { return set_speakers("voices.enabled", json(!read_toggle_state(ctx, id))); });
        case UnmaskToggle:
            return locked_toggle(id, [&] { return set_speakers("unmask.enabled", json(!read_toggle_state(ctx, id))); });
        case VoiceNext:
        case VoicePrev: {
            if (!ctx.engine) return fail(std::string(availability::kEngine));
            auto r = engine::voice::step_voice_preset(*ctx.engine, id == VoiceNext ? 1 : -1);
            if (!r) return fail(r.error());
            return {};
        }
        case SoundStopAll:
            if (!ctx.soundboard) return fail(std::string(availability::kSoundboard));
            return soundboard::soundboard_send(*ctx.soundboard, {.kind = soundboard::SoundboardCommand::StopAll});
        case SoundRandom: {
            if (!ctx.soundboard) return fail(std::string(availability::kSoundboard));
            auto r = soundboard::soundboard_play_random(*ctx.soundboard);
            if (!r) return fail(r.error());
            return {};
        }
        case Sound:
            if (!ctx.soundboard) return fail(std::string(availability::kSoundboard));
            // Sound is a Hold action, so both edges arrive here and `pressed` tells them apart.
            return play_sound_action(*ctx.soundboard, action.soundId, pressed);
        case OutputModeCycle: {
            auto s = speakers();
            if (!s) return fail(std::string(availability::kSpeakers));
            auto r = engine::output::step_output_mode(*s, 1);
            if (!r) return fail(r.error());
            return {};
        }
        case GameModeToggle: {
            auto perf = automation_modules().gameMode;
            if (!perf) return fail(std::string(availability::kGameMode));
            perf->toggle_game_mode();
            return {};
        }
        case SpeakBox:
        case SpeakStop: {
            auto speak = automation_modules().speak;
            if (!speak) return fail(std::string(availability::kSpeak));
            if (id == SpeakBox) return speak->open_speak_box();
            speak->stop_all();
            return {};
        }
        case TapTempo: {
            if (!ctx.engine) return fail(std::string(availability::kEngine));
            auto r = engine::music_tap_tempo(*ctx.engine);
            if (!r) return fail(r.error());
            return {};
        }
        case MetersReset:
            reset_all_loudness_meters();
            return {};
        case DmcaToggle: {
            auto g = dmca::registered_guard();
            if (!g) return fail(std::string(availability::kDmca));
            // The state is read again inside the lock, so two quick presses end up where they
            // began instead of both writing the same value.
            return locked_toggle(id, [&]() -> Status {
                auto r = dmca::dmca_toggle_enabled(*g, !dmca::dmca_guard_snapshot(*g).enabled);
                if (!r) return fail(r.error());
                return {};
            });
        }
        // The replay actions receive run_detached directly and do not use this worker's queue.
        case ReplaySave: return replay::run_replay_action(replay::ReplayActionKind::Save, ctx.run_detached);
        case ReplayToSoundboard:
            return replay::run_replay_action(replay::ReplayActionKind::ToSoundboard, ctx.run_detached);
        case ReplayPlayBack: return replay::run_replay_action(replay::ReplayActionKind::PlayBack, ctx.run_detached);
        case RecordToggle: return replay::run_replay_action(replay::ReplayActionKind::Record, ctx.run_detached);
        case SafeModeToggle: {
            auto ac = automation_modules().antiCheat;
            if (!ac) return fail(std::string(availability::kAntiCheat));
            return slow_arm(ctx, "anticheat", [ac, id] {
                // Engaged goes to "off" and anything else to "always". Both the question and the
                // change run inside the job.
                return locked_toggle(id, [&] { return ac->set_safe_mode(ac->safe_mode_engaged() ? "off" : "always"); });
            });
        }
        case AbToggle: {
            auto c = automation_modules().compare;
            if (!c) return fail(std::string(availability::kCompare));
            return slow_arm(ctx, "compare", [c] { return c->switch_open_slot(); });
        }
        case MacrosCentre: {
            auto a = automation_modules().assistant;
            if (!a) return fail(std::string(availability::kAssistant));
            return slow_arm(ctx, "assistant", [a] { return a->recentre(); });
        }
        case LooperToggle:
        case InstrumentToggle:
        case ChopGrab: {
            auto looper = automation_modules().looper;
            if (!looper) return fail(std::string(availability::kLooper));
            return slow_arm(ctx, "looper", [looper, id] {
                using LK = LooperAction::Kind;
                if (id == ChopGrab) return run_looper_action(*looper, LooperAction{LK::ChopGrab});
                // The state is read when the job runs, not when the key is pressed. With the
                // looper off and two presses queued, the first job switches it on and the second
                // reads on and switches it off.
                return locked_toggle(id, [&] {
                    const bool looper_switch = id == LooperToggle;
                    const bool on = looper_switch ? looper->looper_enabled() : looper->instrument_enabled();
                    LooperAction a{looper_switch ? LK::SetLooper : LK::SetInstrument};
                    a.on = !on;
                    return run_looper_action(*looper, a);
                });
            });
        }
        case KaraokeToggle: {
            auto k = automation_modules().karaoke;
            if (!k) return fail(std::string(availability::kKaraoke));
            return slow_arm(ctx, "karaoke", [k, id] {
                return locked_toggle(id, [&] { return k->set_on(!k->is_on()); });
            });
        }
        default: break;
    }
    // Reached by an id that no lookup and no case handled, for instance a new enumerator that has
    // a table row but no branch yet.
    return fail("Unknown action \"" + bnk::json::excerpt(action.name()) + "\" (see action.list)");
}

}  // namespace bnk::automation
