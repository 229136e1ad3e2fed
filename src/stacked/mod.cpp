/*
 * Detects what else processes the user's voice, keeps the latest report and repeats the check as
 * things change. One pass gathers inputs from the engine, the audio system, the chat apps and the
 * endpoints, has them turned into detections, stores the report and tells the producer; a wrapper
 * emits the report and journals severe findings. A background thread waits on a trigger count that
 * session and engine events raise, and closing the triggers is what ends it. The state must be
 * registered before the thread is started.
 */
#include "stacked/mod.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/devices.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "doctor/journal.hpp"
#include "doctor/mod.hpp"
#include "engine/aec.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "platform/audio.hpp"
#include "platform/endpoint_effects.hpp"
#include "platform/platform.hpp"
#include "producer/producer.hpp"
#include "shell/app.hpp"
#include "stacked/originals.hpp"
#include "stacked/probe.hpp"
#include "stacked/rules.hpp"
#include "stacked/sources.hpp"

namespace bnk::stacked {

namespace {

using namespace std::chrono_literals;

// The first check comes 3 s after the thread starts, later ones at most 60 s after the previous
// check if nothing triggers. A trigger is followed by 2 s of waiting, so a burst of events costs
// one check.
constexpr auto kFirstCheck = 3s;
constexpr auto kIdleCheck = 60s;
constexpr auto kSettle = 2s;
constexpr auto kProbeCacheAge = 600s;
// The feed's name begins with the microphone's name, so a prefix test for the microphone must also
// rule out the feed.
constexpr std::string_view kOwnFeed = "Brannock Microphone (Input)";
constexpr std::string_view kOwnMic = "Brannock Microphone";

// Holds the state weakly, so the slot does not keep it alive after the app has let go of it.
struct Slot {
    std::mutex m;
    std::weak_ptr<StackedState> state;
};
Slot& slot() {
    static Slot s;
    return s;
}

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out;
}

}  // namespace

// Swaps the first "Input" for "Output": "Line Input 2" becomes "Line Output 2", 5 being the length
// of "Input". A name without that word comes back unchanged, which the caller reads as no
// counterpart.
std::string counterpart_output_name(const std::string& name) {
    const auto at = name.find("Input");
    if (at == std::string::npos) return name;
    return name.substr(0, at) + "Output" + name.substr(at + 5);
}

// The wanted text may be a name or an id; the first capture device that matches either is taken.
std::optional<Endpoint> stacked_find_capture(const std::vector<platform::DeviceEntry>& list,
                                             const std::string& wanted) {
    for (const auto& d : list)
        if (d.direction == "capture" && (d.name == wanted || d.id == wanted)) return Endpoint{d.id, d.name};
    return std::nullopt;
}

std::optional<Endpoint> stacked_find_virtual_mic(const std::vector<platform::DeviceEntry>& list,
                                                 const std::optional<std::string>& output) {
    // The engine's output is the playing end of a virtual cable, and the other programs record
    // from its capturing end. The program's own cable is matched by name prefix, others through
    // the Input/Output naming. An output that fits neither has no virtual microphone.
    if (!output) return std::nullopt;
    std::optional<std::string> capture_name;
    if (output->starts_with(kOwnFeed)) {
        for (const auto& d : list)
            if (d.direction == "capture" && d.name.starts_with(kOwnMic) && !d.name.starts_with(kOwnFeed)) {
                capture_name = d.name;
                break;
            }
    } else if (auto name = counterpart_output_name(*output); name != *output) {
        capture_name = name;
    }
    if (!capture_name) return std::nullopt;
    return stacked_find_capture(list, *capture_name);
}

// ---- state ----------------------------------------------------------------

StackedState::StackedState(std::shared_ptr<platform::Platform> platform, std::shared_ptr<engine::EngineShared> engine,
                           std::shared_ptr<producer::Producer> producer, std::shared_ptr<doctor::Journal> journal)
    : platform_(std::move(platform)),
      effects_(platform::endpoint_effects(*platform_)),
      engine_(std::move(engine)),
      producer_(std::move(producer)),
      journal_(journal) {
    sessions.own_pid = platform_->audio().own_pid();
}

// Destroying a joinable std::thread would terminate the process. It is detached, not joined,
// because the thread's function shares ownership of the state, so this destructor may run on that
// very thread.
StackedState::~StackedState() {
    std::lock_guard g(thread_m);
    if (thread.joinable()) thread.detach();
}

void StackedState::set_app(const std::shared_ptr<shell::App>& app) {
    std::lock_guard g(app_m_);
    app_ = app;
}

// Does nothing once the app is gone, since it is held weakly.
void StackedState::emit_report(const StackedReport& report) {
    std::lock_guard g(app_m_);
    auto app = app_.lock();
    if (!app) return;
    try {
        app->emit(kReportEvent, serialize_stacked_report(report));
    } catch (...) {
        // A failed emit is dropped; the report is kept and returned all the same.
    }
}

// Returns a copy made under the lock, so a later pass cannot change it in the caller's hands.
std::optional<StackedReport> StackedState::last_report() const {
    std::lock_guard g(report_m_);
    return report_;
}

void StackedState::store_report(StackedReport report) {
    std::lock_guard g(report_m_);
    report_ = std::move(report);
}

void StackedState::send_trigger() {
    {
        std::lock_guard g(trigger_m_);
        if (closed_) return;
        // Set before the room test, so that even when the count is full the thread learns that
        // something besides the engine changed.
        others_pending_ = true;
        if (pending_ >= kTriggerRoom) return;
        ++pending_;
    }
    trigger_cv_.notify_all();
}

// Unlike send_trigger this leaves others_pending_ alone, so the thread may skip the check if the
// engine side turns out the same. The status is kept as a hash, updated even when the count is
// full.
void StackedState::send_engine_trigger(std::string_view status) {
    const std::uint64_t h = routing::siphash13(status);
    {
        std::lock_guard g(trigger_m_);
        status_seen_ = h;
        if (closed_ || pending_ >= kTriggerRoom) return;
        ++pending_;
    }
    trigger_cv_.notify_all();
}

// A snapshot that the thread compares with the one taken at its last check. The two locks are
// taken one after the other, never together. Without an engine the device and denoise fields keep
// their defaults.
StackedState::EngineSide StackedState::engine_side() const {
    EngineSide side;
    {
        std::lock_guard g(trigger_m_);
        side.status = status_seen_;
    }
    if (engine_) {
        std::lock_guard g(engine_->lock);
        side.input = engine_->core.params.inputDevice;
        side.output = engine_->core.params.outputDevice;
        side.denoise = engine_->core.params.denoise.enabled;
    }
    side.echo_cancelling = engine::AEC_RUNNING.load();
    side.listen = engine::LISTEN_CLASS.load();
    return side;
}

// None means closed, false that the deadline passed, true that one trigger was used up. Closing is
// tested first, so it wins over triggers still pending.
std::optional<bool> StackedState::wait_trigger(platform::SteadyTime deadline) {
    std::unique_lock lk(trigger_m_);
    platform_->clock().wait_until(lk, trigger_cv_, deadline, [&] { return closed_ || pending_ > 0; });
    if (closed_) return std::nullopt;
    if (pending_ == 0) return false;
    --pending_;
    return true;
}

// Waits out the whole time whatever triggers arrive, and only closing cuts it short. False tells
// the thread to end.
bool StackedState::settle(platform::SteadyTime deadline) {
    std::unique_lock lk(trigger_m_);
    platform_->clock().wait_until(lk, trigger_cv_, deadline, [&] { return closed_; });
    return !closed_;
}

// Empties the count and tells whether a trigger other than an engine status was among those
// dropped.
bool StackedState::drain_triggers() {
    std::lock_guard g(trigger_m_);
    pending_ = 0;
    return std::exchange(others_pending_, false);
}

void StackedState::close_triggers() {
    {
        std::lock_guard g(trigger_m_);
        closed_ = true;
    }
    trigger_cv_.notify_all();
}

// True only the first time an id is seen, so a lasting finding is journaled once in the life of
// this state.
bool StackedState::first_journal(const std::string& id) {
    std::lock_guard g(journaled_m_);
    return journaled_.insert(id).second;
}

void StackedState::journal(const std::string& message) {
    // With the journal gone, the message still reaches the log.
    if (auto j = journal_.lock())
        j->record({"stackedProcessing", message, false, true, "stackedCheck", "openHealth", std::nullopt});
    else
        log::warn(kStackedLog, "stacked: {}", message);
}

std::optional<StackedState::CacheEntry> StackedState::cached_effects(const std::string& id) const {
    std::lock_guard g(cache_m_);
    auto it = cache_.find(id);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

void StackedState::cache_effects(const std::string& id, CacheEntry entry) {
    std::lock_guard g(cache_m_);
    // Replaces an older entry, and with it the time from which its age is counted.
    cache_[id] = std::move(entry);
}

void StackedState::clear_probe_cache() {
    std::lock_guard g(cache_m_);
    cache_.clear();
}

std::shared_ptr<StackedState> stacked_slot() {
    std::lock_guard g(slot().m);
    return slot().state.lock();
}

// ---- the pass -------------------------------------------------------------

bool tell_producer(producer::Producer& p, std::vector<std::string> apps, std::vector<std::string> notes) {
    bool changed = false;
    {
        std::lock_guard g(p.lock);
        // The comparison must come before the moves below, which empty both lists.
        changed = p.stacked_apps != apps || p.stacked_notes != notes;
        p.stacked_apps = std::move(apps);
        p.stacked_notes = std::move(notes);
    }
    // Emitted after the producer's lock is released, and only on a change, so repeated checks with
    // the same result stay quiet.
    if (changed) p.emit_state();
    return changed;
}

StackedReport stacked_detect(StackedState& state) {
    // Held for the whole pass, so the thread, a command and the doctor's query take turns and
    // reports are stored in the order they were made.
    std::lock_guard pass(state.check_m);
    StackedReport report;
    std::vector<std::string>& errors = report.errors;
    StackedInputs in;

    std::optional<std::string> input_device, output_device;
    if (auto& e = state.engine()) {
        // The parameters are copied out under the engine's lock, so the slow device and file work
        // below runs without holding it.
        std::lock_guard g(e->lock);
        input_device = e->core.params.inputDevice;
        output_device = e->core.params.outputDevice;
        in.denoiseEnabled = e->core.params.denoise.enabled;
    }

    auto& audio = state.platform().audio();
    std::vector<platform::DeviceEntry> devices;
    // A failed source adds an error and the pass goes on; with an empty device list both
    // microphone lookups simply find nothing.
    if (auto list = platform::enumerate_audio_devices(audio)) devices = std::move(*list);
    else errors.push_back(list.error());
    if (input_device) in.mic = stacked_find_capture(devices, *input_device);
    in.virtualMic = stacked_find_virtual_mic(devices, output_device);

    routing::EndpointNames names;
    for (const auto& d : devices) names[d.id] = d.name;
    if (auto defaults = routing::windows_default_endpoints(audio, names)) {
        if (defaults->capture) in.defaultCaptureId = defaults->capture->id;
        if (defaults->captureCommunications) in.defaultCommunicationsCaptureId = defaults->captureCommunications->id;
    } else {
        errors.push_back(defaults.error());
    }
    if (auto sessions = routing::enumerate_audio_sessions(audio, names)) {
        // The program's own capture sessions and expired ones are left out, as neither is another
        // program recording now.
        const std::uint32_t self = audio.own_pid();
        for (const auto& s : *sessions)
            if (s.flow == "capture" && s.pid != self && s.state != "expired")
                in.captureSessions.push_back({s.exe, s.endpointId});
    } else {
        errors.push_back(sessions.error());
    }

    for (auto& [exe, pid] : routing::find_pids_by_exe_names(audio, stacked_candidate_exes())) in.running.push_back(exe);
    // Several processes can share one executable name; sorting brings equal names together so that
    // unique can drop the repeats.
    std::stable_sort(in.running.begin(), in.running.end());
    in.running.erase(std::unique(in.running.begin(), in.running.end()), in.running.end());

    const auto roaming = roaming_data_dir();
    auto chat = stacked_chat_apps(roaming);
    in.chatApps = std::move(chat.apps);
    // Copied, not moved, because the next line still reads the same errors.
    in.chatErrors = chat.errors;
    errors.insert(errors.end(), chat.errors.begin(), chat.errors.end());
    in.obsFilters = read_obs_filters(roaming, errors);

    platform::EndpointEffects& fx = state.effects();
    const auto now = state.platform().clock().steady_now();
    // An endpoint's effects are reused for under 600 s: probed at 0 s, they serve a check at 599 s
    // but not one at 600 s. The rest of the probe is made on every pass. Only a stale virtual
    // microphone is probed with the last argument true.
    auto probe = [&](const char* role, const std::optional<Endpoint>& ep) {
        if (!ep) return;
        auto cached = state.cached_effects(ep->id);
        // A cached time later than now (a clock that went back) also counts as fresh.
        const bool fresh = cached && (cached->first > now || now - cached->first < kProbeCacheAge);
        if (fresh) {
            EndpointProbe p = stacked_probe_endpoint(fx, role, *ep, false);
            p.effects = cached->second;
            in.endpoints.push_back(std::move(p));
        } else {
            EndpointProbe p = stacked_probe_endpoint(fx, role, *ep, std::string_view(role) == "virtualMic");
            state.cache_effects(ep->id, {now, p.effects});
            in.endpoints.push_back(std::move(p));
        }
    };
    probe("mic", in.mic);
    probe("virtualMic", in.virtualMic);

    in.duckingPreference = read_ducking_preference(fx);
    in.duckingSetting = fx.has_switches();
    in.echoCancellerRunning = engine::AEC_RUNNING.load();
    // A value that is neither speakers nor headphones counts as unknown, not as a no.
    switch (static_cast<engine::ListenClass>(engine::LISTEN_CLASS.load())) {
        case engine::ListenClass::Speakers: in.listeningOnSpeakers = Tri::Yes; break;
        case engine::ListenClass::Headphones: in.listeningOnSpeakers = Tri::No; break;
        default: in.listeningOnSpeakers = Tri::Unknown; break;
    }

    report.detections = stacked_build_detections(in);
    std::vector<std::string> notes;
    for (const auto& d : report.detections) {
        // Only suppressors of medium or high severity reach the producer. The notes keep one line
        // per detection in detection order, while the app names are sorted and lose their repeats
        // below.
        if (!d.suppressor || (d.severity != "medium" && d.severity != "high")) continue;
        report.suppressors.push_back(d.app);
        notes.push_back(fmt::format("{} ({}, {})", d.app, d.kind, d.certainty));
    }
    std::sort(report.suppressors.begin(), report.suppressors.end());
    report.suppressors.erase(std::unique(report.suppressors.begin(), report.suppressors.end()), report.suppressors.end());
    report.changes = load_stacked_originals();
    // Moved out only now, since building the detections above still needed these inputs.
    report.discord = std::move(in.chatApps);
    report.endpoints = std::move(in.endpoints);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        state.platform().clock().system_now().time_since_epoch())
                        .count();
    // A system clock set before 1970 gives a negative count, which would become a huge number when
    // made unsigned.
    report.checkedAtMs = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);

    const auto findings = std::count_if(report.detections.begin(), report.detections.end(),
                                        [](const Detection& d) { return d.severity != "ok"; });
    log::info(kStackedLog, "stacked: {} finding(s), other suppressors: {}", findings,
              report.suppressors.empty() ? std::string("none") : joined(report.suppressors));
    // Stored as a copy, because the report is also read below and returned.
    state.store_report(report);
    if (auto& p = state.producer()) tell_producer(*p, report.suppressors, std::move(notes));
    return report;
}

// Joins title and fix as sentences: "Echo removal is on" and "Turn it off." give "Echo removal is
// on. Turn it off." The empty test comes first, as back() on an empty string is undefined.
std::string stacked_journal_message(const Detection& d) {
    std::string message = d.title;
    if (message.empty() || (message.back() != '.' && message.back() != '!' && message.back() != '?')) message += '.';
    // An empty fix leaves no trailing blank.
    if (!d.fix.empty()) message += ' ' + d.fix;
    return message;
}

// The pass has released its lock before the report is emitted, so a slow emit does not hold up
// another check.
StackedReport stacked_run_check(StackedState& state) {
    StackedReport report = stacked_detect(state);
    state.emit_report(report);
    for (const auto& d : report.detections)
        if (d.severity == "high" && state.first_journal(d.id)) state.journal(stacked_journal_message(d));
    return report;
}

void stacked_thread_main(std::shared_ptr<StackedState> state) {
    auto& clock = state->platform().clock();
    // Closing the triggers during this wait ends the thread before any check.
    if (!state->settle(clock.steady_now() + kFirstCheck)) return;
    StackedState::EngineSide side;
    platform::SteadyTime last{};
    auto check = [&] {
        // Read before the check: a change while it runs is seen as one at the next burst.
        (void)state->drain_triggers();
        side = state->engine_side();
        stacked_run_check(*state);
        last = clock.steady_now();
    };
    check();
    for (;;) {
        // The deadline counts from the end of the last check, and a skipped trigger below does not
        // move it. A steady flow of engine statuses therefore cannot put off the idle check.
        auto got = state->wait_trigger(last + kIdleCheck);
        if (!got) return;
        if (*got) {
            if (!state->settle(clock.steady_now() + kSettle)) return;
            // Skips the check when the burst held only engine statuses and the engine side equals
            // the snapshot from before the last check. A session trigger always leads to a check.
            if (!state->drain_triggers() && state->engine_side() == side) continue;
        }
        check();
    }
}

// ---- start and stop -------------------------------------------------------

void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    auto state = std::make_shared<StackedState>(std::move(platform), app.try_state<engine::EngineShared>(),
                                                app.try_state<producer::Producer>(), app.try_state<doctor::Journal>());
    {
        std::lock_guard g(slot().m);
        // An older state that is still alive keeps the slot; the new one is managed by the app
        // either way.
        if (slot().state.expired()) slot().state = state;
    }
    app.manage(state);
    std::weak_ptr<StackedState> weak = state;
    // Each query runs a full pass, without the emit and journal steps of stacked_run_check. The
    // weak pointer lets the state go while the source is still registered; the query then finds
    // nothing.
    doctor::set_double_processing_source([weak] {
        std::vector<headset::Finding> out;
        if (auto s = weak.lock()) out = detections_as_findings(stacked_detect(*s).detections);
        return out;
    });
}

void start_thread(shell::App& app) {
    auto state = app.try_state<StackedState>();
    if (!state) return;
    state->set_app(app.shared_from_this());
    // A damaged list of recorded changes is told of (and settled) at start, not at the
    // first fix or report.
    (void)load_stacked_originals();
    std::lock_guard g(state->thread_m);
    // A second start must not register the listeners and the thread again; the lock makes test and
    // mark one step.
    if (state->thread_started) return;
    state->thread_started = true;
    std::weak_ptr<StackedState> weak = state;
    {
        std::lock_guard s(state->sessions.m);
        // The state owns this callback, so a shared pointer inside it would form a cycle and keep
        // the state alive for good.
        state->sessions.wake = [weak] {
            if (auto st = weak.lock()) st->send_trigger();
        };
    }
    app.listen("routing:sessions", [weak](std::string_view, const std::string& payload) {
        if (auto st = weak.lock()) routing::capture_session_trigger(st->sessions, payload);
    });
    app.listen("engine:status", [weak](std::string_view, const std::string& payload) {
        if (auto st = weak.lock()) st->send_engine_trigger(payload);
    });
    try {
        // The thread's function owns the state, which therefore lives at least until the triggers
        // are closed and the thread returns.
        state->thread = crash::start_thread("stacked", [state] { stacked_thread_main(state); });
    } catch (const std::system_error& e) {
        log::error(kStackedLog, "stacked: could not start its thread: {}", e.what());
    }
}

void stop_module(shell::App& app) {
    auto state = app.try_state<StackedState>();
    if (!state) return;
    doctor::set_double_processing_source({});
    // Comes before the join, as it is what wakes the thread and makes it return. A check already
    // running is finished first, so the join can take that long.
    state->close_triggers();
    std::thread t;
    {
        std::lock_guard g(state->thread_m);
        // Moved out under the lock and joined outside it; the state is left with an empty thread
        // that its destructor has nothing to do for.
        t = std::move(state->thread);
    }
    // A thread cannot join itself, so when the stop runs on the check thread it is detached
    // instead.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

}  // namespace bnk::stacked
