#pragma once
// A stream of the backend on the server: its state shared by the main loop's callbacks
// and the audio thread, and the render and capture services over it. Only the stream
// sources include this.
#include "log/threads.hpp"
#include "platform/linux/pulse_core.hpp"

namespace bnk::platform::pulse {

namespace detail {

// A connection of one stream's own: its main loop and context, apart from the one that
// carries every other stream, meter and query of the program. PipeWire's PulseAudio
// server handed a recording on that busy connection a cycle or two late about once a
// second (21-32 ms between 10 ms fragments, then two at once), where a recording alone on
// its connection came evenly.
struct OwnConnection {
    std::unique_ptr<ThreadedLoop> ml;
    pa_context* ctx = nullptr;

    OwnConnection() = default;
    OwnConnection(const OwnConnection&) = delete;
    OwnConnection& operator=(const OwnConnection&) = delete;
    ~OwnConnection() {
        if (!ml) return;
        if (ctx) {
            Lock l(ml);
            pa_context_disconnect(ctx);
        }
        ml->stop();
        if (ctx) pa_context_unref(ctx);
        ml.reset();
    }

    // Connects within `timeout`; false when the server does not answer.
    bool connect(const PulseOptions& opts, std::chrono::milliseconds timeout) {
        ml = std::make_unique<ThreadedLoop>();
        if (!ml->ok() || !ml->start("bnk-pulse-rec")) {
            ml.reset();
            return false;
        }
        {
            Lock l(ml);
            // Its thread hands the recording over.
            schedule_loop_as_audio(ml.get());
            ctx = new_program_context(ml.get(), opts);
            if (!ctx) return false;
            if (pa_context_connect(ctx, opts.server ? opts.server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                                   nullptr) < 0)
                return false;
        }
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            {
                Lock l(ml);
                const auto st = pa_context_get_state(ctx);
                if (st == PA_CONTEXT_READY) return true;
                if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) return false;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

struct StreamCore {
    CorePtr core;
    std::unique_ptr<OwnConnection> own;  // a recording's own connection, when it has one
    ThreadedLoop* ml = nullptr;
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
    std::atomic<bool> discontinuity{false};  // the server left a hole
    std::atomic<bool> fell_behind{false};    // the program did not take the audio in time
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
    // Render: the render thread has nothing to play for a while (see RenderService::set_idle),
    // and whether the main loop's side has corked the stream for it (under the loop's lock).
    std::atomic<bool> idle_wanted{false};
    bool idle_corked = false;
    // A recording on a connection of its own whose server hands a block over in several
    // pieces: its loop sleeps through the pieces until the block is due whole, one wake a
    // block, not one a piece. The block is due a block's time after the last one that was
    // seen arrive; every kProbeEvery blocks the loop waits for the pieces again, to see
    // where the server's clock has gone. Loop thread only.
    static constexpr std::uint32_t kProbeEvery = 50;
    static constexpr std::int64_t kHoldMargin = 500'000;  // ns past the due time
    std::uint64_t pushed = 0;          // bytes into the ring, ever
    std::uint32_t pieces = 0;          // pieces since the last whole block
    std::uint32_t since_probe = 0;
    std::int64_t due_ns = 0;           // when the next block is due whole
    bool holding = false;
    // Render, main loop's thread: what the server asked for and was not given yet, as the
    // library counts it (each request tells it whole, each write takes from it), so a kick
    // need not ask; and the block handed to the library's write, which copies it.
    std::int64_t room = 0;
    std::vector<std::byte> out;
    // Render: the server's buffer its requests are counted from (frames), and what the
    // stream was opened with. A thread its producer wakes hands each block on at its kick,
    // so on PulseAudio the server is asked at the start to request kSparse times as seldom
    // (each request is a wake of this loop); the device's latency, (tlength - 2 minreq) / 2,
    // stays where it was. The level is then renewed also where the server starts playing
    // (an uncork, the end of a stall), not only at its next request. PipeWire's server
    // sizes its own cycle from these: left as opened. Under the main loop's lock.
    static constexpr std::uint32_t kSparse = 4;
    std::uint32_t asked_frames = 0;
    std::uint32_t request_frames = 0;
    std::uint32_t held_frames = 0;
    std::uint32_t prebuf_frames = 0;
    std::uint64_t written = 0;  // bytes handed to the server since it last flushed
    bool sparse = false;
    // Render: its writer asked it to keep its place through a gap (no prebuffer, see
    // RenderService::keep_time), and whether the server took that at the start.
    std::atomic<bool> keep_time_wanted{false};
    std::atomic<bool> keeps_time{false};
    // Frames the next write to the server moves its write index on by first (see
    // RenderService::skip_ahead).
    std::atomic<std::uint64_t> skip{0};
    int kick = -1;
    pa_io_event* kick_io = nullptr;  // under the main loop's lock
    // When the render thread kicked the main loop's side first since it last handed on
    // (steady ns; 0: no kick waiting): the loop's thread learns how late it came to it.
    std::atomic<std::int64_t> kicked_at{0};
    // A recording's watch, due two periods after the last audio: a loop thread that comes
    // to it late was held up itself, where one that comes in time waits on its server.
    pa_time_event* watch = nullptr;  // under the loop's lock
    bool ready = false;              // the stream's state is READY (under the main loop's lock)
    // The server's own latency of the device (frames; see RenderService::device_latency and
    // CaptureService::device_latency), from the stream's timing, asked for on the loop's
    // thread at most every kTimingEvery; INT32_MIN until the server first told it.
    static constexpr std::int64_t kTimingEvery = 200'000'000;  // ns
    std::atomic<std::int32_t> device_frames{INT32_MIN};
    std::int64_t timing_asked_ns = 0;  // loop thread
    // Where the stream is on the device's clock (see RenderService::position): the frame at
    // the device when the server last told, when that was (steady clock, ns; 0 before it
    // first told) and whether the device goes on at the stream's rate from there. Written
    // on the loop's thread under `pos_seq` (odd while a write runs), read without a lock.
    // A report older than kStale is none: the server stopped answering.
    static constexpr std::int64_t kStale = 2'000'000'000;  // ns
    std::atomic<std::uint64_t> pos_seq{0};
    std::atomic<double> pos_frames{0.0};
    std::atomic<std::int64_t> pos_at{0};
    std::atomic<bool> pos_moving{false};
    // A recording: frames the server gave that the ring had no room for. The position counts
    // only those that came through, or the way from here would count audio that never plays.
    std::atomic<std::uint64_t> lost_frames{0};
    void lose(std::size_t bytes) {
        if (bytes >= bpf) lost_frames.fetch_add(bytes / bpf, std::memory_order_relaxed);
    }
    // A playback on PipeWire: its graph's cycle (frames), as the server put the stream's
    // node latency; 0 elsewhere. Set at the open.
    std::uint32_t cycle_frames = 0;

    ~StreamCore() {
        if (s || kick_io || watch) {
            Lock l(ml);
            if (kick_io) ml->api()->io_free(kick_io);
            kick_io = nullptr;
            if (watch) ml->api()->time_free(watch);
            watch = nullptr;
            if (s) pa_stream_set_started_callback(s, nullptr, nullptr);
            release_stream(s);
            s = nullptr;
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

    std::optional<std::int32_t> device_latency() const {
        const auto v = device_frames.load(std::memory_order_relaxed);
        return v == INT32_MIN ? std::nullopt : std::optional<std::int32_t>(v);
    }

    std::optional<double> position() const {
        double frames = 0.0;
        std::int64_t at = 0;
        bool moving = false;
        for (int tries = 0;; ++tries) {
            if (tries == 4) return std::nullopt;
            const auto before = pos_seq.load(std::memory_order_acquire);
            frames = pos_frames.load(std::memory_order_relaxed);
            at = pos_at.load(std::memory_order_relaxed);
            moving = pos_moving.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (before % 2 == 0 && pos_seq.load(std::memory_order_relaxed) == before) break;
        }
        const std::int64_t now = now_ns();
        if (at == 0 || now - at > kStale || invalid.load(std::memory_order_relaxed)) return std::nullopt;
        if (moving) frames += static_cast<double>(now - at) * 1e-9 * static_cast<double>(rate);
        return frames - static_cast<double>(lost_frames.load(std::memory_order_relaxed));
    }

    // Where the stream is now, kept as standing still there (it was corked).
    void hold_position() {
        const auto at = position();
        if (!at) return;
        pos_seq.fetch_add(1, std::memory_order_acq_rel);
        pos_frames.store(*at + static_cast<double>(lost_frames.load(std::memory_order_relaxed)), std::memory_order_relaxed);
        pos_at.store(now_ns(), std::memory_order_relaxed);
        pos_moving.store(false, std::memory_order_relaxed);
        pos_seq.fetch_add(1, std::memory_order_release);
    }

    // Whether the server's last timing report had the stream playing (none yet: as if so).
    bool timing_says_playing() const {
        return pos_at.load(std::memory_order_relaxed) == 0 || pos_moving.load(std::memory_order_relaxed);
    }

    // Asks the server for the stream's timing, now and then: one message, answered on the
    // loop's thread.
    void ask_timing(pa_stream* st) {
        const auto now = now_ns();
        if (timing_asked_ns != 0 && now - timing_asked_ns < kTimingEvery) return;
        timing_asked_ns = now;
        if (auto* op = pa_stream_update_timing_info(st, &StreamCore::timing_cb, this)) pa_operation_unref(op);
    }

    // A recording: its source's latency, less its sink's where the source is a monitor (a
    // sink hands on what it renders to its monitor before it plays it).
    // A playback: its sink's latency, as the server tells it for the stream, and on
    // PipeWire the graph's cycle: the graph takes a block from the stream a cycle before
    // its sink plays it.
    //
    // Both also say where the stream is on the device's clock, as of when the server
    // answered: a playback plays the frame its sink read last less what the sink holds
    // ahead of it (and the graph's cycle); a recording takes in the frame it wrote last and
    // what the source still holds (less what the monitored sink renders ahead of playing).
    static void timing_cb(pa_stream* st, int success, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        const pa_timing_info* t = success ? pa_stream_get_timing_info(st) : nullptr;
        if (!t) return;
        const double rate = static_cast<double>(c->rate);
        const double bpf = static_cast<double>(c->bpf);
        const double sink = static_cast<double>(t->sink_usec) * 1e-6 * rate;
        double frames = 0.0;
        double at_device = 0.0;
        bool moving = false;
        bool told = false;
        if (c->capture) {
            frames = (static_cast<double>(t->source_usec) - static_cast<double>(t->sink_usec)) * 1e-6 * rate;
            at_device = static_cast<double>(t->write_index) / bpf + frames;
            moving = c->running.load(std::memory_order_relaxed);
            told = !t->write_index_corrupt;
        } else {
            frames = sink + static_cast<double>(c->cycle_frames);
            at_device = static_cast<double>(t->read_index) / bpf - frames;
            moving = t->playing != 0 && c->running.load(std::memory_order_relaxed) && !c->idle_corked;
            told = !t->read_index_corrupt;
        }
        frames = std::clamp(frames, -1e6, 1e6);
        c->device_frames.store(static_cast<std::int32_t>(std::lround(frames)), std::memory_order_relaxed);
        if (!told) return;
        // The server's own time of the report (its clock is this machine's).
        const std::int64_t at = now_ns() - static_cast<std::int64_t>(pa_timeval_age(&t->timestamp)) * 1000;
        c->pos_seq.fetch_add(1, std::memory_order_acq_rel);
        c->pos_frames.store(at_device, std::memory_order_relaxed);
        c->pos_at.store(std::max<std::int64_t>(at, 1), std::memory_order_relaxed);
        c->pos_moving.store(moving, std::memory_order_relaxed);
        c->pos_seq.fetch_add(1, std::memory_order_release);
    }

    // Stream callbacks run on the main loop's thread: no allocation, no lock, no log.
    static void state_cb(pa_stream* st, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        const auto state = pa_stream_get_state(st);
        c->ready = state == PA_STREAM_READY;
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            c->invalid.store(true);
            c->running.store(false);
            c->wake();
        }
        c->ml->signal();
    }

    // Hands the server what the render thread queued, as far as the server has room. The
    // server asks on its own clock; what it lacks stays asked for (it plays on from its
    // buffer meanwhile) and the next write goes straight on. Nothing is made up here: the
    // audio is never cut by silence that stood in for it. One library call a write: each
    // costs a system call (its fork check).
    // `asked`: the server's own request (it tells what it holds), not a kick of ours.
    void flush(pa_stream* st, bool asked) {
        const std::size_t before = room > 0 ? static_cast<std::size_t>(room) - static_cast<std::size_t>(room) % bpf : 0;
        std::size_t n = std::min(before, ring->size());
        n -= n % bpf;
        if (n > 0) {
            n = ring->pop(std::span<std::byte>(out.data(), std::min(n, out.size())));
            n -= n % bpf;
            // A skip asked for goes with the next audio: its write index moves on first, and
            // the server plays silence there.
            const std::uint64_t skipping = n > 0 ? skip.exchange(0, std::memory_order_relaxed) * bpf : 0;
            if (n > 0 && pa_stream_write(st, out.data(), n, nullptr, static_cast<std::int64_t>(skipping), PA_SEEK_RELATIVE) < 0)
                n = 0;
            room -= static_cast<std::int64_t>(n);
            written += n + (n > 0 ? skipping : 0);
        }
        const auto sent = static_cast<std::uint32_t>(n / bpf);
        seq.fetch_add(1, std::memory_order_acq_rel);
        if (asked) {
            // The server's buffer less the room it has (past an underflow the room is more
            // than the buffer).
            const std::size_t full = static_cast<std::size_t>(asked_frames) * bpf;
            asked_fill.store(static_cast<std::uint32_t>((full - std::min(full, before)) / bpf), std::memory_order_relaxed);
            // A corked stream plays nothing: what it holds is not taken as going down.
            const bool playing = running.load(std::memory_order_relaxed) && !idle_corked;
            asked_at.store(playing ? now_ns() : 0, std::memory_order_relaxed);
            given.store(sent, std::memory_order_relaxed);
        } else {
            given.fetch_add(sent, std::memory_order_relaxed);
        }
        seq.fetch_add(1, std::memory_order_release);
    }

    // The server holds `fill` frames now, and plays them from now on (`playing`) or waits.
    void reckon_from(std::uint32_t fill, bool playing) {
        seq.fetch_add(1, std::memory_order_acq_rel);
        asked_fill.store(fill, std::memory_order_relaxed);
        asked_at.store(playing ? now_ns() : 0, std::memory_order_relaxed);
        given.store(0, std::memory_order_relaxed);
        seq.fetch_add(1, std::memory_order_release);
    }
    bool reckoned_playing() const { return asked_at.load(std::memory_order_relaxed) != 0; }

    // Just uncorked: a server holding its prebuffer plays at once, one that holds less
    // waits for more (its start is told then).
    void reckon_uncorked() {
        if (!sparse) return;
        const std::uint32_t fill = server_held();
        reckon_from(fill, fill >= prebuf_frames);
    }

    // An idle stream running out plays nobody's audio short. The server, dry, waits for
    // its prebuffer again; the news comes late, and what was handed since it ran dry (past
    // the index it ran dry at) is in its buffer now: once that is its prebuffer, it plays
    // again already. One without a prebuffer never stopped playing.
    static void underflow_cb(pa_stream* st, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        if (c->running.load(std::memory_order_relaxed) && !c->idle_corked &&
            !c->idle_wanted.load(std::memory_order_relaxed))
            c->underflows.fetch_add(1, std::memory_order_relaxed);
        if (!c->reckoned_playing()) return;
        std::uint32_t after = 0;
        const std::int64_t at = pa_stream_get_underflow_index(st);
        const pa_timing_info* t = pa_stream_get_timing_info(st);
        if (at >= 0 && t && !t->write_index_corrupt && t->write_index > at)
            after = static_cast<std::uint32_t>(
                std::min<std::int64_t>((t->write_index - at) / static_cast<std::int64_t>(c->bpf), c->server_frames));
        c->reckon_from(after, c->prebuf_frames == 0 || (after > 0 && after >= c->prebuf_frames));
        // The last timing may be of before, or of the dry stretch: asked anew.
        c->timing_asked_ns = 0;
        c->ask_timing(st);
    }

    // The server began playing what it holds.
    static void started_cb(pa_stream*, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        if (c->sparse && !c->reckoned_playing() && c->running.load(std::memory_order_relaxed) && !c->idle_corked)
            c->reckon_from(c->server_held(), true);
    }

    // Before the start, on a thread its producer wakes: the server is asked to request
    // seldom (see kSparse). What it holds then is all it was given, as nothing played yet.
    void request_sparsely() {
        if (sparse || !s || !data_woken.load(std::memory_order_relaxed) || !core->identified.load() ||
            core->pipewire.load(std::memory_order_relaxed))
            return;
        pa_buffer_attr a;
        a.maxlength = static_cast<std::uint32_t>(-1);
        a.tlength = (held_frames + 2 * (kSparse - 1) * request_frames) * bpf;
        const bool keep = keep_time_wanted.load(std::memory_order_relaxed);
        a.prebuf = keep ? 0u : prebuf_frames * bpf;
        a.minreq = kSparse * request_frames * bpf;
        a.fragsize = static_cast<std::uint32_t>(-1);
        bool done = false;
        struct Reply {
            StreamCore* c;
            bool* done;
        } reply{this, &done};
        pa_operation* op = pa_stream_set_buffer_attr(
            s, &a,
            [](pa_stream* st, int success, void* ud) {
                auto* r = static_cast<Reply*>(ud);
                const pa_buffer_attr* got = success ? pa_stream_get_buffer_attr(st) : nullptr;
                if (got) {
                    r->c->asked_frames = got->tlength / r->c->bpf;
                    r->c->sparse = true;
                    r->c->prebuf_frames = got->prebuf / r->c->bpf;
                    r->c->keeps_time.store(got->prebuf == 0, std::memory_order_relaxed);
                }
                *r->done = true;
                r->c->ml->signal();
            },
            &reply);
        if (!op) return;
        while (!done && !invalid.load() && pa_operation_get_state(op) == PA_OPERATION_RUNNING) ml->wait();
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (sparse) reckon_from(static_cast<std::uint32_t>(std::min<std::uint64_t>(written / bpf, server_frames)), false);
    }

    // Corks an idle stream and drops what it held, ours and the server's, so the audio that
    // ends the idle finds it empty; that audio goes on first, then the stream is uncorked.
    // What the ring held before the wish was read goes: audio written after it ended the idle.
    void follow_idle(pa_stream* st) {
        std::size_t held = ring->size();
        const bool want = idle_wanted.load(std::memory_order_acquire);
        if (want && !idle_corked) {
            idle_corked = true;
            // Corked, it plays nothing: where it is stands still until it is told again.
            hold_position();
            if (auto* op = pa_stream_cork(st, 1, nullptr, nullptr)) pa_operation_unref(op);
            if (auto* op = pa_stream_flush(st, nullptr, nullptr)) pa_operation_unref(op);
            written = 0;
            std::byte sink[256];
            while (held > 0) {
                const std::size_t n = ring->pop(std::span<std::byte>(sink, std::min(held, sizeof sink)));
                if (n == 0) break;
                held -= n;
            }
            seq.fetch_add(1, std::memory_order_acq_rel);
            asked_fill.store(0, std::memory_order_relaxed);
            asked_at.store(0, std::memory_order_relaxed);
            given.store(0, std::memory_order_relaxed);
            seq.fetch_add(1, std::memory_order_release);
        } else if (!want) {
            flush(st, false);
            if (idle_corked) {
                idle_corked = false;
                if (auto* op = pa_stream_cork(st, 0, nullptr, nullptr)) pa_operation_unref(op);
                reckon_uncorked();
                // Playing again: where it is, as the server tells it now.
                timing_asked_ns = 0;
                ask_timing(st);
            }
        }
    }

    // The server wants more: what is queued goes on, and a render thread paced by the
    // device hears of it. One woken by its producer for each fresh block is left asleep:
    // it would find nothing new.
    static void write_cb(pa_stream* st, std::size_t writable, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        c->room = static_cast<std::int64_t>(writable);
        c->flush(st, true);
        c->ask_timing(st);
        if (!c->data_woken.load(std::memory_order_relaxed)) c->wake();
    }

    static void kick_cb(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(fd, &v, sizeof v);
        if (const std::int64_t since = c->kicked_at.exchange(0, std::memory_order_relaxed))
            note_program_late(Nanos{now_ns() - since});
        // The state as its callback last told it: asking the library costs a system call,
        // 100 kicks a second.
        if (c->s && c->ready) c->follow_idle(c->s);
    }

    // Tells the main loop's side that the render thread queued more: one write, no lock.
    void kick_main_loop() {
        std::int64_t none = 0;
        kicked_at.compare_exchange_strong(none, now_ns(), std::memory_order_relaxed);
        const std::uint64_t one = 1;
        [[maybe_unused]] auto r = ::write(kick, &one, sizeof one);
    }

    // Taken a fragment at a time (on PulseAudio often half a block each).
    static void read_cb(pa_stream* st, std::size_t readable, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        const std::uint64_t block = static_cast<std::uint64_t>(c->period) * c->bpf;
        const std::uint64_t blocks_before = c->pushed / block;
        take_pieces(st, readable, [c](const void* data, std::size_t n) {
            std::size_t whole = n - n % c->bpf;
            ++c->pieces;
            c->pushed += whole;
            if (!data) {
                // A hole in the recording: silence, marked as a discontinuity.
                c->discontinuity.store(true, std::memory_order_relaxed);
                while (whole > 0) {
                    const std::size_t chunk = std::min(whole, c->zeros.size());
                    const std::size_t in = c->ring->push(std::span<const std::byte>(c->zeros.data(), chunk));
                    whole -= in;
                    if (in < chunk) break;
                }
                c->lose(whole);
            } else if (const std::size_t in = c->ring->push(std::span<const std::byte>(static_cast<const std::byte*>(data), whole));
                       in < whole) {
                // The program fell behind (its capture thread did not take what was here):
                // the newest audio is dropped, the program's own loss, not the server's.
                c->fell_behind.store(true, std::memory_order_relaxed);
                c->lose(whole - in);
            }
        });
        if (c->ring->size() >= static_cast<std::size_t>(c->period) * c->bpf) c->wake();
        if (c->own) c->pace_pieces(c->pushed / block - blocks_before);
        c->ask_timing(st);
        c->rearm_watch();
    }

    // Due two periods from now, and again from then while the stream runs and nothing
    // comes: the loop's poll notes how late it came back after it (see ThreadedLoop).
    void rearm_watch() {
        if (!watch || !own) return;
        pa_context_rttime_restart(own->ctx, watch, pa_rtclock_now() + 2 * static_cast<pa_usec_t>(period) * 1'000'000 / rate);
    }
    static void watch_cb(pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
        auto* c = static_cast<StreamCore*>(ud);
        if (c->running.load(std::memory_order_relaxed)) c->rearm_watch();
    }

    void pace_pieces(std::uint64_t completed) {
        if (completed == 0) return;
        const bool in_pieces = pieces > completed;
        pieces = 0;
        const std::int64_t dur = static_cast<std::int64_t>(period) * 1'000'000'000 / rate;
        const bool found = holding && ml->hold_found();
        holding = false;
        if (!found) {
            // Seen arrive: the server's own time.
            due_ns = now_ns() + dur;
            since_probe = 0;
        } else {
            due_ns += dur * static_cast<std::int64_t>(completed);
        }
        if (!in_pieces || ++since_probe >= kProbeEvery) return;
        holding = true;
        ml->hold_until(due_ns + kHoldMargin);
    }
};

inline std::unexpected<AudioError> not_initialised() {
    return audio_fail(audio_code::NotInitialized, "The audio client is not initialised");
}

// Both clients' event hand-over and the checks before a start.
inline AudioStatus attach_event(StreamCore& st, std::shared_ptr<AudioEvent> event) {
    if (!event) return audio_fail(audio_code::InvalidArg, "The parameter is incorrect");
    Lock l(st.ml);
    st.events.push_back(event);
    st.event.store(event.get(), std::memory_order_release);
    return {};
}

inline AudioStatus check_startable(const StreamCore& st, std::uint32_t flags) {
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
    std::optional<std::uint64_t> underflows() const override { return s_->underflows.load(std::memory_order_relaxed); }
    // Before the start, on a thread its producer wakes, on PulseAudio (PipeWire's server
    // keeps its prebuffer): the stream starts without one.
    bool keep_time() override {
        const bool can = s_->core->identified.load() && !s_->core->pipewire.load(std::memory_order_relaxed);
        s_->keep_time_wanted.store(can, std::memory_order_relaxed);
        return can;
    }
    bool keeps_time() const override { return s_->keeps_time.load(std::memory_order_relaxed); }
    bool skip_ahead(std::uint32_t frames) override {
        if (!keeps_time()) return false;
        s_->skip.fetch_add(frames, std::memory_order_relaxed);
        return true;
    }
    bool one_clock_with_capture() const override { return s_->core->pipewire.load(std::memory_order_relaxed); }
    // The main loop's side corks or uncorks; going idle is told at once, its end with the
    // audio that follows.
    void set_idle(bool idle) override {
        s_->idle_wanted.store(idle, std::memory_order_release);
        if (idle) s_->kick_main_loop();
    }
    std::optional<std::int32_t> device_latency() const override { return s_->device_latency(); }
    // Reckoned to play from the server's last request or start (see StreamCore::asked_at),
    // unless the server's timing says it has played nothing of the stream since its start
    // or its last underrun: a sink still playing out a long block it mixed before the
    // stream came takes nothing for seconds, and the level read then is no level.
    bool playing() const override { return s_->reckoned_playing() && s_->timing_says_playing(); }
    std::optional<double> position() const override { return s_->position(); }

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
    std::optional<std::int32_t> device_latency() const override { return s_->device_latency(); }
    std::optional<double> position() const override { return s_->position(); }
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
            // What the program fell behind by is its own lateness: the packet's place jumps
            // by the audio lost (a gap to the recorders), told as the thread's late wake.
            late_ = 0;
            if (s_->fell_behind.exchange(false)) {
                const std::uint64_t lost = s_->lost_frames.load(std::memory_order_relaxed);
                position_ += lost - std::min(lost, lost_seen_);
                lost_seen_ = lost;
                late_ = 1;
            }
            pos_ = position_;
            position_ += held_;
        }
        CapturePacket pk{std::span<const std::byte>(packet_.data(), packet_.size()), held_, flags_, pos_};
        pk.late = late_;
        return pk;
    }
    AudioStatus release_buffer(std::uint32_t frames) override { return release_held_packet(held_, frames); }
    std::uint32_t held() const { return held_; }

private:
    std::shared_ptr<StreamCore> s_;
    std::vector<std::byte> packet_;
    std::uint32_t held_ = 0;
    std::uint32_t flags_ = 0;
    std::uint32_t late_ = 0;
    std::uint64_t pos_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t lost_seen_ = 0;  // of the stream's lost frames, those the places took in
};

}  // namespace detail

}  // namespace bnk::platform::pulse
