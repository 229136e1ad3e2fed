// The looper thread: keeps the instrument capture, the routing and the MIDI clock
// output in step with the settings, and pushes the state.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstring>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/cohost/capture.hpp"
#include "engine/cohost/drift.hpp"
#include "engine/engine_shared.hpp"
#include "engine/looper/node.hpp"
#include "looper/clock.hpp"
#include "looper/mod.hpp"
#include "platform/clock.hpp"
#include "platform/midi_out.hpp"
#include "platform/platform.hpp"
#include "platform/realtime.hpp"

namespace bnk::looper {

namespace el = engine::looper;
using Cmd = el::LooperCommand;
using namespace std::chrono_literals;

InstrumentCapture::InstrumentCapture() : underruns(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
InstrumentCapture::~InstrumentCapture() = default;
bool InstrumentCapture::ended() const { return !capture || capture->ended(); }
std::optional<std::string> InstrumentCapture::error() const { return capture ? capture->error() : std::nullopt; }

namespace {

constexpr auto kRetry = 2s;

// The instrument input node: one engine block per call from the capture's ring,
// corrected for the capture device's clock.
class CaptureInstrumentNode final : public el::InstrumentInputNode {
public:
    CaptureInstrumentNode(engine::cohost::CaptureFifo::Consumer fifo,
                          std::shared_ptr<std::atomic<std::uint64_t>> underruns)
        : fifo_(std::move(fifo)), underruns_(std::move(underruns)) {}
    bool pull(std::span<float> block) noexcept override {
        const bool got = drift_.correct(fifo_, block, 0.0);
        underruns_->store(drift_.stats().underruns, std::memory_order_relaxed);
        return got;
    }
    std::uint32_t latency() const noexcept override { return drift_.target(); }

private:
    engine::cohost::CaptureFifo::Consumer fifo_;
    engine::cohost::DriftCorrector drift_;
    std::shared_ptr<std::atomic<std::uint64_t>> underruns_;
};

Status send(LooperShared& l, Cmd cmd) {
    std::lock_guard g(l.port->lock());
    return l.port->send(std::move(cmd));
}

std::unique_ptr<InstrumentCapture> take_capture(LooperShared& l) {
    std::unique_ptr<InstrumentCapture> cap;
    {
        std::lock_guard g(l.runtime_m);
        cap = std::move(l.rt.instrument);
    }
    return cap;
}

// Closes a capture taken out of the shared state, keeping its error text.
void close_capture(LooperShared& l, std::unique_ptr<InstrumentCapture> cap) {
    if (!cap) return;
    if (auto e = cap->error()) {
        std::lock_guard g(l.runtime_m);
        l.rt.instrument_error = std::move(e);
    }
    if (cap->capture) cap->capture->stop();
}

void supervise_instrument(LooperShared& l, const LooperSettings& s, bool attached) {
    const bool wanted = s.instrument.enabled && s.instrument.device && attached;
    bool open = false, replace = false, retry_ok = true;
    {
        std::lock_guard g(l.runtime_m);
        open = l.rt.instrument != nullptr;
        if (open && wanted) replace = l.rt.instrument->device != *s.instrument.device || l.rt.instrument->ended();
        retry_ok = !l.rt.instrument_retry || l.clock().steady_now() >= *l.rt.instrument_retry;
    }
    if (!wanted) {
        if (!open) return;
        Cmd c;
        c.kind = Cmd::Kind::InstallInstrument;
        (void)send(l, std::move(c));
        close_capture(l, take_capture(l));
        return;
    }
    if (open && !replace) return;
    if (replace) close_capture(l, take_capture(l));
    else if (!retry_ok) return;
    auto fifo = engine::cohost::CaptureFifo::make();
    auto started = engine::cohost::spawn_cohost_thread(l.engine->platform().audio(), "bnk-inst",
                                                       *s.instrument.device, std::move(fifo.producer));
    if (!started) {
        std::lock_guard g(l.runtime_m);
        l.rt.instrument_error = started.error();
        l.rt.instrument_retry = l.clock().steady_now() + kRetry;
        return;
    }
    auto cap = std::make_unique<InstrumentCapture>();
    cap->device = *s.instrument.device;
    cap->capture = std::move(*started);
    Cmd c;
    c.kind = Cmd::Kind::InstallInstrument;
    c.object = std::make_unique<CaptureInstrumentNode>(std::move(fifo.consumer), cap->underruns);
    if (!send(l, std::move(c))) {
        cap->capture->stop();
        return;
    }
    std::unique_ptr<InstrumentCapture> displaced;
    {
        std::lock_guard g(l.runtime_m);
        displaced = std::move(l.rt.instrument);
        l.rt.instrument = std::move(cap);
        l.rt.instrument_error.reset();
        l.rt.instrument_retry.reset();
    }
    if (displaced && displaced->capture) displaced->capture->stop();
}

std::unique_ptr<ClockOutHandle> take_clock(LooperShared& l) {
    std::lock_guard g(l.runtime_m);
    return std::move(l.rt.clock);
}

void stop_clock(LooperShared& l, std::unique_ptr<ClockOutHandle> h) {
    if (!h) return;
    if (auto e = h->error->get()) {
        std::lock_guard g(l.runtime_m);
        l.rt.clock_error = std::move(e);
    }
    h->stop->store(true);
    if (h->thread.joinable()) h->thread.join();
}

void supervise_clock(LooperShared& l, const LooperSettings& s) {
    std::optional<std::string> wanted;
    if (s.clockOut.enabled && s.clockOut.port) wanted = s.clockOut.port;
    bool runs = false, alive = false, retry_ok = true;
    std::string name;
    {
        std::lock_guard g(l.runtime_m);
        if (l.rt.clock) {
            runs = true;
            name = l.rt.clock->port;
            alive = !l.rt.clock->ended->load();
        }
        retry_ok = !l.rt.clock_retry || l.clock().steady_now() >= *l.rt.clock_retry;
    }
    if (runs && wanted && name == *wanted && alive) return;
    if (!runs && !wanted) return;
    stop_clock(l, take_clock(l));
    if (!wanted) {
        std::lock_guard g(l.runtime_m);
        l.rt.clock_error.reset();
        return;
    }
    if (!retry_ok) return;
    auto failed = [&](std::string text) {
        std::lock_guard g(l.runtime_m);
        l.rt.clock_error = std::move(text);
        l.rt.clock_retry = l.clock().steady_now() + kRetry;
    };
    auto outputs = platform::midi_outputs(l.engine->platform());
    const auto names = list_midi_output_names(*outputs);
    const auto it = std::find(names.begin(), names.end(), *wanted);
    if (it == names.end()) return failed(fmt::format("The MIDI output \"{}\" is not plugged in", *wanted));
    const auto position = static_cast<std::size_t>(it - names.begin());
    if (position >= outputs->ports().size()) return failed(fmt::format("The MIDI output \"{}\" went away", *wanted));
    auto conn = outputs->connect(position);
    if (!conn) return failed(fmt::format("Could not open \"{}\": {}", *wanted, conn.error()));
    auto h = std::make_unique<ClockOutHandle>();
    h->port = *wanted;
    h->stop = std::make_shared<std::atomic<bool>>(false);
    h->ended = std::make_shared<std::atomic<bool>>(false);
    h->error = std::make_shared<ErrorText>();
    std::shared_ptr<el::LooperMeters> meters;
    {
        std::lock_guard g(l.port->lock());
        meters = l.port->meters();
    }
    auto source = clock_source(std::move(meters), looper_handle(), s.clockOut.offsetMs);
    try {
        h->thread = crash::start_thread("bnk-midi-clock", [c = std::move(*conn), source = std::move(source), stop = h->stop, err = h->error,
                                 ended = h->ended]() mutable {
            platform::join_pro_audio(10);
            looper_clock_thread(std::move(c), std::move(source), stop, err, platform::clock());
            ended->store(true);
        });
    } catch (const std::system_error& e) {
        return failed(e.what());
    }
    std::lock_guard g(l.runtime_m);
    l.rt.clock = std::move(h);
    l.rt.clock_error.reset();
    l.rt.clock_retry.reset();
}

bool busy(const LooperState& st) {
    if (st.countIn > 0 || st.instrument.running) return true;
    for (const auto& t : st.tracks)
        if (t.state != "stopped" && t.state != "empty") return true;
    return false;
}

}  // namespace

std::optional<std::chrono::milliseconds> looper_pass(LooperShared& l) {
    l.passes.fetch_add(1, std::memory_order_relaxed);
    bool attached = false;
    {
        std::lock_guard g(l.port->lock());
        l.port->drain_looper_returns();
    }
    const LooperSettings s = l.settings_snapshot();
    bool running = false;
    {
        std::lock_guard g(l.engine->lock);
        running = l.engine->core.running;
    }
    if (running) {
        std::lock_guard g(l.port->lock());
        attached = l.port->engine_attached();
    }
    supervise_instrument(l, s, running && attached);
    l.apply_routing();
    supervise_clock(l, s);
    const LooperState st = looper_snapshot(l);
    // At rest the state is compared as its compact text, and its value tree is made only
    // for a state that goes out.
    std::string text;
    bool push = false;
    {
        const bool moving = busy(st);
        if (!moving) text = st.write_json();
        std::lock_guard g(l.runtime_m);
        if (moving) {
            const auto period = engine::SLOW_METERS.load() ? 500ms : 100ms;
            push = !l.rt.last_push || l.clock().steady_now() - *l.rt.last_push >= period;
        } else {
            push = !l.rt.last_push || l.rt.last_text != text;
        }
    }
    if (push) emit_looper_state(l, st, std::move(text));
    // With the engine stopped nothing moves on the audio side; only the clock output
    // (which runs without the engine) and a capture still to close need watching. With
    // it running and every track at rest, the state moves of itself only while the
    // looper is on (its cost and compensation are measured every block), and an
    // instrument input waits for the engine's attachment or its retry time. Everything
    // else changes with a command, a setting, an engine parameter or the engine's status
    // (an attachment too: the engine attaches before it announces its start), which wake
    // the thread.
    std::lock_guard g(l.runtime_m);
    if ((running && busy(st)) || (s.clockOut.enabled && s.clockOut.port) || l.rt.clock || l.rt.instrument) return 50ms;
    if (running && (s.enabled || (s.instrument.enabled && s.instrument.device))) return 250ms;
    return std::nullopt;
}

void looper_thread(std::shared_ptr<LooperShared> l) {
    while (!l->stopping.load()) {
        const auto next = looper_pass(*l);
        std::unique_lock g(l->wake_m);
        // While something moves the period alone paces the passes, so a burst of wake-ups
        // adds none; at rest a wake brings the next pass forward.
        if (next == 50ms) l->wake_cv.wait_for(g, *next, [&] { return l->stopping.load(); });
        else if (next) l->wake_cv.wait_for(g, *next, [&] { return l->woken || l->stopping.load(); });
        else l->wake_cv.wait(g, [&] { return l->woken || l->stopping.load(); });
        l->woken = false;
    }
}

void looper_release_threads(LooperShared& l) {
    stop_clock(l, take_clock(l));
    auto cap = take_capture(l);
    if (cap) {
        Cmd c;
        c.kind = Cmd::Kind::InstallInstrument;
        (void)send(l, std::move(c));
        close_capture(l, std::move(cap));
    }
}

}  // namespace bnk::looper
