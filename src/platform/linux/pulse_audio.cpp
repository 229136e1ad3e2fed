#include "platform/linux/pulse_audio.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "crash/log.hpp"
#include "platform/linux/proc_processes.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::platform::pulse {

namespace {

constexpr std::string_view kLog = "brannock_lib::platform::pulse";

constexpr const char* kInvalidated = "The audio device has been invalidated";
constexpr const char* kNotRunning = "The audio service is not running";
constexpr const char* kNotFound = "Element not found";

std::unexpected<AudioError> invalidated() { return audio_fail(audio_code::DeviceInvalidated, kInvalidated); }
std::unexpected<AudioError> not_running() { return audio_fail(audio_code::Fail, kNotRunning); }
std::unexpected<AudioError> not_found() { return audio_fail(audio_code::NotFound, kNotFound); }

// Default and minimum device periods (100-ns units) and the low-latency engine's
// periods in frames at 48 kHz: what this backend asks the server for.
constexpr DevicePeriods kPeriods{100000, 30000};
constexpr EnginePeriods kEnginePeriods{480, 48, 240, 480};

std::uint32_t hns_to_frames(std::int64_t hns, std::uint32_t rate) {
    return static_cast<std::uint32_t>(std::max<std::int64_t>(
        0, static_cast<std::int64_t>((static_cast<__int128>(hns) * rate + 5'000'000) / 10'000'000)));
}

// ---- ids ----

std::optional<std::pair<Flow, std::string>> parse_id(std::string_view id) {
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

std::optional<pa_sample_format_t> sample_format_of(const WaveFormat& f) {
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

bool same_format(const WaveFormat& a, const WaveFormat& b) {
    return a.channels == b.channels && a.sample_rate == b.sample_rate && a.bits == b.bits &&
           a.is_float() == b.is_float();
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

pa_channel_map channel_map_of(const WaveFormat& f) {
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

std::uint32_t mask_of(const pa_channel_map& map) {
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

float scalar_of(const pa_cvolume& v) {
    if (!pa_cvolume_valid(&v)) return 1.0f;
    return std::clamp(static_cast<float>(pa_cvolume_max(&v)) / static_cast<float>(PA_VOLUME_NORM), 0.0f, 1.0f);
}

pa_volume_t volume_of_scalar(float v) {
    return static_cast<pa_volume_t>(std::lround(static_cast<double>(v) * PA_VOLUME_NORM));
}

// Session volumes are amplitude factors (as the per-application volume of the audio
// stack is); the server's own scale is cubic.
float amplitude_of(const pa_cvolume& v) {
    if (!pa_cvolume_valid(&v)) return 1.0f;
    return std::clamp(static_cast<float>(pa_sw_volume_to_linear(pa_cvolume_max(&v))), 0.0f, 1.0f);
}

std::string prop(const pa_proplist* p, const char* key) {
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

    // The endpoint's friendly name.
    std::string display() const {
        if (is_monitor && name == std::string(kSpeakersSink) + ".monitor") return std::string(kSpeakersReturnName);
        return description.empty() ? name : description;
    }
    // Listed as an endpoint of its flow (monitors are reached through loopback).
    bool listed() const { return !is_monitor || name == std::string(kSpeakersSink) + ".monitor"; }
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
}

DevInfo dev_of(const pa_sink_info& i) {
    DevInfo d;
    d.flow = Flow::Render;
    fill_common(d, i);
    d.monitor = i.monitor_source_name ? i.monitor_source_name : "";
    return d;
}

DevInfo dev_of(const pa_source_info& i) {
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
    r.system = prop(i.proplist, PA_PROP_MEDIA_ROLE) == "event";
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

    const DevInfo* find(Flow f, std::string_view name) const {
        for (auto& d : f == Flow::Render ? sinks : sources)
            if (d.name == name) return &d;
        return nullptr;
    }
};

// ---- an auto-reset event on an eventfd: signalling is one write, safe on the
// stream callbacks (no lock, no allocation) ----

class FdEvent final : public AudioEvent {
public:
    FdEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~FdEvent() override {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    void signal() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(fd_, &one, sizeof one);
    }
    bool wait(Nanos timeout) override {
        pollfd p{fd_, POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, Nanos{0})).count();
        int r;
        do {
            r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return false;
        std::uint64_t v;
        return ::read(fd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v);
    }

private:
    int fd_;
};

// Holds the threaded main loop's lock.
class Lock {
public:
    explicit Lock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
    ~Lock() { pa_threaded_mainloop_unlock(ml_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    pa_threaded_mainloop* ml_;
};

}  // namespace

std::string pulse_endpoint_id(Flow flow, std::string_view device_name) {
    return fmt::format("{{0.0.{}.00000000}}.{{{}}}", flow == Flow::Render ? 0 : 1, device_name);
}

// What follows the applications' streams (the process loopback): told of every fresh
// view of the server, on the supervisor thread and without the main loop's lock.
struct StreamFollower {
    virtual ~StreamFollower() = default;
    virtual void follow(const Snapshot& now) = 0;
};

// =====================================================================
// The connection: main loop, context, queries, notifications, reconnection.

struct PulseAudioSystem::Core : std::enable_shared_from_this<PulseAudioSystem::Core> {
    PulseOptions opts;
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;  // under the main loop's lock
    std::atomic<bool> ready{false};
    std::atomic<bool> lost{false};
    std::atomic<bool> dirty{false};
    std::atomic<bool> quit{false};
    std::atomic<std::uint64_t> connections{0};
    FdEvent wake;
    std::thread supervisor;

    mutable std::mutex state_m;  // for wait_connected
    mutable std::condition_variable state_cv;

    std::shared_ptr<DeviceListenerSet> listeners = std::make_shared<DeviceListenerSet>();

    std::mutex policy_m;
    std::map<std::tuple<std::uint32_t, Flow, Role>, std::string> persisted;

    struct Owned {
        std::string name;
        Flow flow;
        std::uint32_t module;
    };
    std::mutex owned_m;
    std::vector<Owned> owned;

    Snapshot last;  // supervisor's view, for change notifications

    std::mutex followers_m;
    std::vector<std::weak_ptr<StreamFollower>> followers;

    void add_follower(const std::shared_ptr<StreamFollower>& f) {
        std::lock_guard g(followers_m);
        std::erase_if(followers, [](const std::weak_ptr<StreamFollower>& w) { return w.expired(); });
        followers.push_back(f);
    }

    void tell_followers(const Snapshot& now) {
        std::vector<std::shared_ptr<StreamFollower>> live;
        {
            std::lock_guard g(followers_m);
            for (auto& w : followers)
                if (auto f = w.lock()) live.push_back(std::move(f));
        }
        for (auto& f : live) f->follow(now);
    }

    ~Core() {
        if (ml) {
            {
                Lock l(ml);
                drop_context_locked();
            }
            pa_threaded_mainloop_stop(ml);
            pa_threaded_mainloop_free(ml);
        }
    }

    // ---- context ----

    static void context_state_cb(pa_context* c, void* ud) {
        auto* self = static_cast<Core*>(ud);
        const auto st = pa_context_get_state(c);
        if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && self->ready.exchange(false)) {
            self->lost.store(true);
            self->wake.signal();
        }
        pa_threaded_mainloop_signal(self->ml, 0);
    }

    static void subscribe_cb(pa_context*, pa_subscription_event_type_t, std::uint32_t, void* ud) {
        auto* self = static_cast<Core*>(ud);
        self->dirty.store(true);
        self->wake.signal();
    }

    void drop_context_locked() {
        if (!ctx) return;
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
        ctx = nullptr;
        ready.store(false);
    }

    bool connect_once(std::chrono::milliseconds timeout) {
        {
            Lock l(ml);
            drop_context_locked();
            pa_proplist* pl = pa_proplist_new();
            pa_proplist_sets(pl, PA_PROP_APPLICATION_NAME, opts.app_name.c_str());
            pa_proplist_sets(pl, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
            ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(ml), opts.app_name.c_str(), pl);
            pa_proplist_free(pl);
            if (!ctx) return false;
            pa_context_set_state_callback(ctx, &context_state_cb, this);
            if (pa_context_connect(ctx, opts.server ? opts.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                                   nullptr) < 0) {
                drop_context_locked();
                return false;
            }
        }
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            {
                Lock l(ml);
                const auto st = ctx ? pa_context_get_state(ctx) : PA_CONTEXT_FAILED;
                if (st == PA_CONTEXT_READY) {
                    pa_context_set_subscribe_callback(ctx, &subscribe_cb, this);
                    const auto mask = static_cast<pa_subscription_mask_t>(
                        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK_INPUT |
                        PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SERVER);
                    if (auto* op = pa_context_subscribe(ctx, mask, nullptr, nullptr)) pa_operation_unref(op);
                    lost.store(false);
                    ready.store(true);
                    break;
                }
                if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED ||
                    std::chrono::steady_clock::now() > until) {
                    drop_context_locked();
                    return false;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        connections.fetch_add(1);
        {
            std::lock_guard g(state_m);
        }
        state_cv.notify_all();
        return true;
    }

    // Waits for an operation with the lock held; true when it completed.
    bool wait_op(pa_operation* op) {
        if (!op) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(ml);
        const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        pa_operation_unref(op);
        return done;
    }

    // ---- queries (lock held, context ready) ----

    struct DevQuery {
        Core* core;
        std::vector<DevInfo>* out;
    };
    static void sink_cb(pa_context*, const pa_sink_info* i, int eol, void* ud) {
        auto* q = static_cast<DevQuery*>(ud);
        if (eol == 0 && i) q->out->push_back(dev_of(*i));
        else pa_threaded_mainloop_signal(q->core->ml, 0);
    }
    static void source_cb(pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* q = static_cast<DevQuery*>(ud);
        if (eol == 0 && i) q->out->push_back(dev_of(*i));
        else pa_threaded_mainloop_signal(q->core->ml, 0);
    }
    struct StreamQuery {
        Core* core;
        std::vector<StreamRec>* out;
    };
    static void input_cb(pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
        auto* q = static_cast<StreamQuery*>(ud);
        if (eol == 0 && i) q->out->push_back(stream_of(*i, Flow::Render, i->sink));
        else pa_threaded_mainloop_signal(q->core->ml, 0);
    }
    static void output_cb(pa_context*, const pa_source_output_info* i, int eol, void* ud) {
        auto* q = static_cast<StreamQuery*>(ud);
        if (eol == 0 && i) q->out->push_back(stream_of(*i, Flow::Capture, i->source));
        else pa_threaded_mainloop_signal(q->core->ml, 0);
    }
    struct ServerQuery {
        Core* core;
        Snapshot* out;
    };
    static void server_cb(pa_context*, const pa_server_info* i, void* ud) {
        auto* q = static_cast<ServerQuery*>(ud);
        if (i) {
            q->out->default_sink = i->default_sink_name ? i->default_sink_name : "";
            q->out->default_source = i->default_source_name ? i->default_source_name : "";
        }
        pa_threaded_mainloop_signal(q->core->ml, 0);
    }
    static void success_cb(pa_context*, int, void* ud) { pa_threaded_mainloop_signal(static_cast<Core*>(ud)->ml, 0); }

    bool live() const { return ctx && ready.load() && pa_context_get_state(ctx) == PA_CONTEXT_READY; }

    std::vector<DevInfo> devices_locked(Flow flow, bool& ok) {
        std::vector<DevInfo> out;
        DevQuery q{this, &out};
        ok = wait_op(flow == Flow::Render ? pa_context_get_sink_info_list(ctx, &sink_cb, &q)
                                          : pa_context_get_source_info_list(ctx, &source_cb, &q));
        return out;
    }

    std::optional<DevInfo> device_locked(Flow flow, const std::string& name) {
        std::vector<DevInfo> out;
        DevQuery q{this, &out};
        wait_op(flow == Flow::Render ? pa_context_get_sink_info_by_name(ctx, name.c_str(), &sink_cb, &q)
                                     : pa_context_get_source_info_by_name(ctx, name.c_str(), &source_cb, &q));
        if (out.empty()) return std::nullopt;
        return out.front();
    }

    std::vector<StreamRec> streams_locked(Flow flow, bool& ok) {
        std::vector<StreamRec> out;
        StreamQuery q{this, &out};
        ok = wait_op(flow == Flow::Render ? pa_context_get_sink_input_info_list(ctx, &input_cb, &q)
                                          : pa_context_get_source_output_info_list(ctx, &output_cb, &q));
        return out;
    }

    bool server_locked(Snapshot& s) {
        ServerQuery q{this, &s};
        return wait_op(pa_context_get_server_info(ctx, &server_cb, &q));
    }

    AudioResult<Snapshot> snapshot(bool streams) {
        Lock l(ml);
        if (!live()) return not_running();
        Snapshot s;
        bool a = false, b = false, c = true, d = true;
        s.sinks = devices_locked(Flow::Render, a);
        s.sources = devices_locked(Flow::Capture, b);
        if (streams) {
            s.inputs = streams_locked(Flow::Render, c);
            s.outputs = streams_locked(Flow::Capture, d);
        }
        const bool e = server_locked(s);
        if (!(a && b && c && d && e)) return audio_fail(audio_code::Fail, last_error_locked());
        return s;
    }

    AudioResult<std::optional<DevInfo>> device(Flow flow, const std::string& name) {
        Lock l(ml);
        if (!live()) return not_running();
        return device_locked(flow, name);
    }

    std::string last_error_locked() const {
        return ctx ? std::string(pa_strerror(pa_context_errno(ctx))) : std::string(kNotRunning);
    }

    // Runs an operation that answers with a success callback; the status carries the
    // server's error text.
    template <class Start>
    AudioStatus run(Start start) {
        Lock l(ml);
        if (!live()) return not_running();
        struct Result {
            Core* core;
            int ok = 0;
        } r{this};
        auto cb = [](pa_context*, int success, void* ud) {
            auto* res = static_cast<Result*>(ud);
            res->ok = success;
            pa_threaded_mainloop_signal(res->core->ml, 0);
        };
        if (!wait_op(start(ctx, +cb, &r)) || !r.ok) return audio_fail(audio_code::Fail, last_error_locked());
        return {};
    }

    // ---- the product's virtual endpoints ----

    struct LoadResult {
        Core* core;
        std::uint32_t index = PA_INVALID_INDEX;
    };
    static void load_cb(pa_context*, std::uint32_t idx, void* ud) {
        auto* r = static_cast<LoadResult*>(ud);
        r->index = idx;
        pa_threaded_mainloop_signal(r->core->ml, 0);
    }

    // Loads one module when the device is missing; records it as this run's.
    void ensure_one(const std::vector<DevInfo>& have, Flow flow, std::string_view name, const char* module,
                    const std::string& args) {
        std::lock_guard g(owned_m);
        for (auto& d : have)
            if (d.name == name) {
                // Still the module this run loaded (the connection only blinked), or another's.
                const bool ours = std::any_of(owned.begin(), owned.end(), [&](const Owned& o) {
                    return o.name == name && o.module == d.owner_module;
                });
                if (!ours) std::erase_if(owned, [&](const Owned& o) { return o.name == name; });
                return;
            }
        std::erase_if(owned, [&](const Owned& o) { return o.name == name; });
        LoadResult r{this};
        wait_op(pa_context_load_module(ctx, module, args.c_str(), &load_cb, &r));
        if (r.index == PA_INVALID_INDEX) {
            log::warn(kLog, "platform: could not create the virtual endpoint {} ({})", name, last_error_locked());
            return;
        }
        owned.push_back({std::string(name), flow, r.index});
        log::info(kLog, "platform: created the virtual endpoint {}", name);
    }

    void ensure_virtual_endpoints() {
        if (!opts.virtual_endpoints) return;
        Lock l(ml);
        if (!live()) return;
        bool ok = false;
        auto sinks = devices_locked(Flow::Render, ok);
        if (!ok) return;
        auto sink_args = [](std::string_view name, std::string_view desc) {
            return fmt::format("sink_name={} sink_properties='device.description=\"{}\"' rate=48000 channels=2", name,
                               desc);
        };
        ensure_one(sinks, Flow::Render, kSpeakersSink, "module-null-sink", sink_args(kSpeakersSink, kSpeakersName));
        ensure_one(sinks, Flow::Render, kMicFeedSink, "module-null-sink", sink_args(kMicFeedSink, kMicFeedName));
        auto sources = devices_locked(Flow::Capture, ok);
        if (!ok) return;
        ensure_one(sources, Flow::Capture, kMicSource, "module-remap-source",
                   fmt::format("master={}.monitor source_name={} source_properties='device.description=\"{}\"'",
                               kMicFeedSink, kMicSource, kMicName));
    }

    void remove_virtual_endpoints() {
        std::lock_guard g(owned_m);
        Lock l(ml);
        if (!live()) return;
        // The virtual source first: it hangs on the feed's monitor.
        for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
            wait_op(pa_context_unload_module(ctx, it->module, &success_cb, this));
            log::info(kLog, "platform: removed the virtual endpoint {}", it->name);
        }
        owned.clear();
    }

    // ---- notifications and routing of new streams (supervisor thread) ----

    void notify(const std::vector<DeviceNotification>& ns) { listeners->notify(ns); }

    static std::map<std::string, std::string> listed(const Snapshot& s) {
        std::map<std::string, std::string> out;
        for (auto* list : {&s.sinks, &s.sources})
            for (auto& d : *list)
                if (d.listed()) out.emplace(d.id(), d.display());
        return out;
    }

    void refresh(Snapshot now) {
        tell_followers(now);
        std::vector<DeviceNotification> ns;
        const auto before = listed(last);
        const auto after = listed(now);
        auto flow_of = [](const std::string& id) { return parse_id(id) ? parse_id(id)->first : Flow::Render; };
        for (auto& [id, name] : after) {
            auto it = before.find(id);
            if (it == before.end())
                ns.push_back({DeviceNotification::Kind::Added, id, flow_of(id), Role::Console, EndpointState::Active});
            else if (it->second != name)
                ns.push_back(
                    {DeviceNotification::Kind::PropertyChanged, id, flow_of(id), Role::Console, EndpointState::Active});
        }
        for (auto& [id, name] : before)
            if (!after.contains(id)) {
                ns.push_back({DeviceNotification::Kind::StateChanged, id, flow_of(id), Role::Console,
                              EndpointState::NotPresent});
                ns.push_back(
                    {DeviceNotification::Kind::Removed, id, flow_of(id), Role::Console, EndpointState::NotPresent});
            }
        auto defaults = [&](Flow flow, const std::string& a, const std::string& b) {
            if (a == b) return;
            const std::string id = b.empty() ? std::string() : pulse_endpoint_id(flow, b);
            for (auto role : {Role::Console, Role::Multimedia, Role::Communications})
                ns.push_back({DeviceNotification::Kind::DefaultChanged, id, flow, role, EndpointState::Active});
        };
        defaults(Flow::Render, last.default_sink, now.default_sink);
        defaults(Flow::Capture, last.default_source, now.default_source);

        // New streams of a process with its own endpoint go there.
        std::set<std::uint32_t> known_in, known_out;
        for (auto& r : last.inputs) known_in.insert(r.index);
        for (auto& r : last.outputs) known_out.insert(r.index);
        std::vector<std::tuple<Flow, std::uint32_t, std::string>> moves;
        {
            std::lock_guard g(policy_m);
            auto route = [&](const std::vector<StreamRec>& list, const std::set<std::uint32_t>& known, Flow flow) {
                for (auto& r : list) {
                    if (known.contains(r.index) || r.pid == 0) continue;
                    auto it = persisted.find({r.pid, flow, Role::Console});
                    if (it == persisted.end()) continue;
                    auto target = parse_id(endpoint_id_of_interface_path(it->second, flow));
                    if (!target || target->first != flow) continue;
                    const auto* dev = now.find(flow, target->second);
                    if (dev && dev->index != r.device) moves.emplace_back(flow, r.index, target->second);
                }
            };
            route(now.inputs, known_in, Flow::Render);
            route(now.outputs, known_out, Flow::Capture);
        }
        last = std::move(now);
        for (auto& [flow, index, target] : moves)
            if (auto r = move_stream(flow, index, target); !r)
                log::debug(kLog, "platform: could not move stream {} to {}: {}", index, target, r.error().describe());
        notify(ns);
    }

    AudioStatus move_stream(Flow flow, std::uint32_t index, const std::string& device) {
        return run([&](pa_context* c, pa_context_success_cb_t cb, void* ud) {
            return flow == Flow::Render ? pa_context_move_sink_input_by_name(c, index, device.c_str(), cb, ud)
                                        : pa_context_move_source_output_by_name(c, index, device.c_str(), cb, ud);
        });
    }

    void supervise() {
        pthread_setname_np(pthread_self(), "bnk-pulse");
        bool was_connected = ready.load();
        while (!quit.load()) {
            if (lost.exchange(false)) {
                {
                    Lock l(ml);
                    drop_context_locked();
                }
                log::warn(kLog, "platform: the sound server went away; reconnecting when it returns");
                refresh(Snapshot{});
                was_connected = false;
            }
            if (!ready.load()) {
                if (connect_once(opts.connect_timeout)) {
                    if (!was_connected) log::info(kLog, "platform: connected to the sound server again");
                    was_connected = true;
                    ensure_virtual_endpoints();
                    dirty.store(true);
                } else {
                    wake.wait(opts.reconnect_interval);
                    continue;
                }
            }
            if (dirty.exchange(false)) {
                // Changes come in bursts; let one settle before reading the server.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                dirty.store(false);
                if (auto s = snapshot(true)) refresh(std::move(*s));
                continue;
            }
            wake.wait(std::chrono::seconds(1));
        }
    }

    std::vector<DevInfo> listed_devices(Flow flow, bool& ok) {
        Lock l(ml);
        ok = live();
        if (!ok) return {};
        auto list = devices_locked(flow, ok);
        std::erase_if(list, [](const DevInfo& d) { return !d.listed(); });
        return list;
    }
};

// =====================================================================
// Streams.

namespace {

using CorePtr = std::shared_ptr<PulseAudioSystem::Core>;

struct StreamCore {
    CorePtr core;
    pa_threaded_mainloop* ml = nullptr;
    pa_stream* s = nullptr;  // under the main loop's lock
    bool capture = false;
    std::uint32_t bpf = 0;
    std::uint32_t rate = 48000;
    std::uint32_t period = 480;
    std::uint32_t ring_frames = 0;
    std::uint32_t server_frames = 0;
    std::unique_ptr<rt::SpscRing<std::byte>> ring;
    std::vector<std::byte> zeros;  // capture holes
    std::atomic<bool> invalid{false};
    std::atomic<bool> running{false};
    std::atomic<AudioEvent*> event{nullptr};
    std::vector<std::shared_ptr<AudioEvent>> events;  // keeps every event handed in alive
    std::atomic<bool> discontinuity{false};
    std::atomic<std::uint64_t> underrun_frames{0};

    ~StreamCore() {
        if (!s) return;
        Lock l(ml);
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_write_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        pa_stream_disconnect(s);
        pa_stream_unref(s);
        s = nullptr;
    }

    void wake() {
        if (auto* e = event.load(std::memory_order_acquire)) e->signal();
    }

    // Stream callbacks run on the main loop's thread: no allocation, no lock, no log.
    static void state_cb(pa_stream* st, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        const auto state = pa_stream_get_state(st);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            c->invalid.store(true);
            c->running.store(false);
            c->wake();
        }
        pa_threaded_mainloop_signal(c->ml, 0);
    }

    // The server wants `nbytes`: what the client queued, then silence when it fell behind.
    static void write_cb(pa_stream* st, std::size_t nbytes, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        while (nbytes >= c->bpf) {
            void* data = nullptr;
            std::size_t n = nbytes;
            if (pa_stream_begin_write(st, &data, &n) < 0 || !data) return;
            n = std::min(n, nbytes);
            n -= n % c->bpf;
            if (n == 0) {
                pa_stream_cancel_write(st);
                return;
            }
            auto* bytes = static_cast<std::byte*>(data);
            const std::size_t got = c->ring->pop(std::span<std::byte>(bytes, n));
            if (got < n) {
                std::memset(bytes + got, 0, n - got);
                if (c->running.load(std::memory_order_relaxed))
                    c->underrun_frames.fetch_add((n - got) / c->bpf, std::memory_order_relaxed);
            }
            pa_stream_write(st, data, n, nullptr, 0, PA_SEEK_RELATIVE);
            nbytes -= n;
        }
        c->wake();
    }

    static void read_cb(pa_stream* st, std::size_t, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        while (pa_stream_readable_size(st) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
            std::size_t whole = n - n % c->bpf;
            if (!data) {
                // A hole in the recording: silence, marked as a discontinuity.
                c->discontinuity.store(true, std::memory_order_relaxed);
                while (whole > 0) {
                    const std::size_t chunk = std::min(whole, c->zeros.size());
                    if (c->ring->push(std::span<const std::byte>(c->zeros.data(), chunk)) < chunk) break;
                    whole -= chunk;
                }
            } else if (c->ring->push(std::span<const std::byte>(static_cast<const std::byte*>(data), whole)) <
                       whole) {
                // The client fell behind: the newest audio is dropped.
                c->discontinuity.store(true, std::memory_order_relaxed);
            }
            pa_stream_drop(st);
        }
        if (c->ring->size() >= static_cast<std::size_t>(c->period) * c->bpf) c->wake();
    }
};

class PulseRender final : public RenderService {
public:
    explicit PulseRender(std::shared_ptr<StreamCore> s)
        : s_(std::move(s)), scratch_(static_cast<std::size_t>(s_->ring_frames) * s_->bpf) {}
    AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        if (s_->invalid.load()) return invalidated();
        const std::size_t used = s_->ring->size() / s_->bpf;
        if (frames > s_->ring_frames - used)
            return audio_fail(audio_code::BufferTooLarge, "The requested buffer is larger than the free space");
        got_ = frames;
        return std::span<std::byte>(scratch_.data(), static_cast<std::size_t>(frames) * s_->bpf);
    }
    AudioStatus release_buffer(std::uint32_t frames, std::uint32_t flags) override {
        if (s_->invalid.load()) return invalidated();
        if (frames > got_) return audio_fail(audio_code::InvalidSize, "Released more frames than were taken");
        const std::size_t n = static_cast<std::size_t>(frames) * s_->bpf;
        if (flags & packet_flags::Silent) std::memset(scratch_.data(), 0, n);
        s_->ring->push(std::span<const std::byte>(scratch_.data(), n));
        got_ = 0;
        return {};
    }

private:
    std::shared_ptr<StreamCore> s_;
    std::vector<std::byte> scratch_;
    std::uint32_t got_ = 0;
};

class PulseCapture final : public CaptureService {
public:
    explicit PulseCapture(std::shared_ptr<StreamCore> s)
        : s_(std::move(s)), packet_(static_cast<std::size_t>(s_->period) * s_->bpf) {}
    AudioResult<std::uint32_t> next_packet_size() override {
        if (s_->invalid.load()) return invalidated();
        if (held_) return held_;
        return s_->ring->size() >= packet_.size() ? s_->period : 0u;
    }
    AudioResult<CapturePacket> get_buffer() override {
        if (s_->invalid.load()) return invalidated();
        if (!held_) {
            if (s_->ring->size() < packet_.size()) return audio_fail(0x08890001, "The capture buffer is empty");
            s_->ring->pop(std::span<std::byte>(packet_));
            held_ = s_->period;
            flags_ = s_->discontinuity.exchange(false) ? packet_flags::DataDiscontinuity : 0u;
            pos_ = position_;
            position_ += held_;
        }
        return CapturePacket{std::span<const std::byte>(packet_.data(), packet_.size()), held_, flags_, pos_};
    }
    AudioStatus release_buffer(std::uint32_t frames) override {
        if (!held_) return audio_fail(audio_code::OutOfOrder, "No packet is held");
        if (frames != 0 && frames != held_) return audio_fail(audio_code::InvalidSize, "A packet is released whole");
        held_ = 0;
        return {};
    }
    std::uint32_t held() const { return held_; }

private:
    std::shared_ptr<StreamCore> s_;
    std::vector<std::byte> packet_;
    std::uint32_t held_ = 0;
    std::uint32_t flags_ = 0;
    std::uint64_t pos_ = 0;
    std::uint64_t position_ = 0;
};

class PulseClient final : public AudioClient {
public:
    PulseClient(CorePtr core, Flow flow, std::string device, bool low_latency)
        : core_(std::move(core)), flow_(flow), device_(std::move(device)), low_latency_(low_latency) {}

    AudioStatus set_client_properties(const ClientProperties&) override {
        if (stream_ && stream_->invalid.load()) return invalidated();
        return {};  // the server applies no enhancements a raw stream would bypass
    }
    AudioResult<WaveFormat> mix_format() override {
        auto d = current();
        if (!d) return std::unexpected(d.error());
        return WaveFormat::extensible(static_cast<std::uint16_t>(d->channels), d->rate, 32, 32, d->mask, true);
    }
    AudioResult<DevicePeriods> device_period() override {
        if (auto d = current(); !d) return std::unexpected(d.error());
        return kPeriods;
    }
    AudioStatus is_format_supported(ShareMode mode, const WaveFormat& f) override {
        auto mix = mix_format();
        if (!mix) return std::unexpected(mix.error());
        if (mode == ShareMode::Exclusive)
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in exclusive mode");
        if (same_format(f, *mix)) return {};
        return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
    }
    AudioResult<EnginePeriods> shared_engine_period(const WaveFormat&) override {
        if (auto d = current(); !d) return std::unexpected(d.error());
        if (!low_latency_) return audio_fail(audio_code::NoInterface, "No such interface supported");
        return kEnginePeriods;
    }

    AudioStatus initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t,
                           const WaveFormat& f) override {
        if (stream_) return audio_fail(audio_code::AlreadyInitialized, "The audio client is already initialised");
        auto mix = mix_format();
        if (!mix) return std::unexpected(mix.error());
        if (mode == ShareMode::Exclusive)
            return audio_fail(audio_code::ExclusiveModeNotAllowed, "Exclusive mode is not allowed on this device");
        const bool loopback = (flags & stream_flags::Loopback) != 0;
        if (loopback && flow_ != Flow::Render)
            return audio_fail(audio_code::WrongEndpointType, "Loopback needs a render endpoint");
        if (!sample_format_of(f) || f.channels == 0 || f.channels > PA_CHANNELS_MAX || f.sample_rate == 0 ||
            f.sample_rate > PA_RATE_MAX)
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported");
        if (!same_format(f, *mix) && !(flags & stream_flags::AutoConvertPcm))
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
        const std::uint32_t period = hns_to_frames(kPeriods.default_hns, f.sample_rate);
        const std::uint32_t buffer = std::max(hns_to_frames(buffer_hns, f.sample_rate), 2 * period);
        return open(flow_ == Flow::Capture || loopback, loopback, flags, f, period, buffer - 0, period);
    }

    AudioStatus initialize_shared_stream(std::uint32_t flags, std::uint32_t period_frames,
                                         const WaveFormat& f) override {
        if (stream_) return audio_fail(audio_code::AlreadyInitialized, "The audio client is already initialised");
        auto mix = mix_format();
        if (!mix) return std::unexpected(mix.error());
        if (!low_latency_) return audio_fail(audio_code::NoInterface, "No such interface supported");
        if (!same_format(f, *mix) || !sample_format_of(f))
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
        const auto& p = kEnginePeriods;
        if (period_frames < p.minimum_frames || period_frames > p.maximum_frames || period_frames % p.fundamental_frames)
            return audio_fail(audio_code::InvalidDevicePeriod, "The period is not one the engine offers");
        return open(flow_ == Flow::Capture, false, flags, f, period_frames, 2 * period_frames, period_frames);
    }

    AudioResult<std::uint32_t> buffer_size() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        return stream_->ring_frames + stream_->server_frames;
    }
    AudioResult<std::uint32_t> current_padding() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (stream_->invalid.load()) return invalidated();
        const auto queued = static_cast<std::uint32_t>(stream_->ring->size() / stream_->bpf);
        if (stream_->capture) return queued + (capture_ ? capture_->held() : 0u);
        // The server's part of the buffer is kept full: silence stands in for late audio.
        return queued + stream_->server_frames;
    }
    AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (!event) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        Lock l(stream_->ml);
        stream_->events.push_back(event);
        stream_->event.store(event.get(), std::memory_order_release);
        return {};
    }
    AudioStatus start() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (stream_->invalid.load()) return invalidated();
        if (stream_->running.load()) return audio_fail(audio_code::NotStopped, "The stream is already running");
        if ((flags_ & stream_flags::EventCallback) && !stream_->event.load())
            return audio_fail(audio_code::EventHandleNotSet, "No event handle was set");
        Lock l(stream_->ml);
        if (auto* op = pa_stream_cork(stream_->s, 0, nullptr, nullptr)) pa_operation_unref(op);
        else return invalidated();
        stream_->running.store(true);
        return {};
    }
    AudioStatus stop() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        Lock l(stream_->ml);
        stream_->running.store(false);
        if (!stream_->invalid.load())
            if (auto* op = pa_stream_cork(stream_->s, 1, nullptr, nullptr)) pa_operation_unref(op);
        return {};
    }
    AudioResult<std::shared_ptr<RenderService>> render_service() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (stream_->capture) return audio_fail(audio_code::WrongEndpointType, "A render service needs a render stream");
        return std::static_pointer_cast<RenderService>(std::make_shared<PulseRender>(stream_));
    }
    AudioResult<std::shared_ptr<CaptureService>> capture_service() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (!stream_->capture)
            return audio_fail(audio_code::WrongEndpointType, "A capture service needs a capture stream");
        if (!capture_) capture_ = std::make_shared<PulseCapture>(stream_);
        return std::static_pointer_cast<CaptureService>(capture_);
    }

private:
    AudioResult<DevInfo> current() {
        if (stream_ && stream_->invalid.load()) return invalidated();
        auto d = core_->device(flow_, device_);
        if (!d) return invalidated();  // the server is away: the device is lost with it
        if (!*d) return invalidated();
        return **d;
    }

    AudioStatus open(bool capture, bool loopback, std::uint32_t flags, const WaveFormat& f, std::uint32_t period,
                     std::uint32_t buffer, std::uint32_t server_period) {
        auto st = std::make_shared<StreamCore>();
        st->core = core_;
        st->ml = core_->ml;
        st->capture = capture;
        st->bpf = f.block_align ? f.block_align : static_cast<std::uint32_t>(f.channels * (f.bits / 8));
        st->rate = f.sample_rate;
        st->period = std::max<std::uint32_t>(period, 1);
        st->ring_frames = std::max(buffer, st->period);
        st->ring = std::make_unique<rt::SpscRing<std::byte>>(static_cast<std::size_t>(st->ring_frames) * st->bpf);
        if (capture) st->zeros.assign(static_cast<std::size_t>(st->period) * st->bpf, std::byte{0});

        pa_sample_spec ss{*sample_format_of(f), f.sample_rate, static_cast<std::uint8_t>(f.channels)};
        const pa_channel_map map = channel_map_of(f);
        const std::uint32_t server_bytes = server_period * st->bpf;
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = capture ? static_cast<std::uint32_t>(-1) : server_bytes;
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = capture ? static_cast<std::uint32_t>(-1) : std::max(st->bpf, (server_bytes / 2) / st->bpf * st->bpf);
        attr.fragsize = capture ? server_bytes : static_cast<std::uint32_t>(-1);
        const auto sflags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                           PA_STREAM_DONT_MOVE);

        Lock l(core_->ml);
        if (!core_->live()) return invalidated();
        std::string source = device_;
        if (loopback) {
            auto d = core_->device_locked(Flow::Render, device_);
            if (!d) return invalidated();
            source = d->monitor;
        }
        pa_proplist* pl = pa_proplist_new();
        pa_proplist_sets(pl, PA_PROP_MEDIA_ROLE, capture ? "phone" : "music");
        st->s = pa_stream_new_with_proplist(core_->ctx, capture ? (loopback ? "Loopback" : "Capture") : "Playback", &ss,
                                            &map, pl);
        pa_proplist_free(pl);
        if (!st->s) return audio_fail(audio_code::UnsupportedFormat, "The format is not supported");
        pa_stream_set_state_callback(st->s, &StreamCore::state_cb, st.get());
        int r;
        if (capture) {
            pa_stream_set_read_callback(st->s, &StreamCore::read_cb, st.get());
            r = pa_stream_connect_record(st->s, source.c_str(), &attr, sflags);
        } else {
            pa_stream_set_write_callback(st->s, &StreamCore::write_cb, st.get());
            r = pa_stream_connect_playback(st->s, device_.c_str(), &attr, sflags, nullptr, nullptr);
        }
        if (r < 0) return invalidated();  // the stream core's destructor lets go of the stream
        while (true) {
            const auto state = pa_stream_get_state(st->s);
            if (state == PA_STREAM_READY) break;
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
                const int err = pa_context_errno(core_->ctx);
                if (err == PA_ERR_NOENTITY || err == PA_ERR_KILLED || err == PA_ERR_CONNECTIONTERMINATED)
                    return invalidated();
                return audio_fail(audio_code::Fail, pa_strerror(err));
            }
            pa_threaded_mainloop_wait(core_->ml);
        }
        if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(st->s)) {
            const std::uint32_t bytes = capture ? got->fragsize : got->tlength;
            st->server_frames = bytes / st->bpf;
        }
        stream_ = st;
        flags_ = flags;
        return {};
    }

    CorePtr core_;
    Flow flow_;
    std::string device_;
    bool low_latency_;
    std::uint32_t flags_ = 0;
    std::shared_ptr<StreamCore> stream_;
    std::shared_ptr<PulseCapture> capture_;
};

// =====================================================================
// Per-process loopback: every sink input of the chosen processes is recorded on its
// sink's monitor, bound to that sink input, and the recordings are mixed on a timer
// of the main loop into one capture stream of the client's format.

// One sink input being recorded. Written by its read callback, read by the mixer; both
// run on the main loop's thread, and the list of sources changes only under its lock.
struct LoopSource {
    pa_stream* s = nullptr;
    std::uint32_t input = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::unique_ptr<rt::SpscRing<float>> ring;
    std::atomic<bool>* running = nullptr;
    bool primed = false;
    bool dead = false;
    float fill = 0.0f;  // frames waiting, smoothed over about a second

    static void state_cb(pa_stream* st, void* ud) {
        auto* src = static_cast<LoopSource*>(ud);
        const auto state = pa_stream_get_state(st);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) src->dead = true;
    }
    static void read_cb(pa_stream* st, std::size_t, void* ud) {
        auto* src = static_cast<LoopSource*>(ud);
        while (pa_stream_readable_size(st) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
            // Holes and what arrives while stopped are left out; a full ring drops the newest.
            if (data && src->running->load(std::memory_order_relaxed))
                src->ring->push(std::span<const float>(static_cast<const float*>(data), n / sizeof(float)));
            pa_stream_drop(st);
        }
    }
};

class ProcessLoop final : public StreamFollower, public std::enable_shared_from_this<ProcessLoop> {
public:
    ProcessLoop(CorePtr core, std::uint32_t pid, bool include_tree, std::shared_ptr<StreamCore> out,
                const WaveFormat& f)
        : core_(std::move(core)), pid_(pid), include_(include_tree), out_(std::move(out)), format_(f),
          ch_(f.channels), to_s16_(!f.is_float()) {
        const std::size_t block = static_cast<std::size_t>(out_->period) * ch_;
        mix_.assign(block, 0.0f);
        tmp_.assign(block + ch_, 0.0f);  // one frame more, for a squeezed block
        bytes_.assign(static_cast<std::size_t>(out_->period) * out_->bpf, std::byte{0});
        prime_ = 4 * out_->period;
        max_lag_ = 30 * out_->period;
    }
    ~ProcessLoop() override { close(); }

    // Stops the timer and every recording; nothing is followed afterwards.
    void close() {
        Lock l(core_->ml);
        closed_ = true;
        stop_locked();
        for (auto& src : sources_) drop_source_locked(*src);
        sources_.clear();
    }

    // Records what the processes play right now (the supervisor follows changes).
    AudioStatus attach() {
        Snapshot s;
        {
            Lock l(core_->ml);
            if (!core_->live()) return invalidated();
            bool a = false, b = false;
            s.sinks = core_->devices_locked(Flow::Render, a);
            s.inputs = core_->streams_locked(Flow::Render, b);
            if (!(a && b)) return audio_fail(audio_code::Fail, core_->last_error_locked());
            ctx_ = core_->ctx;
        }
        core_->add_follower(shared_from_this());
        follow(s);
        return {};
    }

    void follow(const Snapshot& now) override {
        // Which sink inputs belong to the chosen processes, from the process tree as it is now.
        std::map<std::uint32_t, std::uint32_t> parents;
        bool read_parents = false;
        auto in_tree = [&](std::uint32_t pid) {
            if (!read_parents) {
                for (auto& p : proc_snapshot()) parents[p.pid] = p.parent_pid;
                read_parents = true;
            }
            for (int steps = 0; steps < 64 && pid != 0; ++steps) {
                if (pid == pid_) return true;
                auto it = parents.find(pid);
                if (it == parents.end() || it->second == pid) return false;
                pid = it->second;
            }
            return false;
        };
        std::vector<std::pair<std::uint32_t, std::string>> wanted;  // sink input, monitor source
        std::vector<std::uint32_t> sinks_of;
        for (auto& r : now.inputs) {
            const bool take = include_ ? (r.pid != 0 && in_tree(r.pid)) : (r.pid == 0 || !in_tree(r.pid));
            if (!take) continue;
            auto sink = std::find_if(now.sinks.begin(), now.sinks.end(),
                                     [&](const DevInfo& d) { return d.index == r.device; });
            if (sink == now.sinks.end() || sink->monitor.empty()) continue;
            wanted.emplace_back(r.index, sink->monitor);
            sinks_of.push_back(r.device);
        }

        Lock l(core_->ml);
        if (closed_ || !core_->live() || core_->ctx != ctx_) return;
        // Recordings whose sink input left, moved or ended go; new sink inputs are added.
        std::erase_if(sources_, [&](const std::unique_ptr<LoopSource>& src) {
            bool keep = !src->dead;
            if (keep) {
                keep = false;
                for (std::size_t i = 0; i < wanted.size(); ++i)
                    if (wanted[i].first == src->input && sinks_of[i] == src->sink) keep = true;
            }
            if (!keep) drop_source_locked(*src);
            return !keep;
        });
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            const bool have = std::any_of(sources_.begin(), sources_.end(), [&](const std::unique_ptr<LoopSource>& s) {
                return s->input == wanted[i].first;
            });
            if (!have) add_source_locked(wanted[i].first, sinks_of[i], wanted[i].second);
        }
    }

    // Main loop's lock held.
    AudioStatus start_locked() {
        if (!core_->live() || core_->ctx != ctx_) return invalidated();
        for (auto& src : sources_) {
            // Nothing is kept from before the start.
            src->primed = false;
            while (src->ring->pop(std::span<float>(tmp_)) > 0) {
            }
        }
        t0_ = pa_rtclock_now();
        emitted_ = 0;
        timer_ = pa_context_rttime_new(ctx_, t0_ + usec_of(out_->period), &ProcessLoop::timer_cb, this);
        if (!timer_) return invalidated();
        return {};
    }

    void stop_locked() {
        if (!timer_) return;
        pa_threaded_mainloop_get_api(core_->ml)->time_free(timer_);
        timer_ = nullptr;
    }

private:
    pa_usec_t usec_of(std::uint64_t frames) const { return frames * PA_USEC_PER_SEC / out_->rate; }

    void add_source_locked(std::uint32_t input, std::uint32_t sink, const std::string& monitor) {
        auto src = std::make_unique<LoopSource>();
        src->input = input;
        src->sink = sink;
        src->running = &out_->running;
        src->ring = std::make_unique<rt::SpscRing<float>>(static_cast<std::size_t>(max_lag_ + 4 * out_->period) * ch_);
        pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, out_->rate, static_cast<std::uint8_t>(ch_)};
        const pa_channel_map map = channel_map_of(format_);
        src->s = pa_stream_new(ctx_, "Process loopback", &ss, &map);
        if (!src->s) return;
        pa_stream_set_state_callback(src->s, &LoopSource::state_cb, src.get());
        pa_stream_set_read_callback(src->s, &LoopSource::read_cb, src.get());
        if (pa_stream_set_monitor_stream(src->s, input) < 0) {
            drop_source_locked(*src);
            return;
        }
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = out_->period * static_cast<std::uint32_t>(ch_ * sizeof(float));
        // Not connected (the sink input just ended): the next view of the server tidies up.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(src->s, monitor.c_str(), &attr, flags) < 0) src->dead = true;
        sources_.push_back(std::move(src));
    }

    static void drop_source_locked(LoopSource& src) {
        if (!src.s) return;
        pa_stream_set_state_callback(src.s, nullptr, nullptr);
        pa_stream_set_read_callback(src.s, nullptr, nullptr);
        if (pa_stream_get_state(src.s) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(src.s);
        pa_stream_unref(src.s);
        src.s = nullptr;
    }

    // The mixer: runs on the main loop's thread every period, by the monotonic clock. No
    // allocation, no lock, no log.
    static void timer_cb(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* ud) {
        auto* self = static_cast<ProcessLoop*>(ud);
        auto& out = *self->out_;
        if (self->core_->ctx != self->ctx_ || !self->core_->ready.load(std::memory_order_relaxed)) {
            // The server went away: the stream is lost, as every other one.
            out.invalid.store(true);
            out.running.store(false);
            out.wake();
            return;  // the timer stays idle until stop or close frees it
        }
        const pa_usec_t now = pa_rtclock_now();
        const std::uint64_t target = (now - self->t0_) * out.rate / PA_USEC_PER_SEC;
        if (target > self->emitted_ + out.ring_frames) {
            // Stalled for more than a buffer: skip ahead rather than deliver stale time.
            self->emitted_ = target - out.period;
            out.discontinuity.store(true, std::memory_order_relaxed);
        }
        while (target >= self->emitted_ + out.period) {
            self->mix_block();
            self->emitted_ += out.period;
        }
        if (out.ring->size() >= static_cast<std::size_t>(out.period) * out.bpf) out.wake();
        pa_context_rttime_restart(self->ctx_, e, self->t0_ + self->usec_of(self->emitted_ + out.period));
    }

    void mix_block() {
        auto& out = *out_;
        const std::uint32_t period = out.period;
        std::fill(mix_.begin(), mix_.end(), 0.0f);
        for (auto& src : sources_) {
            auto& ring = *src->ring;
            std::size_t avail = ring.size() / ch_;
            if (!src->primed) {
                // A little is gathered first, so the server's bursts do not leave gaps.
                if (avail < prime_) continue;
                src->primed = true;
                src->fill = static_cast<float>(prime_);
            }
            while (avail > max_lag_) {
                // Too far behind the clock: keep only the freshest stretch.
                const std::size_t n = std::min<std::size_t>(avail - prime_, period);
                ring.pop(std::span<float>(tmp_.data(), n * ch_));
                avail -= n;
                src->fill = static_cast<float>(prime_);
            }
            // The device's clock drifts against ours: one frame more or less per block
            // keeps the backlog near where it started, without the gaps a drained or
            // trimmed backlog would leave.
            src->fill += (static_cast<float>(avail) - src->fill) * (1.0f / 64.0f);
            std::size_t take = period;
            if (src->fill > static_cast<float>(prime_ + period) && avail > period) ++take;
            else if (src->fill < static_cast<float>(prime_ - period)) --take;
            const std::size_t n = std::min<std::size_t>(avail, take);
            ring.pop(std::span<float>(tmp_.data(), n * ch_));
            if (n == period - 1) {
                // Stretched by repeating the last frame.
                for (std::size_t c = 0; c < ch_; ++c) tmp_[n * ch_ + c] = tmp_[(n - 1) * ch_ + c];
            } else if (n == period + 1) {
                // Squeezed: the extra frame replaces the block's last one.
                for (std::size_t c = 0; c < ch_; ++c) tmp_[(period - 1) * ch_ + c] = tmp_[period * ch_ + c];
            }
            const std::size_t used = std::min<std::size_t>(n == period - 1 ? period : n, period);
            for (std::size_t i = 0; i < used * ch_; ++i) mix_[i] += tmp_[i];
            if (n < period - 1 || (n == period - 1 && take == period)) src->primed = false;
        }
        if (to_s16_) {
            auto* dst = reinterpret_cast<std::int16_t*>(bytes_.data());
            for (std::size_t i = 0; i < mix_.size(); ++i)
                dst[i] = static_cast<std::int16_t>(std::lrint(std::clamp(mix_[i], -1.0f, 1.0f) * 32767.0f));
        } else {
            std::memcpy(bytes_.data(), mix_.data(), bytes_.size());
        }
        if (out.ring->push(std::span<const std::byte>(bytes_)) < bytes_.size())
            out.discontinuity.store(true, std::memory_order_relaxed);  // the client fell behind
    }

    CorePtr core_;
    std::uint32_t pid_;
    bool include_;
    std::shared_ptr<StreamCore> out_;
    WaveFormat format_;
    std::size_t ch_;
    bool to_s16_;
    // Under the main loop's lock (or on its thread).
    pa_context* ctx_ = nullptr;
    bool closed_ = false;
    std::vector<std::unique_ptr<LoopSource>> sources_;
    pa_time_event* timer_ = nullptr;
    pa_usec_t t0_ = 0;
    std::uint64_t emitted_ = 0;
    std::vector<float> mix_, tmp_;
    std::vector<std::byte> bytes_;
    std::size_t prime_ = 0, max_lag_ = 0;
};

class ProcessLoopClient final : public AudioClient {
public:
    ProcessLoopClient(CorePtr core, std::uint32_t pid, bool include_tree)
        : core_(std::move(core)), pid_(pid), include_(include_tree) {}
    ~ProcessLoopClient() override {
        if (loop_) loop_->close();
    }

    AudioStatus set_client_properties(const ClientProperties&) override {
        if (stream_ && stream_->invalid.load()) return invalidated();
        return {};
    }
    AudioResult<WaveFormat> mix_format() override {
        return audio_fail(audio_code::NotImplemented, "The process loopback has no mix format");
    }
    AudioResult<DevicePeriods> device_period() override { return DevicePeriods{}; }
    AudioStatus is_format_supported(ShareMode mode, const WaveFormat& f) override {
        if (mode == ShareMode::Exclusive)
            return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in exclusive mode");
        if (!supported(f)) return audio_fail(audio_code::UnsupportedFormat, "The format is not supported in shared mode");
        return {};
    }
    AudioResult<EnginePeriods> shared_engine_period(const WaveFormat&) override {
        return audio_fail(audio_code::NoInterface, "No such interface supported");
    }
    AudioStatus initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_hns, std::int64_t,
                           const WaveFormat& f) override {
        if (stream_) return audio_fail(audio_code::AlreadyInitialized, "The audio client is already initialised");
        if (mode == ShareMode::Exclusive)
            return audio_fail(audio_code::ExclusiveModeNotAllowed, "Exclusive mode is not allowed on this device");
        if (!supported(f)) return audio_fail(audio_code::UnsupportedFormat, "The format is not supported");
        auto st = std::make_shared<StreamCore>();
        st->core = core_;
        st->ml = core_->ml;
        st->capture = true;
        st->bpf = static_cast<std::uint32_t>(f.channels * (f.bits / 8));
        st->rate = f.sample_rate;
        st->period = std::max<std::uint32_t>(hns_to_frames(kPeriods.default_hns, f.sample_rate), 1);
        st->ring_frames = std::max(hns_to_frames(buffer_hns, f.sample_rate), 2 * st->period);
        st->ring = std::make_unique<rt::SpscRing<std::byte>>(static_cast<std::size_t>(st->ring_frames) * st->bpf);
        auto loop = std::make_shared<ProcessLoop>(core_, pid_, include_, st, f);
        if (auto r = loop->attach(); !r) return r;
        stream_ = std::move(st);
        loop_ = std::move(loop);
        flags_ = flags;
        return {};
    }
    AudioStatus initialize_shared_stream(std::uint32_t, std::uint32_t, const WaveFormat&) override {
        return audio_fail(audio_code::NoInterface, "No such interface supported");
    }
    AudioResult<std::uint32_t> buffer_size() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        return stream_->ring_frames;
    }
    AudioResult<std::uint32_t> current_padding() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (stream_->invalid.load()) return invalidated();
        return static_cast<std::uint32_t>(stream_->ring->size() / stream_->bpf) + (capture_ ? capture_->held() : 0u);
    }
    AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (!event) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        Lock l(stream_->ml);
        stream_->events.push_back(event);
        stream_->event.store(event.get(), std::memory_order_release);
        return {};
    }
    AudioStatus start() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (stream_->invalid.load()) return invalidated();
        if (stream_->running.load()) return audio_fail(audio_code::NotStopped, "The stream is already running");
        if ((flags_ & stream_flags::EventCallback) && !stream_->event.load())
            return audio_fail(audio_code::EventHandleNotSet, "No event handle was set");
        Lock l(stream_->ml);
        if (auto r = loop_->start_locked(); !r) return r;
        stream_->running.store(true);
        return {};
    }
    AudioStatus stop() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        Lock l(stream_->ml);
        stream_->running.store(false);
        loop_->stop_locked();
        return {};
    }
    AudioResult<std::shared_ptr<RenderService>> render_service() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        return audio_fail(audio_code::WrongEndpointType, "A render service needs a render stream");
    }
    AudioResult<std::shared_ptr<CaptureService>> capture_service() override {
        if (!stream_) return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
        if (!capture_) capture_ = std::make_shared<PulseCapture>(stream_);
        return std::static_pointer_cast<CaptureService>(capture_);
    }

private:
    // Float or 16-bit samples at any rate and channel count: the server converts each
    // recording to it, the mix is made in float.
    static bool supported(const WaveFormat& f) {
        const auto sf = sample_format_of(f);
        return sf && (*sf == PA_SAMPLE_FLOAT32LE || *sf == PA_SAMPLE_S16LE) && f.channels > 0 &&
               f.channels <= PA_CHANNELS_MAX && f.sample_rate > 0 && f.sample_rate <= PA_RATE_MAX;
    }

    CorePtr core_;
    std::uint32_t pid_;
    bool include_;
    std::uint32_t flags_ = 0;
    std::shared_ptr<StreamCore> stream_;
    std::shared_ptr<PulseCapture> capture_;
    std::shared_ptr<ProcessLoop> loop_;
};

// =====================================================================
// Volumes, sessions, endpoints, the enumerator and the policies.

// A mono float recording at 25 Hz in which the server puts each stretch's peak.
struct PeakMeter {
    pa_threaded_mainloop* ml;
    pa_context* ctx;
    pa_stream* s = nullptr;
    std::atomic<float> peak{0.0f};
    std::atomic<bool> failed{false};

    PeakMeter(pa_threaded_mainloop* m, pa_context* c) : ml(m), ctx(c) {}
    // The main loop's lock is held whenever a meter is made or dropped.
    ~PeakMeter() {
        if (!s) return;
        pa_stream_set_state_callback(s, nullptr, nullptr);
        pa_stream_set_read_callback(s, nullptr, nullptr);
        if (pa_stream_get_state(s) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(s);
        pa_stream_unref(s);
    }
    // On a source, or (with `input`) on one sink input through its sink's monitor.
    bool open(const std::string& source, std::uint32_t input = PA_INVALID_INDEX) {
        if (source.empty()) return false;
        const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 25, 1};
        s = pa_stream_new(ctx, "Peak meter", &ss, nullptr);
        if (!s) return false;
        pa_stream_set_state_callback(s, &state_cb, this);
        pa_stream_set_read_callback(s, &read_cb, this);
        if (input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(s, input) < 0) return false;
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = sizeof(float);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_DONT_MOVE);
        return pa_stream_connect_record(s, source.c_str(), &attr, flags) >= 0;
    }
    static void state_cb(pa_stream* st, void* ud) {
        const auto state = pa_stream_get_state(st);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
            static_cast<PeakMeter*>(ud)->failed.store(true);
    }
    // Runs on the main loop's thread: no allocation, no lock, no log.
    static void read_cb(pa_stream* st, std::size_t, void* ud) {
        auto* m = static_cast<PeakMeter*>(ud);
        while (pa_stream_readable_size(st) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(st, &data, &n) < 0 || n == 0) break;
            if (data && n >= sizeof(float)) {
                // The newest stretch's value is the meter's reading.
                float v;
                std::memcpy(&v, static_cast<const std::byte*>(data) + (n / sizeof(float) - 1) * sizeof(float),
                            sizeof v);
                m->peak.store(std::clamp(std::fabs(v), 0.0f, 1.0f), std::memory_order_relaxed);
            }
            pa_stream_drop(st);
        }
    }
};

class PulseEndpointVolume final : public EndpointVolume {
public:
    PulseEndpointVolume(CorePtr core, Flow flow, std::string name)
        : core_(std::move(core)), flow_(flow), name_(std::move(name)) {}
    ~PulseEndpointVolume() override {
        if (!meter_) return;
        Lock l(core_->ml);
        meter_.reset();
    }
    AudioResult<float> volume() override {
        auto d = info();
        if (!d) return std::unexpected(d.error());
        return scalar_of(d->volume);
    }
    AudioStatus set_volume(float v) override {
        if (!(v >= 0.0f && v <= 1.0f)) return audio_fail(audio_code::InvalidArg, "The volume is outside 0 to 1");
        auto d = info();
        if (!d) return std::unexpected(d.error());
        pa_cvolume cv = d->volume;
        if (!pa_cvolume_valid(&cv)) pa_cvolume_set(&cv, d->channels, PA_VOLUME_NORM);
        // Scaling keeps the balance between the channels.
        if (pa_cvolume_max(&cv) == PA_VOLUME_MUTED) pa_cvolume_set(&cv, cv.channels, volume_of_scalar(v));
        else pa_cvolume_scale(&cv, volume_of_scalar(v));
        return core_->run([&](pa_context* c, pa_context_success_cb_t cb, void* ud) {
            return flow_ == Flow::Render ? pa_context_set_sink_volume_by_name(c, name_.c_str(), &cv, cb, ud)
                                         : pa_context_set_source_volume_by_name(c, name_.c_str(), &cv, cb, ud);
        });
    }
    AudioResult<bool> mute() override {
        auto d = info();
        if (!d) return std::unexpected(d.error());
        return d->mute;
    }
    AudioStatus set_mute(bool m) override {
        return core_->run([&](pa_context* c, pa_context_success_cb_t cb, void* ud) {
            return flow_ == Flow::Render ? pa_context_set_sink_mute_by_name(c, name_.c_str(), m, cb, ud)
                                         : pa_context_set_source_mute_by_name(c, name_.c_str(), m, cb, ud);
        });
    }
    // The peak of the last stretch the server measured (1/25 s), from a peak-detecting
    // recording opened on the first call and kept until this object goes.
    AudioResult<float> peak() override {
        auto d = info();
        if (!d) return std::unexpected(d.error());
        Lock l(core_->ml);
        if (!core_->live()) return not_running();
        if (!meter_ || meter_->failed.load() || meter_->ctx != core_->ctx) {
            meter_.reset();
            auto m = std::make_unique<PeakMeter>(core_->ml, core_->ctx);
            if (!m->open(flow_ == Flow::Render ? d->monitor : d->name))
                return audio_fail(audio_code::Fail, core_->last_error_locked());
            meter_ = std::move(m);
        }
        return meter_->peak.load(std::memory_order_relaxed);
    }

private:

    AudioResult<DevInfo> info() {
        auto d = core_->device(flow_, name_);
        if (!d) return std::unexpected(d.error());
        if (!*d) return invalidated();
        return **d;
    }
    CorePtr core_;
    Flow flow_;
    std::string name_;
    std::unique_ptr<PeakMeter> meter_;  // under the main loop's lock
};

// Sessions group the streams of one process (or, without a process id, of one client)
// on one endpoint; the system's event sounds form a session of their own.
struct SessionKey {
    std::uint32_t pid = 0;
    std::uint32_t client = PA_INVALID_INDEX;
    bool system = false;
    bool operator<(const SessionKey& o) const {
        return std::tie(system, pid, client) < std::tie(o.system, o.pid, o.client);
    }
    bool matches(const StreamRec& r) const {
        if (r.system != system) return false;
        return pid != 0 ? r.pid == pid : (r.pid == 0 && r.client == client);
    }
    static SessionKey of(const StreamRec& r) { return {r.pid, r.pid != 0 ? PA_INVALID_INDEX : r.client, r.system}; }
};

class PulseSession final : public AudioSession {
public:
    PulseSession(CorePtr core, Flow flow, std::string device, SessionKey key, std::string display)
        : core_(std::move(core)), flow_(flow), device_(std::move(device)), key_(key), display_(std::move(display)) {}
    AudioResult<std::uint32_t> process_id() override { return key_.pid; }
    AudioResult<std::string> instance_id() override {
        const std::string who = key_.pid != 0 ? std::to_string(key_.pid) : "client-" + std::to_string(key_.client);
        return fmt::format("{{pulse-session}}|{}|{}|{}", pulse_endpoint_id(flow_, device_), who,
                           key_.system ? "system" : "app");
    }
    AudioResult<std::string> display_name() override { return display_; }
    AudioResult<std::string> icon_path() override { return std::string(); }
    AudioResult<bool> is_system_sounds() override { return key_.system; }
    AudioResult<SessionState> state() override {
        auto m = members();
        if (!m) return std::unexpected(m.error());
        if (m->empty()) return SessionState::Expired;
        const bool playing = std::any_of(m->begin(), m->end(), [](const StreamRec& r) { return !r.corked; });
        return playing ? SessionState::Active : SessionState::Inactive;
    }
    AudioResult<float> volume() override {
        auto m = members();
        if (!m) return std::unexpected(m.error());
        for (auto& r : *m)
            if (r.has_volume) volume_ = amplitude_of(r.volume);
        return volume_;
    }
    AudioStatus set_volume(float v) override {
        if (!(v >= 0.0f && v <= 1.0f)) return audio_fail(audio_code::InvalidArg, "The volume is outside 0 to 1");
        auto m = members();
        if (!m) return std::unexpected(m.error());
        for (auto& r : *m) {
            if (!r.has_volume) continue;
            pa_cvolume cv = r.volume;
            const pa_volume_t target = pa_sw_volume_from_linear(v);
            if (pa_cvolume_max(&cv) == PA_VOLUME_MUTED) pa_cvolume_set(&cv, cv.channels, target);
            else pa_cvolume_scale(&cv, target);
            auto st = core_->run([&](pa_context* c, pa_context_success_cb_t cb, void* ud) {
                return flow_ == Flow::Render ? pa_context_set_sink_input_volume(c, r.index, &cv, cb, ud)
                                             : pa_context_set_source_output_volume(c, r.index, &cv, cb, ud);
            });
            if (!st) return st;
        }
        volume_ = v;
        return {};
    }
    AudioResult<bool> mute() override {
        auto m = members();
        if (!m) return std::unexpected(m.error());
        if (!m->empty()) mute_ = std::all_of(m->begin(), m->end(), [](const StreamRec& r) { return r.mute; });
        return mute_;
    }
    AudioStatus set_mute(bool on) override {
        auto m = members();
        if (!m) return std::unexpected(m.error());
        for (auto& r : *m) {
            auto st = core_->run([&](pa_context* c, pa_context_success_cb_t cb, void* ud) {
                return flow_ == Flow::Render ? pa_context_set_sink_input_mute(c, r.index, on, cb, ud)
                                             : pa_context_set_source_output_mute(c, r.index, on, cb, ud);
            });
            if (!st) return st;
        }
        mute_ = on;
        return {};
    }
    // The loudest of the session's playing streams, each metered on its own through the
    // sink's monitor (so after the stream's volume); 0 while none plays. Recording
    // sessions are not metered.
    AudioResult<float> peak() override {
        if (flow_ != Flow::Render) return 0.0f;
        Lock l(core_->ml);
        if (!core_->live()) return not_running();
        std::optional<DevInfo> d;
        auto m = members_locked(d);
        if (!m) return std::unexpected(m.error());
        std::erase_if(*m, [](const StreamRec& r) { return r.corked; });
        std::erase_if(meters_, [&](const auto& kv) {
            return std::none_of(m->begin(), m->end(), [&](const StreamRec& r) { return r.index == kv.first; });
        });
        float pk = 0.0f;
        for (auto& r : *m) {
            auto& meter = meters_[r.index];
            if (!meter || meter->failed.load() || meter->ctx != core_->ctx) {
                meter = std::make_unique<PeakMeter>(core_->ml, core_->ctx);
                if (!meter->open(d->monitor, r.index)) continue;  // tried again on the next reading
            }
            pk = std::max(pk, meter->peak.load(std::memory_order_relaxed));
        }
        return pk;
    }
    ~PulseSession() override {
        if (meters_.empty()) return;
        Lock l(core_->ml);
        meters_.clear();
    }

private:
    AudioResult<std::vector<StreamRec>> members() {
        Lock l(core_->ml);
        if (!core_->live()) return not_running();
        std::optional<DevInfo> d;
        return members_locked(d);
    }
    AudioResult<std::vector<StreamRec>> members_locked(std::optional<DevInfo>& d) {
        d = core_->device_locked(flow_, device_);
        if (!d) return std::vector<StreamRec>{};
        bool ok = false;
        auto list = core_->streams_locked(flow_, ok);
        if (!ok) return audio_fail(audio_code::Fail, core_->last_error_locked());
        std::erase_if(list, [&](const StreamRec& r) { return r.device != d->index || !key_.matches(r); });
        return list;
    }

    CorePtr core_;
    Flow flow_;
    std::string device_;
    SessionKey key_;
    std::string display_;
    float volume_ = 1.0f;
    bool mute_ = false;
    std::map<std::uint32_t, std::unique_ptr<PeakMeter>> meters_;  // by sink input; under the main loop's lock
};

class PulseSessionManager final : public SessionManager {
public:
    PulseSessionManager(CorePtr core, Flow flow, std::string device)
        : core_(std::move(core)), flow_(flow), device_(std::move(device)) {}
    AudioResult<std::vector<std::shared_ptr<AudioSession>>> sessions() override {
        std::vector<StreamRec> list;
        std::uint32_t index;
        {
            Lock l(core_->ml);
            if (!core_->live()) return not_running();
            auto d = core_->device_locked(flow_, device_);
            if (!d) return invalidated();
            index = d->index;
            bool ok = false;
            list = core_->streams_locked(flow_, ok);
            if (!ok) return audio_fail(audio_code::Fail, core_->last_error_locked());
        }
        std::map<SessionKey, std::string> groups;
        for (auto& r : list)
            if (r.device == index) groups.emplace(SessionKey::of(r), r.app_name);
        std::vector<std::shared_ptr<AudioSession>> out;
        for (auto& [key, name] : groups) out.push_back(std::make_shared<PulseSession>(core_, flow_, device_, key, name));
        return out;
    }

private:
    CorePtr core_;
    Flow flow_;
    std::string device_;
};

// The container id of a physical device: a name-based id from its bus path (or its
// Bluetooth address), so the render and capture sides of one headset share it.
std::optional<std::string> container_of(const DevInfo& d) {
    std::string key = d.bus_path;
    if (key.empty() && d.api == "bluez") key = d.device_string;
    if (key.empty()) return std::nullopt;
    std::uint64_t h1 = 1469598103934665603ull, h2 = 1099511628211ull ^ 0x9E3779B97F4A7C15ull;
    for (unsigned char c : key) {
        h1 = (h1 ^ c) * 1099511628211ull;
        h2 = (h2 ^ c) * 0x100000001B3ull + 0x632BE59BD9B4E019ull;
    }
    return fmt::format("{:08X}-{:04X}-{:04X}-{:04X}-{:012X}", static_cast<std::uint32_t>(h1 >> 32),
                       static_cast<std::uint32_t>((h1 >> 16) & 0xFFFF), static_cast<std::uint32_t>(h1 & 0xFFFF),
                       static_cast<std::uint32_t>(h2 >> 48), h2 & 0xFFFFFFFFFFFFull);
}

std::uint32_t form_factor_of(const DevInfo& d) {
    namespace ff = form_factor;
    static const std::pair<std::string_view, std::uint32_t> forms[] = {
        {"internal", ff::Speakers},   {"speaker", ff::Speakers},     {"handset", ff::Handset},
        {"tv", ff::DigitalDisplay},   {"webcam", ff::Microphone},    {"microphone", ff::Microphone},
        {"headset", ff::Headset},     {"headphone", ff::Headphones}, {"hands-free", ff::Headset},
        {"car", ff::Speakers},        {"hifi", ff::Speakers},        {"portable", ff::Speakers}};
    for (auto& [text, value] : forms)
        if (d.form == text) {
            if (text == "internal") return d.flow == Flow::Capture ? ff::Microphone : ff::Speakers;
            return value;
        }
    static const std::pair<std::string_view, std::uint32_t> ports[] = {
        {"headphone", ff::Headphones}, {"headset", ff::Headset}, {"lineout", ff::LineLevel}, {"line", ff::LineLevel},
        {"speaker", ff::Speakers},     {"hdmi", ff::DigitalDisplay}, {"iec958", ff::Spdif}, {"mic", ff::Microphone}};
    for (auto& [text, value] : ports)
        if (d.port.find(text) != std::string::npos) return value;
    return ff::Unknown;
}

EndpointProperties properties_of(const DevInfo& d) {
    EndpointProperties p;
    const std::string name = d.display();
    p.friendly_name = name;
    const auto open = name.find(" (");
    p.device_desc = open == std::string::npos ? name : name.substr(0, open);
    if (open != std::string::npos && name.back() == ')') p.interface_name = name.substr(open + 2, name.size() - open - 3);
    else if (!d.product.empty()) p.interface_name = d.product;
    else if (!d.card_name.empty()) p.interface_name = d.card_name;
    std::string enumerator;
    if (d.bus == "usb") enumerator = "USB";
    else if (d.bus == "pci" || d.api == "alsa") enumerator = "HDAUDIO";
    else if (d.bus == "bluetooth" || d.api == "bluez") enumerator = "BTHENUM";
    else if (d.klass == "abstract" || d.klass == "filter" || d.is_monitor) enumerator = "ROOT";
    else enumerator = "SWD";
    if (d.name.starts_with("brannock_")) enumerator = "ROOT";
    p.enumerator_name = enumerator;
    p.container_id = container_of(d);
    p.form_factor = form_factor_of(d);
    return p;
}

class PulseEndpoint final : public AudioEndpoint {
public:
    PulseEndpoint(CorePtr core, Flow flow, std::string name)
        : core_(std::move(core)), flow_(flow), name_(std::move(name)) {}
    AudioResult<std::string> id() const override { return pulse_endpoint_id(flow_, name_); }
    Flow flow() const override { return flow_; }
    AudioResult<EndpointState> state() const override {
        auto d = core_->device(flow_, name_);
        if (!d) return EndpointState::NotPresent;  // the server is away, and its devices with it
        return *d ? EndpointState::Active : EndpointState::NotPresent;
    }
    AudioResult<EndpointProperties> properties() const override {
        auto d = core_->device(flow_, name_);
        if (!d) return std::unexpected(d.error());
        if (!*d) return not_found();
        return properties_of(**d);
    }
    AudioResult<std::unique_ptr<AudioClient>> activate_client(bool low_latency) override {
        auto d = core_->device(flow_, name_);
        if (!d || !*d) return invalidated();
        return std::unique_ptr<AudioClient>(std::make_unique<PulseClient>(core_, flow_, name_, low_latency));
    }
    AudioResult<std::shared_ptr<EndpointVolume>> activate_endpoint_volume() override {
        return std::static_pointer_cast<EndpointVolume>(std::make_shared<PulseEndpointVolume>(core_, flow_, name_));
    }
    AudioResult<std::shared_ptr<SessionManager>> activate_session_manager() override {
        return std::static_pointer_cast<SessionManager>(std::make_shared<PulseSessionManager>(core_, flow_, name_));
    }

private:
    CorePtr core_;
    Flow flow_;
    std::string name_;
};

class PulseEnumerator final : public DeviceEnumerator {
public:
    explicit PulseEnumerator(CorePtr core) : core_(std::move(core)) {}
    AudioResult<std::vector<std::shared_ptr<AudioEndpoint>>> endpoints(Flow flow, std::uint32_t mask) override {
        bool ok = false;
        auto list = core_->listed_devices(flow, ok);
        if (!ok) return not_running();
        std::vector<std::shared_ptr<AudioEndpoint>> out;
        if (!(mask & kStateActive)) return out;  // devices the server knows are active
        for (auto& d : list) out.push_back(std::make_shared<PulseEndpoint>(core_, flow, d.name));
        return out;
    }
    AudioResult<std::shared_ptr<AudioEndpoint>> device(std::string_view id) override {
        auto parsed = parse_id(id);
        if (!parsed) return not_found();
        auto d = core_->device(parsed->first, parsed->second);
        if (!d) return std::unexpected(d.error());
        if (!*d) return not_found();
        return std::static_pointer_cast<AudioEndpoint>(
            std::make_shared<PulseEndpoint>(core_, parsed->first, parsed->second));
    }
    AudioResult<std::shared_ptr<AudioEndpoint>> default_endpoint(Flow flow, Role) override {
        Snapshot s;
        {
            Lock l(core_->ml);
            if (!core_->live()) return not_running();
            if (!core_->server_locked(s)) return audio_fail(audio_code::Fail, core_->last_error_locked());
        }
        const std::string& name = flow == Flow::Render ? s.default_sink : s.default_source;
        if (name.empty()) return not_found();
        return std::static_pointer_cast<AudioEndpoint>(std::make_shared<PulseEndpoint>(core_, flow, name));
    }
    AudioResult<Subscription> register_listener(DeviceListener listener) override {
        return core_->listeners->add(std::move(listener));
    }

private:
    CorePtr core_;
};

class PulseAppPolicy final : public AppEndpointPolicy {
public:
    explicit PulseAppPolicy(CorePtr core) : core_(std::move(core)) {}
    int variant() const override { return 0; }
    AudioStatus set_persisted_default_endpoint(std::uint32_t pid, Flow flow, Role role,
                                               std::optional<std::string> path) override {
        if (pid == 0) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        std::optional<std::string> target;
        if (path && !path->empty()) {
            auto parsed = parse_id(endpoint_id_of_interface_path(*path, flow));
            if (!parsed || parsed->first != flow) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
            target = parsed->second;
        }
        {
            std::lock_guard g(core_->policy_m);
            if (path && !path->empty()) core_->persisted[{pid, flow, role}] = *path;
            else core_->persisted.erase({pid, flow, role});
        }
        if (role != Role::Console) return {};  // streams follow the console choice
        return move_process(pid, flow, target);
    }
    AudioResult<std::optional<std::string>> persisted_default_endpoint(std::uint32_t pid, Flow flow,
                                                                       Role role) override {
        if (pid == 0) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        std::lock_guard g(core_->policy_m);
        auto it = core_->persisted.find({pid, flow, role});
        if (it == core_->persisted.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    AudioStatus clear_all_persisted_endpoints() override {
        std::vector<std::pair<std::uint32_t, Flow>> moved;
        {
            std::lock_guard g(core_->policy_m);
            for (auto& [k, v] : core_->persisted)
                if (std::get<2>(k) == Role::Console) moved.emplace_back(std::get<0>(k), std::get<1>(k));
            core_->persisted.clear();
        }
        for (auto& [pid, flow] : moved)
            if (auto r = move_process(pid, flow, std::nullopt); !r) return r;
        return {};
    }

private:
    // Moves the process's streams to `target`, or to the server's default without one.
    AudioStatus move_process(std::uint32_t pid, Flow flow, std::optional<std::string> target) {
        std::vector<StreamRec> list;
        {
            Lock l(core_->ml);
            if (!core_->live()) return not_running();
            bool ok = false;
            list = core_->streams_locked(flow, ok);
            if (!ok) return audio_fail(audio_code::Fail, core_->last_error_locked());
            if (!target) {
                Snapshot s;
                if (!core_->server_locked(s)) return audio_fail(audio_code::Fail, core_->last_error_locked());
                target = flow == Flow::Render ? s.default_sink : s.default_source;
            }
            if (target->empty() || !core_->device_locked(flow, *target)) return {};  // kept for when it appears
        }
        for (auto& r : list) {
            if (r.pid != pid) continue;
            if (auto st = core_->move_stream(flow, r.index, *target); !st)
                log::debug(kLog, "platform: stream {} of pid {} did not move to {}: {}", r.index, pid, *target,
                           st.error().describe());
        }
        return {};
    }
    CorePtr core_;
};

class PulseSystemPolicy final : public SystemEndpointPolicy {
public:
    explicit PulseSystemPolicy(CorePtr core) : core_(std::move(core)) {}
    AudioStatus set_default_endpoint(std::string_view id, Role) override {
        auto parsed = parse_id(id);
        if (!parsed) return not_found();
        auto d = core_->device(parsed->first, parsed->second);
        if (!d) return std::unexpected(d.error());
        if (!*d) return not_found();
        const std::string name = parsed->second;
        return core_->run([&](pa_context* c, pa_context_success_cb_t cb, void* ud) {
            return parsed->first == Flow::Render ? pa_context_set_default_sink(c, name.c_str(), cb, ud)
                                                 : pa_context_set_default_source(c, name.c_str(), cb, ud);
        });
    }
    AudioStatus set_device_description(std::string_view, std::string_view) override {
        return audio_fail(audio_code::NotImplemented,
                          "Renaming audio devices does not apply on Linux: the sound server names its devices");
    }

private:
    CorePtr core_;
};

}  // namespace

// =====================================================================

PulseAudioSystem::PulseAudioSystem(PulseOptions options) : core_(std::make_shared<Core>()) {
    core_->opts = std::move(options);
    core_->ml = pa_threaded_mainloop_new();
    if (!core_->ml || pa_threaded_mainloop_start(core_->ml) < 0) {
        log::error(kLog, "platform: the PulseAudio main loop could not start");
        if (core_->ml) pa_threaded_mainloop_free(core_->ml);
        core_->ml = nullptr;
        return;
    }
    pa_threaded_mainloop_set_name(core_->ml, "bnk-pulse-loop");
    if (core_->connect_once(core_->opts.connect_timeout)) {
        core_->ensure_virtual_endpoints();
        if (auto s = core_->snapshot(true)) core_->last = std::move(*s);
    } else {
        log::warn(kLog, "platform: the sound server does not answer yet; retrying in the background");
    }
    core_->supervisor = std::thread([c = core_.get()] { c->supervise(); });
}

PulseAudioSystem::~PulseAudioSystem() {
    if (!core_->ml) return;
    core_->quit.store(true);
    core_->wake.signal();
    if (core_->supervisor.joinable()) core_->supervisor.join();
    core_->remove_virtual_endpoints();
    Lock l(core_->ml);
    core_->drop_context_locked();
}

AudioResult<std::shared_ptr<DeviceEnumerator>> PulseAudioSystem::create_enumerator() {
    if (!core_->ml || !core_->ready.load()) return not_running();
    return std::static_pointer_cast<DeviceEnumerator>(std::make_shared<PulseEnumerator>(core_));
}

AudioResult<std::shared_ptr<AudioEvent>> PulseAudioSystem::create_event() {
    auto e = std::make_shared<FdEvent>();
    if (!e->ok()) return audio_fail(audio_code::Fail, "The stream event could not be created");
    return std::static_pointer_cast<AudioEvent>(e);
}

AudioResult<std::shared_ptr<AppEndpointPolicy>> PulseAudioSystem::app_endpoint_policy() {
    return std::static_pointer_cast<AppEndpointPolicy>(std::make_shared<PulseAppPolicy>(core_));
}

AudioResult<std::shared_ptr<SystemEndpointPolicy>> PulseAudioSystem::system_endpoint_policy() {
    return std::static_pointer_cast<SystemEndpointPolicy>(std::make_shared<PulseSystemPolicy>(core_));
}

AudioResult<std::unique_ptr<AudioClient>> PulseAudioSystem::activate_process_loopback(std::uint32_t pid,
                                                                                      bool include_tree) {
    if (!core_->ml || !core_->ready.load()) return not_running();
    return std::unique_ptr<AudioClient>(std::make_unique<ProcessLoopClient>(core_, pid, include_tree));
}

std::optional<std::string> PulseAudioSystem::process_image_path(std::uint32_t pid) { return proc_image_path(pid); }

std::vector<ProcessEntry> PulseAudioSystem::process_snapshot() { return proc_snapshot(); }

std::uint32_t PulseAudioSystem::own_pid() { return static_cast<std::uint32_t>(::getpid()); }

bool PulseAudioSystem::connected() const { return core_->ready.load(); }

bool PulseAudioSystem::wait_connected(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(core_->state_m);
    return core_->state_cv.wait_for(lk, timeout, [&] { return core_->ready.load(); });
}

std::uint64_t PulseAudioSystem::connections() const { return core_->connections.load(); }

bool PulseAudioSystem::created_virtual_endpoints() const {
    std::lock_guard g(core_->owned_m);
    return !core_->owned.empty();
}

bool pulse_server_answers(std::chrono::milliseconds timeout, const std::optional<std::string>& server) {
    pa_mainloop* ml = pa_mainloop_new();
    if (!ml) return false;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), "Brannock probe");
    bool answered = false;
    if (ctx && pa_context_connect(ctx, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            const auto st = pa_context_get_state(ctx);
            if (st == PA_CONTEXT_READY) {
                answered = true;
                break;
            }
            if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) break;
            // Wait at most 20 ms for the next event, so the time-out holds.
            if (pa_mainloop_prepare(ml, 20000) < 0 || pa_mainloop_poll(ml) < 0 || pa_mainloop_dispatch(ml) < 0) break;
        }
        pa_context_disconnect(ctx);
    }
    if (ctx) pa_context_unref(ctx);
    pa_mainloop_free(ml);
    return answered;
}

}  // namespace bnk::platform::pulse
