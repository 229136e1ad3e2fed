// On PipeWire, the backend's streams and virtual endpoints go to PipeWire's graph: the
// connection to it, found beside the PulseAudio server's socket and checked to be the same
// server's, and the virtual endpoints made there as nodes this program owns.
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/linux/pulse_core.hpp"

namespace bnk::platform::pulse {

PulseOptions::Streams PulseOptions::streams_from_environment() {
    const char* v = std::getenv("BRANNOCK_AUDIO");
    return v && std::string_view(v) == "pulse" ? Streams::Pulse : Streams::Graph;
}

namespace {

// PipeWire's socket: as the options say, else the one beside a "unix:<runtime>/pulse/native"
// socket (a private server's, or one named by PULSE_SERVER), else the library's own lookup.
std::optional<std::string> graph_remote(const PulseOptions& o) {
    if (o.graph_remote) return o.graph_remote;
    std::string server = o.server.value_or("");
    if (server.empty())
        if (const char* env = std::getenv("PULSE_SERVER")) server = env;
    constexpr std::string_view kUnix = "unix:", kNative = "/pulse/native";
    if (server.starts_with(kUnix) && server.ends_with(kNative)) {
        const std::string dir = server.substr(kUnix.size(), server.size() - kUnix.size() - kNative.size());
        std::error_code ec;
        if (std::filesystem::exists(dir + "/pipewire-0", ec)) return dir + "/pipewire-0";
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<pipewire::Graph> PulseAudioSystem::Core::live_graph() const {
    std::lock_guard g(graph_m);
    if (!graph || !pipewire::graph_alive(*graph)) return nullptr;
    return graph;
}

bool PulseAudioSystem::Core::session_settling() const {
    const auto g = live_graph();
    return g && pipewire::session_settling(*g, std::chrono::seconds(3));
}

bool PulseAudioSystem::Core::graph_lost() const {
    std::lock_guard g(graph_m);
    return graph && !pipewire::graph_alive(*graph);
}

void PulseAudioSystem::Core::ensure_graph() {
    if (opts.streams != PulseOptions::Streams::Graph) return;
    // A server that restarted is the same server: connected again at once, whatever its
    // PulseAudio server does meanwhile, the lost connection's streams come back on the new.
    std::shared_ptr<pipewire::Graph> gone;
    {
        std::lock_guard g(graph_m);
        if (graph && !pipewire::graph_alive(*graph)) gone = graph;
    }
    if (gone) {
        auto g = pipewire::reconnect_graph(*gone);
        if (!g) return;
        log::info(kLog, "platform: connected to PipeWire's graph again");
        std::lock_guard l(graph_m);
        graph = std::move(g);
        return;
    }
    std::vector<std::string> sinks;
    {
        Lock l(ml);
        if (!live()) return;
        if (!identified.load()) {
            Snapshot s;
            server_locked(s);
        }
        if (!pipewire.load()) return;
        bool ok = false;
        for (auto& d : devices_locked(Flow::Render, ok)) sinks.push_back(d.name);
    }
    if (live_graph()) return;
    pipewire::GraphOptions o;
    o.remote = graph_remote(opts);
    o.app_name = opts.app_name;
    o.timeout = opts.connect_timeout;
    // The supervisor connects it again at once.
    o.on_lost = [w = weak_from_this()] {
        if (auto core = w.lock()) core->wake.signal();
    };
    // The supervisor closes the program's PulseAudio recordings (see session_settling).
    o.on_session_gone = o.on_lost;
    auto g = pipewire::connect_graph(o);
    if (!g) {
        log::warn(kLog,
                  "platform: PipeWire's graph did not answer; the program's streams go through its PulseAudio "
                  "server");
        return;
    }
    // The same server: the sinks it lists are the graph's.
    const auto nodes = pipewire::graph_node_names(*g, "Audio/Sink");
    const std::set<std::string> in_graph(nodes.begin(), nodes.end());
    if (!sinks.empty() &&
        std::none_of(sinks.begin(), sinks.end(), [&](const std::string& n) { return in_graph.contains(n); })) {
        log::warn(kLog,
                  "platform: the PipeWire graph found is not the PulseAudio server's; the program's streams go "
                  "through its PulseAudio server");
        return;
    }
    log::info(kLog, "platform: the program's streams are nodes of PipeWire's graph");
    std::lock_guard l(graph_m);
    graph = std::move(g);
}

void PulseAudioSystem::Core::ensure_graph_endpoints(pipewire::Graph& g) {
    const OwnerMark m = own_mark();
    const std::vector<std::pair<std::string, std::string>> mark{{"brannock.owner", std::to_string(m.pid)},
                                                                {"brannock.owner.uid", std::to_string(m.uid)},
                                                                {"brannock.owner.start", std::to_string(m.start)}};
    std::vector<pipewire::VirtualDevice> devices;
    for (const auto& e : kVirtualEndpoints)
        devices.push_back(pipewire::VirtualDevice{std::string(e.name), std::string(e.description),
                                                  e.sink ? Flow::Render : Flow::Capture, std::string(e.feed), mark});
    if (!pipewire::graph_ensure_devices(g, devices).empty()) {
        // The lists read next show them.
        Lock l(ml);
        own_changes.fetch_add(1);
    }
}

bool PulseAudioSystem::streams_in_graph() const { return core_->live_graph() != nullptr; }

}  // namespace bnk::platform::pulse
