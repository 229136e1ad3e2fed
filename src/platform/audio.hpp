#pragma once
// The machine's audio: endpoints, their properties and default roles, audio clients
// (shared, low-latency and exclusive; capture, render and loopback), stream events,
// per-process audio sessions, per-application default endpoints and the system
// default endpoint. The shape follows the operating-system audio stack the product
// was designed around, so code above it keeps its steps, flags and texts; the "sim"
// machine and the Linux backends implement it.
//
// Every failure carries a result code and a message, as the platform reports it;
// `AudioError::describe()` is the "platform's description" that user texts embed.
#include "platform/app_names.hpp"
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"

namespace bnk::platform {

// Data flow of an endpoint, with the numbers the audio stack uses.
enum class Flow : std::uint32_t { Render = 0, Capture = 1 };
// "render" or "capture".
std::string_view flow_text(Flow f);

// Default-device roles.
enum class Role : std::uint32_t { Console = 0, Multimedia = 1, Communications = 2 };

// Endpoint states; masks combine them.
enum class EndpointState : std::uint32_t { Active = 0x1, Disabled = 0x2, NotPresent = 0x4, Unplugged = 0x8 };
inline constexpr std::uint32_t kStateActive = 0x1;
inline constexpr std::uint32_t kStateAll = 0xF;

// Endpoint form factors.
namespace form_factor {
inline constexpr std::uint32_t RemoteNetworkDevice = 0, Speakers = 1, LineLevel = 2, Headphones = 3,
                               Microphone = 4, Headset = 5, Handset = 6, DigitalPassthrough = 7, Spdif = 8,
                               DigitalDisplay = 9, Unknown = 10;
}

// Result codes (the values of the audio stack, so texts read as users will search them).
namespace audio_code {
inline constexpr std::uint32_t NotImplemented = 0x80004001;       // E_NOTIMPL
inline constexpr std::uint32_t NoInterface = 0x80004002;          // E_NOINTERFACE
inline constexpr std::uint32_t Fail = 0x80004005;                 // E_FAIL
inline constexpr std::uint32_t InvalidArg = 0x80070057;           // E_INVALIDARG
inline constexpr std::uint32_t NotFound = 0x80070490;             // E_NOTFOUND
inline constexpr std::uint32_t NotInitialized = 0x88890001;
inline constexpr std::uint32_t AlreadyInitialized = 0x88890002;
inline constexpr std::uint32_t WrongEndpointType = 0x88890003;
inline constexpr std::uint32_t DeviceInvalidated = 0x88890004;
inline constexpr std::uint32_t NotStopped = 0x88890005;
inline constexpr std::uint32_t BufferTooLarge = 0x88890006;
inline constexpr std::uint32_t OutOfOrder = 0x88890007;
inline constexpr std::uint32_t UnsupportedFormat = 0x88890008;
inline constexpr std::uint32_t InvalidSize = 0x88890009;
inline constexpr std::uint32_t DeviceInUse = 0x8889000A;
inline constexpr std::uint32_t ExclusiveModeNotAllowed = 0x8889000E;
inline constexpr std::uint32_t EventHandleNotSet = 0x88890014;
inline constexpr std::uint32_t BufferSizeError = 0x88890016;
inline constexpr std::uint32_t BufferSizeNotAligned = 0x88890019;
inline constexpr std::uint32_t InvalidDevicePeriod = 0x88890020;
}  // namespace audio_code

struct AudioError {
    std::uint32_t code = audio_code::Fail;
    std::string message;
    // Whether the code is the platform's own to show. The Linux backends keep the codes for
    // the callers' checks and say what happened in the message alone.
    bool shown_code = true;
    // Words made in advance (static storage) in place of `message`: a failure met on a
    // real-time thread (a device's calls in its cycle) is told without allocating, and the
    // words are made where it is reported, off that thread.
    const char* fixed = nullptr;
    std::string_view text() const { return fixed ? std::string_view(fixed) : std::string_view(message); }
    // "message (0x88890004)", or the message alone
    std::string describe() const;
};

template <class T>
using AudioResult = std::expected<T, AudioError>;
using AudioStatus = std::expected<void, AudioError>;

inline std::unexpected<AudioError> audio_fail(std::uint32_t code, std::string message) {
    return std::unexpected<AudioError>(AudioError{code, std::move(message)});
}
// Words of static storage (a literal) are carried as they are: nothing is allocated.
inline std::unexpected<AudioError> audio_fail(std::uint32_t code, const char* fixed) {
    return std::unexpected<AudioError>(AudioError{code, {}, true, fixed});
}
// A failure told in words only (see AudioError::shown_code).
inline std::unexpected<AudioError> audio_fail_in_words(std::uint32_t code, std::string message) {
    return std::unexpected<AudioError>(AudioError{code, std::move(message), false});
}
inline std::unexpected<AudioError> audio_fail_in_words(std::uint32_t code, const char* fixed) {
    return std::unexpected<AudioError>(AudioError{code, {}, false, fixed});
}

// For the machines a user of this system meets (the sound servers' backends, and the
// simulated machine the program falls back on): their failures keep the codes for the
// callers' checks and say in words what happened, with no code of another system. Such a
// machine's namespace takes this `audio_fail` with a using-declaration.
namespace in_words {
inline std::unexpected<AudioError> audio_fail(std::uint32_t code, std::string message) {
    return audio_fail_in_words(code, std::move(message));
}
inline std::unexpected<AudioError> audio_fail(std::uint32_t code, const char* fixed) {
    return audio_fail_in_words(code, fixed);
}
}  // namespace in_words

// A wave format as the audio stack describes one: the plain header and, when
// `extra_size` is at least 22, the extensible part (valid bits, channel mask, sub-format).
struct WaveFormat {
    static constexpr std::uint16_t kTagPcm = 1;
    static constexpr std::uint16_t kTagFloat = 3;
    static constexpr std::uint16_t kTagExtensible = 0xFFFE;

    std::uint16_t tag = kTagExtensible;
    std::uint16_t channels = 2;
    std::uint32_t sample_rate = 48000;
    std::uint32_t bytes_per_second = 384000;
    std::uint16_t block_align = 8;
    std::uint16_t bits = 32;  // container bits
    std::uint16_t extra_size = 22;
    std::uint16_t valid_bits = 32;
    std::uint32_t channel_mask = 0x3;
    std::array<std::uint8_t, 16> sub_format{};

    // Sub-format GUIDs in their byte order.
    static const std::array<std::uint8_t, 16> kSubFloat;
    static const std::array<std::uint8_t, 16> kSubPcm;

    bool is_extensible() const { return tag == kTagExtensible && extra_size >= 22; }
    // IEEE float samples (plain float tag, or the extensible float sub-format).
    bool is_float() const;

    // An extensible format; block align and byte rate follow from the rest.
    static WaveFormat extensible(std::uint16_t channels, std::uint32_t rate, std::uint16_t container_bits,
                                 std::uint16_t valid_bits, std::uint32_t mask, bool is_float);
    // A plain (non-extensible) PCM or float format.
    static WaveFormat plain(std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, bool is_float);
    // "48000 Hz, 2 channels, 32-bit float (32 valid bits)"
    std::string describe() const;
};

// The lowest `n` bits set, for n below 19; 0 otherwise.
std::uint32_t low_channel_mask(std::uint32_t channels);

// Property store of an endpoint, read at once. Absent values are missing properties.
struct EndpointProperties {
    std::optional<std::string> friendly_name;   // the full friendly name
    std::optional<std::string> device_desc;     // the device description (before the parentheses)
    std::optional<std::string> interface_name;  // friendly name of the audio interface (adapter)
    std::optional<std::string> enumerator_name; // bus driver that enumerated the device
    std::optional<std::string> container_id;    // 8-4-4-4-12 upper-case hex, no braces
    std::optional<std::uint32_t> form_factor;
};

// ---- streams --------------------------------------------------------------

enum class ShareMode { Shared, Exclusive };

namespace stream_flags {
inline constexpr std::uint32_t Loopback = 0x00020000;
inline constexpr std::uint32_t EventCallback = 0x00040000;
inline constexpr std::uint32_t NoPersist = 0x00080000;
// A render stream fed by the capture that runs in the device's own cycle (see
// CaptureService::run_in_cycle), whose writer hands each block on there: where the device
// can (a node of a sound server's graph), it plays each cycle right after the capture's,
// the block made in that cycle, a cycle sooner. Ignored elsewhere.
inline constexpr std::uint32_t FollowCapture = 0x00200000;
inline constexpr std::uint32_t SrcDefaultQuality = 0x08000000;
inline constexpr std::uint32_t AutoConvertPcm = 0x80000000;
}  // namespace stream_flags

namespace packet_flags {
inline constexpr std::uint32_t DataDiscontinuity = 0x1;
inline constexpr std::uint32_t Silent = 0x2;
inline constexpr std::uint32_t TimestampError = 0x4;
}  // namespace packet_flags

// Client properties (raw capture and friends).
struct ClientProperties {
    std::uint32_t size = 16;
    bool offload = false;
    std::uint32_t category = 0;  // AudioCategory_Other
    std::uint32_t options = 0;   // 1 = raw
    static constexpr std::uint32_t kOptionRaw = 1;
};

// Device periods in 100-nanosecond units.
struct DevicePeriods {
    std::int64_t default_hns = 100000;
    std::int64_t minimum_hns = 30000;
};

// Shared-engine periods in frames.
struct EnginePeriods {
    std::uint32_t default_frames = 480;
    std::uint32_t fundamental_frames = 32;
    std::uint32_t minimum_frames = 128;
    std::uint32_t maximum_frames = 480;
};

// An auto-reset event a stream signals when it wants service. Waits run on the
// platform's time (the simulated clock on "sim").
class AudioEvent {
public:
    virtual ~AudioEvent() = default;
    virtual void signal() = 0;
    // True when signalled within `timeout`, false on a time-out.
    virtual bool wait(Nanos timeout) = 0;
    // How long after it was due the last wait returned (after the signal, or after its
    // time-out): the waiting thread's own lateness, where the event tells (0 elsewhere).
    virtual Nanos woke_late() const { return Nanos{0}; }
};

class RenderService {
public:
    virtual ~RenderService() = default;
    // A writable span of frames × block-align bytes; valid until release.
    virtual AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) = 0;
    virtual AudioStatus release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
    // True when the stream's event should also be signalled whenever fresh audio is ready
    // to write: a sound server that asks for audio only when its own buffer runs low gets
    // each block as soon as it exists.
    virtual bool wants_data_wakes() const { return false; }
    // The caller takes those wakes (its event is signalled for each fresh block): `on`
    // whether the device's own requests for audio should wake it too, which it wants only
    // while it holds audio the device had no room for.
    virtual void wake_on_requests(bool /*on*/) {}
    // How many times the device ran out of audio and played silence since the stream
    // opened, where the device tells (a sound server does); none where it does not.
    virtual std::optional<std::uint64_t> underflows() const { return std::nullopt; }
    // Asks the device, before its start, to keep its place through a gap: dry, it plays on
    // in silence, and audio that comes late for the time it played is dropped, so a stall
    // costs what it held up and the delay stays what it was (a sound server's stream
    // without a prebuffer). Its writer must then keep ahead of it: audio that lands behind
    // where it plays is dropped until the writer catches up. False where it cannot; a dry
    // device then waits for more and plays all that follows late by the gap.
    virtual bool keep_time() { return false; }
    // Whether it does so now (from its start on).
    virtual bool keeps_time() const { return false; }
    // On a device that keeps its place: the next audio handed on goes `frames` further on,
    // the device playing silence there (a writer fallen behind where it plays catches up
    // at once, without making up that silence). False where it cannot.
    virtual bool skip_ahead(std::uint32_t /*frames*/) { return false; }
    // True where the server plays and records on one clock, a cycle at a time (PipeWire):
    // a recording's audio then reaches the stream in step with what the server takes, and
    // less margin above that keeps it from running dry.
    virtual bool one_clock_with_capture() const { return false; }
    // `idle`: nothing is to be played for a while. A sound server's stream then stops
    // asking and playing (what it held is dropped) until audio comes again, `idle` false,
    // which finds it empty, as a fresh stream; the audio written next starts it. Where the
    // device cannot, it goes on asking.
    virtual void set_idle(bool /*idle*/) {}
    // What the device itself adds before it plays what the stream handed it (frames at the
    // stream's rate): a sound server's latency of the device beyond the stream's buffer,
    // where the device tells; none where it does not. Safe to call from any thread.
    virtual std::optional<std::int32_t> device_latency() const { return std::nullopt; }
    // False while the device holds what it was given without playing it (a sound server's
    // stream before it started, or after it ran dry until it has enough again): what is
    // queued then tells nothing of the pace it plays at.
    virtual bool playing() const { return true; }
    // The frame the device plays now, counted on the stream from its start, from the
    // server's own timing of the stream: it moves with the device's clock, not with when
    // the caller runs. None where the device does not tell, or has not told for a while.
    // Safe to call from any thread.
    virtual std::optional<double> position() const { return std::nullopt; }

    // True where the device plays each frame at its place on the clock of the capture it
    // came from, a fixed delay after it (a node of a sound server's graph that shares the
    // capture's clock): the caller hands every frame on as it comes, with its place
    // (place_next), and keeps no level of its own; the device keeps the delay. Such a device
    // wakes the caller only when it is lost.
    virtual bool keeps_places() const { return false; }
    // The cycle such a device plays in (frames at the stream's rate): the graph's, once it
    // told one, else the one the stream asked for. None where the device has no cycle.
    virtual std::optional<std::uint32_t> cycle_frames() const { return std::nullopt; }
    // The capture's position (CapturePacket::device_position) of the next frame released.
    virtual void place_next(std::int64_t /*position*/) {}
    // Frames the delay holds beyond the least the device needs (a safety buffer); a change
    // is made a frame at a time.
    virtual void set_extra_delay(std::uint32_t /*frames*/) {}
    // The delay kept now: frames from a frame's place to the cycle that plays it, once the
    // audio began.
    virtual std::optional<std::uint32_t> kept_delay() const { return std::nullopt; }
    // What the listener missed, since the stream opened.
    struct PlaceGaps {
        std::uint64_t dry = 0;     // cycles whose audio had not come in time (played as silence)
        std::uint64_t silent = 0;  // frames of that silence
        std::uint64_t late = 0;    // frames that came after their time and were left out
        std::uint64_t missed = 0;  // cycles the device ran without the stream (its audio lost)
    };
    virtual PlaceGaps place_gaps() const { return {}; }
};

struct CapturePacket {
    std::span<const std::byte> data;  // frames × block-align bytes
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;          // packet_flags
    std::uint64_t device_position = 0;
    // How many breaks a DataDiscontinuity stands for, where the device tells (0: one).
    std::uint32_t breaks = 0;
    // Cycles since the last packet that the device's graph ran the stream so late in that
    // the nodes after it had little of the cycle left, where the device tells: a stall of
    // the thread, which the graph may not have waited for, though a recorder after the
    // program's outputs can miss that cycle. On a sound server that hands the audio over to
    // be taken in time, 1 where the program had not taken it and some was lost (the
    // packet's place jumps by it): its own lateness, not the server's discontinuity.
    std::uint32_t late = 0;
};

class CaptureService {
public:
    virtual ~CaptureService() = default;
    // Frames in the next packet; 0 when none is waiting.
    virtual AudioResult<std::uint32_t> next_packet_size() = 0;
    virtual AudioResult<CapturePacket> get_buffer() = 0;
    virtual AudioStatus release_buffer(std::uint32_t frames) = 0;
    // True when losing the device (or the sound server) also signals the stream's event,
    // so a thread waiting on it learns of the loss without a time-out of its own.
    virtual bool event_on_loss() const { return false; }
    // True while no audio comes for a while of the server's own that it ends by itself (its
    // session manager starting again, which links the stream anew): nothing is lost for good
    // meanwhile, and a caller's own time-out for audio that stopped coming waits too. Where
    // the wait is over without the audio, the stream's calls fail. Safe to call from any
    // thread.
    virtual bool awaiting_server() const { return false; }
    // How long a sample takes from the device to the stream's buffer (frames): a sound
    // server's latency of the source, where it tells; none where it does not. Below zero
    // on a monitor, which hands on what its sink renders before the sink plays it. Safe to
    // call from any thread.
    virtual std::optional<std::int32_t> device_latency() const { return std::nullopt; }
    // The frame the device takes in now, counted on the stream from its start, from the
    // server's own timing of the stream (see RenderService::position).
    virtual std::optional<double> position() const { return std::nullopt; }
    // Where the device's own real-time cycle can take the packets: `fn(ctx)` is called
    // there each time a packet is waiting, in place of signalling the stream's event
    // (which still tells of a loss), so that what the reader does with them waits for no
    // other thread's wake. False where the device cannot. With `fn` null the event takes
    // over again, once no call is in progress.
    virtual bool run_in_cycle(void (*fn)(void*), void* ctx) {
        (void)fn;
        (void)ctx;
        return false;
    }
};

// One audio client on an endpoint (or on the process-loopback device).
class AudioClient {
public:
    virtual ~AudioClient() = default;
    virtual AudioStatus set_client_properties(const ClientProperties& p) = 0;
    virtual AudioResult<WaveFormat> mix_format() = 0;
    virtual AudioResult<DevicePeriods> device_period() = 0;
    // Support query without a closest match.
    virtual AudioStatus is_format_supported(ShareMode mode, const WaveFormat& f) = 0;
    // Low-latency shared engine (only on clients activated with `low_latency`).
    virtual AudioResult<EnginePeriods> shared_engine_period(const WaveFormat& f) = 0;
    virtual AudioStatus initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_hns,
                                   std::int64_t periodicity_hns, const WaveFormat& f) = 0;
    virtual AudioStatus initialize_shared_stream(std::uint32_t flags, std::uint32_t period_frames,
                                                 const WaveFormat& f) = 0;
    virtual AudioResult<std::uint32_t> buffer_size() = 0;
    virtual AudioResult<std::uint32_t> current_padding() = 0;
    virtual AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) = 0;
    virtual AudioStatus start() = 0;
    virtual AudioStatus stop() = 0;
    virtual AudioResult<std::shared_ptr<RenderService>> render_service() = 0;
    virtual AudioResult<std::shared_ptr<CaptureService>> capture_service() = 0;
};

// ---- sessions and volumes -------------------------------------------------

enum class SessionState : std::uint32_t { Inactive = 0, Active = 1, Expired = 2 };

// One audio session: a process's streams on one endpoint, with its volume and meter.
class AudioSession {
public:
    virtual ~AudioSession() = default;
    virtual AudioResult<std::uint32_t> process_id() = 0;
    virtual AudioResult<std::string> instance_id() = 0;
    virtual AudioResult<std::string> display_name() = 0;
    virtual AudioResult<std::string> icon_path() = 0;
    virtual AudioResult<bool> is_system_sounds() = 0;
    virtual AudioResult<SessionState> state() = 0;
    virtual AudioResult<float> volume() = 0;
    virtual AudioStatus set_volume(float v) = 0;
    virtual AudioResult<bool> mute() = 0;
    virtual AudioStatus set_mute(bool m) = 0;
    virtual AudioResult<float> peak() = 0;
    // How often `peak` is read. A sound server measures stretches no shorter than that
    // (each stretch is a message to this client), so a reading is still the peak since
    // the one before; elsewhere it changes nothing.
    virtual void set_peak_interval(std::chrono::milliseconds) {}
    // The id the app's sandbox gives it ("org.example.App"), where a sound server knows
    // one; empty elsewhere.
    virtual AudioResult<std::string> app_id() { return std::string(); }
    // The role its stream states ("music", "game", "phone"), lower case, where a sound
    // server knows one; empty elsewhere.
    virtual AudioResult<std::string> media_role() { return std::string(); }
};

class SessionManager {
public:
    virtual ~SessionManager() = default;
    virtual AudioResult<std::vector<std::shared_ptr<AudioSession>>> sessions() = 0;
};

// Master volume, mute and meter of an endpoint.
class EndpointVolume {
public:
    virtual ~EndpointVolume() = default;
    virtual AudioResult<float> volume() = 0;
    virtual AudioStatus set_volume(float v) = 0;
    virtual AudioResult<bool> mute() = 0;
    virtual AudioStatus set_mute(bool m) = 0;
    virtual AudioResult<float> peak() = 0;
    // As for a session.
    virtual void set_peak_interval(std::chrono::milliseconds) {}
};

// ---- endpoints and the enumerator -----------------------------------------

class AudioEndpoint {
public:
    virtual ~AudioEndpoint() = default;
    virtual AudioResult<std::string> id() const = 0;
    virtual Flow flow() const = 0;
    virtual AudioResult<EndpointState> state() const = 0;
    virtual AudioResult<EndpointProperties> properties() const = 0;
    // A fresh audio client; `low_latency` asks for the client with shared-engine periods
    // (refused with NoInterface where the endpoint has none).
    virtual AudioResult<std::unique_ptr<AudioClient>> activate_client(bool low_latency = false) = 0;
    virtual AudioResult<std::shared_ptr<EndpointVolume>> activate_endpoint_volume() = 0;
    virtual AudioResult<std::shared_ptr<SessionManager>> activate_session_manager() = 0;
};

struct DeviceNotification {
    enum class Kind { Added, Removed, StateChanged, DefaultChanged, PropertyChanged };
    Kind kind = Kind::Added;
    std::string id;  // empty for "no default any more"
    Flow flow = Flow::Render;
    Role role = Role::Console;
    EndpointState state = EndpointState::Active;
};

// Keeps a notification registration alive; dropping it unregisters.
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> release) : release_(std::move(release)) {}
    Subscription(Subscription&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

private:
    std::function<void()> release_;
};

using DeviceListener = std::function<void(const DeviceNotification&)>;

// The device-change listeners of one audio machine. Listeners are called without the
// set's lock, so a listener may call back into the machine or (un)register.
class DeviceListenerSet : public std::enable_shared_from_this<DeviceListenerSet> {
public:
    // The subscription unregisters the listener; it may outlive the set.
    Subscription add(DeviceListener listener);
    void notify(const std::vector<DeviceNotification>& notifications);

private:
    std::mutex m_;
    std::map<std::uint64_t, DeviceListener> listeners_;
    std::uint64_t next_ = 1;
};

class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = default;
    // Endpoints of a flow whose state is in `state_mask`, in the machine's order.
    virtual AudioResult<std::vector<std::shared_ptr<AudioEndpoint>>> endpoints(Flow flow,
                                                                                std::uint32_t state_mask) = 0;
    virtual AudioResult<std::shared_ptr<AudioEndpoint>> device(std::string_view id) = 0;
    // NotFound when the flow has no default for the role.
    virtual AudioResult<std::shared_ptr<AudioEndpoint>> default_endpoint(Flow flow, Role role) = 0;
    // Device added/removed/state/default/property changes. The listener runs on the
    // thread that made the change and must not call back into the machine's scripts.
    virtual AudioResult<Subscription> register_listener(DeviceListener listener) = 0;
};

// Per-application default endpoints. Paths are device-interface paths as the routing
// code builds them; a null path clears the process's own choice.
class AppEndpointPolicy {
public:
    virtual ~AppEndpointPolicy() = default;
    // 0 or 1: which of the two known interface variants answered.
    virtual int variant() const = 0;
    virtual AudioStatus set_persisted_default_endpoint(std::uint32_t pid, Flow flow, Role role,
                                                       std::optional<std::string> path) = 0;
    virtual AudioResult<std::optional<std::string>> persisted_default_endpoint(std::uint32_t pid, Flow flow,
                                                                               Role role) = 0;
    virtual AudioStatus clear_all_persisted_endpoints() = 0;
};

// The system default endpoint and endpoint names.
class SystemEndpointPolicy {
public:
    virtual ~SystemEndpointPolicy() = default;
    virtual AudioStatus set_default_endpoint(std::string_view id, Role role) = 0;
    // Writes the device description (the part of the name before the parentheses).
    virtual AudioStatus set_device_description(std::string_view id, std::string_view description) = 0;
};

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
    std::string exe;  // application identity: lower-case file name ("discord", "discord.exe")
};

// The application identity of an image path: the text after the last "\" or "/",
// lower-cased.
std::string exe_name_of_path(std::string_view path);
// The identity of a Linux process: its executable's file name, lower-cased ("spotify").
std::string linux_app_identity(std::string_view base_name);
// Path prefix and flow suffixes of device-interface paths.
inline constexpr std::string_view kDeviceInterfacePrefix = "\\\\?\\SWD#MMDEVAPI#";
inline constexpr std::string_view kRenderInterfaceSuffix = "#{e6327cad-dcec-4949-ae8a-991e976a79d2}";
inline constexpr std::string_view kCaptureInterfaceSuffix = "#{2eef81be-33fa-4800-9670-1cd474972c3f}";
// The endpoint id inside a device-interface path (the text itself when undecorated).
std::string endpoint_id_of_interface_path(std::string_view path, Flow flow);

// Everything audio on the machine.
class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    virtual AudioResult<std::shared_ptr<DeviceEnumerator>> create_enumerator() = 0;
    // An auto-reset event, unsignalled.
    virtual AudioResult<std::shared_ptr<AudioEvent>> create_event() = 0;
    virtual AudioResult<std::shared_ptr<AppEndpointPolicy>> app_endpoint_policy() = 0;
    virtual AudioResult<std::shared_ptr<SystemEndpointPolicy>> system_endpoint_policy() = 0;
    // A loopback client on what a process tree plays (`include_tree`), or on everything
    // except it. Initialise it in shared mode with the loopback flag and a format of
    // your choosing.
    virtual AudioResult<std::unique_ptr<AudioClient>> activate_process_loopback(std::uint32_t pid,
                                                                                bool include_tree) = 0;
    // Full image path of a process; none for pid 0, a process gone or one not readable.
    virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
    // Every running process (empty when the snapshot cannot be taken).
    virtual std::vector<ProcessEntry> process_snapshot() = 0;
    virtual std::uint32_t own_pid() = 0;
    // How an app's volume sounds: a session at volume v plays at the gain v^power. 1 where
    // the volume is an amplitude factor; 3 on a sound server's percentage scale (the one
    // its mixer shows, where 50 % is about -18 dB).
    virtual float session_volume_power() const { return 1.0f; }
};

// An audio system that has no devices to offer on this platform yet: every call
// fails with `reason`, so texts read e.g. "Could not open the audio device enumerator: <reason>".
std::shared_ptr<AudioSystem> make_unavailable_audio(std::string reason);

}  // namespace bnk::platform
