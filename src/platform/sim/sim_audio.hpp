#pragma once
// The simulated machine's audio: scripted endpoints, microphones fed from generators,
// sample buffers or WAV files, render endpoints that record what was played, loopback
// of what was rendered, processes that play into sessions, per-application default
// endpoints. Device time moves with the clock: with a SimClock, `advance` steps the
// time from one device period to the next and waits, after each step, until every
// stream thread it woke has gone back to waiting, so a test sees the same result on
// every run and 3 s of device time take milliseconds. The thread that starts an
// event-driven stream is taken to be the one that waits on its event; a step also
// waits for it to reach that wait the first time. With any other clock a driver
// thread follows real time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.hpp"
#include "result.hpp"

namespace bnk::platform::sim {

// A signal that a capture endpoint delivers (or a simulated process plays).
class SignalSource {
public:
    virtual ~SignalSource() = default;
    // Fills `out` (frames × channels, interleaved) with frames [pos, pos + frames) of the
    // signal at `rate`. Called on the machine's side only.
    virtual void fill(std::span<float> out, std::uint32_t channels, std::uint32_t rate, std::uint64_t pos) = 0;
};

// A sine of `freq` Hz and peak `amplitude`, the same on every channel.
std::shared_ptr<SignalSource> sine_source(double freq, float amplitude);
std::shared_ptr<SignalSource> silence_source();
// One constant value per channel (the last value repeats for further channels).
std::shared_ptr<SignalSource> constant_source(std::vector<float> per_channel);
// Interleaved samples at 48 kHz with their channel count; zeros after the end unless
// `loop`. Other rates and channel counts are served by nearest frame and channel.
std::shared_ptr<SignalSource> samples_source(std::vector<float> interleaved, std::uint32_t channels,
                                             bool loop = false);
// `inner` heard `delay_frames` later and scaled by `gain` (a talker reaching a second
// microphone across the room).
std::shared_ptr<SignalSource> delayed_source(std::shared_ptr<SignalSource> inner, std::uint64_t delay_frames,
                                             float gain);
// The sum of several sources.
std::shared_ptr<SignalSource> mixed_source(std::vector<std::shared_ptr<SignalSource>> parts);
// The samples of a WAV file (16-, 24- or 32-bit integer or 32-bit float PCM, any rate
// treated as 48 kHz frames).
Result<std::shared_ptr<SignalSource>> wav_source(const std::string& path, bool loop = false);

// One scripted endpoint.
struct SimEndpointSetup {
    std::string id;
    Flow flow = Flow::Render;
    std::string name;             // full friendly name
    std::string description;      // device description; derived from name when empty
    std::string interface_name;   // adapter name; derived from name when empty
    std::string enumerator = "HDAUDIO";
    std::optional<std::string> container_id;
    std::uint32_t form_factor = form_factor::Unknown;
    EndpointState state = EndpointState::Active;
    WaveFormat mix_format = WaveFormat::extensible(2, 48000, 32, 32, 0x3, true);
    DevicePeriods periods{};
    EnginePeriods engine_periods{};
    bool low_latency_client = true;     // offers shared-engine periods
    bool converts = true;               // shared mode converts other formats to the mix format
    bool raw_capture = true;            // accepts raw capture
    bool exclusive_allowed = true;
    // Exclusive formats accepted: bit 0 float32, 1 int32 container/24 valid, 2 int24, 3 int16.
    std::uint32_t exclusive_formats = 0xF;
    std::uint32_t exclusive_alignment_frames = 0;  // 0: any period is aligned
    std::uint32_t shared_buffer_frames = 0;        // 0: max(requested, 2 periods)
    std::uint32_t low_latency_buffer_frames = 0;   // 0: 4 periods
    std::uint32_t packet_frames = 0;               // capture packet size; 0: the stream period
    // A capture device with a clock of its own: it runs this many parts per million fast
    // (negative: slow) against the machine's time.
    double clock_ppm = 0.0;
    // Packet jitter: up to this many due packets are held back now and then (delivered
    // late, in a burst), in a fixed pseudo-random pattern.
    std::uint32_t jitter_packets = 0;
    bool name_readable = true;

    static SimEndpointSetup speakers(std::string id, std::string name);
    static SimEndpointSetup headphones(std::string id, std::string name);
    static SimEndpointSetup microphone(std::string id, std::string name);
};

// Faults a test can switch on.
enum class SimFault {
    EnumeratorCreate,   // the device enumerator cannot be created
    ListRender,         // listing render endpoints fails
    ListCapture,        // listing capture endpoints fails
    AppPolicy,          // the per-application policy cannot be activated
    ProcessLoopback,    // per-process loopback is refused
};

class SimAudio final : public AudioSystem, public std::enable_shared_from_this<SimAudio> {
public:
    // Uses `clock`; when it is a SimClock, time moves only through `advance`.
    explicit SimAudio(std::shared_ptr<Clock> clock);
    ~SimAudio() override;
    SimAudio(const SimAudio&) = delete;
    SimAudio& operator=(const SimAudio&) = delete;

    // AudioSystem
    AudioResult<std::shared_ptr<DeviceEnumerator>> create_enumerator() override;
    AudioResult<std::shared_ptr<AudioEvent>> create_event() override;
    AudioResult<std::shared_ptr<AppEndpointPolicy>> app_endpoint_policy() override;
    AudioResult<std::shared_ptr<SystemEndpointPolicy>> system_endpoint_policy() override;
    AudioResult<std::unique_ptr<AudioClient>> activate_process_loopback(std::uint32_t pid,
                                                                        bool include_tree) override;
    std::optional<std::string> process_image_path(std::uint32_t pid) override;
    std::vector<ProcessEntry> process_snapshot() override;
    std::uint32_t own_pid() override;

    // ---- endpoints ----
    void add_endpoint(SimEndpointSetup setup);
    // Gone for good: the endpoint is no longer present; its streams are invalidated.
    void remove_endpoint(std::string_view id);
    // Unplugged, disabled or active again; leaving Active invalidates the streams.
    void set_state(std::string_view id, EndpointState state);
    void unplug(std::string_view id) { set_state(id, EndpointState::Unplugged); }
    void set_default(Flow flow, Role role, std::string_view id);
    // Console, multimedia and communications at once.
    void set_default(Flow flow, std::string_view id);
    void clear_default(Flow flow);
    void rename(std::string_view id, std::string name);
    // The endpoint's shared-mode mix format changes, as a Bluetooth headset's does when
    // it switches profile; streams open on it are invalidated.
    void set_mix_format(std::string_view id, WaveFormat format);
    // Another application holds the endpoint in exclusive mode (or lets go): exclusive
    // opens are refused as "in use"; shared streams still mix.
    void hold_exclusive(std::string_view id, bool held);
    void set_source(std::string_view id, std::shared_ptr<SignalSource> source);
    // A virtual cable: the capture endpoint records what is played on the render one
    // (while it has no source of its own), as the virtual microphones do.
    void connect_cable(std::string_view render_id, std::string_view capture_id);
    // The next `count` packets of every capture stream on the endpoint carry `flags`.
    void flag_next_packets(std::string_view id, std::uint32_t count, std::uint32_t flags);
    // What the render endpoint played: interleaved at its mix format's channel count.
    std::vector<float> rendered(std::string_view id) const;
    // On (the default): everything rendered is kept for rendered(). Off: only the last
    // two seconds of each endpoint, so a long run's memory stays flat.
    void keep_rendered(bool all);
    std::uint32_t channels(std::string_view id) const;
    void clear_rendered(std::string_view id);
    // Frames a render stream could not supply in time (silence was played instead).
    std::uint64_t underrun_frames(std::string_view id) const;
    // How many streams run on the endpoint (started, not stopped or invalidated).
    std::size_t running_streams(std::string_view id) const;
    // How many threads are blocked waiting on one of the machine's stream events.
    std::size_t blocked_waiters() const;

    // ---- processes and sessions ----
    void add_process(std::uint32_t pid, std::string image_path, std::uint32_t parent_pid = 0);
    // The process ends: its sessions expire and its image path can no longer be read.
    void exit_process(std::uint32_t pid);
    // The process plays `source` into a session on `endpoint_id` (render or capture);
    // without an endpoint, on its own persisted default for the flow, else the
    // system default. Returns the session's instance id.
    std::string play(std::uint32_t pid, std::shared_ptr<SignalSource> source,
                     std::optional<std::string> endpoint_id = std::nullopt, std::string display_name = {},
                     Flow flow = Flow::Render);
    // The process records from a capture endpoint (without one, its own default or the
    // system's): an active session, or an idle one (the microphone picked but not
    // recording). Returns the session's instance id.
    std::string record(std::uint32_t pid, std::optional<std::string> endpoint_id, std::string display_name,
                       bool active = true);
    // The session's stream states a media role ("music", "game"), as a sound server tells.
    void set_session_role(std::string_view instance_id, std::string role);
    // The session stops playing and turns inactive.
    void stop_playing(std::string_view instance_id);
    // The system sounds session on a render endpoint.
    void add_system_sounds(std::string_view endpoint_id);
    void set_fault(SimFault f, bool on);
    // On (the default): a loopback capture of a render endpoint gets no packets while
    // nothing plays there (no client render stream runs and no session is active).
    void set_loopback_needs_playback(bool on);

    // ---- time ----
    // Moves the simulated clock (SimClock only) by `d`, period by period.
    void advance(Nanos d);
    // Real-time driving for clocks other than SimClock (the program's embedded default).
    void start_driver();
    void stop_driver();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// A machine with the product's own virtual endpoints, VB-Audio cable endpoints carrying
// the product's names, a USB microphone, speakers and a headset, for tests and the
// program's embedded default.
void add_standard_endpoints(SimAudio& audio);

// The endpoint ids of one simulated Bluetooth headset (empty where it has no such face).
struct SimHeadset {
    std::string stereo;      // stereo render (A2DP, or LE Audio)
    std::string hands_free;  // Hands-Free render (Classic only)
    std::string mic;         // capture
    std::string container;
};
// A Bluetooth Classic headset "model": "Headphones (model Stereo)" (A2DP, 48 kHz stereo)
// and the Hands-Free pair "Headset (model Hands-Free AG Audio)" (16 kHz mono), all three
// sharing `container`.
SimHeadset add_bluetooth_headset(SimAudio& audio, std::string_view model, std::string container);
// An LE Audio headset: "Headphones (model LE Audio)" and "Headset (model LE Audio)",
// stereo and the microphone at once.
SimHeadset add_le_audio_headset(SimAudio& audio, std::string_view model, std::string container);
// A Classic headset's stereo face drops to the phone format of call mode (16 kHz mono),
// or goes back to 48 kHz stereo.
void set_headset_call_format(SimAudio& audio, const SimHeadset& headset, bool call);

}  // namespace bnk::platform::sim
