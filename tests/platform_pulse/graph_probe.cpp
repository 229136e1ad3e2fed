// The server-test rig's own PipeWire tool: lists the graph's objects from the registry,
// creates lingering nodes and links, and destroys objects, all without binding any object.
// PipeWire's own tools bind every object they see, and binding a metadata object holds the
// binder until the object's owner answers; where the owner leaves first (a session manager
// that restarts), 0.3.65 never lets go of the binder: the server reads nothing more from it,
// and whoever waits on it (a tool's round trip, a session manager started after it) waits
// for good.
//
//   bnk_graph_probe <socket> ls <Type>...                one line per object: id, type, key=value...
//   bnk_graph_probe <socket> create-node <key=value>... [-- <key=value>...]...
//                                                         adapter nodes that outlive us
//   bnk_graph_probe <socket> link <node> <port> <node> <port> [...]   lingering links, by names
//   bnk_graph_probe <socket> destroy <id>...
//   bnk_graph_probe <socket> error <client> <id> <message>   an error for a client's object, as a
//                                                         session manager sends one
//   bnk_graph_probe <socket> cycles <node name>           until ended (SIGTERM): of the cycles
//                                                         that run a node of that name, a line
//                                                         "<monotonic ms> length <frames>" when
//                                                         they change length and "<monotonic ms>
//                                                         wait <frames>" when the graph waited
//                                                         and its driver moved on (the server's
//                                                         profiler: what the graph ran, told by
//                                                         no client of it)
// Several of one kind at once: each run is a connection, which a loaded machine makes slowly.
// Exit status 0 when done, 1 when refused, 2 when the server did not answer in 5 s.
#include <pipewire/impl-module.h>
#include <pipewire/extensions/profiler.h>
#include <pipewire/pipewire.h>
#include <spa/param/profiler.h>
#include <spa/pod/iter.h>
#include <spa/pod/parser.h>

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Object {
    std::uint32_t id = 0;
    std::string type;
    std::map<std::string, std::string> props;
};

struct Probe {
    pw_main_loop* loop = nullptr;
    pw_context* context = nullptr;
    spa_source* timer = nullptr;  // the answer's time limit
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook core_listener{}, registry_listener{};
    std::vector<Object> objects;
    int pending = -1;
    bool done = false;
    bool failed = false;

    // Everything the server had to say before now has been heard; false on a time-out.
    bool roundtrip() {
        done = false;
        pending = pw_core_sync(core, PW_ID_CORE, 0);
        while (!done && !failed)
            if (pw_main_loop_run(loop) < 0) return false;
        return done;
    }
};

void on_done(void* data, std::uint32_t id, int seq) {
    auto* p = static_cast<Probe*>(data);
    if (id == PW_ID_CORE && seq == p->pending) {
        p->done = true;
        pw_main_loop_quit(p->loop);
    }
}
void on_error(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* p = static_cast<Probe*>(data);
    std::fprintf(stderr, "error on %u: %s (%d)\n", id, message ? message : "", res);
    if (id == PW_ID_CORE) {
        p->failed = true;
        pw_main_loop_quit(p->loop);
    }
}
const pw_core_events kCoreEvents = {.version = PW_VERSION_CORE_EVENTS, .done = on_done, .error = on_error};

void on_global(void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t, const spa_dict* props) {
    Object o;
    o.id = id;
    o.type = type;
    if (props)
        for (std::uint32_t i = 0; i < props->n_items; ++i)
            o.props[props->items[i].key] = props->items[i].value ? props->items[i].value : "";
    static_cast<Probe*>(data)->objects.push_back(std::move(o));
}
void on_global_remove(void* data, std::uint32_t id) {
    auto& all = static_cast<Probe*>(data)->objects;
    std::erase_if(all, [&](const Object& o) { return o.id == id; });
}
const pw_registry_events kRegistryEvents = {
    .version = PW_VERSION_REGISTRY_EVENTS, .global = on_global, .global_remove = on_global_remove};

void on_timeout(void* data, std::uint64_t) {
    auto* p = static_cast<Probe*>(data);
    p->failed = true;
    pw_main_loop_quit(p->loop);
}

bool is_type(const Object& o, const std::string& type) {
    const std::string suffix = ":" + type;
    return o.type.size() >= suffix.size() && o.type.compare(o.type.size() - suffix.size(), suffix.size(), suffix) == 0;
}
const Object* find(const Probe& p, const std::string& type, const std::string& key, const std::string& value,
                   const std::string& parent_key = {}, std::uint32_t parent = 0) {
    for (const auto& o : p.objects) {
        if (!is_type(o, type)) continue;
        const auto v = o.props.find(key);
        if (v == o.props.end() || v->second != value) continue;
        if (!parent_key.empty()) {
            const auto n = o.props.find(parent_key);
            if (n == o.props.end() || n->second != std::to_string(parent)) continue;
        }
        return &o;
    }
    return nullptr;
}

// Creates what is asked, waits until the server took it all, and lets go of the proxies.
bool create_lingering(Probe& p, const char* factory, const char* type, std::uint32_t version,
                      const std::vector<pw_properties*>& all) {
    std::vector<pw_proxy*> made;
    for (auto* props : all) {
        pw_properties_set(props, PW_KEY_OBJECT_LINGER, "true");
        if (auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(p.core, factory, type, version, &props->dict, 0)))
            made.push_back(proxy);
        pw_properties_free(props);
    }
    const bool ok = made.size() == all.size() && p.roundtrip() && p.roundtrip();
    for (auto* proxy : made) pw_proxy_destroy(proxy);
    return p.roundtrip() && ok;
}

// The lengths of the cycles that run a node of one name, as the profiler tells each driver's.
struct Cycles {
    std::string follower;
    std::int64_t last = -1;
    std::map<int, std::int64_t> next;  // where each driver's next cycle starts
};
void tell(const char* what, std::int64_t frames) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("%lld %s %lld\n", static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000, what,
                static_cast<long long>(frames));
    std::fflush(stdout);
}
void on_profile(void* data, const spa_pod* pod) {
    auto* c = static_cast<Cycles*>(data);
    if (!spa_pod_is_struct(pod)) return;
    const void* body = SPA_POD_BODY_CONST(pod);
    const std::uint32_t size = SPA_POD_BODY_SIZE(pod);
    for (auto* o = static_cast<const spa_pod*>(body); spa_pod_is_inside(body, size, o);
         o = static_cast<const spa_pod*>(spa_pod_next(o))) {
        if (!spa_pod_is_object_type(o, SPA_TYPE_OBJECT_Profiler)) continue;
        std::int64_t duration = -1, at = 0;
        int driver = -1;
        bool runs = false;
        const auto* obj = reinterpret_cast<const spa_pod_object*>(o);
        for (auto* prop = spa_pod_prop_first(&obj->body); spa_pod_prop_is_inside(&obj->body, SPA_POD_BODY_SIZE(obj), prop);
             prop = spa_pod_prop_next(prop)) {
            if (prop->key == SPA_PROFILER_clock) {
                int flags = 0, id = 0;
                const char* name = nullptr;
                std::int64_t nsec = 0, position = 0, length = 0;
                spa_fraction rate{};
                if (spa_pod_parse_struct(const_cast<spa_pod*>(&prop->value), SPA_POD_Int(&flags), SPA_POD_Int(&id), SPA_POD_String(&name),
                                         SPA_POD_Long(&nsec), SPA_POD_Fraction(&rate), SPA_POD_Long(&position),
                                         SPA_POD_Long(&length)) >= 0) {
                    duration = length;
                    at = position;
                    driver = id;
                }
            } else if (prop->key == SPA_PROFILER_followerBlock) {
                int id = 0;
                const char* name = nullptr;
                if (spa_pod_parse_struct(const_cast<spa_pod*>(&prop->value), SPA_POD_Int(&id), SPA_POD_String(&name)) >= 0 &&
                    name &&
                    c->follower == name)
                    runs = true;
            }
        }
        if (duration < 0) continue;
        const auto next = c->next.find(driver);
        if (runs && next != c->next.end() && at > next->second) tell("wait", at - next->second);
        c->next[driver] = at + duration;
        if (!runs || duration == c->last) continue;
        c->last = duration;
        tell("length", duration);
    }
}
const pw_profiler_events kProfilerEvents = {.version = PW_VERSION_PROFILER_EVENTS, .profile = on_profile};
void on_quit(void* data, int) { pw_main_loop_quit(static_cast<Probe*>(data)->loop); }

int run(Probe& p, const std::vector<std::string>& args) {
    const std::string& verb = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (verb == "ls" && !rest.empty()) {
        for (const auto& o : p.objects) {
            if (std::none_of(rest.begin(), rest.end(), [&](const std::string& t) { return is_type(o, t); })) continue;
            std::printf("%u\t%s", o.id, o.type.substr(o.type.rfind(':') + 1).c_str());
            for (const auto& [k, v] : o.props) std::printf("\t%s=%s", k.c_str(), v.c_str());
            std::printf("\n");
        }
        return 0;
    }
    if (verb == "destroy" && !rest.empty()) {
        for (const auto& id : rest) pw_registry_destroy(p.registry, static_cast<std::uint32_t>(std::stoul(id)));
        return p.roundtrip() ? 0 : 2;
    }
    if (verb == "error" && rest.size() == 3) {
        auto* client = static_cast<pw_client*>(pw_registry_bind(
            p.registry, static_cast<std::uint32_t>(std::stoul(rest[0])), PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
        if (!client) return 1;
        pw_client_error(client, static_cast<std::uint32_t>(std::stoul(rest[1])), -ENOENT, rest[2].c_str());
        const bool ok = p.roundtrip();
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(client));
        return ok ? 0 : 2;
    }
    if (verb == "create-node" && !rest.empty()) {
        std::vector<pw_properties*> nodes{pw_properties_new(nullptr, nullptr)};
        for (const auto& a : rest) {
            if (a == "--") {
                nodes.push_back(pw_properties_new(nullptr, nullptr));
                continue;
            }
            const auto eq = a.find('=');
            if (eq != std::string::npos) pw_properties_set(nodes.back(), a.substr(0, eq).c_str(), a.substr(eq + 1).c_str());
        }
        return create_lingering(p, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, nodes) ? 0 : 2;
    }
    if (verb == "link" && !rest.empty() && rest.size() % 4 == 0) {
        std::vector<pw_properties*> links;
        for (std::size_t i = 0; i < rest.size(); i += 4) {
            const Object* out_node = find(p, "Node", PW_KEY_NODE_NAME, rest[i]);
            const Object* in_node = find(p, "Node", PW_KEY_NODE_NAME, rest[i + 2]);
            const Object* out_port =
                out_node ? find(p, "Port", PW_KEY_PORT_NAME, rest[i + 1], PW_KEY_NODE_ID, out_node->id) : nullptr;
            const Object* in_port =
                in_node ? find(p, "Port", PW_KEY_PORT_NAME, rest[i + 3], PW_KEY_NODE_ID, in_node->id) : nullptr;
            if (!out_port || !in_port) {
                for (auto* l : links) pw_properties_free(l);
                return 1;
            }
            pw_properties* props = pw_properties_new(nullptr, nullptr);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out_node->id);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", out_port->id);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", in_node->id);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in_port->id);
            links.push_back(props);
        }
        return create_lingering(p, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, links) ? 0 : 2;
    }
    if (verb == "cycles" && rest.size() == 1) {
        const auto profiler = std::find_if(p.objects.begin(), p.objects.end(),
                                           [](const Object& o) { return is_type(o, "Profiler"); });
        if (profiler == p.objects.end()) return 1;
        // The profiler's protocol, on this side.
        if (!pw_context_load_module(p.context, PW_EXTENSION_MODULE_PROFILER, nullptr, nullptr)) return 1;
        auto* proxy = static_cast<pw_proxy*>(
            pw_registry_bind(p.registry, profiler->id, PW_TYPE_INTERFACE_Profiler, PW_VERSION_PROFILER, 0));
        if (!proxy) return 1;
        Cycles c{rest[0]};
        spa_hook hook{};
        pw_profiler_add_listener(reinterpret_cast<pw_profiler*>(proxy), &hook, &kProfilerEvents, &c);
        pw_loop* loop = pw_main_loop_get_loop(p.loop);
        pw_loop_update_timer(loop, p.timer, nullptr, nullptr, false);
        pw_loop_add_signal(loop, SIGTERM, on_quit, &p);
        pw_loop_add_signal(loop, SIGINT, on_quit, &p);
        pw_main_loop_run(p.loop);
        spa_hook_remove(&hook);
        pw_proxy_destroy(proxy);
        return 0;
    }
    std::fprintf(stderr, "unknown command\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <socket> ls|create-node|link|destroy|error ...\n", argv[0]);
        return 1;
    }
    pw_init(nullptr, nullptr);
    Probe p;
    p.loop = pw_main_loop_new(nullptr);
    pw_loop* loop = pw_main_loop_get_loop(p.loop);
    p.timer = pw_loop_add_timer(loop, on_timeout, &p);
    timespec limit{5, 0};
    pw_loop_update_timer(loop, p.timer, &limit, nullptr, false);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    p.context = context;
    p.core = pw_context_connect(context, pw_properties_new(PW_KEY_REMOTE_NAME, argv[1], nullptr), 0);
    int status = 2;
    if (p.core) {
        pw_core_add_listener(p.core, &p.core_listener, &kCoreEvents, &p);
        p.registry = pw_core_get_registry(p.core, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(p.registry, &p.registry_listener, &kRegistryEvents, &p);
        if (p.roundtrip()) status = run(p, std::vector<std::string>(argv + 2, argv + argc));
        spa_hook_remove(&p.registry_listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(p.registry));
        spa_hook_remove(&p.core_listener);
        pw_core_disconnect(p.core);
    }
    pw_context_destroy(context);
    pw_main_loop_destroy(p.loop);
    pw_deinit();
    return status;
}
