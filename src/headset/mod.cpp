/*
 * Looks for Bluetooth headsets, keeps the newest report and tells the front-end and the notice
 * recorder what changed. A pass gathers inputs, hands them to analyse_headsets and stores the
 * result; the worker repeats it after changes of the audio state until it is stopped.
 * HeadsetShared holds what the threads share, with separate mutexes for the report, the app
 * handle, the recorder and the notice times. start_module has to come before start_thread, which
 * finds the state through the app.
 */
#include "headset/mod.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/devices.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "headset/bt.hpp"
#include "mixer/audio.hpp"
#include "platform/change_watch.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "routing/mod.hpp"
#include "shell/app.hpp"

namespace bnk::headset {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheck = 2s;
constexpr auto kNoticeRepeat = 600s;

struct Slot {
    std::mutex m;
    std::weak_ptr<HeadsetShared> state;
};
Slot& slot() {
    static Slot s;
    return s;
}

}  // namespace

HeadsetShared::HeadsetShared(std::shared_ptr<platform::Platform> platform, std::shared_ptr<engine::EngineShared> engine,
                             std::shared_ptr<routing::RoutingState> routing)
    : platform_(std::move(platform)), engine_(std::move(engine)), routing_(std::move(routing)) {}

HeadsetShared::~HeadsetShared() {
    // A worker that was never stopped must not be left joinable.
    std::lock_guard g(thread_m);
    // The worker owns a shared_ptr to this object, so the last release can happen on the worker's
    // own thread, where a join would wait for itself.
    if (worker.joinable()) worker.detach();
}

void HeadsetShared::set_notice_recorder(std::function<void(const HeadsetNotice&)> recorder) {
    std::lock_guard g(recorder_m_);
    recorder_ = std::move(recorder);
}

void HeadsetShared::record_notice(const HeadsetNotice& notice) {
    std::function<void(const HeadsetNotice&)> recorder;
    {
        std::lock_guard g(recorder_m_);
        // Copied so that the call below runs without the lock; a recorder that calls
        // set_notice_recorder would otherwise deadlock.
        recorder = recorder_;
    }
    if (recorder) recorder(notice);
    else log::warn(kHeadsetLog, "headset: {}", notice.message);
}

void HeadsetShared::set_app(const std::shared_ptr<shell::App>& app) {
    std::lock_guard g(app_m_);
    app_ = app;
}

void HeadsetShared::emit_report(const HeadsetReport& report) {
    std::lock_guard g(app_m_);
    auto app = app_.lock();
    if (!app) return;
    try {
        app->emit(kHeadsetEvent, write_headset_report(report));
    } catch (...) {
        // A failed emit is dropped; a later differing report goes out again.
    }
}

std::optional<HeadsetReport> HeadsetShared::latest() const {
    std::lock_guard g(report_m_);
    return latest_;
}

void HeadsetShared::store_latest(HeadsetReport report) {
    std::lock_guard g(report_m_);
    latest_ = std::move(report);
}

// The time moves only when the answer is true, so refused requests do not lengthen the pause.
// Given at 1000 s, a notice for the same pair is refused at 1599 s and due again at 1600 s, which
// becomes the new stored time.
bool HeadsetShared::notice_due(const std::string& key, const std::string& app_name) {
    const auto now = platform_->clock().steady_now();
    std::lock_guard g(notices_m_);
    auto [it, fresh] = notices_.try_emplace({key, app_name}, now);
    if (fresh) return true;
    // A stored time after now (a clock that went back) also holds the notice back.
    if (it->second > now || now - it->second < kNoticeRepeat) return false;
    it->second = now;
    return true;
}

std::shared_ptr<HeadsetShared> headset_slot() {
    std::lock_guard g(slot().m);
    return slot().state.lock();
}

std::optional<HeadsetInputs> gather_headset_inputs(HeadsetShared& shared) {
    auto& audio = shared.platform().audio();
    auto endpoints = platform::list_render_and_capture_endpoints(audio);
    if (!endpoints) {
        log::debug(kHeadsetLog, "headset: {}", endpoints.error());
        return std::nullopt;
    }
    HeadsetInputs in;
    in.endpoints = std::move(*endpoints);
    if (auto& e = shared.engine()) {
        {
            std::lock_guard g(e->lock);
            in.engineInputDevice = e->core.params.inputDevice;
        }
        in.engineRunning = engine::engine_status_running(*e);
    }
    in.windowsBuild = system_build_of(shared.platform().desktop().windows_version());
    const bool any_bluetooth = std::any_of(in.endpoints.begin(), in.endpoints.end(), platform::is_bluetooth_endpoint);
    // Without a Bluetooth endpoint the pass ends here, with sessions, defaults and voice endpoint
    // left empty.
    if (!any_bluetooth) return in;

    routing::EndpointNames names;
    for (auto& e : in.endpoints) names.emplace(e.id, e.name);
    if (auto sessions = routing::enumerate_audio_sessions(audio, names)) {
        for (auto& s : *sessions) {
            if (s.flow != "capture" || s.state == "expired" || s.exe.empty()) continue;
            in.sessions.push_back(
                {s.exe, mixer::app_display_name(s.exe, s.displayName, false), s.endpointId, s.state == "active"});
        }
    }
    if (auto defaults = routing::windows_default_endpoints(audio, names)) {
        if (defaults->capture) in.defaultCaptureId = defaults->capture->id;
        if (defaults->captureCommunications) in.defaultCommsCaptureId = defaults->captureCommunications->id;
    }
    // voice holds an optional inside a result: the lookup can fail, or succeed without an
    // endpoint, and both leave voiceEndpoint empty.
    if (auto& r = shared.routing())
        if (auto voice = routing::voice_capture_endpoint(*r); voice && *voice) in.voiceEndpoint = **voice;
    return in;
}

// detection_m spans gathering, analysis and storing, so when two threads run passes, an older
// result cannot overwrite a newer one.
HeadsetReport headset_detect(HeadsetShared& shared) {
    std::lock_guard pass(shared.detection_m);
    HeadsetReport report;
    // If gathering fails, the empty report is stored all the same; after a good pass this reads as
    // all headsets gone, and the next good pass sees them as new.
    if (auto in = gather_headset_inputs(shared)) report = analyse_headsets(*in);
    shared.store_latest(report);
    return report;
}

std::string call_mode_notice_text(std::string_view headset, std::string_view app_name, bool other_mic) {
    return fmt::format(
        "Your headset {} just switched to call mode because {} opened its mic: what you hear is now mono, phone "
        "quality.{}",
        headset, app_name, other_mic ? " Health › Headsets can switch you to your other mic." : "");
}

HeadsetReport headset_check_and_emit(HeadsetShared& shared) {
    // Read before the pass, because headset_detect replaces the latest report.
    const std::optional<HeadsetReport> previous = shared.latest();
    HeadsetReport report = headset_detect(shared);
    if (!previous || !(*previous == report)) shared.emit_report(report);
    for (auto& h : report.headsets) {
        if (!h.callMode) continue;
        if (previous) {
            auto was = std::find_if(previous->headsets.begin(), previous->headsets.end(),
                                    [&](const HeadsetEntry& p) { return p.key == h.key; });
            // Call mode that was there in the previous report gives no second notice; a headset
            // already in call mode on the very first check can give one.
            if (was != previous->headsets.end() && was->callMode) continue;
        }
        const std::string app_name = h.callApps.empty() ? std::string("an app") : h.callApps.front();
        // Asked last, since a true answer also records the time and would use up the pause for a
        // notice that is not sent.
        if (!shared.notice_due(h.key, app_name)) continue;
        HeadsetNotice notice;
        notice.message = call_mode_notice_text(h.name, app_name, report.otherMic.has_value());
        shared.record_notice(notice);
    }
    return report;
}

void headset_worker(std::shared_ptr<HeadsetShared> shared) {
    auto control = shared->control;
    auto& clock = shared->platform().clock();
    // After the first check, one after each change of the endpoints, sessions or chains
    // (headsets come and go as endpoints), or at the backstop.
    auto& changes = platform::audio_changes();
    const auto attached = changes.attach(control->m, control->cv);
    std::uint64_t seen = changes.generation();
    std::unique_lock lk(control->m);
    if (clock.wait_for(lk, control->cv, kFirstCheck, [&] { return control->stop; })) return;
    while (true) {
        // Read before the check: a change arriving while it runs leaves the generation ahead of
        // seen, so the wait below can notice it.
        seen = changes.generation();
        // The check runs unlocked, so stop_headset_worker can set stop meanwhile; the worker then
        // sees it at the wait.
        lk.unlock();
        (void)headset_check_and_emit(*shared);
        lk.lock();
        if (platform::wait_for_change(clock, changes, lk, control->cv, seen, clock.steady_now() + platform::kChangeBackstop,
                                      [&] { return control->stop; }))
            return;
    }
}

void start_headset_worker(const std::shared_ptr<HeadsetShared>& shared, const std::shared_ptr<shell::App>& app) {
    shared->set_app(app);
    std::lock_guard g(shared->thread_m);
    if (shared->worker.joinable()) return;
    {
        std::lock_guard c(shared->control->m);
        // Cleared before the thread starts, or a worker started after a stop would return at its
        // first wait.
        shared->control->stop = false;
    }
    try {
        shared->worker = crash::start_thread("bnk-headset", [shared] { headset_worker(shared); });
    } catch (const std::system_error& e) {
        log::warn(kHeadsetLog, "headset: could not start its thread: {}", e.what());
    }
}

void stop_headset_worker(HeadsetShared& shared) {
    {
        std::lock_guard c(shared.control->m);
        // Set under the mutex so that the worker cannot test stop, miss the notify and then sleep
        // on.
        shared.control->stop = true;
    }
    shared.control->cv.notify_all();
    std::thread t;
    {
        std::lock_guard g(shared.thread_m);
        // Moved out so that the join happens without thread_m; a second stop finds an empty thread
        // and does nothing more.
        t = std::move(shared.worker);
    }
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
}

// The engine and routing states are looked up once, here; if they are registered with the app
// later, this state keeps its null pointers.
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform) {
    auto shared = std::make_shared<HeadsetShared>(std::move(platform), app.try_state<engine::EngineShared>(),
                                                  app.try_state<routing::RoutingState>());
    {
        std::lock_guard g(slot().m);
        if (slot().state.expired()) slot().state = shared;
    }
    app.manage(shared);
}

void start_thread(shell::App& app) {
    if (auto shared = app.try_state<HeadsetShared>()) start_headset_worker(shared, app.shared_from_this());
}

void stop_module(shell::App& app) {
    if (auto shared = app.try_state<HeadsetShared>()) stop_headset_worker(*shared);
}

}  // namespace bnk::headset
