// The connection to PipeWire's graph: its thread loop, the registry's view of nodes and
// ports, and the virtual devices this connection owns.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "platform/linux/pipewire/graph_core.hpp"

#include <pipewire/extensions/metadata.h>
#include <spa/utils/result.h>

namespace bnk::platform::pipewire {

namespace {

std::once_flag g_init;

const char* prop_of(const spa_dict* props, const char* key) {
    const char* v = props ? spa_dict_lookup(props, key) : nullptr;
    return v ? v : "";
}

void on_core_done(void* data, std::uint32_t id, int seq) {
    auto* g = static_cast<Graph*>(data);
    if (id == PW_ID_CORE && seq == g->sync_seq) {
        g->sync_done = true;
        pw_thread_loop_signal(g->loop, false);
    }
}

void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* g = static_cast<Graph*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) {
        if (!g->lost.exchange(true)) {
            log::warn(kLog, "platform: the PipeWire server went away; its streams come back when it does");
            for (auto& w : g->watchers)
                if (auto s = w.lock()) s->graph_gone();
            if (g->options.on_lost) g->options.on_lost();
        }
    } else {
        // Only an object the server has not made yet fails here. An error about one that is
        // on the graph is someone else's word on it: a session manager's about a stream it
        // destroyed can also come under a number this connection has since given to a new
        // object of its own.
        for (auto& o : g->owned)
            if (o->proxy && pw_proxy_get_id(o->proxy) == id && o->id == SPA_ID_INVALID) o->failed = true;
        log::debug(kLog, "platform: PipeWire error on object {}: {} ({})", id, message ? message : "",
                   spa_strerror(res));
    }
    pw_thread_loop_signal(g->loop, false);
}

const pw_core_events kCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .done = on_core_done,
    .error = on_core_error,
};

void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    auto* g = static_cast<Graph*>(data);
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        g->nodes[id] = Graph::Node{prop_of(props, PW_KEY_NODE_NAME), prop_of(props, PW_KEY_MEDIA_CLASS)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        Graph::Port p;
        const char* node = prop_of(props, PW_KEY_NODE_ID);
        p.node = static_cast<std::uint32_t>(std::strtoul(node, nullptr, 10));
        p.channel = prop_of(props, PW_KEY_AUDIO_CHANNEL);
        p.output = std::strcmp(prop_of(props, PW_KEY_PORT_DIRECTION), "out") == 0;
        p.monitor = std::strcmp(prop_of(props, PW_KEY_PORT_MONITOR), "true") == 0;
        g->ports[id] = std::move(p);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        if (std::strcmp(prop_of(props, PW_KEY_METADATA_NAME), "default") != 0) return;
        g->session_metadata = id;
        if (std::exchange(g->session_gone, false)) {
            log::info(kLog, "platform: a session manager started again");
            if (g->options.on_session_manager) g->options.on_session_manager();
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const auto number = [&](const char* key) {
            return static_cast<std::uint32_t>(std::strtoul(prop_of(props, key), nullptr, 10));
        };
        g->links[id] = {number(PW_KEY_LINK_OUTPUT_NODE), number(PW_KEY_LINK_INPUT_NODE), number(PW_KEY_LINK_OUTPUT_PORT),
                        number(PW_KEY_LINK_INPUT_PORT)};
    } else {
        return;
    }
    pw_thread_loop_signal(g->loop, false);
}

std::size_t link_feeds(Graph& g);

void on_global_remove(void* data, std::uint32_t id) {
    auto* g = static_cast<Graph*>(data);
    const bool node = g->nodes.erase(id) > 0;
    g->going.erase(id);
    g->ports.erase(id);
    // A stream left without links (the session manager that made them went) is made anew.
    if (g->links.erase(id) > 0) g->revive_soon();
    if (id == g->session_metadata) {
        g->session_metadata = SPA_ID_INVALID;
        g->session_gone = true;
    }
    if (node && !g->watchers.empty()) {
        for (auto& w : g->watchers)
            if (auto s = w.lock()) s->node_gone(id);
        g->revive_soon();
    }
    pw_thread_loop_signal(g->loop, false);
}

// Every 100 ms while anything is away: each watcher tries to come back.
void on_revive_tick(void* data, std::uint64_t) {
    auto* g = static_cast<Graph*>(data);
    const auto self = g->weak_from_this().lock();
    bool all_back = true;
    if (self && !g->lost.load()) {
        const auto watchers = g->watchers;
        for (const auto& w : watchers)
            if (auto s = w.lock()) all_back = s->revive(self) && all_back;
    }
    if (self && !g->lost.load() && link_feeds(*g) > 0) all_back = false;
    if (all_back || g->lost.load()) {
        pw_loop_update_timer(pw_thread_loop_get_loop(g->loop), g->revive_timer, nullptr, nullptr, false);
        g->reviving = false;
    }
}

const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global = on_global,
    .global_remove = on_global_remove,
};

void on_proxy_bound(void* data, std::uint32_t global_id) {
    auto* o = static_cast<Graph::Owned*>(data);
    o->id = global_id;
    pw_thread_loop_signal(o->graph->loop, false);
}
void on_proxy_removed(void* data) {
    auto* o = static_cast<Graph::Owned*>(data);
    o->failed = true;
    pw_thread_loop_signal(o->graph->loop, false);
}

const pw_proxy_events kProxyEvents = {
    .version = PW_VERSION_PROXY_EVENTS,
    .bound = on_proxy_bound,
    .removed = on_proxy_removed,
};

// Creates an object of `factory` owned by this connection (lock held).
Graph::Owned* create_owned(Graph& g, const char* factory, const char* type, std::uint32_t version, pw_properties* props,
                           std::string name) {
    pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
    auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(g.core, factory, type, version, &props->dict, 0));
    pw_properties_free(props);
    if (!proxy) return nullptr;
    auto o = std::make_unique<Graph::Owned>();
    o->graph = &g;
    o->name = std::move(name);
    o->proxy = proxy;
    pw_proxy_add_listener(proxy, &o->hook, &kProxyEvents, o.get());
    g.owned.push_back(std::move(o));
    return g.owned.back().get();
}

// Lets go of everything this connection created; the server removes it (links first: they
// hang on the nodes). Once the connection is lost the library frees the proxies itself.
void destroy_owned(Graph& g) {
    std::stable_partition(g.owned.begin(), g.owned.end(), [](const auto& o) { return o->name.empty(); });
    for (auto& o : g.owned) {
        if (!o->name.empty() && o->id != SPA_ID_INVALID && g.nodes.contains(o->id)) g.going.insert(o->id);
        spa_hook_remove(&o->hook);
        if (!g.lost.load()) pw_proxy_destroy(o->proxy);
    }
    g.owned.clear();
    g.feed_links.clear();
}

// The ports of node `node` that go out (a sink's monitor) or in, by channel.
std::map<std::string, std::uint32_t> ports_of(const Graph& g, std::uint32_t node, bool output) {
    std::map<std::string, std::uint32_t> out;
    for (const auto& [id, p] : g.ports)
        if (p.node == node && p.output == output && (!output || p.monitor || g.nodes.at(node).klass != "Audio/Sink"))
            out.emplace(p.channel, id);
    return out;
}

// The node of `name` this connection made, if it is on the graph.
std::optional<std::uint32_t> own_node(const Graph& g, const std::string& name) {
    for (const auto& o : g.owned)
        if (o->name == name && !o->failed && o->id != SPA_ID_INVALID && g.nodes.contains(o->id)) return o->id;
    return std::nullopt;
}

// Links each virtual mic to its feed's monitor where a link is missing, a channel at a
// time (lock held): made with the devices, and again where one failed or went. Returns
// how many it asked for; none while a try is on its way.
std::size_t link_feeds(Graph& g) {
    std::size_t asked = 0;
    for (const auto& d : g.asked) {
        if (d.feed.empty()) continue;
        // Only a device of ours is linked; its feed may be another's of that name.
        const auto node = own_node(g, d.name);
        auto feed = own_node(g, d.feed);
        if (!feed) feed = g.node_id(d.feed);
        if (!feed || !node) continue;
        const auto from = ports_of(g, *feed, true);
        for (const auto& [channel, in_port] : ports_of(g, *node, false)) {
            const auto out_port = from.find(channel);
            if (out_port == from.end()) continue;
            const std::pair ports{out_port->second, in_port};
            const bool there = std::any_of(g.links.begin(), g.links.end(), [&](const auto& l) {
                return l.second.out_port == ports.first && l.second.in_port == ports.second;
            });
            auto& f = g.feed_links[ports];
            if (there) f.tries = 0;
            const bool pending = f.last && !f.last->failed && f.last->id == SPA_ID_INVALID;
            if (there || pending || f.tries >= Graph::kFeedLinkTries) continue;
            if (f.last) log::info(kLog, "platform: linking {} to {} again", d.feed, d.name);
            pw_properties* p = pw_properties_new(nullptr, nullptr);
            pw_properties_setf(p, PW_KEY_LINK_OUTPUT_NODE, "%u", *feed);
            pw_properties_setf(p, PW_KEY_LINK_OUTPUT_PORT, "%u", ports.first);
            pw_properties_setf(p, PW_KEY_LINK_INPUT_NODE, "%u", *node);
            pw_properties_setf(p, PW_KEY_LINK_INPUT_PORT, "%u", ports.second);
            ++f.tries;
            f.last = create_owned(g, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, p, {});
            if (!f.last) log::warn(kLog, "platform: could not link {} to {}", d.feed, d.name);
            ++asked;
        }
    }
    return asked;
}

}  // namespace

Graph::~Graph() {
    if (!loop) return;
    {
        Lock l(*this);
        if (revive_timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), revive_timer);
        destroy_owned(*this);
        if (registry) {
            spa_hook_remove(&registry_listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core) {
            spa_hook_remove(&core_listener);
            pw_core_disconnect(core);
        }
    }
    pw_thread_loop_stop(loop);
    if (pace)
        pw_loop_invoke(
            data_loop,
            [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* d) -> int {
                auto* graph = static_cast<Graph*>(d);
                pw_loop_destroy_source(graph->data_loop, graph->pace);
                graph->pace = nullptr;
                if (graph->watch) pw_loop_destroy_source(graph->data_loop, graph->watch);
                graph->watch = nullptr;
                return 0;
            },
            0, nullptr, 0, true, this);
    if (ctx) pw_context_destroy(ctx);
    pw_thread_loop_destroy(loop);
}

bool Graph::roundtrip(std::chrono::milliseconds timeout) {
    sync_done = false;
    sync_seq = pw_core_sync(core, PW_ID_CORE, sync_seq);
    return wait_until([&] { return sync_done; }, timeout);
}

std::optional<std::uint32_t> Graph::node_id(std::string_view name) const {
    for (const auto& [id, n] : nodes)
        if (n.name == name && !going.contains(id)) return id;
    return std::nullopt;
}

void Graph::revive_soon() {
    if (!revive_timer || reviving || lost.load()) return;
    reviving = true;
    timespec first{0, 20'000'000}, every{0, 100'000'000};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop), revive_timer, &first, &every, false);
}

void Graph::add_watcher(const std::shared_ptr<LossWatcher>& w) {
    std::erase_if(watchers, [](const std::weak_ptr<LossWatcher>& x) { return x.expired(); });
    watchers.push_back(w);
}

std::shared_ptr<Graph> connect_graph(const GraphOptions& options) {
    std::call_once(g_init, [] { pw_init(nullptr, nullptr); });
    auto g = std::make_shared<Graph>();
    g->options = options;
    g->group = fmt::format("brannock-{}", ::getpid());
    g->app_name = options.app_name;
    g->loop = pw_thread_loop_new("bnk-pw-loop", nullptr);
    if (!g->loop) return nullptr;
    if (pw_thread_loop_start(g->loop) < 0) {
        pw_thread_loop_destroy(g->loop);
        g->loop = nullptr;
        return nullptr;
    }
    // The client configuration with the real-time module: the stream nodes' data thread
    // asks for real-time scheduling (from RealtimeKit where the kernel will not grant it),
    // as a desktop's audio clients do. The module also lowers the nice level of the thread
    // that loads it: that is a thread of its own here, gone at once.
    crash::start_thread("bnk-pw-start", [&] {
        Graph::Lock l(*g);
        g->ctx = pw_context_new(pw_thread_loop_get_loop(g->loop),
                                pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    }).join();
    if (!g->ctx) return nullptr;
    // The library's data thread, where the stream nodes are processed, is named as the
    // program's threads are and gets their crash stack, before it carries any stream.
    if (pw_data_loop* data = pw_context_get_data_loop(g->ctx); data && pw_data_loop_get_thread(data))
        pw_loop_invoke(
            pw_data_loop_get_loop(data),
            [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void*) -> int {
                crash::prepare_thread_for_crash_reports();
                crash::name_this_thread("bnk-pw-data");
                return 0;
            },
            0, nullptr, 0, true, nullptr);
    // The followers' pace event, added on the data thread itself (its loop is its own).
    if (pw_data_loop* data = pw_context_get_data_loop(g->ctx)) {
        g->data_loop = pw_data_loop_get_loop(data);
        pw_loop_invoke(
            g->data_loop,
            [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* d) -> int {
                auto* graph = static_cast<Graph*>(d);
                graph->pace = pw_loop_add_event(
                    graph->data_loop, [](void* gd, std::uint64_t) { run_followers(*static_cast<Graph*>(gd)); }, graph);
                graph->watch = pw_loop_add_timer(
                    graph->data_loop, [](void* gd, std::uint64_t) { watch_rang(*static_cast<Graph*>(gd)); }, graph);
                return 0;
            },
            0, nullptr, 0, true, g.get());
    }
    Graph::Lock l(*g);
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, options.app_name.c_str(), nullptr);
    if (options.remote) pw_properties_set(props, PW_KEY_REMOTE_NAME, options.remote->c_str());
    g->core = pw_context_connect(g->ctx, props, 0);
    if (!g->core) return nullptr;
    pw_core_add_listener(g->core, &g->core_listener, &kCoreEvents, g.get());
    g->registry = pw_core_get_registry(g->core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(g->registry, &g->registry_listener, &kRegistryEvents, g.get());
    if (!g->roundtrip(options.timeout)) return nullptr;
    g->revive_timer = pw_loop_add_timer(pw_thread_loop_get_loop(g->loop), on_revive_tick, g.get());
    return g;
}

std::shared_ptr<Graph> reconnect_graph(Graph& lost) {
    auto g = connect_graph(lost.options);
    if (!g) return nullptr;
    std::vector<std::weak_ptr<LossWatcher>> taken;
    {
        Graph::Lock l(lost);
        taken.swap(lost.watchers);
    }
    Graph::Lock l(*g);
    // The lost connection's data thread has nothing more to place.
    g->timeline = lost.timeline;
    g->timeline->other_server = true;
    g->watchers = std::move(taken);
    std::erase_if(g->watchers, [](const std::weak_ptr<LossWatcher>& x) { return x.expired(); });
    if (!g->watchers.empty()) g->revive_soon();
    return g;
}

bool graph_alive(const Graph& graph) { return !graph.lost.load(); }

std::vector<std::string> graph_node_names(Graph& graph, std::string_view klass) {
    Graph::Lock l(graph);
    std::vector<std::string> out;
    for (const auto& [id, n] : graph.nodes)
        if (n.klass.starts_with(klass)) out.push_back(n.name);
    return out;
}

std::vector<std::string> graph_ensure_devices(Graph& graph, const std::vector<VirtualDevice>& devices) {
    constexpr auto kWait = std::chrono::milliseconds(3000);
    Graph::Lock l(graph);
    graph.asked = devices;
    // What was removed a moment ago (an old run's through the PulseAudio server) is gone
    // from the view once the server has answered what was asked before.
    graph.roundtrip(kWait);
    std::vector<std::pair<const VirtualDevice*, Graph::Owned*>> made;
    // Sinks first: a source hangs on its feed's monitor.
    for (Flow flow : {Flow::Render, Flow::Capture})
        for (const auto& d : devices) {
            if (d.flow != flow) continue;
            if (graph.node_id(d.name)) continue;  // ours already, or another program's: left as it is
            pw_properties* p = pw_properties_new(
                "factory.name", "support.null-audio-sink", PW_KEY_NODE_NAME, d.name.c_str(), PW_KEY_NODE_DESCRIPTION,
                d.description.c_str(), PW_KEY_MEDIA_CLASS, flow == Flow::Render ? "Audio/Sink" : "Audio/Source/Virtual",
                "audio.position", "FL,FR", "audio.rate", "48000", PW_KEY_NODE_VIRTUAL, "true", nullptr);
            // In the group of the program's streams, on their driver and cycle, whoever records
            // them; and a device of the machine (the microphone) drives before any of them.
            pw_properties_set(p, PW_KEY_NODE_GROUP, graph.group.c_str());
            pw_properties_set(p, PW_KEY_PRIORITY_DRIVER, "1");
            for (const auto& [k, v] : d.properties) pw_properties_set(p, k.c_str(), v.c_str());
            if (auto* o = create_owned(graph, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, p, d.name))
                made.emplace_back(&d, o);
            else
                log::warn(kLog, "platform: could not create the virtual endpoint {}", d.name);
        }
    // Each node with its two ports each way, then the links from a feed's monitor.
    auto ready = [&](const Graph::Owned* o) {
        if (o->failed) return true;
        if (o->id == SPA_ID_INVALID || !graph.nodes.contains(o->id)) return false;
        return ports_of(graph, o->id, false).size() >= 2 && ports_of(graph, o->id, true).size() >= 2;
    };
    graph.wait_until([&] { return std::all_of(made.begin(), made.end(), [&](auto& m) { return ready(m.second); }); },
                     kWait);
    std::vector<std::string> names;
    for (auto& [d, o] : made) {
        if (!ready(o) || o->failed) {
            log::warn(kLog, "platform: the virtual endpoint {} did not appear", d->name);
            continue;
        }
        names.push_back(d->name);
        log::info(kLog, "platform: created the virtual endpoint {}", d->name);
    }
    // Each link asked for is on the graph by a round trip's end; one that failed is tried again.
    for (int round = 0; round < 3; ++round) {
        const std::size_t asked = link_feeds(graph);
        graph.roundtrip(kWait);
        if (asked == 0) break;
    }
    return names;
}

void graph_remove_devices(Graph& graph) {
    Graph::Lock l(graph);
    if (graph.lost.load()) return;
    for (const auto& o : graph.owned)
        if (!o->name.empty()) log::info(kLog, "platform: removed the virtual endpoint {}", o->name);
    destroy_owned(graph);
    graph.roundtrip(std::chrono::milliseconds(2000));
}

void graph_remake_devices(Graph& graph) {
    std::vector<VirtualDevice> devices;
    {
        Graph::Lock l(graph);
        devices = graph.asked;
    }
    if (devices.empty()) return;
    graph_remove_devices(graph);
    graph_ensure_devices(graph, devices);
}

std::size_t graph_owned_devices(const Graph& graph) {
    Graph::Lock l(graph);
    return static_cast<std::size_t>(
        std::count_if(graph.owned.begin(), graph.owned.end(), [](const auto& o) { return !o->name.empty(); }));
}

}  // namespace bnk::platform::pipewire
