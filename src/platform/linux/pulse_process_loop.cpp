// Per-process loopback: every sink input of the chosen processes is recorded on its
// sink's monitor, bound to that sink input, and the recordings are mixed each tick into
// one capture stream of the client's format, on a connection and loop of their own.
#include <fmt/format.h>

#include "platform/linux/pulse_process_backlog.hpp"
#include "platform/linux/pulse_process_follow.hpp"
#include "platform/linux/pulse_stream_core.hpp"
#include "platform/realtime.hpp"

namespace bnk::platform::pulse {

namespace {

// A connection whose loop reads the server in rounds while a capture runs: what came
// since the last tick is read in one go, the round's work runs, and the loop sleeps to
// the next tick. PulseAudio hands a sink input's monitor on in every piece the sink
// mixed (about 400 a second, each two messages), and a loop woken by each message woke
// that often; a recording for later needs no such pace. Outside a capture it answers at
// once, as any loop. Everything on it is done under `mutex` (the loop's thread holds it
// while it dispatches).
class PacedConnection {
public:
    PacedConnection() = default;
    PacedConnection(const PacedConnection&) = delete;
    PacedConnection& operator=(const PacedConnection&) = delete;
    ~PacedConnection() {
        if (!loop_) return;
        {
            std::lock_guard g(mutex);
            round_ = nullptr;
            if (ctx) {
                pa_context_set_state_callback(ctx, nullptr, nullptr);
                pa_context_disconnect(ctx);
            }
            quit_ = true;
            loop_->quit(0);
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (ctx) pa_context_unref(ctx);
        loop_.reset();
    }

    std::mutex mutex;
    pa_context* ctx = nullptr;  // under `mutex`

    // Connects within `timeout`; false when the server does not answer. `lost` runs on
    // the loop's thread when the connection fails later.
    bool connect(const PulseOptions& opts, std::chrono::milliseconds timeout, void (*lost)(void*), void* ud) {
        loop_ = std::make_unique<Loop>();
        if (!loop_->ok()) return false;
        loop_->set_poll_hook(&PacedConnection::poll_cb, this);
        lost_ = lost;
        lost_ud_ = ud;
        {
            std::lock_guard g(mutex);
            ctx = new_program_context(loop_->api(), opts);
            if (!ctx) return false;
            pa_context_set_state_callback(ctx, &PacedConnection::state_cb, this);
            if (pa_context_connect(ctx, opts.server ? opts.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                                   nullptr) < 0)
                return false;
        }
        thread_ = crash::start_thread("bnk-pulse-desk", [this] { run(); });
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            {
                std::lock_guard g(mutex);
                const auto st = pa_context_get_state(ctx);
                if (st == PA_CONTEXT_READY) return true;
                if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) return false;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Under `mutex`.
    bool live() const { return ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY; }

    // Under `mutex`: rounds of `tick`, each ending in `round` on the loop's thread (no
    // allocation, no lock, no log there); none stops them.
    void pace(std::chrono::nanoseconds tick, void (*round)(void*), void* ud) {
        tick_ = tick;
        round_ = round;
        round_ud_ = ud;
        next_ = std::chrono::steady_clock::now() + tick;
        if (loop_) loop_->wakeup();
        cv_.notify_all();
    }

private:
    void run() {
        join_pro_audio();
        lock_ = std::unique_lock(mutex);
        loop_->run();
        lock_.unlock();
    }

    static void state_cb(pa_context* c, void* ud) {
        auto* self = static_cast<PacedConnection*>(ud);
        const auto st = pa_context_get_state(c);
        if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && self->lost_) self->lost_(self->lost_ud_);
    }

    // Called by the loop with `mutex` held, in place of poll().
    static int poll_cb(pollfd* fds, unsigned long n, int timeout_ms, void* ud) {
        auto* self = static_cast<PacedConnection*>(ud);
        if (!self->round_ || self->quit_) {
            self->lock_.unlock();
            const int r = ::poll(fds, n, timeout_ms);
            self->lock_.lock();
            return r;
        }
        // Whatever is waiting is read before the round ends.
        if (const int r = ::poll(fds, n, 0); r != 0) return r;
        self->round_(self->round_ud_);
        const auto now = std::chrono::steady_clock::now();
        while (self->next_ <= now) self->next_ += self->tick_;
        auto until = self->next_;
        if (timeout_ms >= 0) until = std::min(until, now + std::chrono::milliseconds(timeout_ms));
        self->cv_.wait_until(self->lock_, until, [self] { return self->quit_ || !self->round_; });
        return ::poll(fds, n, 0);
    }

    std::unique_ptr<Loop> loop_;
    std::thread thread_;
    std::unique_lock<std::mutex> lock_;  // the loop thread's hold on `mutex`
    std::condition_variable cv_;
    bool quit_ = false;
    void (*lost_)(void*) = nullptr;
    void* lost_ud_ = nullptr;
    // Under `mutex`.
    void (*round_)(void*) = nullptr;
    void* round_ud_ = nullptr;
    std::chrono::nanoseconds tick_{};
    std::chrono::steady_clock::time_point next_{};
};

// One sink input being recorded. Written by its read callback, read by the mixer; both
// run on the loop's thread, and the list of sources changes only under its lock.
struct LoopSource {
    explicit LoopSource(const ProcessBacklog& b) : backlog(b) {}

    pa_stream* s = nullptr;
    std::uint32_t input = PA_INVALID_INDEX;
    std::uint32_t sink = PA_INVALID_INDEX;
    std::unique_ptr<rt::SpscRing<float>> ring;
    std::atomic<bool>* running = nullptr;
    bool dead = false;
    ProcessBacklog backlog;

    static void state_cb(pa_stream* st, void* ud) {
        auto* src = static_cast<LoopSource*>(ud);
        const auto state = pa_stream_get_state(st);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) src->dead = true;
    }
    static void read_cb(pa_stream* st, std::size_t readable, void* ud) {
        auto* src = static_cast<LoopSource*>(ud);
        take_pieces(st, readable, [src](const void* data, std::size_t n) {
            // Holes and what arrives while stopped are left out; a full ring drops the newest.
            if (data && src->running->load(std::memory_order_relaxed))
                src->ring->push(std::span<const float>(static_cast<const float*>(data), n / sizeof(float)));
        });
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
        const std::uint32_t p = out_->period;
        // Each tick wakes this loop's thread and the reader. Four blocks a tick where the
        // ring holds five ticks: a recording for later (the replay's, read every 50 ms)
        // needs no 20 ms pace. Two where it holds two: a reader that plays what it gets
        // (a virtual mic's app, the vocoder's carrier) keeps only 20-60 ms itself.
        tick_ = out_->ring_frames >= 20 * p ? 4 * p : out_->ring_frames >= 4 * p ? 2 * p : p;
        piece_ = std::min<std::uint64_t>(tick_, 2 * p);
    }
    ~ProcessLoop() override { close(); }

    // Stops the rounds and every recording; nothing is followed afterwards.
    void close() {
        if (!conn_) return;
        std::lock_guard g(conn_->mutex);
        closed_ = true;
        stop_locked();
        drop_sources_locked();
    }

    void settle() override {
        if (!conn_) return;
        std::lock_guard g(conn_->mutex);
        drop_sources_locked();
    }

    // Records what the processes play right now (the supervisor follows changes).
    AudioStatus attach() {
        {
            Lock l(core_->ml);
            if (!core_->live()) return invalidated();
        }
        auto conn = std::make_unique<PacedConnection>();
        if (!conn->connect(core_->opts, core_->opts.connect_timeout, &ProcessLoop::lost_cb, this)) return invalidated();
        conn_ = std::move(conn);
        ctx_ = conn_->ctx;
        // Followed before the server is read: a player that appears while this connects
        // is told of by the supervisor, where a view read before would miss it until the
        // next change on the server.
        core_->add_follower(shared_from_this());
        Snapshot s;
        {
            Lock l(core_->ml);
            if (!core_->live()) return invalidated();
            if (!core_->followed_view_locked(s)) return audio_fail(audio_code::Fail, core_->last_error_locked());
        }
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
        std::vector<WantedInput> wanted;
        // (None while a session manager settles: see settle.)
        const bool settling = core_->session_settling();
        for (auto& r : now.inputs) {
            if (settling) break;
            const bool take = include_ ? (r.pid != 0 && in_tree(r.pid)) : (r.pid == 0 || !in_tree(r.pid));
            if (!take) continue;
            auto sink = std::find_if(now.sinks.begin(), now.sinks.end(),
                                     [&](const DevInfo& d) { return d.index == r.device; });
            if (sink == now.sinks.end() || sink->monitor.empty()) continue;
            wanted.push_back({r.index, r.device, sink->monitor});
        }

        std::lock_guard g(conn_->mutex);
        if (closed_ || !conn_->live()) return;
        followed_.apply(now.seq, sources_, wanted, &ProcessLoop::drop_source_locked,
                        [&](const WantedInput& w) { add_source_locked(w.input, w.sink, w.monitor); });
    }

    AudioStatus start() {
        std::lock_guard g(conn_->mutex);
        if (!conn_->live()) return invalidated();
        for (auto& src : sources_) {
            // Nothing is kept from before the start.
            src->backlog.restart();
            while (src->ring->pop(std::span<float>(tmp_)) > 0) {
            }
        }
        t0_ = pa_rtclock_now();
        emitted_ = 0;
        out_->running.store(true);
        conn_->pace(std::chrono::microseconds(usec_of(tick_)), &ProcessLoop::round_cb, this);
        return {};
    }

    void stop() {
        std::lock_guard g(conn_->mutex);
        stop_locked();
    }

private:
    pa_usec_t usec_of(std::uint64_t frames) const { return frames * PA_USEC_PER_SEC / out_->rate; }

    void add_source_locked(std::uint32_t input, std::uint32_t sink, const std::string& monitor) {
        auto src = std::make_unique<LoopSource>(ProcessBacklog(out_->period, piece_));
        src->input = input;
        src->sink = sink;
        src->running = &out_->running;
        src->ring = std::make_unique<rt::SpscRing<float>>(src->backlog.capacity() * ch_);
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
        // PipeWire sends a recording in pieces of this size, each two reads and two polls
        // here; what a tick leaves over covers one piece, so it is no longer than two blocks.
        attr.fragsize = static_cast<std::uint32_t>(piece_ * ch_ * sizeof(float));
        // Not connected (the sink input just ended): the next view of the server tidies up.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(src->s, monitor.c_str(), &attr, flags) < 0) src->dead = true;
        sources_.push_back(std::move(src));
    }

    void stop_locked() {
        out_->running.store(false);
        conn_->pace({}, nullptr, nullptr);
    }

    // A sink input that ended moments after it came leaves a recording still being made.
    void drop_sources_locked() {
        for (auto& src : sources_) drop_source_locked(*src);
        sources_.clear();
    }
    static void drop_source_locked(LoopSource& src) {
        release_stream(src.s);
        src.s = nullptr;
    }

    // The server went away: the stream is lost, as every other one.
    static void lost_cb(void* ud) {
        auto& out = *static_cast<ProcessLoop*>(ud)->out_;
        out.invalid.store(true);
        out.running.store(false);
        out.wake();
    }

    // The mixer: runs on the loop's thread at the end of each round, once what the server
    // sent was read, and mixes the blocks due by the monotonic clock. No allocation, no
    // lock, no log.
    static void round_cb(void* ud) {
        auto* self = static_cast<ProcessLoop*>(ud);
        auto& out = *self->out_;
        if (out.invalid.load(std::memory_order_relaxed)) return;
        const pa_usec_t now = pa_rtclock_now();
        const std::uint64_t target = (now - self->t0_) * out.rate / PA_USEC_PER_SEC;
        if (target > self->emitted_ + out.ring_frames) {
            // Stalled for more than a buffer: skip ahead rather than deliver stale time.
            self->emitted_ = target - out.period;
            out.discontinuity.store(true, std::memory_order_relaxed);
        }
        while (target >= self->emitted_ + out.period) {
            self->mix_block((target - self->emitted_) / out.period);
            self->emitted_ += out.period;
        }
        if (out.ring->size() >= static_cast<std::size_t>(out.period) * out.bpf) out.wake();
    }

    // `due`: the blocks this tick still mixes, this one among them.
    void mix_block(std::uint64_t due) {
        auto& out = *out_;
        const std::uint32_t period = out.period;
        std::fill(mix_.begin(), mix_.end(), 0.0f);
        for (auto& src : sources_) {
            auto& ring = *src->ring;
            std::size_t avail = ring.size() / ch_;
            // One frame more or less per block follows the device's clock, without the gaps
            // a drained or trimmed backlog would leave.
            const auto t = src->backlog.next(avail, due);
            if (t.frames == 0) continue;
            for (std::size_t skip = t.skip; skip > 0;) {
                const std::size_t n = std::min<std::size_t>(skip, period);
                ring.pop(std::span<float>(tmp_.data(), n * ch_));
                skip -= n;
            }
            avail -= t.skip;
            const std::size_t take = t.frames;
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
            // The server sent less than the clock asked (a stall): the gap is told.
            if (src->backlog.took(n, take)) out.discontinuity.store(true, std::memory_order_relaxed);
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
    std::unique_ptr<PacedConnection> conn_;
    // Under the connection's lock (or on its loop's thread).
    pa_context* ctx_ = nullptr;
    bool closed_ = false;
    FollowedInputs followed_;
    std::vector<std::unique_ptr<LoopSource>> sources_;
    pa_usec_t t0_ = 0;
    std::uint64_t emitted_ = 0;
    std::vector<float> mix_, tmp_;
    std::vector<std::byte> bytes_;
    std::uint64_t tick_ = 0;   // frames mixed per timer tick
    std::uint64_t piece_ = 0;  // frames the server is asked to send at a time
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
        st->ml = core_->ml.get();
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
        return loop_->start();
    }
    AudioStatus stop() override {
        if (!stream_) return not_initialised();
        loop_->stop();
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

std::unique_ptr<AudioClient> make_process_loop_client(CorePtr core, std::uint32_t pid, bool include_tree) {
    return std::make_unique<ProcessLoopClient>(std::move(core), pid, include_tree);
}

}  // namespace bnk::platform::pulse
