/*
 * Simulates a machine's sound system in memory, with endpoints, sessions, processes and faults
 * that the caller sets up and changes while clients use them. The enumerators, clients and
 * policies handed out share one implementation object with this class, and its mutex guards the
 * state. Endpoint changes collect their notices under that mutex and send them after its release;
 * session and process changes bump a shared change counter instead. Sound moves on through advance
 * or, when the clock is not a simulated one, through a driver thread between start_driver and
 * stop_driver.
 */
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_machine.hpp"
#include "log/threads.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include "platform/change_watch.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::platform::sim {

SimAudio::SimAudio(std::shared_ptr<Clock> clock) : impl_(std::make_shared<Impl>()) {
    impl_->clock = std::move(clock);
    impl_->hub->clock = impl_->clock;
    // The cast gives null for any other clock, which start_driver takes as leave to run a
    // real-time thread.
    impl_->hub->sim = dynamic_cast<SimClock*>(impl_->clock.get());
}

SimAudio::~SimAudio() {
    // The driver thread holds its own reference to the implementation, so letting go of impl_
    // would not end it. It has to be stopped and joined here.
    stop_driver();
    forget_refusals(this);
}

AudioResult<std::shared_ptr<DeviceEnumerator>> SimAudio::create_enumerator() {
    {
        std::lock_guard g(impl_->m);
        // The fault is looked up at each call, so once it is cleared the next call can succeed.
        if (impl_->fault(SimFault::EnumeratorCreate))
            return audio_fail(audio_code::Fail, "The audio service is not running");
    }
    return make_enumerator(impl_);
}

AudioResult<std::shared_ptr<AudioEvent>> SimAudio::create_event() {
    return std::static_pointer_cast<AudioEvent>(std::make_shared<SimEvent>(impl_->hub));
}

AudioResult<std::shared_ptr<AppEndpointPolicy>> SimAudio::app_endpoint_policy() {
    {
        std::lock_guard g(impl_->m);
        if (impl_->fault(SimFault::AppPolicy)) return audio_fail(audio_code::NoInterface, "No such interface supported");
    }
    return make_app_policy(impl_);
}

AudioResult<std::shared_ptr<SystemEndpointPolicy>> SimAudio::system_endpoint_policy() {
    return make_system_policy(impl_, this);
}

AudioResult<std::unique_ptr<AudioClient>> SimAudio::activate_process_loopback(std::uint32_t pid, bool include_tree) {
    {
        std::lock_guard g(impl_->m);
        if (impl_->fault(SimFault::ProcessLoopback))
            return audio_fail(audio_code::NotImplemented, "Per-process loopback is not available");
    }
    // The client is made with a null endpoint, since it follows a process. Code that walks the
    // streams must therefore test ep before using it, as running_streams does.
    return make_client(impl_, nullptr, false, pid, include_tree, true);
}

std::optional<std::string> SimAudio::process_image_path(std::uint32_t pid) {
    // System-sounds sessions carry pid 0, which stands for no process and so has no path.
    if (pid == 0) return std::nullopt;
    std::lock_guard g(impl_->m);
    for (auto& p : impl_->processes)
        if (p.pid == pid) return p.path;
    return std::nullopt;
}

std::vector<ProcessEntry> SimAudio::process_snapshot() {
    std::lock_guard g(impl_->m);
    std::vector<ProcessEntry> out;
    for (auto& p : impl_->processes) out.push_back({p.pid, p.parent, exe_name_of_path(p.path)});
    return out;
}

std::uint32_t SimAudio::own_pid() { return impl_->self_pid; }

void SimAudio::add_endpoint(SimEndpointSetup setup) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        // Adding an id that is already there retires the old endpoint first. Its streams were
        // opened against the earlier setup, so they are invalidated and not carried over.
        if (auto old = impl_->find(setup.id)) {
            old->present = false;
            impl_->invalidate_streams(old.get());
        }
        auto e = std::make_shared<Ep>();
        e->state = setup.state;
        e->setup = std::move(setup);
        e->origin = impl_->now();
        impl_->endpoints.push_back(e);
        ns.push_back({DeviceNotification::Kind::Added, e->setup.id, e->setup.flow, Role::Console, e->state});
        // Called once the arrival is on the list, so that any change of default it adds is heard
        // after the endpoint itself.
        impl_->fix_defaults(ns);
    }
    // Sent with the mutex free. A listener that calls back into this object on the same thread
    // would otherwise meet a lock that its own thread holds.
    impl_->notify(ns);
}

void SimAudio::remove_endpoint(std::string_view id) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        auto e = impl_->find(id);
        if (!e) return;
        e->present = false;
        impl_->invalidate_streams(e.get());
        // The local shared pointer keeps the endpoint alive past the erase, so the notices below
        // can still read its setup.
        std::erase(impl_->endpoints, e);
        // Listeners hear of the endpoint becoming not present first, and of its removal second.
        ns.push_back({DeviceNotification::Kind::StateChanged, e->setup.id, e->setup.flow, Role::Console,
                      EndpointState::NotPresent});
        ns.push_back({DeviceNotification::Kind::Removed, e->setup.id, e->setup.flow, Role::Console,
                      EndpointState::NotPresent});
        impl_->fix_defaults(ns);
    }
    impl_->notify(ns);
}

void SimAudio::set_state(std::string_view id, EndpointState state) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        auto e = impl_->find(id);
        // Setting the current state again is silent: no notice goes out and no stream is touched.
        if (!e || e->state == state) return;
        e->state = state;
        // Leaving Active ends the streams. Going back to Active does not revive them here, so
        // clients have to open new ones.
        if (state != EndpointState::Active) impl_->invalidate_streams(e.get());
        ns.push_back({DeviceNotification::Kind::StateChanged, e->setup.id, e->setup.flow, Role::Console, state});
        impl_->fix_defaults(ns);
    }
    impl_->notify(ns);
}

void SimAudio::set_default(Flow flow, Role role, std::string_view id) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        // The id is taken as given, without looking for an endpoint that bears it. Naming the
        // present default again raises no notice.
        auto& slot = impl_->defaults[{flow, role}];
        if (slot == id) return;
        slot = std::string(id);
        ns.push_back({DeviceNotification::Kind::DefaultChanged, std::string(id), flow, role, EndpointState::Active});
        // The pairs are copied out first, because moving sessions between endpoints inside these
        // loops would change the lists being walked. A process with two following sessions is
        // listed twice.
        std::vector<std::pair<std::uint32_t, Flow>> followers;
        for (auto& e : impl_->endpoints)
            for (auto& r : e->sessions)
                if (r->follows_default) followers.emplace_back(r->pid, r->flow);
        for (auto& [pid, f] : followers) impl_->move_following_sessions(pid, f);
    }
    impl_->notify(ns);
}

void SimAudio::set_default(Flow flow, std::string_view id) {
    // Each role locks and notifies by itself, so a listener can see a moment in which the roles
    // differ. With one role already on this id, only the other two raise notices.
    for (auto role : {Role::Console, Role::Multimedia, Role::Communications}) set_default(flow, role, id);
}

void SimAudio::clear_default(Flow flow) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        for (auto role : {Role::Console, Role::Multimedia, Role::Communications})
            if (impl_->defaults.erase({flow, role}))
                ns.push_back({DeviceNotification::Kind::DefaultChanged, {}, flow, role, EndpointState::Active});
    }
    impl_->notify(ns);
}

void SimAudio::rename(std::string_view id, std::string name) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        auto e = impl_->find(id);
        if (!e) return;
        e->setup.name = std::move(name);
        // Emptied along with the change, so that no text from before the rename lives on in the
        // description.
        e->setup.description.clear();
        ns.push_back({DeviceNotification::Kind::PropertyChanged, e->setup.id, e->setup.flow, Role::Console, e->state});
    }
    impl_->notify(ns);
}

void SimAudio::set_mix_format(std::string_view id, WaveFormat format) {
    std::vector<DeviceNotification> ns;
    {
        std::lock_guard g(impl_->m);
        auto e = impl_->find(id);
        if (!e) return;
        e->setup.mix_format = format;
        // Open streams are tied to the old format, so they are invalidated and not converted. This
        // happens even when the new format equals the old one.
        impl_->invalidate_streams(e.get());
        ns.push_back({DeviceNotification::Kind::PropertyChanged, e->setup.id, e->setup.flow, Role::Console, e->state});
    }
    impl_->notify(ns);
}

void SimAudio::hold_exclusive(std::string_view id, bool held) {
    std::lock_guard g(impl_->m);
    // Sets a mark and nothing more: streams that are already open stay as they are, and no notice
    // goes out.
    if (auto e = impl_->find(id)) e->held_exclusive = held;
}

void SimAudio::connect_cable(std::string_view render_id, std::string_view capture_id) {
    std::lock_guard g(impl_->m);
    auto r = impl_->find(render_id);
    auto c = impl_->find(capture_id);
    // An unknown id or a pair in the wrong direction is ignored without a report, so a cable can
    // run only from a render endpoint to a capture endpoint.
    if (!r || !c || r->setup.flow != Flow::Render || c->setup.flow != Flow::Capture) return;
    r->feeds_cable = true;
    c->cable_from = r;
}

void SimAudio::set_source(std::string_view id, std::shared_ptr<SignalSource> source) {
    std::lock_guard g(impl_->m);
    if (auto e = impl_->find(id)) e->source = std::move(source);
}

void SimAudio::flag_next_packets(std::string_view id, std::uint32_t count, std::uint32_t flags) {
    std::lock_guard g(impl_->m);
    // Marks the streams that exist now; one opened later gets nothing from this call. Each match
    // has its own count, so 2 with two matching streams means 2 for each.
    for (auto* s : impl_->streams)
        if (s->ep && s->ep->setup.id == id && s->kind != StreamKind::Render) {
            s->flag_count = count;
            s->flag_bits = flags;
        }
}

// Hands out a copy made under the lock, so the caller can read it while the machine keeps running.
// An unknown id gives an empty list, just as an endpoint with nothing recorded does.
std::vector<float> SimAudio::rendered(std::string_view id) const {
    std::lock_guard g(impl_->m);
    for (auto& e : impl_->endpoints)
        if (e->setup.id == id) return e->recording.copy();
    return {};
}

std::uint32_t SimAudio::channels(std::string_view id) const {
    std::lock_guard g(impl_->m);
    auto e = impl_->find(id);
    // Zero means an unknown endpoint, so a caller that divides samples by channels must rule it
    // out first.
    return e ? e->ch() : 0;
}

void SimAudio::clear_rendered(std::string_view id) {
    std::lock_guard g(impl_->m);
    if (auto e = impl_->find(id)) e->recording.clear();
}

std::uint64_t SimAudio::underrun_frames(std::string_view id) const {
    std::lock_guard g(impl_->m);
    auto e = impl_->find(id);
    return e ? e->underruns : 0;
}

std::size_t SimAudio::running_streams(std::string_view id) const {
    std::lock_guard g(impl_->m);
    return static_cast<std::size_t>(std::count_if(impl_->streams.begin(), impl_->streams.end(), [&](StreamCore* s) {
        return s->running && s->ep && s->ep->setup.id == id;
    }));
}

std::size_t SimAudio::blocked_waiters() const {
    // The list of events belongs to the hub and has the hub's own mutex; the machine's mutex does
    // not guard it.
    std::lock_guard g(impl_->hub->m);
    return static_cast<std::size_t>(
        std::count_if(impl_->hub->events.begin(), impl_->hub->events.end(), [](SimEvent* e) { return e->blocked(); }));
}

void SimAudio::add_process(std::uint32_t pid, std::string image_path, std::uint32_t parent_pid) {
    // Declared before the lock guard and so destroyed after it: the bump comes when the mutex is
    // free, and a watcher woken by it can read the new state at once. Keep this order in the
    // methods below too.
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    // Keeps pids unique: adding one again replaces its path and parent, and leaves its sessions
    // alone.
    std::erase_if(impl_->processes, [&](const Impl::Proc& p) { return p.pid == pid; });
    impl_->processes.push_back({pid, parent_pid, std::move(image_path)});
}

void SimAudio::exit_process(std::uint32_t pid) {
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    std::erase_if(impl_->processes, [&](const Impl::Proc& p) { return p.pid == pid; });
    for (auto& e : impl_->endpoints)
        for (auto& r : e->sessions)
            if (r->pid == pid) {
                // The session stays in its endpoint's list as expired, so that clients can still
                // see how it ended.
                r->state = SessionState::Expired;
                // Let go for good, unlike in stop_playing, which leaves the source in place.
                r->source = nullptr;
                r->peak = 0.0f;
            }
}

std::string SimAudio::play(std::uint32_t pid, std::shared_ptr<SignalSource> source, std::optional<std::string> endpoint_id,
                           std::string display_name, Flow flow) {
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    // A given id pins the session to that endpoint, and the endpoint's own flow then overrides the
    // argument. Without an id the process's endpoint for the flow is used, and the session moves
    // along when the default changes.
    std::shared_ptr<Ep> ep = endpoint_id ? impl_->find(*endpoint_id) : impl_->endpoint_for_process(pid, flow);
    if (!ep) return {};
    auto r = std::make_shared<SessionRec>();
    // The running number keeps apart two sessions of one process on one endpoint: pid 42 on "spk"
    // may get {sim-session}|spk|42|7 and then {sim-session}|spk|42|8.
    r->instance = fmt::format("{{sim-session}}|{}|{}|{}", ep->setup.id, pid, impl_->next_session++);
    r->pid = pid;
    r->display = std::move(display_name);
    r->state = SessionState::Active;
    r->flow = ep->setup.flow;
    r->follows_default = !endpoint_id.has_value();
    r->source = std::move(source);
    // The wake comes before the session is on the list. That works because the mutex is held until
    // the return, so the driver cannot look at the sessions any sooner.
    impl_->wake_driver();
    ep->sessions.push_back(r);
    return r->instance;
}

std::string SimAudio::record(std::uint32_t pid, std::optional<std::string> endpoint_id, std::string display_name,
                             bool active) {
    // A recording program is modelled as a session that plays silence. An empty id means that no
    // endpoint was found, and it is passed on to the caller.
    auto id = play(pid, silence_source(), std::move(endpoint_id), std::move(display_name), Flow::Capture);
    // Stopping is a second step under a new lock, so a watcher may briefly see the session as
    // active.
    if (!active && !id.empty()) stop_playing(id);
    return id;
}

void SimAudio::set_session_role(std::string_view instance_id, std::string role) {
    // The bump happens even when no session bears the id, so a watcher may wake to find nothing
    // changed.
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    for (auto& e : impl_->endpoints)
        for (auto& r : e->sessions)
            if (r->instance == instance_id) r->role = role;
}

void SimAudio::stop_playing(std::string_view instance_id) {
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    for (auto& e : impl_->endpoints)
        for (auto& r : e->sessions)
            if (r->instance == instance_id) {
                r->state = SessionState::Inactive;
                r->peak = 0.0f;
            }
}

void SimAudio::add_system_sounds(std::string_view endpoint_id) {
    const ChangeWatch::BumpOnExit changed{audio_changes()};
    std::lock_guard g(impl_->m);
    auto ep = impl_->find(endpoint_id);
    if (!ep) return;
    auto r = std::make_shared<SessionRec>();
    r->instance = fmt::format("{{sim-session}}|{}|system-sounds", ep->setup.id);
    r->pid = 0;
    r->system_sounds = true;
    // A Windows resource reference and not readable text, so whoever shows this name has to
    // resolve or replace it.
    r->display = "@%SystemRoot%\\System32\\AudioSrv.Dll,-202";
    r->state = SessionState::Inactive;
    ep->sessions.push_back(r);
}

void SimAudio::set_fault(SimFault f, bool on) {
    std::lock_guard g(impl_->m);
    // Each fault has the bit of its enum value, so several can be on together: value 3 gives the
    // mask 8, and switching it off leaves the other bits alone.
    const auto bit = 1u << static_cast<unsigned>(f);
    impl_->faults = on ? (impl_->faults | bit) : (impl_->faults & ~bit);
}

void SimAudio::advance(Nanos d) { impl_->advance(d); }

void SimAudio::set_loopback_needs_playback(bool on) {
    std::lock_guard g(impl_->m);
    impl_->loopback_needs_playback = on;
    // An idle driver may have work under the new setting, so it is woken to look again.
    impl_->wake_driver();
}

void SimAudio::start_driver() {
    // The clock is tested first, so with a simulated clock the flag stays false and stop_driver
    // has nothing to join. The exchange lets only one of several callers start the thread.
    if (impl_->hub->sim || impl_->driver_run.exchange(true)) return;
    impl_->driver = crash::start_thread("bnk-sim-audio", [impl = impl_] { impl->drive_real_time(); });
}

void SimAudio::keep_rendered(bool all) {
    std::lock_guard g(impl_->m);
    impl_->keep_all_rendered = all;
}

void SimAudio::stop_driver() {
    if (!impl_->driver_run.exchange(false)) return;
    {
        // Without the lock, the notice could fall between the driver's test of the flag and its
        // wait, and be lost; the join below might then hang.
        std::lock_guard g(impl_->m);
        impl_->idle_cv.notify_all();
    }
    // Joined with the mutex released, because the driver needs it to wake and finish.
    if (impl_->driver.joinable()) impl_->driver.join();
}

}  // namespace bnk::platform::sim
