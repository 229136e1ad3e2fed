// The backend's streams on one device: plain, low-latency and loopback clients.
#include <fmt/format.h>

#include <cstdio>
#include <thread>

#include "platform/linux/pulse_stream_core.hpp"

namespace bnk::platform::pulse {

namespace {

// The cycle (frames) PipeWire's graph runs the playback `st` at: its node latency, which the
// server sets from the stream's buffer ("256/48000"); 0 where it does not tell. Main loop's
// lock held.
std::uint32_t graph_cycle(pa_context* ctx, StreamCore& st) {
    struct Query {
        StreamCore* st;
        std::uint32_t frames = 0;
    } q{&st};
    auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
        auto* q = static_cast<Query*>(ud);
        if (eol == 0 && i && i->proplist) {
            unsigned num = 0, den = 0;
            const char* v = pa_proplist_gets(i->proplist, "node.latency");
            if (v && std::sscanf(v, "%u/%u", &num, &den) == 2 && den > 0)
                q->frames = static_cast<std::uint32_t>(static_cast<std::uint64_t>(num) * q->st->rate / den);
        }
        q->st->ml->signal();
    };
    pa_operation* op = pa_context_get_sink_input_info(ctx, pa_stream_get_index(st.s), +cb, &q);
    if (!op) return 0;
    while (!st.invalid.load() && pa_operation_get_state(op) == PA_OPERATION_RUNNING) st.ml->wait();
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
    return q.frames;
}

class PulseClient final : public ServerClient {
public:
    PulseClient(CorePtr core, Flow flow, std::string device, bool low_latency)
        : ServerClient(flow, low_latency), core_(std::move(core)), device_(std::move(device)) {}

    AudioResult<std::uint32_t> buffer_size() override {
        if (!stream_) return not_initialised();
        return stream_->ring_frames + stream_->server_frames;
    }
    AudioResult<std::uint32_t> current_padding() override {
        if (!stream_) return not_initialised();
        if (stream_->invalid.load()) return invalidated();
        if (stream_->capture)
            return static_cast<std::uint32_t>(stream_->ring->size() / stream_->bpf) + (capture_ ? capture_->held() : 0u);
        // Ours, and what the server still holds of what it asked to hold.
        return stream_->queued_frames();
    }
    AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
        if (!stream_) return not_initialised();
        return attach_event(*stream_, std::move(event));
    }
    AudioStatus start() override {
        if (!stream_) return not_initialised();
        if (auto r = check_startable(*stream_, flags_); !r) return r;
        Lock l(stream_->ml);
        if (!stream_->capture) stream_->request_sparsely();
        if (auto* op = pa_stream_cork(stream_->s, 0, nullptr, nullptr)) pa_operation_unref(op);
        else return invalidated();
        stream_->running.store(true);
        if (!stream_->capture) stream_->reckon_uncorked();
        // A playback's first request came while it was still corked, perhaps before its
        // event was set, and the server asks again only once it played some: the render
        // thread hears of the room now, or a thread that writes only when woken never starts.
        if (!stream_->capture) stream_->wake();
        return {};
    }
    AudioStatus stop() override {
        if (!stream_) return not_initialised();
        Lock l(stream_->ml);
        stream_->running.store(false);
        if (!stream_->invalid.load())
            if (auto* op = pa_stream_cork(stream_->s, 1, nullptr, nullptr)) pa_operation_unref(op);
        return {};
    }
    AudioResult<std::shared_ptr<RenderService>> render_service() override {
        if (!stream_) return not_initialised();
        if (stream_->capture) return audio_fail(audio_code::WrongEndpointType, "A render service needs a render stream");
        return std::static_pointer_cast<RenderService>(std::make_shared<PulseRender>(stream_));
    }
    AudioResult<std::shared_ptr<CaptureService>> capture_service() override {
        if (!stream_) return not_initialised();
        if (!stream_->capture)
            return audio_fail(audio_code::WrongEndpointType, "A capture service needs a capture stream");
        if (!capture_) capture_ = std::make_shared<PulseCapture>(stream_);
        return std::static_pointer_cast<CaptureService>(capture_);
    }

protected:
    AudioResult<ServerDevice> describe() override {
        if (stream_ && stream_->invalid.load()) return invalidated();
        auto d = core_->device(flow_, device_);
        if (!d) return invalidated();  // the server is away: the device is lost with it
        if (!*d) return invalidated();
        return ServerDevice{(*d)->rate, (*d)->channels, (*d)->mask};
    }
    bool opened() const override { return stream_ != nullptr; }
    bool lost() const override { return stream_ && stream_->invalid.load(); }

    AudioStatus open(const StreamPlan& plan) override {
        const bool capture = plan.capture, loopback = plan.loopback;
        const std::uint32_t flags = plan.flags, period = plan.period, buffer = plan.buffer,
                            server_period = plan.server_period;
        const WaveFormat& f = plan.format;
        auto st = std::make_shared<StreamCore>();
        st->core = core_;
        st->ml = core_->ml.get();
        st->capture = capture;
        st->bpf = f.block_align ? f.block_align : static_cast<std::uint32_t>(f.channels * (f.bits / 8));
        st->rate = f.sample_rate;
        st->period = std::max<std::uint32_t>(period, 1);
        st->ring_frames = std::max(buffer, st->period);
        // A playback's server asks for more each time a whole buffer's worth (`server_period`)
        // played, and holds that much more besides what keeps the device's latency where a
        // request of a quarter buffer put it: the server sets it to (tlength - 2 minreq) / 2.
        // So every block the render thread hands on finds room at once, in one write, and the
        // server asks 50 times a second, not 200: each request and each piece of a block is
        // a message, and each piece more a chunk the server mixes and hands to every
        // recording of the device.
        const std::uint32_t request = server_period;
        const std::uint32_t held = server_period / 2 + 2 * request;
        // A render stream's ring takes what the render thread writes until the server has
        // room for it: as much as both hold.
        const std::size_t ring = st->ring_frames + (capture ? 0u : held);
        st->ring = std::make_unique<rt::SpscRing<std::byte>>(ring * st->bpf);
        if (!capture) st->out.resize(st->ring->capacity());
        if (capture) st->zeros.assign(static_cast<std::size_t>(st->period) * st->bpf, std::byte{0});
        if (!capture) {
            st->kick = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (st->kick < 0) return audio_fail(audio_code::Fail, "The stream event could not be created");
        }

        pa_sample_spec ss{*sample_format_of(f), f.sample_rate, static_cast<std::uint8_t>(f.channels)};
        const pa_channel_map map = channel_map_of(f);
        const std::uint32_t server_bytes = server_period * st->bpf;
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = capture ? static_cast<std::uint32_t>(-1) : held * st->bpf;
        // Playback waits for one period only (not a full buffer). After an underflow the
        // stream waits for that much again: were it to play on, what it is given next would
        // lie behind where it reads, and be thrown away. (A stream whose writer keeps its
        // level against that plays on instead: see RenderService::keep_time.)
        attr.prebuf = capture ? static_cast<std::uint32_t>(-1) : std::min(server_bytes, st->period * st->bpf);
        // What it holds between its requests is known from the stream's rate.
        attr.minreq = capture ? static_cast<std::uint32_t>(-1) : std::max(st->bpf, request * st->bpf);
        attr.fragsize = capture ? server_bytes : static_cast<std::uint32_t>(-1);
        const auto sflags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                           PA_STREAM_DONT_MOVE);

        std::string source = device_;
        if (loopback) {
            Lock l(core_->ml);
            if (!core_->live()) return invalidated();
            auto d = core_->device_locked(Flow::Render, device_);
            if (!d) return invalidated();
            source = d->monitor;
        }
        // A device's recording runs on a connection of its own (see OwnConnection).
        if (capture && !loopback) {
            auto own = std::make_unique<OwnConnection>();
            if (!own->connect(core_->opts, core_->opts.connect_timeout)) return invalidated();
            st->ml = own->ml.get();
            st->own = std::move(own);
        }
        Lock l(st->ml);
        if (!st->own && !core_->live()) return invalidated();
        pa_context* ctx = st->own ? st->own->ctx : core_->ctx;
        pa_proplist* pl = pa_proplist_new();
        pa_proplist_sets(pl, PA_PROP_MEDIA_ROLE, capture ? "phone" : "music");
        st->s = pa_stream_new_with_proplist(ctx, capture ? (loopback ? "Loopback" : "Capture") : "Playback", &ss,
                                            &map, pl);
        pa_proplist_free(pl);
        if (!st->s) return audio_fail(audio_code::UnsupportedFormat, "The format is not supported");
        pa_stream_set_state_callback(st->s, &StreamCore::state_cb, st.get());
        if (!capture) {
            st->kick_io = st->ml->api()->io_new(st->ml->api(), st->kick, PA_IO_EVENT_INPUT, &StreamCore::kick_cb, st.get());
            if (!st->kick_io) return audio_fail(audio_code::Fail, "The stream event could not be created");
        }
        int r;
        if (capture) {
            pa_stream_set_read_callback(st->s, &StreamCore::read_cb, st.get());
            // A device's recording, on its own connection: its loop thread's watch.
            if (st->own) st->watch = pa_context_rttime_new(ctx, PA_USEC_INVALID, &StreamCore::watch_cb, st.get());
            r = pa_stream_connect_record(st->s, source.c_str(), &attr, sflags);
        } else {
            pa_stream_set_write_callback(st->s, &StreamCore::write_cb, st.get());
            pa_stream_set_underflow_callback(st->s, &StreamCore::underflow_cb, st.get());
            pa_stream_set_started_callback(st->s, &StreamCore::started_cb, st.get());
            r = pa_stream_connect_playback(st->s, device_.c_str(), &attr, sflags, nullptr, nullptr);
        }
        if (r < 0) return invalidated();  // the stream core's destructor lets go of the stream
        while (true) {
            const auto state = pa_stream_get_state(st->s);
            if (state == PA_STREAM_READY) break;
            if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
                const int err = pa_context_errno(ctx);
                if (err == PA_ERR_NOENTITY || err == PA_ERR_KILLED || err == PA_ERR_CONNECTIONTERMINATED)
                    return invalidated();
                return audio_fail(audio_code::Fail, pa_strerror(err));
            }
            st->ml->wait();
        }
        if (const pa_buffer_attr* got = pa_stream_get_buffer_attr(st->s)) {
            const std::uint32_t bytes = capture ? got->fragsize : got->tlength;
            st->server_frames = capture ? bytes / st->bpf : std::min<std::uint32_t>(bytes / st->bpf, held);
        }
        if (!capture && core_->pipewire.load()) st->cycle_frames = graph_cycle(ctx, *st);
        st->asked_frames = st->server_frames;
        st->request_frames = request;
        st->held_frames = held;
        st->prebuf_frames = attr.prebuf / st->bpf;
        stream_ = st;
        flags_ = flags;
        return {};
    }

    CorePtr core_;
    std::string device_;
    std::uint32_t flags_ = 0;
    std::shared_ptr<StreamCore> stream_;
    std::shared_ptr<PulseCapture> capture_;
};

}  // namespace

std::unique_ptr<AudioClient> make_stream_client(CorePtr core, Flow flow, std::string device, bool low_latency) {
    auto graph = core->live_graph();
    // Between a restart of PipeWire and the graph connected again the stream waits for
    // the graph: through the PulseAudio server it would stay there, off the graph's clock.
    constexpr auto kGraphWait = std::chrono::milliseconds(3000);
    for (const auto until = std::chrono::steady_clock::now() + kGraphWait;
         !graph && core->graph_lost() && std::chrono::steady_clock::now() < until;) {
        core->wake.signal();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        graph = core->live_graph();
    }
    if (graph) {
        // The device's shape from the PulseAudio server's view, which lists it as well.
        auto describe = [core, flow, device]() -> AudioResult<pipewire::DeviceShape> {
            auto d = core->device(flow, device);
            if (!d || !*d) return invalidated();
            return pipewire::DeviceShape{(*d)->rate, (*d)->channels, (*d)->mask};
        };
        return pipewire::make_graph_client(std::move(graph), flow, std::move(device), std::move(describe), low_latency);
    }
    return std::make_unique<PulseClient>(std::move(core), flow, std::move(device), low_latency);
}

}  // namespace bnk::platform::pulse
