// The backend's streams: plain, low-latency and loopback clients on one device, and the
// per-process loopback that mixes the chosen processes' streams.
#include <fmt/format.h>

#include "platform/linux/pulse_core.hpp"

namespace bnk::platform::pulse {

namespace {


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
    // Render: the thread is woken by its own producer for each block, not by the server's
    // requests.
    std::atomic<bool> data_woken{false};
    // Render: what the server held when it last asked for more (its buffer less what it
    // asked for), when that was, and what went to it since; between its requests it plays
    // on at the stream's rate. Written on the main loop's thread under `seq` (odd while a
    // write runs), read by the render thread without a lock. Also how often the server ran
    // out. The render thread's writes wake the main loop's side through `kick`, which hands
    // them on at once.
    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint32_t> asked_fill{0};
    std::atomic<std::int64_t> asked_at{0};  // steady clock, ns
    std::atomic<std::uint32_t> given{0};
    std::atomic<std::uint64_t> underflows{0};
    int kick = -1;
    pa_io_event* kick_io = nullptr;  // under the main loop's lock

    ~StreamCore() {
        if (s || kick_io) {
            Lock l(ml);
            if (kick_io) pa_threaded_mainloop_get_api(ml)->io_free(kick_io);
            kick_io = nullptr;
            if (s) {
                pa_stream_set_state_callback(s, nullptr, nullptr);
                pa_stream_set_write_callback(s, nullptr, nullptr);
                pa_stream_set_underflow_callback(s, nullptr, nullptr);
                pa_stream_set_read_callback(s, nullptr, nullptr);
                pa_stream_disconnect(s);
                pa_stream_unref(s);
                s = nullptr;
            }
        }
        if (kick >= 0) ::close(kick);
    }

    void wake() {
        if (auto* e = event.load(std::memory_order_acquire)) e->signal();
    }

    static std::int64_t now_ns() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // What the server holds of ours now, in frames.
    std::uint32_t server_held() const {
        std::uint32_t fill = 0, sent = 0;
        std::int64_t at = 0;
        for (int tries = 0; tries < 4; ++tries) {
            const auto before = seq.load(std::memory_order_acquire);
            fill = asked_fill.load(std::memory_order_relaxed);
            at = asked_at.load(std::memory_order_relaxed);
            sent = given.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before % 2 == 0 && seq.load(std::memory_order_relaxed) == before) break;
        }
        double held = static_cast<double>(fill) + static_cast<double>(sent);
        if (running.load(std::memory_order_relaxed) && at != 0)
            held -= static_cast<double>(now_ns() - at) * 1e-9 * static_cast<double>(rate);
        return static_cast<std::uint32_t>(std::clamp(held, 0.0, static_cast<double>(server_frames)));
    }

    // Frames queued toward the device: ours not handed on yet, and what the server holds.
    std::uint32_t queued_frames() const { return static_cast<std::uint32_t>(ring->size() / bpf) + server_held(); }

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

    // Hands the server what the render thread queued, as far as the server has room. The
    // server asks on its own clock; what it lacks stays asked for (it plays on from its
    // buffer meanwhile) and the next write goes straight on. Nothing is made up here: the
    // audio is never cut by silence that stood in for it.
    // `asked`: the server's own request (it tells what it holds), not a kick of ours.
    void flush(pa_stream* st, bool asked) {
        std::size_t want = pa_stream_writable_size(st);
        if (want == static_cast<std::size_t>(-1)) return;
        want -= want % bpf;
        const std::size_t room = want;
        while (want > 0) {
            std::size_t have = ring->size();
            have -= have % bpf;
            if (have == 0) break;
            void* data = nullptr;
            std::size_t n = std::min(want, have);
            if (pa_stream_begin_write(st, &data, &n) < 0 || !data) break;
            n = std::min({n, want, have});
            n -= n % bpf;
            if (n == 0) {
                pa_stream_cancel_write(st);
                break;
            }
            ring->pop(std::span<std::byte>(static_cast<std::byte*>(data), n));
            if (pa_stream_write(st, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
            want -= n;
        }
        const auto sent = static_cast<std::uint32_t>((room - want) / bpf);
        seq.fetch_add(1, std::memory_order_acq_rel);
        if (asked) {
            // The server's buffer less the room it has (past an underflow the room is more
            // than the buffer).
            const std::size_t full = static_cast<std::size_t>(server_frames) * bpf;
            asked_fill.store(static_cast<std::uint32_t>((full - std::min(full, room)) / bpf), std::memory_order_relaxed);
            asked_at.store(running.load(std::memory_order_relaxed) ? now_ns() : 0, std::memory_order_relaxed);
            given.store(sent, std::memory_order_relaxed);
        } else {
            given.fetch_add(sent, std::memory_order_relaxed);
        }
        seq.fetch_add(1, std::memory_order_release);
    }

    static void underflow_cb(pa_stream*, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        if (c->running.load(std::memory_order_relaxed)) c->underflows.fetch_add(1, std::memory_order_relaxed);
    }

    // The server wants more: what is queued goes on, and a render thread paced by the
    // device hears of it. One woken by its producer for each fresh block is left asleep:
    // it would find nothing new.
    static void write_cb(pa_stream* st, std::size_t, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        c->flush(st, true);
        if (!c->data_woken.load(std::memory_order_relaxed)) c->wake();
    }

    static void kick_cb(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(fd, &v, sizeof v);
        if (c->s && pa_stream_get_state(c->s) == PA_STREAM_READY) c->flush(c->s, false);
    }

    // Tells the main loop's side that the render thread queued more: one write, no lock.
    void kick_main_loop() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(kick, &one, sizeof one);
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

std::unexpected<AudioError> not_initialised() {
    return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
}

// Both clients' event hand-over and the checks before a start.
AudioStatus attach_event(StreamCore& st, std::shared_ptr<AudioEvent> event) {
    if (!event) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
    Lock l(st.ml);
    st.events.push_back(event);
    st.event.store(event.get(), std::memory_order_release);
    return {};
}

AudioStatus check_startable(const StreamCore& st, std::uint32_t flags) {
    if (st.invalid.load()) return invalidated();
    if (st.running.load()) return audio_fail(audio_code::NotStopped, "The stream is already running");
    if ((flags & stream_flags::EventCallback) && !st.event.load())
        return audio_fail(audio_code::EventHandleNotSet, "No event handle was set");
    return {};
}

class PulseRender final : public RenderService {
public:
    explicit PulseRender(std::shared_ptr<StreamCore> s)
        : s_(std::move(s)), scratch_(s_->ring->capacity()) {}
    AudioResult<std::span<std::byte>> get_buffer(std::uint32_t frames) override {
        if (s_->invalid.load()) return invalidated();
        // What the ring can take: the server's part of the padding is an estimate that moves
        // when the server reports, so it cannot refuse a write the padding allowed.
        const std::size_t space = s_->ring->capacity() - s_->ring->size();
        if (static_cast<std::size_t>(frames) * s_->bpf > space)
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
        s_->kick_main_loop();
        got_ = 0;
        return {};
    }
    bool wants_data_wakes() const override { return true; }
    void wake_on_requests(bool on) override { s_->data_woken.store(!on, std::memory_order_relaxed); }
    std::uint64_t underflows() const override { return s_->underflows.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<StreamCore> s_;
    std::vector<std::byte> scratch_;
    std::uint32_t got_ = 0;
};

class PulseCapture final : public CaptureService {
public:
    explicit PulseCapture(std::shared_ptr<StreamCore> s)
        : s_(std::move(s)), packet_(static_cast<std::size_t>(s_->period) * s_->bpf) {}
    // The stream's failure and the server's loss both wake the stream's event.
    bool event_on_loss() const override { return true; }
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
        const bool capture = flow_ == Flow::Capture || loopback;
        // A recording is handed over a period at a time; a playback's whole buffer waits in
        // the server, where a late wake of ours cannot starve the device.
        return open(capture, loopback, flags, f, period, buffer, capture ? period : buffer);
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
        const bool capture = flow_ == Flow::Capture;
        return open(capture, false, flags, f, period_frames, 2 * period_frames, capture ? period_frames : 2 * period_frames);
    }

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
        if (auto* op = pa_stream_cork(stream_->s, 0, nullptr, nullptr)) pa_operation_unref(op);
        else return invalidated();
        stream_->running.store(true);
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
        // A render stream's ring takes what the render thread writes until the server has
        // room for it: as much as both hold.
        const std::size_t ring = st->ring_frames + (capture ? 0u : server_period);
        st->ring = std::make_unique<rt::SpscRing<std::byte>>(ring * st->bpf);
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
        attr.tlength = capture ? static_cast<std::uint32_t>(-1) : server_bytes;
        // Playback waits for one period only (not a full buffer). After an underflow the
        // stream waits for that much again: were it to play on, what it is given next would
        // lie behind where it reads, and be thrown away.
        attr.prebuf = capture ? static_cast<std::uint32_t>(-1) : std::min(server_bytes, st->period * st->bpf);
        // The server asks for more each quarter of its buffer, so what it holds is known
        // closely enough.
        attr.minreq = capture ? static_cast<std::uint32_t>(-1) : std::max(st->bpf, (server_bytes / 4) / st->bpf * st->bpf);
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
        if (!capture) {
            st->kick_io = pa_threaded_mainloop_get_api(core_->ml)->io_new(pa_threaded_mainloop_get_api(core_->ml), st->kick,
                                                                          PA_IO_EVENT_INPUT, &StreamCore::kick_cb, st.get());
            if (!st->kick_io) return audio_fail(audio_code::Fail, "The stream event could not be created");
        }
        int r;
        if (capture) {
            pa_stream_set_read_callback(st->s, &StreamCore::read_cb, st.get());
            r = pa_stream_connect_record(st->s, source.c_str(), &attr, sflags);
        } else {
            pa_stream_set_write_callback(st->s, &StreamCore::write_cb, st.get());
            pa_stream_set_underflow_callback(st->s, &StreamCore::underflow_cb, st.get());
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
            st->server_frames = capture ? bytes / st->bpf : std::min<std::uint32_t>(bytes / st->bpf, server_period);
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
        // Two blocks a tick where the ring holds twice that: each tick wakes this loop's
        // thread and the reader, and a recording for later needs no 10 ms pace.
        tick_ = out_->ring_frames >= 4 * out_->period ? 2 * out_->period : out_->period;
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
        timer_ = pa_context_rttime_new(ctx_, t0_ + usec_of(tick_), &ProcessLoop::timer_cb, this);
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

    // The mixer: runs on the main loop's thread every tick, by the monotonic clock, and
    // mixes the blocks due. No allocation, no lock, no log.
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
        pa_context_rttime_restart(self->ctx_, e, self->t0_ + self->usec_of(self->emitted_ + self->tick_));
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
    std::uint64_t tick_ = 0;  // frames mixed per timer tick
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
        if (!stream_) return not_initialised();
        return stream_->ring_frames;
    }
    AudioResult<std::uint32_t> current_padding() override {
        if (!stream_) return not_initialised();
        if (stream_->invalid.load()) return invalidated();
        return static_cast<std::uint32_t>(stream_->ring->size() / stream_->bpf) + (capture_ ? capture_->held() : 0u);
    }
    AudioStatus set_event_handle(std::shared_ptr<AudioEvent> event) override {
        if (!stream_) return not_initialised();
        return attach_event(*stream_, std::move(event));
    }
    AudioStatus start() override {
        if (!stream_) return not_initialised();
        if (auto r = check_startable(*stream_, flags_); !r) return r;
        Lock l(stream_->ml);
        if (auto r = loop_->start_locked(); !r) return r;
        stream_->running.store(true);
        return {};
    }
    AudioStatus stop() override {
        if (!stream_) return not_initialised();
        Lock l(stream_->ml);
        stream_->running.store(false);
        loop_->stop_locked();
        return {};
    }
    AudioResult<std::shared_ptr<RenderService>> render_service() override {
        if (!stream_) return not_initialised();
        return audio_fail(audio_code::WrongEndpointType, "A render service needs a render stream");
    }
    AudioResult<std::shared_ptr<CaptureService>> capture_service() override {
        if (!stream_) return not_initialised();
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


}  // namespace

std::unique_ptr<AudioClient> make_stream_client(CorePtr core, Flow flow, std::string device, bool low_latency) {
    return std::make_unique<PulseClient>(std::move(core), flow, std::move(device), low_latency);
}

std::unique_ptr<AudioClient> make_process_loop_client(CorePtr core, std::uint32_t pid, bool include_tree) {
    return std::make_unique<ProcessLoopClient>(std::move(core), pid, include_tree);
}

}  // namespace bnk::platform::pulse
