#pragma once
// The PulseAudio backend's connection core: main loop, context, queries, notifications
// and reconnection. Only the backend's .cpp files include this (it brings in the
// libpulse headers).
#include "platform/linux/pulse_objects.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "log/log.hpp"
#include "platform/app_names.hpp"
#include "platform/change_watch.hpp"
#include "platform/linux/pipewire/graph.hpp"
#include "platform/linux/proc_processes.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::platform::pulse {

using namespace detail;

namespace detail {
struct PeakMeter;
}

// A context of the program on `ml`, named as the program; none when the library refuses.
inline pa_context* new_program_context(pa_mainloop_api* api, const PulseOptions& opts) {
    pa_proplist* pl = pa_proplist_new();
    pa_proplist_sets(pl, PA_PROP_APPLICATION_NAME, opts.app_name.c_str());
    pa_proplist_sets(pl, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
    pa_context* ctx = pa_context_new_with_proplist(api, opts.app_name.c_str(), pl);
    pa_proplist_free(pl);
    return ctx;
}
inline pa_context* new_program_context(ThreadedLoop* ml, const PulseOptions& opts) {
    return new_program_context(ml->api(), opts);
}

// A loop that hands the streams' audio over is scheduled as the audio threads are, where
// the system allows it. Called without the loop's lock, before it carries a stream.
void schedule_loop_as_audio(ThreadedLoop* ml);

// What follows the applications' streams (the process loopback): told of every fresh
// view of the server, on the supervisor thread and without the main loop's lock. A
// follower reads a view of its own as well, so two views may arrive out of order: it
// applies only one newer (`Snapshot::seq`) than the last it applied.
struct StreamFollower {
    virtual ~StreamFollower() = default;
    virtual void follow(const Snapshot& now) = 0;
    // A session manager went (see Core::session_settling): every recording is let go of
    // at once; views read before the next one has settled record nothing.
    virtual void settle() = 0;
};

// =====================================================================
// The connection: main loop, context, queries, notifications, reconnection.

struct PulseAudioSystem::Core : std::enable_shared_from_this<PulseAudioSystem::Core> {
    PulseOptions opts;
    std::unique_ptr<ThreadedLoop> ml;
    pa_context* ctx = nullptr;  // under the main loop's lock
    std::atomic<bool> ready{false};
    std::atomic<bool> lost{false};
    std::atomic<bool> dirty{false};
    std::atomic<bool> quit{false};
    std::atomic<std::uint64_t> connections{0};
    std::atomic<bool> pipewire{false};  // the server is PipeWire's PulseAudio server
    std::atomic<bool> identified{false};  // the server's name was read (and `pipewire` with it)
    // The supervisor is on no audio's way: it waits on purpose (a burst of changes settles
    // first), and its wakes would pass for the audio path's lateness.
    FdEvent wake{false};
    std::thread supervisor;

    mutable std::mutex state_m;  // for wait_connected
    mutable std::condition_variable state_cv;

    std::shared_ptr<DeviceListenerSet> listeners = std::make_shared<DeviceListenerSet>();

    std::mutex policy_m;
    std::map<std::tuple<std::uint32_t, Flow, Role>, std::string> persisted;
    // The same choices by app (see `identity_of`): an app's next launch gets its choice.
    std::map<std::pair<std::string, Flow>, std::string> persisted_apps;

    // What a stream's app is known by across launches; empty when its process is unknown.
    static std::string identity_of(const StreamRec& r) {
        if (r.pid == 0) return {};
        const auto path = proc_image_path(r.pid);
        if (!path) return {};
        return app_identity(exe_name_of_path(*path), r.app_name, r.app_id);
    }

    struct Owned {
        std::string name;
        Flow flow;
        std::uint32_t module;
    };
    std::mutex owned_m;
    std::vector<Owned> owned;

    // On PipeWire: the connection to its graph, which carries the program's own streams and
    // virtual endpoints (see pulse_graph.cpp). Replaced when lost.
    mutable std::mutex graph_m;
    std::shared_ptr<pipewire::Graph> graph;
    // The graph when it carries the streams now; none elsewhere.
    std::shared_ptr<pipewire::Graph> live_graph() const;
    // On PipeWire, from a session manager's going until its next has run 3 s: a PulseAudio
    // recording of the program's there as that one starts can hold it and the PulseAudio
    // server for good (both wait for the other's answer), so none is open then.
    bool session_settling() const;
    // Whether there was a graph and it went away.
    bool graph_lost() const;
    // On PipeWire (unless the options keep the streams on its PulseAudio server), the graph
    // connected, or connected again after a loss. Without the main loop's lock.
    void ensure_graph();

    Snapshot last;  // supervisor's view, for change notifications

    // The views for the followers so far, each numbered in the lock hold that asks the
    // server for it (under the main loop's lock).
    std::uint64_t views = 0;

    // Changes seen: server events, and this client's own writes and reconnects. The lists
    // read for the per-session readers carry both counts and their time; under the main
    // loop's lock.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> own_changes{0};
    struct View {
        std::uint64_t gen = 0;
        std::uint64_t own = 0;
        std::chrono::steady_clock::time_point at{};
    };
    // What was read for the readers, and when (see `view_now`).
    template <class T>
    struct Kept {
        bool valid = false;
        View seen;
        T value{};
    };
    struct Defaults {
        std::string sink, source;
    };
    Kept<std::vector<StreamRec>> stream_views[2];
    std::map<std::pair<int, std::string>, std::pair<View, std::optional<DevInfo>>> device_views;
    Kept<std::vector<DevInfo>> device_lists[2];
    Kept<Defaults> server_view;

    std::mutex followers_m;
    std::vector<std::weak_ptr<StreamFollower>> followers;

    // The peak meters open, by source, pace and sink input, for readers to share (see
    // pulse_devices.cpp); under the main loop's lock.
    std::map<std::tuple<std::string, std::uint32_t, std::uint32_t>, std::weak_ptr<PeakMeter>> meters;

    void add_follower(const std::shared_ptr<StreamFollower>& f) {
        std::lock_guard g(followers_m);
        std::erase_if(followers, [](const std::weak_ptr<StreamFollower>& w) { return w.expired(); });
        followers.push_back(f);
    }

    std::vector<std::shared_ptr<StreamFollower>> live_followers() {
        std::vector<std::shared_ptr<StreamFollower>> live;
        std::lock_guard g(followers_m);
        for (auto& w : followers)
            if (auto f = w.lock()) live.push_back(std::move(f));
        return live;
    }
    void tell_followers(const Snapshot& now) {
        for (auto& f : live_followers()) f->follow(now);
    }

    ~Core() {
        if (ml) {
            {
                Lock l(ml);
                drop_context_locked();
            }
            ml->stop();
            ml.reset();
        }
    }

    // ---- context ----

    static void context_state_cb(pa_context* c, void* ud) {
        auto* self = static_cast<Core*>(ud);
        const auto st = pa_context_get_state(c);
        if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && self->ready.exchange(false)) {
            self->lost.store(true);
            self->wake.signal();
        }
        self->ml->signal();
    }

    static void subscribe_cb(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* ud) {
        auto* self = static_cast<Core*>(ud);
        self->generation.fetch_add(1);
        self->dirty.store(true);
        self->wake.signal();
    }

    void drop_context_locked() {
        own_changes.fetch_add(1);
        if (!ctx) return;
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
        ready.store(false);
    }

    bool connect_once(std::chrono::milliseconds timeout) {
        {
            Lock l(ml);
            drop_context_locked();
            ctx = new_program_context(ml.get(), opts);
            if (!ctx) return false;
            pa_context_set_state_callback(ctx, &context_state_cb, this);
            if (pa_context_connect(ctx, opts.server ? opts.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                                   nullptr) < 0) {
                drop_context_locked();
                return false;
            }
        }
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            {
                Lock l(ml);
                const auto st = ctx ? pa_context_get_state(ctx) : PA_CONTEXT_FAILED;
                if (st == PA_CONTEXT_READY) {
                    pa_context_set_subscribe_callback(ctx, &subscribe_cb, this);
                    const auto mask = static_cast<pa_subscription_mask_t>(
                        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
                    if (auto* op = pa_context_subscribe(ctx, mask, nullptr, nullptr)) pa_operation_unref(op);
                    lost.store(false);
                    ready.store(true);
                    break;
                }
                if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED ||
                    std::chrono::steady_clock::now() > until) {
                    drop_context_locked();
                    return false;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        connections.fetch_add(1);
        {
            std::lock_guard g(state_m);
        }
        state_cv.notify_all();
        return true;
    }

    // Waits for an operation with the lock held; true when it completed.
    bool wait_op(pa_operation* op) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) ml->wait();
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    // ---- queries (lock held, context ready) ----

    struct DevQuery {
        Core* core;
        std::vector<DevInfo>* out;
    };
    static void sink_cb(pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* q = static_cast<DevQuery*>(ud);
        if (eol == 0 && i) q->out->push_back(dev_of(*i));
        else q->core->ml->signal();
    }
    static void source_cb(pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* q = static_cast<DevQuery*>(ud);
        if (eol == 0 && i) q->out->push_back(dev_of(*i));
        else q->core->ml->signal();
    }
    struct StreamQuery {
        Core* core;
        std::vector<StreamRec>* out;
    };
    static void input_cb(pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
        auto* q = static_cast<StreamQuery*>(ud);
        if (eol == 0 && i) q->out->push_back(stream_of(*i, Flow::Render, i->sink));
        else q->core->ml->signal();
    }
    static void output_cb(pa_context*, const pa_source_output_info* i, int eol, void* ud) {
        auto* q = static_cast<StreamQuery*>(ud);
        if (eol == 0 && i) q->out->push_back(stream_of(*i, Flow::Capture, i->source));
        else q->core->ml->signal();
    }
    struct ServerQuery {
        Core* core;
        Snapshot* out;
    };
    static void server_cb(pa_context*, const pa_server_info* i, void* ud) {
        auto* q = static_cast<ServerQuery*>(ud);
        if (i) {
            q->out->default_sink = i->default_sink_name ? i->default_sink_name : "";
            q->out->default_source = i->default_source_name ? i->default_source_name : "";
            q->core->pipewire.store(i->server_name && std::strstr(i->server_name, "PipeWire") != nullptr);
            q->core->identified.store(true);
        }
        q->core->ml->signal();
    }
    static void success_cb(pa_context*, int, void* ud) { static_cast<Core*>(ud)->ml->signal(); }

    bool live() const { return ctx && ready.load() && pa_context_get_state(ctx) == PA_CONTEXT_READY; }

    std::vector<DevInfo> devices_locked(Flow flow, bool& ok) {
        std::vector<DevInfo> out;
        DevQuery q{this, &out};
        ok = wait_op(flow == Flow::Render ? pa_context_get_sink_info_list(ctx, &sink_cb, &q)
                                          : pa_context_get_source_info_list(ctx, &source_cb, &q));
        return out;
    }

    std::optional<DevInfo> device_locked(Flow flow, const std::string& name) {
        std::vector<DevInfo> out;
        DevQuery q{this, &out};
        wait_op(flow == Flow::Render ? pa_context_get_sink_info_by_name(ctx, name.c_str(), &sink_cb, &q)
                                     : pa_context_get_source_info_by_name(ctx, name.c_str(), &source_cb, &q));
        if (out.empty()) return std::nullopt;
        return out.front();
    }

    std::vector<StreamRec> streams_locked(Flow flow, bool& ok) {
        std::vector<StreamRec> out;
        StreamQuery q{this, &out};
        ok = wait_op(flow == Flow::Render ? pa_context_get_sink_input_info_list(ctx, &input_cb, &q)
                                          : pa_context_get_source_output_info_list(ctx, &output_cb, &q));
        return out;
    }

    // The same lists for the per-session readers: a mixer reads four values of every
    // session every 50 ms, and each fresh listing is a round trip. A list is kept until
    // this client writes, and until the server reports a change, though for at most
    // 20 ms then: busy streams report changes all the time, and a reader that goes
    // through fifty sessions at once needs one listing, not fifty.
    View view_now() const { return View{generation.load(), own_changes.load(), std::chrono::steady_clock::now()}; }
    static bool still_valid(const View& kept, const View& now) {
        return kept.own == now.own && (kept.gen == now.gen || now.at - kept.at < std::chrono::milliseconds(20));
    }
    // The kept value while it holds, else `read(ok)` afresh, kept when it succeeded.
    template <class T, class Read>
    T kept_or_read(Kept<T>& c, bool& ok, Read&& read) {
        const View now = view_now();
        if (c.valid && still_valid(c.seen, now)) {
            ok = true;
            return c.value;
        }
        T fresh = read(ok);
        if (ok) c = Kept<T>{true, now, fresh};
        return fresh;
    }
    std::vector<StreamRec> streams_view_locked(Flow flow, bool& ok) {
        return kept_or_read(stream_views[flow == Flow::Render ? 0 : 1], ok,
                            [&](bool& done) { return streams_locked(flow, done); });
    }
    std::optional<DevInfo> device_view_locked(Flow flow, const std::string& name) {
        const View now = view_now();
        auto key = std::make_pair(flow == Flow::Render ? 0 : 1, name);
        if (auto it = device_views.find(key); it != device_views.end() && still_valid(it->second.first, now))
            return it->second.second;
        auto d = device_locked(flow, name);
        device_views[key] = {now, d};
        return d;
    }

    bool server_locked(Snapshot& s) {
        ServerQuery q{this, &s};
        return wait_op(pa_context_get_server_info(ctx, &server_cb, &q));
    }

    // The sinks and sink inputs of a view for the followers, numbered. Both are asked
    // before the lock is let go (waiting lets another thread read a view): the server
    // answers a context in order, so the numbers go as the views were read.
    bool followed_view_locked(Snapshot& s) {
        s.seq = ++views;
        DevQuery dq{this, &s.sinks};
        StreamQuery sq{this, &s.inputs};
        pa_operation* sinks = pa_context_get_sink_info_list(ctx, &sink_cb, &dq);
        pa_operation* inputs = pa_context_get_sink_input_info_list(ctx, &input_cb, &sq);
        const bool a = wait_op(sinks);
        const bool b = wait_op(inputs);
        return a && b;
    }
    // The view a follower gets once the server went away: newer than every one before.
    Snapshot gone_locked() {
        Snapshot s;
        s.seq = ++views;
        return s;
    }

    // The device lists and the defaults for readers, kept as the stream lists are: the
    // mixer, the virtual mics, the audio set-up, the routing watch and others each ask
    // several times a second, about 50 round trips a second between them, each answer
    // every device with all its properties.
    std::vector<DevInfo> devices_view_locked(Flow flow, bool& ok) {
        return kept_or_read(device_lists[flow == Flow::Render ? 0 : 1], ok,
                            [&](bool& done) { return devices_locked(flow, done); });
    }
    bool server_view_locked(Snapshot& s) {
        bool ok = false;
        const Defaults d = kept_or_read(server_view, ok, [&](bool& done) {
            done = server_locked(s);
            return Defaults{s.default_sink, s.default_source};
        });
        if (!ok) return false;
        s.default_sink = d.sink;
        s.default_source = d.source;
        return true;
    }

    AudioResult<Snapshot> snapshot(bool streams) {
        Lock l(ml);
        if (!live()) return not_running();
        Snapshot s;
        bool a = false, b = false, c = true;
        if (streams) {
            a = followed_view_locked(s);
            s.outputs = streams_locked(Flow::Capture, c);
        } else {
            s.sinks = devices_locked(Flow::Render, a);
        }
        s.sources = devices_locked(Flow::Capture, b);
        const bool d = server_locked(s);
        if (!(a && b && c && d)) return audio_fail(audio_code::Fail, last_error_locked());
        return s;
    }

    AudioResult<std::optional<DevInfo>> device(Flow flow, const std::string& name) {
        Lock l(ml);
        if (!live()) return not_running();
        return device_locked(flow, name);
    }
    AudioResult<std::optional<DevInfo>> device_view(Flow flow, const std::string& name) {
        Lock l(ml);
        if (!live()) return not_running();
        return device_view_locked(flow, name);
    }

    std::string last_error_locked() const {
        return ctx ? std::string(pa_strerror(pa_context_errno(ctx))) : std::string(kNotRunning);
    }

    // Runs an operation that answers with a success callback; the status carries the
    // server's error text.
    template <class Start>
    AudioStatus run(Start start) {
        Lock l(ml);
        if (!live()) return not_running();
        struct Result {
            Core* core;
            int ok = 0;
        } r{this};
        auto cb = [](pa_context*, int success, void* ud) {
            auto* res = static_cast<Result*>(ud);
            res->ok = success;
            res->core->ml->signal();
        };
        const bool done = wait_op(start(ctx, +cb, &r));
        own_changes.fetch_add(1);
        if (!done || !r.ok) return audio_fail(audio_code::Fail, last_error_locked());
        return {};
    }

    // ---- the product's virtual endpoints (pulse_virtual.cpp) ----

    // Loads one module when the device is missing; records it as this run's.
    void ensure_one(const std::vector<DevInfo>& have, Flow flow, std::string_view name, const char* module,
                    const std::string& args);
    void ensure_virtual_endpoints();
    void remove_virtual_endpoints();
    // The same devices in the graph (pulse_graph.cpp).
    void ensure_graph_endpoints(pipewire::Graph& g);
    // The loaded modules' arguments by index (lock held); empty when the list fails.
    std::map<std::uint32_t, std::string> module_arguments_locked();
    // Unloads what a run of ours that did not end left in the server (lock held).
    void remove_leftovers_locked(std::map<std::uint32_t, std::string>& modules);

    // ---- notifications and routing of new streams (supervisor thread) ----

    void notify(const std::vector<DeviceNotification>& ns) { listeners->notify(ns); }

    static std::map<std::string, std::string> listed(const Snapshot& s) {
        std::map<std::string, std::string> out;
        for (auto* list : {&s.sinks, &s.sources})
            for (auto& d : *list)
                if (d.listed()) out.emplace(d.id(), d.display());
        return out;
    }

    // What other programs changed: listed devices, defaults and their streams. Our own
    // streams (meters, chains) are left out, so a poller that opens one is not woken by it.
    static std::string outside_key(const Snapshot& s) {
        const auto own = static_cast<std::uint32_t>(::getpid());
        std::string key = s.default_sink + '\n' + s.default_source + '\n';
        for (auto& [id, name] : listed(s)) key += id + '\t' + name + '\n';
        for (auto* list : {&s.inputs, &s.outputs})
            for (auto& r : *list)
                if (r.pid != own)
                    key += fmt::format("{} {} {} {} {} {} {}\n", static_cast<int>(r.flow), r.index, r.device, r.pid,
                                       r.corked, r.system, r.app_name);
        return key;
    }

    void refresh(Snapshot now) {
        const bool outside_changed = outside_key(last) != outside_key(now);
        tell_followers(now);
        std::vector<DeviceNotification> ns;
        const auto before = listed(last);
        const auto after = listed(now);
        auto flow_of = [](const std::string& id) { return parse_id(id) ? parse_id(id)->first : Flow::Render; };
        for (auto& [id, name] : after) {
            auto it = before.find(id);
            if (it == before.end())
                ns.push_back({DeviceNotification::Kind::Added, id, flow_of(id), Role::Console, EndpointState::Active});
            else if (it->second != name)
                ns.push_back(
                    {DeviceNotification::Kind::PropertyChanged, id, flow_of(id), Role::Console, EndpointState::Active});
        }
        for (auto& [id, name] : before)
            if (!after.contains(id)) {
                ns.push_back({DeviceNotification::Kind::StateChanged, id, flow_of(id), Role::Console,
                              EndpointState::NotPresent});
                ns.push_back(
                    {DeviceNotification::Kind::Removed, id, flow_of(id), Role::Console, EndpointState::NotPresent});
            }
        auto defaults = [&](Flow flow, const std::string& a, const std::string& b) {
            if (a == b) return;
            const std::string id = b.empty() ? std::string() : pulse_endpoint_id(flow, b);
            for (auto role : {Role::Console, Role::Multimedia, Role::Communications})
                ns.push_back({DeviceNotification::Kind::DefaultChanged, id, flow, role, EndpointState::Active});
        };
        defaults(Flow::Render, last.default_sink, now.default_sink);
        defaults(Flow::Capture, last.default_source, now.default_source);

        // New streams of a process with its own endpoint go there.
        std::set<std::uint32_t> known_in, known_out;
        for (auto& r : last.inputs) known_in.insert(r.index);
        for (auto& r : last.outputs) known_out.insert(r.index);
        std::vector<std::tuple<Flow, std::uint32_t, std::string>> moves;
        {
            std::lock_guard g(policy_m);
            auto route = [&](const std::vector<StreamRec>& list, const std::set<std::uint32_t>& known, Flow flow) {
                for (auto& r : list) {
                    if (known.contains(r.index) || r.pid == 0) continue;
                    const std::string* chosen = nullptr;
                    if (auto it = persisted.find({r.pid, flow, Role::Console}); it != persisted.end())
                        chosen = &it->second;
                    else if (!persisted_apps.empty())
                        if (auto app = persisted_apps.find({identity_of(r), flow}); app != persisted_apps.end())
                            chosen = &app->second;
                    if (!chosen) continue;
                    auto target = parse_id(endpoint_id_of_interface_path(*chosen, flow));
                    if (!target || target->first != flow) continue;
                    const auto* dev = now.find(flow, target->second);
                    if (dev && dev->index != r.device) moves.emplace_back(flow, r.index, target->second);
                }
            };
            route(now.inputs, known_in, Flow::Render);
            route(now.outputs, known_out, Flow::Capture);
        }
        last = std::move(now);
        for (auto& [flow, index, target] : moves)
            if (auto r = move_stream(flow, index, target); !r)
                log::debug(kLog, "platform: could not move stream {} to {}: {}", index, target, r.error().describe());
        if (!ns.empty()) {
            // A listener told of a change reads the devices afresh, not as kept a moment ago.
            Lock l(ml);
            device_views.clear();
            for (auto& list : device_lists) list.valid = false;
            server_view.valid = false;  // a listener told the default changed reads the new one
        }
        notify(ns);
        if (outside_changed && ns.empty()) audio_changes().bump();
    }

    AudioStatus move_stream(Flow flow, std::uint32_t index, const std::string& device) {
        return run([&](pa_context* c, pa_context_success_cb_t cb, void* ud) {
            return flow == Flow::Render ? pa_context_move_sink_input_by_name(c, index, device.c_str(), cb, ud)
                                        : pa_context_move_source_output_by_name(c, index, device.c_str(), cb, ud);
        });
    }

    // Every meter closed (see session_settling).
    void close_meters();

    void supervise() {
        bool was_connected = ready.load();
        bool was_settling = false;
        // While the graph is away it is asked for again often: the voice waits for it.
        constexpr auto kGraphRetry = std::chrono::milliseconds(50);
        while (!quit.load()) {
            // As the session manager goes (woken by the graph), the program's PulseAudio
            // recordings close: the meters and the desktop capture's; once the next one has
            // settled the server is read again, for the capture's to come back (the meters'
            // readers open theirs).
            if (const bool settling = session_settling(); settling != was_settling) {
                was_settling = settling;
                if (settling) {
                    close_meters();
                    for (auto& f : live_followers()) f->settle();
                } else {
                    dirty.store(true);
                }
            }
            // A graph lost (the PipeWire server restarted) is connected again first, with
            // the program's devices, whether or not its PulseAudio server is back.
            if (graph_lost()) ensure_virtual_endpoints();
            if (lost.exchange(false)) {
                Snapshot gone;
                {
                    Lock l(ml);
                    drop_context_locked();
                    gone = gone_locked();
                }
                log::warn(kLog, "platform: the sound server went away; reconnecting when it returns");
                refresh(std::move(gone));
                was_connected = false;
            }
            if (!ready.load()) {
                if (connect_once(opts.connect_timeout)) {
                    if (!was_connected) log::info(kLog, "platform: connected to the sound server again");
                    was_connected = true;
                    ensure_virtual_endpoints();
                    dirty.store(true);
                } else {
                    wake.wait(graph_lost() ? std::min<std::chrono::milliseconds>(kGraphRetry, opts.reconnect_interval)
                                           : opts.reconnect_interval);
                    continue;
                }
            }
            if (dirty.exchange(false)) {
                // Changes come in bursts; let one settle before reading the server.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                dirty.store(false);
                if (auto s = snapshot(true)) refresh(std::move(*s));
                continue;
            }
            wake.wait(graph_lost() ? std::chrono::milliseconds(kGraphRetry) : std::chrono::milliseconds(1000));
        }
    }

    std::vector<DevInfo> listed_devices(Flow flow, bool& ok) {
        Lock l(ml);
        ok = live();
        if (!ok) return {};
        auto list = devices_view_locked(flow, ok);
        std::erase_if(list, [](const DevInfo& d) { return !d.listed(); });
        return list;
    }
};

using CorePtr = std::shared_ptr<PulseAudioSystem::Core>;

// Made in pulse_streams.cpp and pulse_process_loop.cpp.
std::unique_ptr<AudioClient> make_stream_client(CorePtr core, Flow flow, std::string device, bool low_latency);
std::unique_ptr<AudioClient> make_process_loop_client(CorePtr core, std::uint32_t pid, bool include_tree);
// Made in pulse_devices.cpp.
std::shared_ptr<DeviceEnumerator> make_enumerator(CorePtr core);
std::shared_ptr<AppEndpointPolicy> make_app_policy(CorePtr core);
std::shared_ptr<SystemEndpointPolicy> make_system_policy(CorePtr core);

}  // namespace bnk::platform::pulse
