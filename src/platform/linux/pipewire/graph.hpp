#pragma once
// The program's own place in PipeWire's graph: on a PipeWire server the streams the
// program runs (capture, playback, a sink's loopback) are stream nodes of the graph,
// processed in PipeWire's real-time data thread of this process on the graph's clock,
// not through the PulseAudio server's protocol loop; and the product's virtual devices
// are nodes this program owns there (null sinks and virtual sources, and the links from
// a feed's monitor to its source), which the server removes when the program ends or
// dies. What is not real time (device lists, other programs' streams, volumes, moves)
// stays with the PulseAudio client API. Only the backend includes this; the libpipewire
// headers stay in its .cpp files.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.hpp"

namespace bnk::platform::pipewire {

struct GraphOptions {
    // The server's socket (a path, or a name in the runtime folder); none: the library's
    // own lookup (PIPEWIRE_REMOTE, then "pipewire-0").
    std::optional<std::string> remote;
    std::string app_name = "Brannock";
    std::chrono::milliseconds timeout{2000};
    // Called (on the connection's own thread) once the server went away.
    std::function<void()> on_lost;
    // Called (on the connection's own thread, its lock held) as the session manager goes.
    std::function<void()> on_session_gone;
};

class Graph;

// A connection to the graph; none where no PipeWire server answers in time.
std::shared_ptr<Graph> connect_graph(const GraphOptions& options);
// False once the server went away. Its streams are away with it, not lost: they come back
// by themselves on the connection that `reconnect_graph` makes.
bool graph_alive(const Graph& graph);
// Whether a session manager that went since the connection was made has not run again for
// `settle` yet (none runs, or the one there came a moment ago). On PipeWire 0.3.65 a
// PulseAudio client's stream there while one starts can hold it and the PulseAudio server
// for good: it sets the stream's values while the PulseAudio server binds its new metadata,
// and the server then reads neither.
bool session_settling(const Graph& graph, std::chrono::milliseconds settle);
// A new connection to the server a lost one had (none while it does not answer yet). It
// takes over the lost one's streams, each back once its device is there again, at places
// that go on from the lost one's; the devices the program owns are made again by whoever
// made them.
std::shared_ptr<Graph> reconnect_graph(Graph& lost);
// The names of the server's nodes of a media class starting with `klass` ("Audio/Sink").
std::vector<std::string> graph_node_names(Graph& graph, std::string_view klass);

// A device the program owns in the graph while its connection lasts.
struct VirtualDevice {
    std::string name;
    std::string description;
    Flow flow = Flow::Render;  // Render: a sink apps play into; Capture: a source apps record from
    std::string feed;          // a source's: the sink whose monitor it hands on
    std::vector<std::pair<std::string, std::string>> properties;  // more node properties
};
// Creates those of `devices` that the graph lacks (by name); a node of the name that is
// not this connection's is left as it is. Returns the names created.
std::vector<std::string> graph_ensure_devices(Graph& graph, const std::vector<VirtualDevice>& devices);
// Removes every device this connection created.
void graph_remove_devices(Graph& graph);
std::size_t graph_owned_devices(const Graph& graph);

// The shape of a device as the server tells it.
struct DeviceShape {
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t mask = 0x3;
};
// An audio client on the graph's node `device` (a sink, or a source), its shape told by
// `describe` (an error once the device is gone).
std::unique_ptr<AudioClient> make_graph_client(std::shared_ptr<Graph> graph, Flow flow, std::string device,
                                               std::function<AudioResult<DeviceShape>()> describe, bool low_latency);

// The cycle a stream node asks the graph for, in frames at 48 kHz.
inline constexpr std::uint32_t kNodeCycle = 256;

}  // namespace bnk::platform::pipewire
