#pragma once
// The PulseAudio backend's conversions, snapshots of the server's objects, and the
// event and lock its threads share. Only the backend's .cpp files include this (it
// brings in the libpulse headers).
#include "platform/lateness.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/pulse_loop.hpp"
#include "platform/linux/server_client.hpp"

#include <poll.h>
#include <pulse/pulseaudio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bnk::platform::pulse {

namespace detail {

constexpr std::string_view kLog = "brannock_lib::platform::pulse";

constexpr const char* kInvalidated = "The device is no longer on the sound server";
constexpr const char* kNotRunning = "The audio service is not running";
constexpr const char* kNotFound = "Element not found";

inline std::unexpected<AudioError> invalidated() { return audio_fail(audio_code::DeviceInvalidated, kInvalidated); }
inline std::unexpected<AudioError> not_running() { return audio_fail(audio_code::Fail, kNotRunning); }
inline std::unexpected<AudioError> not_found() { return audio_fail(audio_code::NotFound, kNotFound); }

// The device periods this backend asks the server for.
constexpr DevicePeriods kPeriods = kServerPeriods;

// ---- ids ----

inline std::optional<std::pair<Flow, std::string>> parse_id(std::string_view id) {
    constexpr std::string_view render = "{0.0.0.00000000}.{";
    constexpr std::string_view capture = "{0.0.1.00000000}.{";
    Flow flow;
    if (id.starts_with(render)) flow = Flow::Render;
    else if (id.starts_with(capture)) flow = Flow::Capture;
    else return std::nullopt;
    id.remove_prefix(render.size());
    if (id.size() < 2 || !id.ends_with('}')) return std::nullopt;
    id.remove_suffix(1);
    return std::pair{flow, std::string(id)};
}

// ---- formats ----

inline std::optional<pa_sample_format_t> sample_format_of(const WaveFormat& f) {
    const auto valid = f.is_extensible() ? f.valid_bits : f.bits;
    if (f.is_float()) return f.bits == 32 ? std::optional(PA_SAMPLE_FLOAT32LE) : std::nullopt;
    if (f.tag != WaveFormat::kTagPcm && !(f.is_extensible() && f.sub_format == WaveFormat::kSubPcm))
        return std::nullopt;
    switch (f.bits) {
        case 16: return PA_SAMPLE_S16LE;
        case 24: return PA_SAMPLE_S24LE;
        case 32: return valid == 24 ? PA_SAMPLE_S24_32LE : PA_SAMPLE_S32LE;
        default: return std::nullopt;
    }
}

// Speaker positions of the channel-mask bits, in bit order.
constexpr pa_channel_position_t kMaskPositions[] = {
    PA_CHANNEL_POSITION_FRONT_LEFT,  PA_CHANNEL_POSITION_FRONT_RIGHT,         PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE,         PA_CHANNEL_POSITION_REAR_LEFT,           PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER, PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER, PA_CHANNEL_POSITION_SIDE_LEFT,           PA_CHANNEL_POSITION_SIDE_RIGHT,
    PA_CHANNEL_POSITION_TOP_CENTER,  PA_CHANNEL_POSITION_TOP_FRONT_LEFT,      PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT, PA_CHANNEL_POSITION_TOP_REAR_LEFT,   PA_CHANNEL_POSITION_TOP_REAR_CENTER,
    PA_CHANNEL_POSITION_TOP_REAR_RIGHT};

inline pa_channel_map channel_map_of(const WaveFormat& f) {
    pa_channel_map map;
    if (f.channels == 1) {
        // One channel is heard on every speaker, as the system's mono streams expect.
        pa_channel_map_init_mono(&map);
        return map;
    }
    const std::uint32_t mask = f.is_extensible() ? f.channel_mask : 0;
    if (mask != 0 && static_cast<std::uint32_t>(__builtin_popcount(mask)) == f.channels) {
        map.channels = static_cast<std::uint8_t>(f.channels);
        unsigned c = 0;
        for (unsigned bit = 0; bit < std::size(kMaskPositions) && c < f.channels; ++bit)
            if (mask & (1u << bit)) map.map[c++] = kMaskPositions[bit];
        if (c == f.channels) return map;
    }
    pa_channel_map_init_extend(&map, f.channels, PA_CHANNEL_MAP_WAVEEX);
    return map;
}

inline std::uint32_t mask_of(const pa_channel_map& map) {
    if (map.channels == 1) return 0x4;
    std::uint32_t mask = 0;
    for (unsigned c = 0; c < map.channels; ++c) {
        bool known = false;
        for (unsigned bit = 0; bit < std::size(kMaskPositions); ++bit)
            if (map.map[c] == kMaskPositions[bit]) {
                mask |= 1u << bit;
                known = true;
            }
        if (!known) return low_channel_mask(map.channels);
    }
    return static_cast<std::uint32_t>(__builtin_popcount(mask)) == map.channels ? mask : low_channel_mask(map.channels);
}

inline float scalar_of(const pa_cvolume& v) {
    if (!pa_cvolume_valid(&v)) return 1.0f;
    return std::clamp(static_cast<float>(pa_cvolume_max(&v)) / static_cast<float>(PA_VOLUME_NORM), 0.0f, 1.0f);
}

inline pa_volume_t volume_of_scalar(float v) {
    return static_cast<pa_volume_t>(std::lround(static_cast<double>(v) * PA_VOLUME_NORM));
}

inline std::string prop(const pa_proplist* p, const char* key) {
    const char* v = p ? pa_proplist_gets(p, key) : nullptr;
    return v ? std::string(v) : std::string();
}

// ---- snapshots of the server's objects ----

struct DevInfo {
    Flow flow = Flow::Render;
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t owner_module = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::string monitor;  // sinks: their monitor source
    bool is_monitor = false;
    std::uint32_t rate = 48000;
    std::uint32_t channels = 2;
    std::uint32_t mask = 0x3;
    pa_cvolume volume{};
    bool mute = false;
    std::string port;
    std::string bus, form, bus_path, api, device_string, klass, product, card_name;
    std::string bt_profile, bt_address;  // Bluetooth devices: the profile and the device address

    // The monitor of our own speakers sink, listed as the speakers' return.
    bool is_speakers_return() const {
        constexpr std::string_view kSuffix = ".monitor";
        return is_monitor && name.size() == kSpeakersSink.size() + kSuffix.size() && name.starts_with(kSpeakersSink) &&
               name.ends_with(kSuffix);
    }
    // The endpoint's friendly name.
    std::string display() const {
        if (is_speakers_return()) return std::string(kSpeakersReturnName);
        return description.empty() ? name : description;
    }
    // Listed as an endpoint of its flow (monitors are reached through loopback).
    bool listed() const { return !is_monitor || is_speakers_return(); }
    std::string id() const { return pulse_endpoint_id(flow, name); }
};

template <class Info>
void fill_common(DevInfo& d, const Info& i) {
    d.index = i.index;
    d.owner_module = i.owner_module;
    d.name = i.name ? i.name : "";
    d.description = i.description ? i.description : "";
    d.rate = i.sample_spec.rate;
    d.channels = i.sample_spec.channels;
    d.mask = mask_of(i.channel_map);
    d.volume = i.volume;
    d.mute = i.mute != 0;
    if (i.active_port && i.active_port->name) d.port = i.active_port->name;
    d.bus = prop(i.proplist, PA_PROP_DEVICE_BUS);
    d.form = prop(i.proplist, PA_PROP_DEVICE_FORM_FACTOR);
    d.bus_path = prop(i.proplist, PA_PROP_DEVICE_BUS_PATH);
    d.api = prop(i.proplist, PA_PROP_DEVICE_API);
    d.device_string = prop(i.proplist, PA_PROP_DEVICE_STRING);
    d.klass = prop(i.proplist, PA_PROP_DEVICE_CLASS);
    d.product = prop(i.proplist, PA_PROP_DEVICE_PRODUCT_NAME);
    d.card_name = prop(i.proplist, "alsa.card_name");
    // PulseAudio names the profile "bluetooth.protocol"; PipeWire "api.bluez5.profile".
    d.bt_profile = prop(i.proplist, "bluetooth.protocol");
    if (d.bt_profile.empty()) d.bt_profile = prop(i.proplist, "api.bluez5.profile");
    d.bt_address = prop(i.proplist, "api.bluez5.address");
    if (d.bt_address.empty() && (d.api == "bluez" || d.bus == "bluetooth")) d.bt_address = d.device_string;
}

inline DevInfo dev_of(const pa_sink_info& i) {
    DevInfo d;
    d.flow = Flow::Render;
    fill_common(d, i);
    d.monitor = i.monitor_source_name ? i.monitor_source_name : "";
    return d;
}

inline DevInfo dev_of(const pa_source_info& i) {
    DevInfo d;
    d.flow = Flow::Capture;
    fill_common(d, i);
    d.is_monitor = i.monitor_of_sink != PA_INVALID_INDEX;
    return d;
}

struct StreamRec {
    Flow flow = Flow::Render;
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t device = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t pid = 0;
    std::string app_name;
    std::string media_name;  // what a stream of no app (a module's) is called
    std::string app_id;  // the sandbox's (or the app's own) id, when the stream states one
    std::string role;    // media.role, lower case ("music", "game", "phone")
    bool system = false;
    bool corked = false;
    bool has_volume = true;
    pa_cvolume volume{};
    bool mute = false;
};

template <class Info>
StreamRec stream_of(const Info& i, Flow flow, std::uint32_t device) {
    StreamRec r;
    r.flow = flow;
    r.index = i.index;
    r.device = device;
    r.client = i.client;
    const auto pid = prop(i.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos && pid.size() < 10)
        r.pid = static_cast<std::uint32_t>(std::stoul(pid));
    r.app_name = prop(i.proplist, PA_PROP_APPLICATION_NAME);
    r.media_name = prop(i.proplist, PA_PROP_MEDIA_NAME);
    // PipeWire names a sandboxed client's app from its portal; others may state it.
    r.app_id = prop(i.proplist, "pipewire.access.portal.app_id");
    if (r.app_id.empty()) r.app_id = prop(i.proplist, PA_PROP_APPLICATION_ID);
    r.role = prop(i.proplist, PA_PROP_MEDIA_ROLE);
    for (char& c : r.role) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.system = r.role == "event";
    r.corked = i.corked != 0;
    r.has_volume = i.has_volume != 0;
    r.volume = i.volume;
    r.mute = i.mute != 0;
    return r;
}

struct Snapshot {
    std::vector<DevInfo> sinks, sources;
    std::vector<StreamRec> inputs, outputs;
    std::string default_sink, default_source;
    // Where this view stands among those told to the stream followers: a higher number
    // was read later (see `Core::views`). 0: not numbered, never told.
    std::uint64_t seq = 0;

    const DevInfo* find(Flow f, std::string_view name) const {
        for (auto& d : f == Flow::Render ? sinks : sources)
            if (d.name == name) return &d;
        return nullptr;
    }
};

// ---- an auto-reset event on an eventfd: signalling is one write, safe on the
// stream callbacks (no lock, no allocation). It notes when it was first signalled, so the
// waiter learns how late it ran (and the program's lateness witness with it, where the
// waiter is on the audio's way: `witnessed`). ----

class FdEvent final : public AudioEvent {
public:
    explicit FdEvent(bool witnessed = true) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), witnessed_(witnessed) {}
    ~FdEvent() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void signal() override {
        std::int64_t none = 0;
        signalled_.compare_exchange_strong(none, now_ns(), std::memory_order_relaxed);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(fd_, &one, sizeof one);
    }
    bool wait(Nanos timeout) override {
        pollfd p{fd_, POLLIN, 0};
        timeout = std::max(timeout, Nanos{0});
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
        const std::int64_t due = now_ns() + timeout.count();
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
        } while (r < 0 && errno == EINTR);
        const std::int64_t now = now_ns();
        std::uint64_t v;
        const bool got = r > 0 && ::read(fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
        const std::int64_t since = got ? signalled_.exchange(0, std::memory_order_relaxed) : 0;
        late_ = Nanos{std::max<std::int64_t>(0, now - (got ? (since ? since : now) : due))};
        if (witnessed_) note_program_late(late_);
        return got;
    }
    Nanos woke_late() const override { return late_; }

private:
    static std::int64_t now_ns() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
    int fd_;
    bool witnessed_;
    std::atomic<std::int64_t> signalled_{0};
    Nanos late_{0};
};

// Holds the threaded main loop's lock.
class Lock {
public:
    explicit Lock(ThreadedLoop* ml) : ml_(ml) { ml_->lock(); }
    explicit Lock(const std::unique_ptr<ThreadedLoop>& ml) : Lock(ml.get()) {}
    ~Lock() { ml_->unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    ThreadedLoop* ml_;
};

// Hands `take` each piece of a recording the server sent (`data` null for a hole), in
// order, and lets go of it after. `readable` (the read callback's) is all there is until
// the loop reads the server again, so the library is not asked before each piece: each of
// its calls checks for a fork with a system call.
template <class Take>
void take_pieces(pa_stream* s, std::size_t readable, Take&& take) {
    while (readable > 0) {
        const void* data = nullptr;
        std::size_t n = 0;
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
        readable -= std::min(readable, n);
        take(data, n);
        pa_stream_drop(s);
    }
}

// Lets go of a recording or playback of ours, with its loop's lock held (or on its
// loop's thread), whatever state it is in. One still being created cannot be
// disconnected yet: the server makes it all the same, and, let go of then, it would
// stay there for good, sending a client that forgot it data it reads and throws away.
// Such a stream keeps its reference until it is ready, and is disconnected then.
inline void release_stream(pa_stream* s) {
    if (!s) return;
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_set_underflow_callback(s, nullptr, nullptr);
    if (pa_stream_get_state(s) == PA_STREAM_CREATING) {
        pa_stream_set_state_callback(
            s,
            [](pa_stream* st, void*) {
                const auto state = pa_stream_get_state(st);
                if (state == PA_STREAM_READY) {
                    pa_stream_disconnect(st);  // then terminated, below
                } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
                    pa_stream_set_state_callback(st, nullptr, nullptr);
                    pa_stream_unref(st);
                }
            },
            nullptr);
        return;
    }
    pa_stream_set_state_callback(s, nullptr, nullptr);
    if (pa_stream_get_state(s) == PA_STREAM_READY) pa_stream_disconnect(s);
    pa_stream_unref(s);
}

}  // namespace detail

}  // namespace bnk::platform::pulse
