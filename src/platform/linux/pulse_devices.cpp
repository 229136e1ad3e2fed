// The backend's devices: endpoint volumes and meters, application sessions, endpoints,
// the enumerator and the default-endpoint policies.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "platform/linux/pulse_core.hpp"

namespace bnk::platform::pulse {

namespace {

// A device's level is shown (the mixer publishes four times a second); an application's
// also drives ducking, which reads it every 50 ms. These are the fastest meters; a reader
// that reads less often gets meters as slow as it reads.
constexpr std::uint32_t kEndpointMeterRate = 10;
constexpr std::uint32_t kSessionMeterRate = 25;

// Values a second for a reader every `every`: a stretch no longer than the reader's pace,
// so a reading is still the peak since the one before, and no more than `most`.
std::uint32_t meter_rate(std::chrono::milliseconds every, std::uint32_t most) {
    if (every.count() <= 0) return most;
    const long long per_second = (1000 + every.count() - 1) / every.count();
    return static_cast<std::uint32_t>(std::clamp<long long>(per_second, 1, most));
}

}  // namespace

// A mono float recording in which the server puts each stretch's peak, one value per
// sample at `rate` Hz. Each value is a wake of the main loop's thread, so a meter runs no
// faster than its reader needs, and readers of one source at one pace share one.
struct detail::PeakMeter {
    ThreadedLoop* ml;
    pa_context* ctx;
    pa_stream* s = nullptr;
    std::uint32_t rate = 0;
    std::atomic<float> peak{0.0f};
    std::atomic<bool> failed{false};

    PeakMeter(ThreadedLoop* m, pa_context* c) : ml(m), ctx(c) {}
    // The main loop's lock is held whenever a meter is made or dropped.
    // A meter reopened at the reader's pace right after its first reading is still
    // being created: see release_stream.
    ~PeakMeter() { release_stream(s); }
    // On a source, or (with `input`) on one sink input through its sink's monitor.
    bool open(const std::string& source, std::uint32_t rate, std::uint32_t input = PA_INVALID_INDEX) {
        if (source.empty()) return false;
        this->rate = rate;
        const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, rate, 1};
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
    static void read_cb(pa_stream* st, std::size_t readable, void* ud) {
        auto* m = static_cast<PeakMeter*>(ud);
        take_pieces(st, readable, [m](const void* data, std::size_t n) {
            if (!data || n < sizeof(float)) return;
            // The newest stretch's value is the meter's reading.
            float v;
            std::memcpy(&v, static_cast<const std::byte*>(data) + (n / sizeof(float) - 1) * sizeof(float), sizeof v);
            m->peak.store(std::clamp(std::fabs(v), 0.0f, 1.0f), std::memory_order_relaxed);
        });
    }
};

// A meter is a PulseAudio recording (see Core::session_settling): each is closed as the
// session manager goes, and its readers open none again until the next has run a while.
void PulseAudioSystem::Core::close_meters() {
    Lock l(ml);
    for (auto& [key, weak] : meters) {
        const auto m = weak.lock();
        if (!m || !m->s) continue;
        release_stream(std::exchange(m->s, nullptr));
        m->failed.store(true);
    }
}

namespace {

// The meter of `source` (of one sink input with `input`) at `rate` on the connection now,
// another reader's when one has it; none when it cannot be opened. `last`: the reading a
// meter made here starts from. With the main loop's lock held.
std::shared_ptr<PeakMeter> shared_meter(PulseAudioSystem::Core& core, const std::string& source, std::uint32_t rate,
                                        std::uint32_t input, float last) {
    std::erase_if(core.meters, [](const auto& kv) { return kv.second.expired(); });
    const auto key = std::make_tuple(source, rate, input);
    if (auto it = core.meters.find(key); it != core.meters.end())
        if (auto m = it->second.lock(); m && !m->failed.load() && m->ctx == core.ctx) return m;
    auto m = std::make_shared<PeakMeter>(core.ml.get(), core.ctx);
    if (!m->open(source, rate, input)) return nullptr;
    m->peak.store(last, std::memory_order_relaxed);
    core.meters[key] = m;
    return m;
}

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
    // The peak of the last stretch the server measured (1/10 s: the level shown for a
    // device), from a peak-detecting recording opened on the first call and kept until
    // this object goes. A sink nothing plays to is silent: its meter closes until a
    // stream comes, rather than waking this client ten times a second for zeros.
    AudioResult<float> peak() override {
        auto d = info();
        if (!d) return std::unexpected(d.error());
        Lock l(core_->ml);
        if (!core_->live()) return not_running();
        if (flow_ == Flow::Render) {
            bool ok = false;
            const auto inputs = core_->streams_view_locked(Flow::Render, ok);
            if (!ok) return audio_fail(audio_code::Fail, core_->last_error_locked());
            if (std::none_of(inputs.begin(), inputs.end(),
                             [&](const StreamRec& r) { return r.device == d->index && !r.corked; })) {
                meter_.reset();
                return 0.0f;
            }
        }
        if (core_->session_settling()) {
            meter_.reset();
            return 0.0f;
        }
        const std::uint32_t rate = rate_.load(std::memory_order_relaxed);
        if (!meter_ || meter_->failed.load() || meter_->ctx != core_->ctx || meter_->rate != rate) {
            // A meter reopened at another pace starts from the last reading.
            const bool same = meter_ && !meter_->failed.load() && meter_->ctx == core_->ctx;
            const float last = same ? meter_->peak.load(std::memory_order_relaxed) : 0.0f;
            meter_.reset();
            meter_ = shared_meter(*core_, flow_ == Flow::Render ? d->monitor : d->name, rate, PA_INVALID_INDEX, last);
            if (!meter_) return audio_fail(audio_code::Fail, core_->last_error_locked());
        }
        return meter_->peak.load(std::memory_order_relaxed);
    }
    void set_peak_interval(std::chrono::milliseconds every) override {
        rate_.store(meter_rate(every, kEndpointMeterRate), std::memory_order_relaxed);
    }

private:

    AudioResult<DevInfo> info() {
        auto d = core_->device_view(flow_, name_);
        if (!d) return std::unexpected(d.error());
        if (!*d) return invalidated();
        return **d;
    }
    CorePtr core_;
    Flow flow_;
    std::string name_;
    std::atomic<std::uint32_t> rate_{kEndpointMeterRate};
    std::shared_ptr<PeakMeter> meter_;  // under the main loop's lock
};

// Sessions group the streams of one process (or, without a process id, of one client)
// on one endpoint; a stream of neither (a sound server's own module stream) is a session
// of its own; the system's event sounds form a session of their own.
struct SessionKey {
    std::uint32_t pid = 0;
    std::uint32_t client = PA_INVALID_INDEX;
    std::uint32_t stream = PA_INVALID_INDEX;
    bool system = false;
    bool operator<(const SessionKey& o) const {
        return std::tie(system, pid, client, stream) < std::tie(o.system, o.pid, o.client, o.stream);
    }
    bool matches(const StreamRec& r) const {
        if (r.system != system) return false;
        if (pid != 0) return r.pid == pid;
        if (client != PA_INVALID_INDEX) return r.pid == 0 && r.client == client;
        return r.pid == 0 && r.client == PA_INVALID_INDEX && r.index == stream;
    }
    static SessionKey of(const StreamRec& r) {
        const bool alone = r.pid == 0 && r.client == PA_INVALID_INDEX;
        return {r.pid, r.pid != 0 ? PA_INVALID_INDEX : r.client, alone ? r.index : PA_INVALID_INDEX, r.system};
    }
};

class PulseSession final : public AudioSession {
public:
    PulseSession(CorePtr core, Flow flow, std::string device, SessionKey key, std::string display, std::string app_id,
                 std::string role)
        : core_(std::move(core)),
          flow_(flow),
          device_(std::move(device)),
          key_(key),
          display_(std::move(display)),
          app_id_(std::move(app_id)),
          role_(std::move(role)) {}
    AudioResult<std::uint32_t> process_id() override { return key_.pid; }
    AudioResult<std::string> instance_id() override {
        const std::string who = key_.pid != 0                     ? std::to_string(key_.pid)
                                : key_.client != PA_INVALID_INDEX ? "client-" + std::to_string(key_.client)
                                                                  : "stream-" + std::to_string(key_.stream);
        return fmt::format("{{pulse-session}}|{}|{}|{}", pulse_endpoint_id(flow_, device_), who,
                           key_.system ? "system" : "app");
    }
    AudioResult<std::string> display_name() override { return display_; }
    AudioResult<std::string> icon_path() override { return std::string(); }
    AudioResult<std::string> app_id() override { return app_id_; }
    AudioResult<std::string> media_role() override { return role_; }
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
            if (r.has_volume) volume_ = scalar_of(r.volume);
        return volume_;
    }
    AudioStatus set_volume(float v) override {
        if (!(v >= 0.0f && v <= 1.0f)) return audio_fail(audio_code::InvalidArg, "The volume is outside 0 to 1");
        auto m = members();
        if (!m) return std::unexpected(m.error());
        for (auto& r : *m) {
            if (!r.has_volume) continue;
            pa_cvolume cv = r.volume;
            const pa_volume_t target = volume_of_scalar(v);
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
        if (core_->session_settling()) {
            meters_.clear();
            return 0.0f;
        }
        float pk = 0.0f;
        const std::uint32_t rate = rate_.load(std::memory_order_relaxed);
        for (auto& r : *m) {
            auto& meter = meters_[r.index];
            if (!meter || meter->failed.load() || meter->ctx != core_->ctx || meter->rate != rate) {
                const bool same = meter && !meter->failed.load() && meter->ctx == core_->ctx;
                const float last = same ? meter->peak.load(std::memory_order_relaxed) : 0.0f;
                meter.reset();
                meter = shared_meter(*core_, d->monitor, rate, r.index, last);
                if (!meter) continue;  // tried again on the next reading
            }
            pk = std::max(pk, meter->peak.load(std::memory_order_relaxed));
        }
        return pk;
    }
    void set_peak_interval(std::chrono::milliseconds every) override {
        rate_.store(meter_rate(every, kSessionMeterRate), std::memory_order_relaxed);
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
        d = core_->device_view_locked(flow_, device_);
        if (!d) return std::vector<StreamRec>{};
        bool ok = false;
        auto list = core_->streams_view_locked(flow_, ok);
        if (!ok) return audio_fail(audio_code::Fail, core_->last_error_locked());
        std::erase_if(list, [&](const StreamRec& r) { return r.device != d->index || !key_.matches(r); });
        return list;
    }

    CorePtr core_;
    Flow flow_;
    std::string device_;
    SessionKey key_;
    std::string display_;
    std::string app_id_;
    std::string role_;
    float volume_ = 1.0f;
    bool mute_ = false;
    std::atomic<std::uint32_t> rate_{kSessionMeterRate};
    std::map<std::uint32_t, std::shared_ptr<PeakMeter>> meters_;  // by sink input; under the main loop's lock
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
            auto d = core_->device_view_locked(flow_, device_);
            if (!d) return invalidated();
            index = d->index;
            bool ok = false;
            list = core_->streams_view_locked(flow_, ok);
            if (!ok) return audio_fail(audio_code::Fail, core_->last_error_locked());
        }
        // The program's own streams (its chains, meters and taps, whichever client library
        // opened them) are never an app to route, mix or duck: they carry its process id.
        const auto own = static_cast<std::uint32_t>(::getpid());
        struct Names {
            std::string display, app_id, role;
        };
        std::map<SessionKey, Names> groups;
        for (auto& r : list)
            if (r.device == index && r.pid != own)
                groups.emplace(SessionKey::of(r), Names{r.app_name.empty() ? r.media_name : r.app_name, r.app_id, r.role});
        std::vector<std::shared_ptr<AudioSession>> out;
        for (auto& [key, names] : groups)
            out.push_back(
                std::make_shared<PulseSession>(core_, flow_, device_, key, names.display, names.app_id, names.role));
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
    else if (d.bus == "bluetooth" || d.api == "bluez" || d.api == "bluez5") enumerator = bluetooth_enumerator(d.bt_profile);
    else if (d.klass == "abstract" || d.klass == "filter" || d.is_monitor) enumerator = "ROOT";
    else enumerator = "SWD";
    if (d.name.starts_with("brannock_")) enumerator = "ROOT";
    p.enumerator_name = enumerator;
    p.container_id = enumerator.starts_with("BTH") ? bluetooth_container(d.bt_address) : std::nullopt;
    if (!p.container_id) p.container_id = container_of(d);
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
        auto d = core_->device_view(flow_, name_);
        if (!d) return EndpointState::NotPresent;  // the server is away, and its devices with it
        return *d ? EndpointState::Active : EndpointState::NotPresent;
    }
    AudioResult<EndpointProperties> properties() const override {
        auto d = core_->device_view(flow_, name_);
        if (!d) return std::unexpected(d.error());
        if (!*d) return not_found();
        return properties_of(**d);
    }
    AudioResult<std::unique_ptr<AudioClient>> activate_client(bool low_latency) override {
        auto d = core_->device(flow_, name_);
        if (!d || !*d) return invalidated();
        return make_stream_client(core_, flow_, name_, low_latency);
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
        auto d = core_->device_view(parsed->first, parsed->second);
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
            if (!core_->server_view_locked(s)) return audio_fail(audio_code::Fail, core_->last_error_locked());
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

// Per-application endpoints on the sound server: a choice is the device the process's
// streams are moved to (and its later streams follow, see Core::refresh). A choice is
// kept only once the server has made the move, and what is read back is where the
// process's streams are, so no route shows that the server did not make.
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
        if (role != Role::Console) return {};  // streams follow the console choice
        if (auto moved = move_process(pid, flow, target); !moved) return moved;
        const auto apps = identities(pid, flow);
        std::lock_guard g(core_->policy_m);
        if (target) core_->persisted[{pid, flow, Role::Console}] = *path;
        else core_->persisted.erase({pid, flow, Role::Console});
        // Kept for the app too, as the system keeps it, so its next launch plays there.
        for (const auto& app : apps) {
            if (target) core_->persisted_apps[{app, flow}] = *path;
            else core_->persisted_apps.erase({app, flow});
        }
        return {};
    }
    AudioResult<std::optional<std::string>> persisted_default_endpoint(std::uint32_t pid, Flow flow,
                                                                       Role) override {
        if (pid == 0) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
        std::optional<std::string> chosen;
        const auto apps = identities(pid, flow);
        {
            std::lock_guard g(core_->policy_m);
            if (auto it = core_->persisted.find({pid, flow, Role::Console}); it != core_->persisted.end())
                chosen = it->second;
            for (const auto& app : apps)
                if (auto it = core_->persisted_apps.find({app, flow}); !chosen && it != core_->persisted_apps.end())
                    chosen = it->second;
        }
        Lock l(core_->ml);
        if (!core_->live()) return chosen;
        bool ok = false;
        std::vector<StreamRec> mine;
        for (auto& r : core_->streams_view_locked(flow, ok))
            if (r.pid == pid) mine.push_back(r);
        if (!ok || mine.empty()) return chosen;  // nothing plays yet: the choice waits for it
        bool listed = false;
        const auto devices = core_->devices_view_locked(flow, listed);
        Snapshot server;
        if (!listed || !core_->server_view_locked(server)) return chosen;
        auto name_of = [&](std::uint32_t index) -> const DevInfo* {
            for (const auto& d : devices)
                if (d.index == index) return &d;
            return nullptr;
        };
        if (chosen) {
            auto want = parse_id(endpoint_id_of_interface_path(*chosen, flow));
            const bool all_there = std::all_of(mine.begin(), mine.end(), [&](const StreamRec& r) {
                const DevInfo* d = name_of(r.device);
                return want && d && d->name == want->second;
            });
            if (all_there) return chosen;
        }
        const std::string& fallback = flow == Flow::Render ? server.default_sink : server.default_source;
        for (const auto& r : mine) {
            const DevInfo* d = name_of(r.device);
            if (!d || d->name == fallback) continue;
            return std::optional<std::string>{path_of(flow, d->name)};
        }
        return std::optional<std::string>{};
    }
    AudioStatus clear_all_persisted_endpoints() override {
        std::vector<std::pair<std::uint32_t, Flow>> moved;
        {
            std::lock_guard g(core_->policy_m);
            for (auto& [k, v] : core_->persisted)
                if (std::get<2>(k) == Role::Console) moved.emplace_back(std::get<0>(k), std::get<1>(k));
            core_->persisted.clear();
            core_->persisted_apps.clear();
        }
        AudioStatus first;
        for (auto& [pid, flow] : moved)
            if (auto r = move_process(pid, flow, std::nullopt); !r && first) first = r;
        return first;
    }

private:
    // What the process's streams of that flow are known by across launches.
    std::set<std::string> identities(std::uint32_t pid, Flow flow) {
        std::vector<StreamRec> list;
        {
            Lock l(core_->ml);
            if (!core_->live()) return {};
            bool ok = false;
            list = core_->streams_view_locked(flow, ok);
        }
        std::set<std::string> out;
        for (const auto& r : list)
            if (r.pid == pid)
                if (auto id = PulseAudioSystem::Core::identity_of(r); !id.empty()) out.insert(std::move(id));
        return out;
    }
    static std::string path_of(Flow flow, const std::string& name) {
        return std::string(kDeviceInterfacePrefix) + pulse_endpoint_id(flow, name) +
               std::string(flow == Flow::Render ? kRenderInterfaceSuffix : kCaptureInterfaceSuffix);
    }
    // Moves the process's streams to `target`, or to the server's default without one.
    // A device the server does not have, or a move it refuses, fails; every stream is
    // tried, the first refusal is answered.
    AudioStatus move_process(std::uint32_t pid, Flow flow, std::optional<std::string> target) {
        std::vector<StreamRec> list;
        {
            Lock l(core_->ml);
            if (!core_->live()) return not_running();
            if (target && !core_->device_locked(flow, *target))
                return audio_fail(audio_code::NotFound,
                                  fmt::format("the sound server has no {} \"{}\"",
                                              flow == Flow::Render ? "output" : "input", *target));
            bool ok = false;
            list = core_->streams_locked(flow, ok);
            if (!ok) return audio_fail(audio_code::Fail, core_->last_error_locked());
            if (!target) {
                Snapshot s;
                if (!core_->server_locked(s)) return audio_fail(audio_code::Fail, core_->last_error_locked());
                target = flow == Flow::Render ? s.default_sink : s.default_source;
                if (target->empty()) return {};  // no default to go back to
            }
        }
        AudioStatus first;
        for (auto& r : list) {
            if (r.pid != pid) continue;
            if (auto st = core_->move_stream(flow, r.index, *target); !st) {
                log::debug(kLog, "platform: stream {} of pid {} did not move to {}: {}", r.index, pid, *target,
                           st.error().describe());
                if (first) first = std::unexpected(st.error());
            }
        }
        return first;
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

std::string bluetooth_enumerator(std::string_view profile) {
    std::string p;
    for (char c : profile) p.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    auto has = [&](std::string_view part) { return p.find(part) != std::string::npos; };
    if (has("headset") || has("handsfree") || has("hands_free") || has("hands-free") || has("hfp") || has("hsp"))
        return "BTHHFENUM";
    if (p.starts_with("bap") || has("le_audio") || has("le-audio")) return "BTHLEDEVICE";
    return "BTHENUM";
}

std::optional<std::string> bluetooth_container(std::string_view address) {
    std::string hex;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const char c = address[i];
        if (i % 3 == 2) {
            if (c != ':' && c != '_' && c != '-') return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (hex.size() != 12 || address.size() != 17) return std::nullopt;
    return "00000000-0000-0000-0000-" + hex;
}

std::shared_ptr<DeviceEnumerator> make_enumerator(CorePtr core) { return std::make_shared<PulseEnumerator>(std::move(core)); }

std::shared_ptr<AppEndpointPolicy> make_app_policy(CorePtr core) { return std::make_shared<PulseAppPolicy>(std::move(core)); }

std::shared_ptr<SystemEndpointPolicy> make_system_policy(CorePtr core) {
    return std::make_shared<PulseSystemPolicy>(std::move(core));
}

}  // namespace bnk::platform::pulse
