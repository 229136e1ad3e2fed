// The PulseAudio backend's entry points: the audio system object and the server probe.
// The connection core lives in pulse_core.hpp (the server's objects in pulse_objects.hpp),
// streams in pulse_streams.cpp and pulse_process_loop.cpp, devices in pulse_devices.cpp.
#include <fmt/format.h>

#include "platform/linux/pulse_core.hpp"
#include "platform/realtime.hpp"
#include "log/threads.hpp"

namespace bnk::platform::pulse {

// Hands join_pro_audio to the loop as a callback, since it must act on the loop's thread and not
// on the caller's. The constructor calls this with the loop's lock held.
void schedule_loop_as_audio(ThreadedLoop* ml) {
    ml->once_unlocked(
        [](void*) { join_pro_audio(); },
        nullptr);
}

std::string pulse_endpoint_id(Flow flow, std::string_view device_name) {
    // Doubled braces print as one. A render device "speakers" becomes
    // "{0.0.0.00000000}.{speakers}"; any other flow has 1 as the third digit.
    return fmt::format("{{0.0.{}.00000000}}.{{{}}}", flow == Flow::Render ? 0 : 1, device_name);
}


// Does not report failure to the caller: without a loop the object stays inert, and without a
// server it keeps trying through the supervisor.
PulseAudioSystem::PulseAudioSystem(PulseOptions options) : core_(std::make_shared<Core>()) {
    core_->opts = std::move(options);
    core_->ml = std::make_unique<ThreadedLoop>();
    if (!core_->ml->ok() || !core_->ml->start("bnk-pulse-loop")) {
        log::error(kLog, "platform: the PulseAudio main loop could not start");
        // A null loop is the mark of a failed start, which the destructor and the create calls
        // test.
        core_->ml.reset();
        return;
    }
    {
        // Its thread hands the streams' audio to the server.
        Lock l(core_->ml);
        schedule_loop_as_audio(core_->ml.get());
    }
    if (core_->connect_once(core_->opts.connect_timeout)) {
        // Done before the snapshot, so that the first stored state is taken with the virtual
        // endpoints already requested.
        core_->ensure_virtual_endpoints();
        if (auto s = core_->snapshot(true)) core_->last = std::move(*s);
    } else {
        log::warn(kLog, "platform: the sound server does not answer yet; retrying in the background");
    }
    // The thread gets a plain pointer and does not keep the core alive, so the destructor must
    // join it before core_ is released.
    core_->supervisor = crash::start_thread("bnk-pulse", [c = core_.get()] { c->supervise(); });
}

// The order matters: quit is set before the wake-up so the supervisor finds it, and the thread is
// joined before the endpoints are removed, so it no longer works on the core meanwhile. The
// context goes last, as removing endpoints comes before dropping the connection.
PulseAudioSystem::~PulseAudioSystem() {
    if (!core_->ml) return;
    core_->quit.store(true);
    core_->wake.signal();
    if (core_->supervisor.joinable()) core_->supervisor.join();
    core_->remove_virtual_endpoints();
    // Released at the end of this body, before the members are destroyed, so the loop still exists
    // when it is unlocked.
    Lock l(core_->ml);
    core_->drop_context_locked();
}

AudioResult<std::shared_ptr<DeviceEnumerator>> PulseAudioSystem::create_enumerator() {
    if (!core_->ml || !core_->ready.load()) return not_running();
    return make_enumerator(core_);
}

// Needs no server connection, unlike the enumerator and the process loopback.
AudioResult<std::shared_ptr<AudioEvent>> PulseAudioSystem::create_event() {
    auto e = std::make_shared<FdEvent>();
    if (!e->ok()) return audio_fail(audio_code::Fail, "The stream event could not be created");
    return std::static_pointer_cast<AudioEvent>(e);
}

AudioResult<std::shared_ptr<AppEndpointPolicy>> PulseAudioSystem::app_endpoint_policy() {
    return make_app_policy(core_);
}

AudioResult<std::shared_ptr<SystemEndpointPolicy>> PulseAudioSystem::system_endpoint_policy() {
    return make_system_policy(core_);
}

AudioResult<std::unique_ptr<AudioClient>> PulseAudioSystem::activate_process_loopback(std::uint32_t pid,
                                                                                      bool include_tree) {
    if (!core_->ml || !core_->ready.load()) return not_running();
    return make_process_loop_client(core_, pid, include_tree);
}

std::optional<std::string> PulseAudioSystem::process_image_path(std::uint32_t pid) { return proc_image_path(pid); }

std::vector<ProcessEntry> PulseAudioSystem::process_snapshot() { return proc_snapshot(); }

// With process_id.cpp linked in, this is answered from its stored copy.
std::uint32_t PulseAudioSystem::own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// True only for the moment of the call; the connection may change right after.
bool PulseAudioSystem::connected() const { return core_->ready.load(); }

bool PulseAudioSystem::wait_connected(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(core_->state_m);
    // The condition is tested before waiting, so an existing connection returns at once; a
    // time-out returns false.
    return core_->state_cv.wait_for(lk, timeout, [&] { return core_->ready.load(); });
}

std::uint64_t PulseAudioSystem::connections() const { return core_->connections.load(); }

bool PulseAudioSystem::created_virtual_endpoints() const {
    // Either source is enough: devices the live graph owns, or entries in the core's own list. The
    // graph may be null, so it is tested first.
    if (const auto graph = core_->live_graph(); graph && pipewire::graph_owned_devices(*graph) > 0) return true;
    std::lock_guard g(core_->owned_m);
    return !core_->owned.empty();
}

// Runs a private loop and context on the calling thread, so it works without a PulseAudioSystem
// but blocks until an answer, a failure or the time-out.
bool pulse_server_answers(std::chrono::milliseconds timeout, const std::optional<std::string>& server) {
    pa_mainloop* ml = pa_mainloop_new();
    if (!ml) return false;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "Brannock probe");
    bool answered = false;
    // A null server name selects the default one, and NOAUTOSPAWN keeps the probe from starting
    // the very server it asks about.
    if (ctx && pa_context_connect(ctx, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            const auto st = pa_context_get_state(ctx);
            if (st == PA_CONTEXT_READY) {
                answered = true;
                break;
            }
            // Neither state can become ready again, so waiting longer is pointless.
            if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) break;
            // Wait at most 20 ms for the next event, so the time-out holds.
            if (pa_mainloop_prepare(ml, 20000) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0) break;
        }
        pa_context_disconnect(ctx);
    }
    // The context uses the loop's API, so it is released before the loop is freed.
    if (ctx) pa_context_unref(ctx);
    pa_mainloop_free(ml);
    return answered;
}

}  // namespace bnk::platform::pulse
