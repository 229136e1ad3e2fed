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
// Several of one kind at once: each run is a connection, which a loaded machine makes slowly.
// Exit status 0 when done, 1 when refused, 2 when the server did not answer in 5 s.
#include <pipewire/pipewire.h>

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
    spa_source* timer = pw_loop_add_timer(loop, on_timeout, &p);
    timespec limit{5, 0};
    pw_loop_update_timer(loop, timer, &limit, nullptr, false);
    pw_context* context = pw_context_new(loop, nullptr, 0);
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
