#pragma once
// The machine's audio on a PulseAudio-compatible sound server (PulseAudio itself, or
// PipeWire through its PulseAudio server), through the PulseAudio client library. On
// PipeWire the program's own streams and virtual endpoints are nodes of PipeWire's graph
// instead (see pipewire/graph.hpp): only what is not real time goes through the PulseAudio
// server there.
//
// Sinks are render endpoints and sources capture endpoints (monitor sources stay out of
// the capture list: loopback reaches them through the render endpoint). Endpoint ids are
// stable across runs: the flow prefix the audio stack uses and the server's own device
// name ("{0.0.0.00000000}.{alsa_output.pci-0000_00_1f.3.analog-stereo}").
//
// Audio sessions are the applications' streams (sink inputs, source outputs) grouped by
// process on each endpoint. Per-application default endpoints move the process's streams
// and follow its new streams. The product's virtual endpoints are null sinks (and a
// virtual source over the microphone feed's monitor) created at start when missing and
// removed again when this run created them.
//
// Endpoint meters are peak-detecting recordings at 10 Hz on the sink's monitor (or on
// the source itself), opened on the first reading and closed with the volume object; a
// reading is the peak of the last 1/10 s, after the sink's volume and mute. A sink that
// no stream plays into reads silence without a recording. A playback session's meter is
// the loudest of its streams, each metered at 25 Hz through the sink's monitor bound to
// that stream (after the stream's volume); recording sessions are not metered (the
// server offers no per-stream tap on the recording side).
//
// Per-process loopback records each sink input of the chosen processes on its sink's
// monitor, bound to that one sink input, follows the sink inputs that come, go or move,
// and mixes the recordings in 10 ms blocks, two at each 20 ms tick (one where the
// client's buffer is small), into one capture stream (float or 16-bit, at
// the client's rate and channels; the server converts each recording). A sink input
// belongs to the process named in its client's properties; the tree is read from /proc.
// "Everything except the tree" is built the same way, from every other sink input on
// every sink (streams without a process id included): the default sink's monitor would
// hold the excluded process too. What is not possible here: streams of clients that do
// not state their process id (or state another, e.g. through a sandbox portal or a
// network client) cannot be told apart; audio a process sends through a separate sound
// path (ALSA directly, JACK) is not seen; the recordings carry each stream's own volume
// but not the sink's volume or mute; and a new stream joins the mix only once the server
// has reported it and its recording is connected, so its first tens of milliseconds can
// be missing. The mix runs about 40 ms behind what the sinks play.
//
// When the server goes away every open stream is invalidated (the device-loss path) and
// the backend reconnects in the background once it answers again.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio.hpp"

namespace bnk::platform::pulse {

// Server-side names of the product's virtual endpoints.
inline constexpr std::string_view kMicFeedSink = "brannock_mic_feed";
inline constexpr std::string_view kMicSource = "brannock_mic";
inline constexpr std::string_view kSpeakersSink = "brannock_speakers";
// The stream and chat virtual microphones: a feed sink and a source over its monitor each.
inline constexpr std::string_view kStreamFeedSink = "brannock_stream_feed";
inline constexpr std::string_view kStreamSource = "brannock_stream_mic";
inline constexpr std::string_view kChatFeedSink = "brannock_chat_feed";
inline constexpr std::string_view kChatSource = "brannock_chat_mic";
// Their descriptions, which the name rules of the audio set-up recognise.
inline constexpr std::string_view kMicFeedName = "Brannock Microphone (Input) (Brannock Virtual Audio)";
inline constexpr std::string_view kMicName = "Brannock Microphone (Brannock Virtual Audio)";
inline constexpr std::string_view kSpeakersName = "Brannock Speakers (Brannock Virtual Audio)";
inline constexpr std::string_view kStreamFeedName = "Brannock Stream Mic (Input) (Brannock Virtual Audio)";
inline constexpr std::string_view kStreamName = "Brannock Stream Mic (Brannock Virtual Audio)";
inline constexpr std::string_view kChatFeedName = "Brannock Chat Mic (Input) (Brannock Virtual Audio)";
inline constexpr std::string_view kChatName = "Brannock Chat Mic (Brannock Virtual Audio)";
// The virtual endpoints, sinks first: a source carries the sink whose monitor feeds it.
struct VirtualEndpoint {
    std::string_view name, description;
    bool sink = true;
    std::string_view feed = {};
};
inline constexpr VirtualEndpoint kVirtualEndpoints[] = {
    {kSpeakersSink, kSpeakersName},
    {kMicFeedSink, kMicFeedName},
    {kStreamFeedSink, kStreamFeedName},
    {kChatFeedSink, kChatFeedName},
    {kMicSource, kMicName, false, kMicFeedSink},
    {kStreamSource, kStreamName, false, kStreamFeedSink},
    {kChatSource, kChatName, false, kChatFeedSink},
};
// The speakers' monitor, listed as the capture endpoint that returns what was played there.
inline constexpr std::string_view kSpeakersReturnName = "Brannock Speakers (Loopback) (Brannock Virtual Audio)";

struct PulseOptions {
    // The server to use ("unix:/path/native", "tcp:host"); none: the client library's own
    // lookup (PULSE_SERVER, client.conf, the user's runtime folder).
    std::optional<std::string> server;
    std::string app_name = "Brannock";
    // Create the product's virtual endpoints when missing (and remove them at the end).
    bool virtual_endpoints = true;
    // How long the first connection may take before the backend starts disconnected.
    std::chrono::milliseconds connect_timeout{2000};
    // Pause between reconnection attempts while the server is away.
    std::chrono::milliseconds reconnect_interval{500};
    // Which API carries the program's own streams and virtual endpoints on PipeWire: its
    // graph (the default), or PipeWire's PulseAudio server as on PulseAudio (for
    // comparison; BRANNOCK_AUDIO=pulse). Elsewhere always the PulseAudio server.
    enum class Streams { Graph, Pulse };
    Streams streams = streams_from_environment();
    // PipeWire's own socket (a path or a name in the runtime folder); none: beside a
    // "unix:<runtime>/pulse/native" server's socket when there is one, else the library's
    // own lookup (PIPEWIRE_REMOTE, then the runtime folder's "pipewire-0").
    std::optional<std::string> graph_remote;

    static Streams streams_from_environment();
};

class PulseAudioSystem final : public AudioSystem {
public:
    explicit PulseAudioSystem(PulseOptions options);
    ~PulseAudioSystem() override;
    PulseAudioSystem(const PulseAudioSystem&) = delete;
    PulseAudioSystem& operator=(const PulseAudioSystem&) = delete;

    AudioResult<std::shared_ptr<DeviceEnumerator>> create_enumerator() override;
    AudioResult<std::shared_ptr<AudioEvent>> create_event() override;
    AudioResult<std::shared_ptr<AppEndpointPolicy>> app_endpoint_policy() override;
    AudioResult<std::shared_ptr<SystemEndpointPolicy>> system_endpoint_policy() override;
    AudioResult<std::unique_ptr<AudioClient>> activate_process_loopback(std::uint32_t pid,
                                                                        bool include_tree) override;
    std::optional<std::string> process_image_path(std::uint32_t pid) override;
    std::vector<ProcessEntry> process_snapshot() override;
    std::uint32_t own_pid() override;
    // Session and device volumes are the server's percentage (its mixer's scale).
    float session_volume_power() const override { return 3.0f; }

    // Whether the server answers right now.
    bool connected() const;
    // Waits (real time) until connected; false on the time-out.
    bool wait_connected(std::chrono::milliseconds timeout) const;
    // How many times the connection was (re)established.
    std::uint64_t connections() const;
    // Whether this run created the virtual endpoints (and will remove them at the end).
    bool created_virtual_endpoints() const;
    // Whether the program's streams are nodes of PipeWire's graph now.
    bool streams_in_graph() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The endpoint id of a server device name.
std::string pulse_endpoint_id(Flow flow, std::string_view device_name);

// Bluetooth endpoints as the endpoint list describes them. The enumerator tells the
// profiles apart: "BTHHFENUM" for hands-free (HSP/HFP), "BTHLEDEVICE" for LE Audio
// (BAP), "BTHENUM" for stereo (A2DP) and anything unknown. `profile` is the server's
// profile property ("a2dp_sink", "headset_head_unit", "a2dp-sink", "bap-sink" ...).
std::string bluetooth_enumerator(std::string_view profile);
// The device address "AA:BB:CC:DD:EE:FF" as a container id
// ("00000000-0000-0000-0000-AABBCCDDEEFF"), so every face of a headset shares it;
// nothing when the text is not an address.
std::optional<std::string> bluetooth_container(std::string_view address);

// The mark on everything this program loads into the sound server (its modules'
// arguments and the devices' properties): the process that loaded it, by id, user and
// start time. At start, what a run of ours left behind (it was killed or crashed) is
// recognised by it and removed; what carries another's mark, or none, is left alone.
struct OwnerMark {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint64_t start = 0;  // the process's start in clock ticks since boot; 0 unknown
    bool operator==(const OwnerMark&) const = default;
};
// This process's mark.
OwnerMark own_mark();
// The mark as device properties ("brannock.owner=... brannock.owner.uid=... ...").
std::string mark_properties(const OwnerMark& m);
// The mark a module's argument carries, if any.
std::optional<OwnerMark> mark_of_arguments(std::string_view arguments);
// Whether a marked object is a leftover of ours: our user's, and its process no longer
// runs (gone, or its id now names a process that started at another time).
bool is_leftover(const OwnerMark& mark, const OwnerMark& self);

// Whether a PulseAudio-compatible server answers a connection within `timeout`
// (never starts a server).
bool pulse_server_answers(std::chrono::milliseconds timeout, const std::optional<std::string>& server = std::nullopt);

}  // namespace bnk::platform::pulse
