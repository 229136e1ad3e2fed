// Before/after takes: the take tap, the recorder and player threads, the loudness match
// and the four commands.
#include "engine/ab.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/devices.hpp"
#include "log/threads.hpp"
#include "engine/capture_loop.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "engine/stream/stream_render_runner.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "platform/platform.hpp"
#include "settings_files/published.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"

namespace bnk::engine {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kDefaultSeconds = 10;
// Spare room in the take buffers. append_take_block tests the length before it adds a block, so
// the last block may run past the end.
constexpr std::size_t kSlack = 1920;

float seconds_of(std::size_t samples) { return static_cast<float>(static_cast<double>(samples) / kAbRate); }

// Waits on the module's wake-up until `d` has passed on `clock` or the stop flag is up;
// answers whether the stop flag is up.
bool wait_or_stop(AbShared& ab, platform::Clock& clock, platform::Nanos d) {
    // The wait tests the flag under wait_m. Whoever raises the flag passes through the same mutex
    // before notifying, so a stop cannot fall between the test and the sleep.
    std::unique_lock lk(ab.wait_m);
    return clock.wait_for(lk, ab.wake, d, [&] { return ab.stop->load(); });
}

// Joins the previous worker (it has ended or is ending: the busy flag was free) and
// starts the next one. The thread object is set under its own lock.
Status start_worker(AbShared& ab, crash::ThreadName name, std::function<void()> body) {
    std::lock_guard g(ab.thread_m);
    // Assigning to a std::thread that is still joinable terminates the process, so the old one is
    // joined even if it ended long ago. Callers must own the busy flag, or this could wait for a
    // whole take.
    if (ab.worker.joinable()) ab.worker.join();
    try {
        ab.worker = crash::start_thread(name, std::move(body));
    } catch (const std::system_error& e) {
        // The worker object stays empty after a failure, and the caller has to clear the busy
        // flag.
        return fail(e.what());
    }
    return {};
}

}  // namespace

AbShared::~AbShared() {
    if (!worker.joinable()) return;
    // The worker's body holds a shared reference to this object, so the last one can be dropped on
    // the worker itself, where a join would fail.
    if (worker.get_id() == std::this_thread::get_id()) worker.detach();
    else worker.join();
}

std::string AbState::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("phase").str(phase);
    w.key("playing").opt_str(playing);
    w.key("elapsedS").f32(elapsedS);
    w.key("durationS").f32(durationS);
    w.key("hasTake").boolean(hasTake);
    w.key("takeSeconds").f32(takeSeconds);
    w.key("matchDb");
    // The key is already written, so an empty value still needs a null after it.
    if (matchDb) w.f32(*matchDb);
    else w.null();
    w.key("recordedAtMs");
    if (recordedAtMs) w.i64(*recordedAtMs);
    else w.null();
    w.key("device").opt_str(device);
    w.key("error").opt_str(error);
    w.end_object();
    return w.take();
}

void append_take_block(AbShared& ab, std::span<const float> raw, std::span<const float> processed) {
    std::lock_guard g(ab.m);
    // Blocks that arrive while nothing is armed are dropped, so `recording` is the switch for the
    // tap.
    if (!ab.recording) return;
    auto& r = *ab.recording;
    // The processed side has to hold the offset on top of the target, because its first `offset`
    // samples are cut off later. With a target of 1000 and an offset of 100, a block of 64
    // arriving at 1090 is still added, giving 1154, and the next one is dropped.
    if (r.processed.size() >= r.target + r.offset) return;
    r.raw.insert(r.raw.end(), raw.begin(), raw.end());
    r.processed.insert(r.processed.end(), processed.begin(), processed.end());
}

float take_match_db(std::span<const float> raw, std::span<const float> processed) {
    const std::size_t n = std::min(raw.size(), processed.size());
    // Less than one full block gives nothing to measure, so the raw half is left at its own level.
    if (n < kAbBlock) return 0.0f;
    // Samples after the last full block are ignored.
    const std::size_t blocks = n / kAbBlock;
    std::vector<double> r(blocks), p(blocks);
    double P = 0.0;
    for (std::size_t k = 0; k < blocks; ++k) {
        double sr = 0.0, sp = 0.0;
        for (std::size_t i = k * kAbBlock; i < (k + 1) * kAbBlock; ++i) {
            sr += static_cast<double>(raw[i]) * raw[i];
            sp += static_cast<double>(processed[i]) * processed[i];
        }
        r[k] = sr / kAbBlock;
        p[k] = sp / kAbBlock;
        // A NaN block must not become the peak that the other blocks are measured against.
        if (!std::isnan(p[k])) P = std::max(P, p[k]);
    }
    // The processed half is practically silent, so there is no level to match.
    if (P < 1e-10) return 0.0f;
    double R = 0.0, Q = 0.0;
    for (std::size_t k = 0; k < blocks; ++k) {
        // Keeps blocks within 30 dB of the loudest processed one. Written as a negated >= so that
        // a NaN block fails the test and is left out too.
        if (!(p[k] >= 0.001 * P)) continue;  // pauses between words do not count
        R += r[k];
        Q += p[k];
    }
    // Guards the division below against a raw half with next to no energy.
    if (R < 1e-12) return 0.0f;
    // These are powers, hence 10 * log10: Q = 0.04 and R = 0.01 give a ratio of 4, about +6.02 dB.
    // play_take divides by 20 and gets an amplitude gain of about 2. The limit of 24 dB keeps a
    // very quiet raw half from being blown up.
    return static_cast<float>(std::clamp(10.0 * std::log10(Q / R), -24.0, 24.0));
}

AbState ab_state_copy(AbShared& ab) {
    // Copying under the lock lets callers build JSON or emit without holding it, so the tap is not
    // kept waiting.
    std::lock_guard g(ab.m);
    return ab.state;
}

AbEmitter make_ab_emitter(EngineShared& engine) {
    std::weak_ptr<shell::App> app;
    {
        // Only a weak reference is taken, so an emitter living on in a worker does not keep the
        // app alive.
        std::lock_guard g(engine.app_m);
        app = engine.app;
    }
    return [app](const AbState& s) {
        auto a = app.lock();
        if (!a) return;
        // An exception passing through here could carry a worker past the point where it clears
        // its busy flag.
        try {
            a->emit("ab:state", s.to_json());
        } catch (const std::exception&) {
            // A failed emission is ignored.
        }
    };
}

// Plays one half or both, one after the other, and ends by publishing the idle state. The busy
// flag is not touched here: callers hold it throughout and clear it after the return.
void play_take(AbShared& ab, std::string_view which, const std::string& device, const AbEmitter& emit, AbContext ctx) {
    struct Half {
        const char* name;
        std::shared_ptr<const std::vector<float>> samples;
    };
    std::vector<Half> halves;
    {
        std::lock_guard g(ab.m);
        if (!ab.take) return;
        const float gain = std::pow(10.0f, ab.take->match_db / 20.0f);
        // Works on copies, so the stored take stays unmatched and playback needs no lock.
        auto matched = std::make_shared<std::vector<float>>(ab.take->raw);
        // Only the raw half is scaled. With a gain of 2, a sample of 0.7 would become 1.4 and is
        // held at 1.0.
        for (float& v : *matched) v = std::clamp(v * gain, -1.0f, 1.0f);
        auto processed = std::make_shared<const std::vector<float>>(ab.take->processed);
        // Anything other than the two names plays both halves, so ab_play checks the word
        // beforehand.
        if (which == "raw") halves.push_back({"raw", matched});
        else if (which == "processed") halves.push_back({"processed", processed});
        else halves = {{"raw", matched}, {"processed", processed}};
    }

    // Stays up across both halves and the pause between them. The loop is left by break, not
    // return, so the flag is lowered after a stop or an error as well.
    PREVIEW_PLAYING.store(true);
    std::optional<std::string> error;
    for (std::size_t i = 0; i < halves.size(); ++i) {
        if (ab.stop->load()) break;
        // A pause of 400 ms separates the halves, and a stop during it skips the second one.
        if (i > 0 && wait_or_stop(ab, *ctx.clock, 400ms)) break;
        AbState copy;
        {
            std::lock_guard g(ab.m);
            ab.state.phase = "playing";
            ab.state.playing = halves[i].name;
            ab.state.elapsedS = 0.0f;
            ab.state.durationS = seconds_of(halves[i].samples->size());
            ab.state.device = device;
            ab.state.error.reset();
            copy = ab.state;
        }
        emit(copy);
        auto r = run_render_stream(*ctx.audio, device, *ab.stop, BufferSource{halves[i].samples});
        if (!r) {
            // A failed half ends the playback, and the next one is not tried on the same device.
            error = fmt::format("Could not play the take on \"{}\": {}", device, r.error());
            break;
        }
    }
    PREVIEW_PLAYING.store(false);
    AbState copy;
    {
        std::lock_guard g(ab.m);
        ab.state.phase = "idle";
        ab.state.playing.reset();
        // After a normal end or a stop `error` is empty, which also clears an older message.
        ab.state.error = error;
        copy = ab.state;
    }
    emit(copy);
}

void record_take(const std::string& device, const std::shared_ptr<AbShared>& ab_ptr, const AbEmitter& emit,
                 std::uint32_t seconds, AbContext ctx) {
    AbShared& ab = *ab_ptr;
    auto& clock = *ctx.clock;
    const auto start = clock.steady_now();
    auto last_progress = start;

    // Every early exit goes through here. The idle state is published before the busy flag falls,
    // so it cannot overwrite the state of a take started right afterwards. A take recorded earlier
    // is kept.
    auto stop_with = [&](std::optional<std::string> error) {
        AbState copy;
        {
            std::lock_guard g(ab.m);
            ab.recording.reset();
            ab.state.phase = "idle";
            ab.state.error = std::move(error);
            copy = ab.state;
        }
        emit(copy);
        ab.busy.store(false);
    };

    for (;;) {
        (void)wait_or_stop(ab, clock, 100ms);
        bool complete = false;
        std::size_t raw_len = 0;
        {
            std::lock_guard g(ab.m);
            if (ab.recording) {
                complete = ab.recording->processed.size() >= ab.recording->target + ab.recording->offset;
                raw_len = ab.recording->raw.size();
            }
        }
        if (ab.stop->load()) return stop_with(std::nullopt);
        const auto now = clock.steady_now();
        // Allows 5 s beyond the length asked for: a 10 s take gives up after 15 s. A take that has
        // just become complete is still accepted.
        if (now - start > std::chrono::seconds(seconds) + 5s && !complete)
            return stop_with("No audio arrived from the chain; is it running?");
        if (complete) break;
        // With a poll about every 100 ms, progress goes out roughly every 300 ms.
        if (now - last_progress >= 250ms) {
            last_progress = now;
            AbState copy;
            {
                std::lock_guard g(ab.m);
                // Progress follows the samples received, not the clock, so it stands still when
                // the chain delivers nothing.
                ab.state.elapsedS = seconds_of(raw_len);
                copy = ab.state;
            }
            emit(copy);
        }
    }

    // Finish: align the halves by the look-ahead and match their loudness.
    std::optional<AbRecording> rec;
    {
        std::lock_guard g(ab.m);
        rec = std::move(ab.recording);
        // Moving from an optional leaves it engaged, so it has to be reset as well. From then on
        // the tap drops its blocks.
        ab.recording.reset();
    }
    if (!rec) return stop_with(std::nullopt);
    // Tested before subtracting, as the unsigned difference would wrap when fewer than `offset`
    // samples came in.
    const std::size_t avail = rec->processed.size() > rec->offset ? rec->processed.size() - rec->offset : 0;
    // Raw sample k belongs to processed sample k + offset. With 1154 samples on each side and an
    // offset of 100, 1054 are available and both halves get that length.
    const std::size_t n = std::min(avail, rec->raw.size());
    AbTake take;
    take.raw.assign(rec->raw.begin(), rec->raw.begin() + static_cast<std::ptrdiff_t>(n));
    take.processed.assign(rec->processed.begin() + static_cast<std::ptrdiff_t>(rec->offset),
                          rec->processed.begin() + static_cast<std::ptrdiff_t>(rec->offset + n));
    take.match_db = take_match_db(take.raw, take.processed);
    // Frees the recording buffers now instead of holding them through the playback.
    rec.reset();
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
    {
        // The take and the state that describes it change under one lock, so a reader does not see
        // the new figures with the old take.
        std::lock_guard g(ab.m);
        ab.state.hasTake = true;
        ab.state.takeSeconds = seconds_of(n);
        ab.state.matchDb = take.match_db;
        ab.state.recordedAtMs = std::max<std::int64_t>(wall, 0);
        ab.take = std::move(take);
    }
    // The new take is played at once, still under the same busy flag. A stop raised by now skips
    // the playback but keeps the take.
    play_take(ab, "both", device, emit, ctx);
    ab.busy.store(false);
}

Result<std::string> resolve_preview_output(EngineShared& engine) {
    bool exclusive = false;
    std::optional<std::string> monitor;
    {
        // The engine lock covers only the copying of these values. The device enumeration below
        // runs without it.
        std::lock_guard g(engine.lock);
        const auto& c = engine.core;
        exclusive = c.running && c.engine && c.monitor_report && c.monitor_report->mode == "exclusive";
        monitor = c.params.monitorDevice;
    }
    if (monitor) {
        // Refused up front, since a device held in exclusive mode does not accept a second stream.
        if (exclusive)
            return fail(
                "The monitor is open in exclusive mode, so nothing else can play on it. Set Hear myself › Monitor "
                "device to Low latency to play the before/after take");
        return *monitor;
    }
    auto list = platform::enumerate_audio_devices(engine.platform().audio());
    if (!list) return fail(list.error());
    // Second choice after the monitor. A listen device that is not in the list falls through to
    // the system default.
    if (auto listen = settings::current_listen_device()) {
        if (auto found = platform::find_output_device_by_name(platform::RememberedDevice{listen->id, listen->name}, *list))
            return found->name;
    }
    for (const auto& d : *list) {
        // The first default playback device settles the matter, because both paths below return.
        if (d.direction != "render" || !d.is_default) continue;
        if (platform::is_own_virtual_device(d.name))
            return fail(
                "Choose a monitor (your headphones) on the Chain page first: the system default output is a virtual "
                "cable, so the comparison would play into your mic");
        return d.name;
    }
    return fail("No playback device found");
}

void ab_shutdown(AbShared& ab) {
    ab.stop->store(true);
    {
        // The empty lock is needed: it waits until a worker that has tested the flag is really
        // asleep, so that the wake-up below reaches it.
        std::lock_guard g(ab.wait_m);
    }
    ab.wake.notify_all();
    std::lock_guard g(ab.thread_m);
    // Waits for the worker to finish, so this must not be called from the worker itself.
    if (ab.worker.joinable()) ab.worker.join();
}

// ---- commands ----

namespace {

std::shared_ptr<EngineShared> need_engine(shell::App& app, shell::InvokeRequest& req) {
    auto e = app.try_state<EngineShared>();
    if (!e || !e->ab) {
        // The request is answered here, so a caller that gets null simply returns.
        req.reply.reject(shell::missing_state_text("state", req.command));
        return nullptr;
    }
    return e;
}

AbContext context_of(EngineShared& e) { return AbContext{&e.platform().clock(), &e.platform().audio()}; }

// The chain's look-ahead in samples as the block implies it; 0 while bypassed.
std::size_t take_offset(EngineShared& engine) {
    // Read once, before the take is armed. The recording keeps this value up to the alignment in
    // record_take.
    std::lock_guard g(engine.lock);
    const DspParams b = compose_dsp_block(engine.core);
    // A bypassed chain adds no delay, so the halves already line up.
    if (b.chain.bypass) return 0;
    return static_cast<std::size_t>(chain_latency_samples(b)) + b.engine.value;
}

}  // namespace

void ab_state(shell::App& app, shell::InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve_json(ab_state_copy(*e->ab).to_json());
}

void ab_stop(shell::App& app, shell::InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    auto& ab = *e->ab;
    // Only asks for the stop. The reply may still say "recording" or "playing", and the worker
    // sends the idle state when it gets there.
    ab.stop->exchange(true);
    {
        std::lock_guard g(ab.wait_m);
    }
    ab.wake.notify_all();
    req.reply.resolve_json(ab_state_copy(ab).to_json());
}

void ab_record(shell::App& app, shell::InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    // Read before the request is moved into the worker call, after which only `r` may be used.
    auto secs = shell::arg<std::optional<std::uint32_t>>(req, "seconds");
    if (!secs) {
        req.reply.reject(secs.error());
        return;
    }
    const std::uint32_t seconds = secs->value_or(kDefaultSeconds);
    run_engine_worker(app, std::move(req), [e, seconds](shell::InvokeRequest& r) {
        if (!engine_status_running(*e)) return (void)r.reply.reject("Start the chain first: the take is recorded from it");
        auto device = resolve_preview_output(*e);
        if (!device) return (void)r.reply.reject(device.error());
        const std::size_t offset = take_offset(*e);
        AbEmitter emit = make_ab_emitter(*e);
        // Bounds the buffers reserved below. It comes before the busy flag is taken, so refusing
        // leaves nothing to undo.
        if (seconds < 3 || seconds > 30) return (void)r.reply.reject("A take is 3 to 30 seconds long");
        auto ab = e->ab;
        // Test and set in one step: of two requests arriving together, only one sees false and
        // goes on.
        if (ab->busy.exchange(true)) return (void)r.reply.reject("A before/after take is already running");

        // Lowered only after winning the busy flag. Earlier, it could wipe out a stop meant for
        // the take still running.
        ab->stop->store(false);
        AbState copy;
        {
            std::lock_guard g(ab->m);
            const std::size_t target = static_cast<std::size_t>(seconds) * kAbRate;
            // Releases any old buffers before the new ones are reserved.
            ab->recording.reset();
            AbRecording rec;
            // Reserving up front keeps the tap from reallocating while it holds the lock, as long
            // as the overshoot stays within kSlack.
            rec.raw.reserve(offset + target + kSlack);
            rec.processed.reserve(offset + target + kSlack);
            rec.target = target;
            rec.offset = offset;
            // Arms the tap: blocks are collected from here on, even before the worker is up.
            ab->recording = std::move(rec);
            ab->state.phase = "recording";
            ab->state.playing.reset();
            ab->state.device = *device;
            ab->state.error.reset();
            ab->state.elapsedS = 0.0f;
            ab->state.durationS = static_cast<float>(seconds);
            // An earlier take stays playable until the new one replaces it.
            ab->state.hasTake = ab->take.has_value();
            copy = ab->state;
        }
        // Sent before the worker starts, so "recording" reaches the front end ahead of the
        // worker's own states.
        emit(copy);
        const AbContext ctx = context_of(*e);
        auto started = start_worker(*ab, "bnk-ab-take", [dev = *device, ab, emit, seconds, ctx] {
            record_take(dev, ab, emit, seconds, ctx);
        });
        if (!started) {
            // The take cannot be recorded: back to idle with the error, nothing armed.
            {
                std::lock_guard g(ab->m);
                ab->recording.reset();
                ab->state.phase = "idle";
                ab->state.error = started.error();
                copy = ab->state;
            }
            ab->busy.store(false);
            emit(copy);
            return (void)r.reply.reject(started.error());
        }
        // Copied afresh, because the worker may have moved the state on already.
        r.reply.resolve_json(ab_state_copy(*ab).to_json());
    });
}

void ab_play(shell::App& app, shell::InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    auto which = shell::arg<std::string>(req, "which");
    if (!which) {
        req.reply.reject(which.error());
        return;
    }
    run_engine_worker(app, std::move(req), [e, which = std::move(*which)](shell::InvokeRequest& r) {
        auto device = resolve_preview_output(*e);
        if (!device) return (void)r.reply.reject(device.error());
        AbEmitter emit = make_ab_emitter(*e);
        if (which != "raw" && which != "processed" && which != "both")
            return (void)r.reply.reject("Play \"both\", \"raw\" or \"processed\"");
        auto ab = e->ab;
        {
            std::lock_guard g(ab->m);
            // Checked under the lock and before the busy flag is taken, so this refusal needs no
            // clean-up.
            if (!ab->take) return (void)r.reply.reject("Record a before/after take first");
        }
        if (ab->busy.exchange(true)) return (void)r.reply.reject("A before/after take is already running");
        ab->stop->store(false);
        const AbContext ctx = context_of(*e);
        auto started = start_worker(*ab, "bnk-ab-play", [dev = *device, ab, emit, which, ctx] {
            play_take(*ab, which, dev, emit, ctx);
            // play_take has published the idle state by now, so the next command may start.
            ab->busy.store(false);
        });
        if (!started) {
            ab->busy.store(false);
            return (void)r.reply.reject(started.error());
        }
        r.reply.resolve_json(ab_state_copy(*ab).to_json());
    });
}

}  // namespace bnk::engine
