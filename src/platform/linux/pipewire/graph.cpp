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
#include <spa/param/audio/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/port-config.h>
#include <spa/pod/builder.h>
#include <spa/pod/parser.h>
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
        p.name = prop_of(props, PW_KEY_PORT_NAME);
        g->ports_since[p.node] = std::chrono::steady_clock::now();
        p.channel = prop_of(props, PW_KEY_AUDIO_CHANNEL);
        p.output = std::strcmp(prop_of(props, PW_KEY_PORT_DIRECTION), "out") == 0;
        p.monitor = std::strcmp(prop_of(props, PW_KEY_PORT_MONITOR), "true") == 0;
        g->ports[id] = std::move(p);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        if (std::strcmp(prop_of(props, PW_KEY_METADATA_NAME), "default") != 0) return;
        g->session_metadata = id;
        g->session_since = std::chrono::steady_clock::now();
        g->session_came_ns.store(g->session_since.time_since_epoch().count());
        g->session_running.store(true);
        if (std::exchange(g->session_gone, false)) {
            log::info(kLog, "platform: a session manager started again");
            // It configures the nodes it meets soon; the links kept meanwhile are watched a
            // while longer.
            g->keep_links_until = g->session_since + std::chrono::seconds(10);
        }
        g->revive_soon();
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const auto number = [&](const char* key) {
            return static_cast<std::uint32_t>(std::strtoul(prop_of(props, key), nullptr, 10));
        };
        g->links[id] = {number(PW_KEY_LINK_OUTPUT_NODE), number(PW_KEY_LINK_INPUT_NODE), number(PW_KEY_LINK_OUTPUT_PORT),
                        number(PW_KEY_LINK_INPUT_PORT), *prop_of(props, PW_KEY_CLIENT_ID) == '\0'};
    } else {
        return;
    }
    pw_thread_loop_signal(g->loop, false);
}

std::size_t link_feeds(Graph& g);
void refresh_ports(Graph& g);
void unlink_feeds(Graph& g);
bool keep_links(Graph& g);
void finish_refreshes(Graph& g, bool all);

void on_global_remove(void* data, std::uint32_t id) {
    auto* g = static_cast<Graph*>(data);
    const bool node = g->nodes.erase(id) > 0;
    g->going.erase(id);
    g->ports_since.erase(id);
    g->ports.erase(id);
    // A stream left without links (the session manager that made them went) is made anew.
    if (g->links.erase(id) > 0) {
        g->revive_soon();
        finish_refreshes(*g, false);  // a node it left may take its form now
    }
    if (id == g->session_metadata) {
        g->session_metadata = SPA_ID_INVALID;
        g->session_gone = true;
        g->session_running.store(false);
        g->session_went.store(true);
        g->session_gone_at = std::chrono::steady_clock::now();
        log::info(kLog, "platform: the session manager went away; the audio nodes are made ready for the next");
        // Nothing of ours runs meanwhile (a node the graph runs takes no new form, neither
        // ours nor the next session manager's): the streams stand still until linked again,
        // and the links from the feeds' monitors wait for the next one to have configured the
        // devices.
        if (const auto self = g->weak_from_this().lock())
            for (auto& w : g->watchers)
                if (auto s = w.lock()) s->session_gone(self);
        unlink_feeds(*g);
        refresh_ports(*g);
        if (g->options.on_session_gone) g->options.on_session_gone();
        g->revive_soon();
    }
    if (node && !g->watchers.empty()) {
        for (auto& w : g->watchers)
            if (auto s = w.lock()) s->node_gone(id);
        g->revive_soon();
    }
    pw_thread_loop_signal(g->loop, false);
}

// A connection of the program's to the graph's server.
pw_core* connect_core(Graph& g) {
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, g.options.app_name.c_str(), nullptr);
    if (g.options.remote) pw_properties_set(props, PW_KEY_REMOTE_NAME, g.options.remote->c_str());
    return pw_context_connect(g.ctx, props, 0);
}

// A clock that stands still while a stream runs (see GraphStream::watch_clock): 0.3.65's
// server, after a session manager made the microphone anew, now and then hands this
// connection the memory of the driver that went for the new one's (two peers mapped at one
// address), and does so for every node of ours it drives, however often they are made
// anew. The streams go to a connection of their own made anew, and come back there as
// after their devices went.
void renew_streams(Graph& g) {
    log::warn(kLog, "platform: the graph's clock stands still for a stream that runs; the streams are made anew");
    for (const auto& w : g.watchers)
        if (auto s = w.lock()) s->renew();
    if (pw_core* fresh = connect_core(g)) {
        pw_core_disconnect(g.stream_core);
        g.stream_core = fresh;
    }
}

// Every 100 ms while anything is away: each watcher tries to come back.
void on_revive_tick(void* data, std::uint64_t) {
    auto* g = static_cast<Graph*>(data);
    const auto self = g->weak_from_this().lock();
    bool all_back = true;
    if (self && !g->lost.load()) {
        const auto watchers = g->watchers;
        if (std::any_of(watchers.begin(), watchers.end(), [](const auto& w) {
                const auto s = w.lock();
                return s && s->clock_stands_still();
            }))
            renew_streams(*g);
        for (const auto& w : watchers)
            if (auto s = w.lock()) all_back = s->revive(self) && all_back;
    }
    if (self && !g->lost.load() && link_feeds(*g) > 0) all_back = false;
    finish_refreshes(*g, false);
    if (g->refresh) all_back = false;
    if (self && !g->lost.load() && keep_links(*g)) all_back = false;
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
// The links from the feeds' monitors let go of, until the next session manager has
// configured the devices (lock held).
void unlink_feeds(Graph& g) {
    std::erase_if(g.owned, [&](const std::unique_ptr<Graph::Owned>& o) {
        if (!o->name.empty()) return false;
        spa_hook_remove(&o->hook);
        if (!g.lost.load()) pw_proxy_destroy(o->proxy);
        return true;
    });
    g.feed_links.clear();
    g.feeds_wait = true;
}

// Whether the next session manager has configured node `id` again (its ports made anew
// since it came), or had a while to: until then nothing of ours links the node, which would
// keep it running, and a node that runs refuses its configuration. Where none comes, it is
// linked a while later anyway.
bool configured_again(const Graph& g, std::uint32_t id) {
    const auto now = std::chrono::steady_clock::now();
    if (!g.session_running.load()) return now - g.session_gone_at > std::chrono::seconds(10);
    if (now - g.session_since > std::chrono::seconds(3)) return true;
    const auto it = g.ports_since.find(id);
    return it != g.ports_since.end() && it->second > g.session_since;
}

bool feeds_may_link(Graph& g) {
    if (!g.feeds_wait) return true;
    if (!std::all_of(g.owned.begin(), g.owned.end(), [&](const auto& o) {
            return o->name.empty() || o->id == SPA_ID_INVALID || configured_again(g, o->id);
        }))
        return false;
    g.feeds_wait = false;
    return true;
}

std::size_t link_feeds(Graph& g) {
    if (!feeds_may_link(g)) return 1;  // (asked for: they wait)
    // The links between ports that are gone (a node's ports made anew) are let go of once
    // the server took them away.
    for (auto it = g.feed_links.begin(); it != g.feed_links.end();) {
        Graph::Owned* last = it->second.last;
        if ((g.ports.contains(it->first.first) && g.ports.contains(it->first.second)) || (last && !last->failed)) {
            ++it;
            continue;
        }
        if (last)
            std::erase_if(g.owned, [&](const std::unique_ptr<Graph::Owned>& o) {
                if (o.get() != last) return false;
                spa_hook_remove(&o->hook);
                if (!g.lost.load()) pw_proxy_destroy(o->proxy);
                return true;
            });
        it = g.feed_links.erase(it);
    }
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

// The refresh's own connection and the nodes bound on it.
struct Graph::PortRefresh {
    struct Node {
        PortRefresh* refresh = nullptr;
        std::uint32_t id = SPA_ID_INVALID;  // the node's, on the graph
        pw_proxy* proxy = nullptr;
        spa_hook hook{};
        pw_node_state state = PW_NODE_STATE_RUNNING;  // until the server says otherwise
        bool suspend_asked = false;
        std::vector<std::uint8_t> form;  // the configuration to set, once it is known
        bool sent = false;
    };
    Graph* graph = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook core_hook{};
    std::vector<std::unique_ptr<Node>> nodes;
    // The round trip asked after the last form was set; answered, the server took them all.
    int seq = -1;
    bool answered = false;
    bool failed = false;
    std::chrono::steady_clock::time_point began{};
    ~PortRefresh() {
        for (auto& n : nodes) {
            spa_hook_remove(&n->hook);
            if (!failed) pw_proxy_destroy(n->proxy);
        }
        if (registry && !failed) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        if (core) {
            spa_hook_remove(&core_hook);
            pw_core_disconnect(core);
        }
    }
};

namespace {

// A node's form is set only once it stands still with no link left (a node that runs
// refuses it), suspended as a session manager has a node it configures. A node the next
// session manager configured already keeps that configuration.
void send_form(Graph::PortRefresh::Node& n) {
    Graph& g = *n.refresh->graph;
    if (n.sent || n.form.empty() || n.state == PW_NODE_STATE_RUNNING || g.linked(n.id)) return;
    // Suspended first, as a session manager has a node before it configures it.
    if (n.state != PW_NODE_STATE_SUSPENDED) {
        if (!std::exchange(n.suspend_asked, true)) {
            const spa_command suspend = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
            pw_node_send_command(reinterpret_cast<pw_node*>(n.proxy), &suspend);
        }
        return;
    }
    n.sent = true;
    if (g.session_running.load()) {
        const auto it = g.ports_since.find(n.id);
        if (it != g.ports_since.end() && it->second > g.session_since) return;
    }
    pw_node_set_param(reinterpret_cast<pw_node*>(n.proxy), SPA_PARAM_PortConfig, 0,
                      reinterpret_cast<const spa_pod*>(n.form.data()));
    n.refresh->answered = false;
    n.refresh->seq = pw_core_sync(n.refresh->core, PW_ID_CORE, n.refresh->seq);
}

// A node's port configuration, as it is but for its channels' positions (AUX0, AUX1, ...):
// set, the node's ports are made anew under other names, and the next session manager's
// configuration, with the device's positions, makes them again as they were. (Adding or
// taking away a control port instead crashes 0.3.65's server as the next one configures the
// node.) A configuration without a format is left as it is.
void on_refresh_param(void* data, int, std::uint32_t id, std::uint32_t, std::uint32_t, const spa_pod* param) {
    auto* n = static_cast<Graph::PortRefresh::Node*>(data);
    if (id != SPA_PARAM_PortConfig || !param || !n->form.empty()) return;
    std::uint32_t direction = 0, mode = 0;
    bool monitor = false, control = false;
    const spa_pod* format = nullptr;
    if (spa_pod_parse_object(param, SPA_TYPE_OBJECT_ParamPortConfig, nullptr, SPA_PARAM_PORT_CONFIG_direction,
                             SPA_POD_Id(&direction), SPA_PARAM_PORT_CONFIG_mode, SPA_POD_Id(&mode),
                             SPA_PARAM_PORT_CONFIG_monitor, SPA_POD_OPT_Bool(&monitor), SPA_PARAM_PORT_CONFIG_control,
                             SPA_POD_OPT_Bool(&control), SPA_PARAM_PORT_CONFIG_format, SPA_POD_OPT_Pod(&format)) < 0)
        return;
    // Ports nobody configured yet wait for the next session manager as they are.
    if (mode == SPA_PARAM_PORT_CONFIG_MODE_none) return;
    spa_audio_info_raw raw{};
    if (!format || spa_format_audio_raw_parse(format, &raw) < 0 || raw.channels == 0) return;
    // The form's format as told lacks the rate that setting it needs.
    if (raw.rate == 0) raw.rate = 48000;
    raw.flags &= ~SPA_AUDIO_FLAG_UNPOSITIONED;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(raw.channels, SPA_AUDIO_MAX_CHANNELS); ++i)
        raw.position[i] = SPA_AUDIO_CHANNEL_AUX0 + i;
    std::uint8_t buffer[2048];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_pod_frame f;
    spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamPortConfig, SPA_PARAM_PortConfig);
    spa_pod_builder_add(&b, SPA_PARAM_PORT_CONFIG_direction, SPA_POD_Id(direction), SPA_PARAM_PORT_CONFIG_mode,
                        SPA_POD_Id(mode), SPA_PARAM_PORT_CONFIG_monitor, SPA_POD_Bool(monitor),
                        SPA_PARAM_PORT_CONFIG_control, SPA_POD_Bool(control), 0);
    spa_pod_builder_prop(&b, SPA_PARAM_PORT_CONFIG_format, 0);
    spa_format_audio_raw_build(&b, SPA_PARAM_Format, &raw);
    const auto* pod = static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f));
    if (!pod) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(pod);
    n->form.assign(bytes, bytes + SPA_POD_SIZE(pod));
    send_form(*n);
}

// Told as the node is bound (before the enumeration's answer), and as its state changes.
void on_refresh_info(void* data, const pw_node_info* info) {
    auto* n = static_cast<Graph::PortRefresh::Node*>(data);
    if (!info || !(info->change_mask & PW_NODE_CHANGE_MASK_STATE)) return;
    n->state = info->state;
    send_form(*n);
}

const pw_node_events kRefreshNodeEvents = {
    .version = PW_VERSION_NODE_EVENTS,
    .info = on_refresh_info,
    .param = on_refresh_param,
};

void on_refresh_done(void* data, std::uint32_t id, int seq) {
    auto* r = static_cast<Graph::PortRefresh*>(data);
    if (id != PW_ID_CORE || seq != r->seq) return;
    r->answered = true;
    r->graph->revive_soon();
}
void on_refresh_error(void* data, std::uint32_t id, int, int res, const char*) {
    auto* r = static_cast<Graph::PortRefresh*>(data);
    if (id == PW_ID_CORE && res == -EPIPE) r->failed = true;
}
const pw_core_events kRefreshCoreEvents = {
    .version = PW_VERSION_CORE_EVENTS,
    .done = on_refresh_done,
    .error = on_refresh_error,
};

bool is_audio_node(const Graph::Node& n) {
    return n.klass.starts_with("Audio/") || (n.klass.starts_with("Stream/") && n.klass.ends_with("/Audio"));
}

// The ports of these nodes made anew, through a connection of the refresh's own (lock held).
void refresh_nodes(Graph& g, const std::set<std::uint32_t>& ids) {
    auto r = std::make_unique<Graph::PortRefresh>();
    r->graph = &g;
    r->began = std::chrono::steady_clock::now();
    pw_properties* props = pw_properties_new(PW_KEY_APP_NAME, g.app_name.c_str(), nullptr);
    if (g.options.remote) pw_properties_set(props, PW_KEY_REMOTE_NAME, g.options.remote->c_str());
    r->core = pw_context_connect(g.ctx, props, 0);
    if (!r->core) {
        log::warn(kLog, "platform: no connection to make the audio nodes' ports anew");
        return;
    }
    pw_core_add_listener(r->core, &r->core_hook, &kRefreshCoreEvents, r.get());
    r->registry = pw_core_get_registry(r->core, PW_VERSION_REGISTRY, 0);
    for (const std::uint32_t id : ids) {
        auto* proxy =
            static_cast<pw_proxy*>(pw_registry_bind(r->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
        if (!proxy) continue;
        auto node = std::make_unique<Graph::PortRefresh::Node>();
        node->refresh = r.get();
        node->id = id;
        node->proxy = proxy;
        pw_proxy_add_object_listener(proxy, &node->hook, &kRefreshNodeEvents, node.get());
        pw_node_enum_params(reinterpret_cast<pw_node*>(proxy), 0, SPA_PARAM_PortConfig, 0, 1, nullptr);
        r->nodes.push_back(std::move(node));
    }
    r->seq = pw_core_sync(r->core, PW_ID_CORE, 0);
    g.refresh = std::move(r);
}

// The session manager went (lock held): every audio node's ports, and the links another
// program made to stay on them.
void refresh_ports(Graph& g) {
    std::set<std::uint32_t> refreshed;
    for (const auto& [id, n] : g.nodes)
        if (is_audio_node(n) && !g.going.contains(id)) refreshed.insert(id);
    refresh_nodes(g, refreshed);
    const auto port_name = [&](std::uint32_t port) {
        const auto it = g.ports.find(port);
        return it == g.ports.end() ? std::string() : it->second.name;
    };
    const auto node_name = [&](std::uint32_t node) {
        const auto it = g.nodes.find(node);
        return it == g.nodes.end() ? std::string() : it->second.name;
    };
    // Taken away meanwhile: linked, the nodes would run, and refuse their new form.
    for (const auto& [id, l] : g.links) {
        if (!l.lingers || (!refreshed.contains(l.out_node) && !refreshed.contains(l.in_node))) continue;
        auto k = std::make_unique<Graph::KeptLink>();
        k->out_node = node_name(l.out_node);
        k->out_port = port_name(l.out_port);
        k->in_node = node_name(l.in_node);
        k->in_port = port_name(l.in_port);
        if (k->out_node.empty() || k->out_port.empty() || k->in_node.empty() || k->in_port.empty()) continue;
        pw_registry_destroy(g.registry, id);
        // (One kept since the session manager before is kept once.)
        if (std::none_of(g.kept_links.begin(), g.kept_links.end(), [&](const auto& o) {
                return o->out_node == k->out_node && o->out_port == k->out_port && o->in_node == k->in_node &&
                       o->in_port == k->in_port;
            }))
            g.kept_links.push_back(std::move(k));
    }
    // Watched until the next session manager had a while, or a minute where none comes.
    g.keep_links_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    log::info(kLog, "platform: the ports of {} audio nodes made anew, {} links kept", refreshed.size(),
              g.kept_links.size());
}

// The refresh's connection goes once the server took every form, or after a while (a
// client that never answers for its stream holds that connection, not this one; a node
// another program keeps linked or running is left as it is); `all`: now. A link gone may
// let a node's form go (lock held).
void finish_refreshes(Graph& g, bool all) {
    if (!g.refresh) return;
    for (auto& n : g.refresh->nodes)
        if (g.nodes.contains(n->id)) send_form(*n);
    const auto now = std::chrono::steady_clock::now();
    const bool sent = std::all_of(g.refresh->nodes.begin(), g.refresh->nodes.end(), [&](const auto& n) {
        return n->sent || !g.nodes.contains(n->id) || (n->form.empty() && g.refresh->answered);
    });
    const bool over = (sent && g.refresh->answered) || g.refresh->failed || now - g.refresh->began > std::chrono::seconds(5);
    if (!all && !over) return;
    for (const auto& n : g.refresh->nodes)
        if (!n->sent && !n->form.empty() && g.nodes.contains(n->id))
            log::warn(kLog, "platform: the ports of {} were not made anew: it went on running", g.nodes.at(n->id).name);
    g.refresh.reset();
}

void on_kept_link_bound(void* data, std::uint32_t) { static_cast<Graph::KeptLink*>(data)->bound = true; }
const pw_proxy_events kKeptLinkEvents = {
    .version = PW_VERSION_PROXY_EVENTS,
    .bound = on_kept_link_bound,
};

void let_go(Graph& g, Graph::KeptLink& k) {
    if (!k.proxy) return;
    spa_hook_remove(&k.hook);
    if (!g.lost.load()) pw_proxy_destroy(k.proxy);
    k.proxy = nullptr;
}

// Makes the kept links that are missing again, to stay as they were (lock held); true
// while they are watched.
bool keep_links(Graph& g) {
    const auto now = std::chrono::steady_clock::now();
    if (g.kept_links.empty()) return false;
    if (now >= g.keep_links_until) {
        for (auto& k : g.kept_links) let_go(g, *k);
        g.kept_links.clear();
        return false;
    }
    // A port by its node's name and its own: (node, port).
    using Ends = std::pair<std::uint32_t, std::uint32_t>;
    const auto port_of = [&](const std::string& node, const std::string& port, bool output) -> std::optional<Ends> {
        const auto n = g.node_id(node);
        if (!n) return std::nullopt;
        for (const auto& [id, p] : g.ports)
            if (p.node == *n && p.output == output && p.name == port) return Ends{*n, id};
        return std::nullopt;
    };
    for (auto& k : g.kept_links) {
        if (k->proxy && k->bound) let_go(g, *k);  // the server has it: it stays without us
        const auto out = port_of(k->out_node, k->out_port, true);
        const auto in = port_of(k->in_node, k->in_port, false);
        if (!out || !in || !configured_again(g, out->first) || !configured_again(g, in->first)) continue;
        const bool there = std::any_of(g.links.begin(), g.links.end(), [&](const auto& l) {
            return l.second.out_port == out->second && l.second.in_port == in->second;
        });
        if (there || (k->proxy && now - k->asked < std::chrono::milliseconds(500))) continue;
        let_go(g, *k);
        pw_properties* p = pw_properties_new(nullptr, nullptr);
        pw_properties_setf(p, PW_KEY_LINK_OUTPUT_NODE, "%u", out->first);
        pw_properties_setf(p, PW_KEY_LINK_OUTPUT_PORT, "%u", out->second);
        pw_properties_setf(p, PW_KEY_LINK_INPUT_NODE, "%u", in->first);
        pw_properties_setf(p, PW_KEY_LINK_INPUT_PORT, "%u", in->second);
        pw_properties_set(p, PW_KEY_OBJECT_LINGER, "true");
        k->proxy = static_cast<pw_proxy*>(
            pw_core_create_object(g.core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &p->dict, 0));
        pw_properties_free(p);
        k->bound = false;
        k->asked = now;
        if (k->proxy) {
            spa_zero(k->hook);
            pw_proxy_add_listener(k->proxy, &k->hook, &kKeptLinkEvents, k.get());
            log::info(kLog, "platform: linking {}:{} to {}:{} again", k->out_node, k->out_port, k->in_node, k->in_port);
        }
    }
    return true;
}

}  // namespace

Graph::~Graph() {
    if (!loop) return;
    {
        Lock l(*this);
        if (revive_timer) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), revive_timer);
        if (revive_event) pw_loop_destroy_source(pw_thread_loop_get_loop(loop), revive_event);
        refresh.reset();
        for (auto& k : kept_links) let_go(*this, *k);
        kept_links.clear();
        destroy_owned(*this);
        if (registry) {
            spa_hook_remove(&registry_listener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (stream_core) pw_core_disconnect(stream_core);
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
    g->core = connect_core(*g);
    g->stream_core = connect_core(*g);
    if (!g->core || !g->stream_core) return nullptr;
    pw_core_add_listener(g->core, &g->core_listener, &kCoreEvents, g.get());
    g->registry = pw_core_get_registry(g->core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(g->registry, &g->registry_listener, &kRegistryEvents, g.get());
    if (!g->roundtrip(options.timeout)) return nullptr;
    g->revive_timer = pw_loop_add_timer(pw_thread_loop_get_loop(g->loop), on_revive_tick, g.get());
    g->revive_event = pw_loop_add_event(
        pw_thread_loop_get_loop(g->loop), [](void* gd, std::uint64_t) { static_cast<Graph*>(gd)->revive_soon(); },
        g.get());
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

bool session_settling(const Graph& graph, std::chrono::milliseconds settle) {
    if (!graph.session_went.load()) return false;
    if (!graph.session_running.load()) return true;
    const std::chrono::steady_clock::time_point came{std::chrono::steady_clock::duration(graph.session_came_ns.load())};
    return std::chrono::steady_clock::now() - came < settle;
}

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

std::size_t graph_owned_devices(const Graph& graph) {
    Graph::Lock l(graph);
    return static_cast<std::size_t>(
        std::count_if(graph.owned.begin(), graph.owned.end(), [](const auto& o) { return !o->name.empty(); }));
}

}  // namespace bnk::platform::pipewire
