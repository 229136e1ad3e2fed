// The threads of one run and the hand-over objects they share.
#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <expected>
#include <mutex>
#include <span>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/capture_loop.hpp"
#include "engine/glitch_log.hpp"
#include "engine/engine.hpp"
#include "engine/neural_load.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "platform/oneshot.hpp"

namespace bnk::engine {

namespace {

// A device thread of the run, named and with its own signal stack for crash reports.
template <class F>
void add_thread(RunningEngine& run, crash::ThreadName name, F&& body) {
    run.threads.push_back(crash::start_thread(name, std::forward<F>(body)));
}

template <class T>
struct Waiter {
    rt::oneshot::Receiver<Result<T>> receiver;
    std::function<void(Result<T>)> sender_fn;
};

template <class T>
Waiter<T> make_waiter() {
    auto ch = rt::oneshot::channel<Result<T>>();
    auto sender = std::make_shared<rt::oneshot::Sender<Result<T>>>(std::move(ch.sender));
    Waiter<T> w;
    w.receiver = std::move(ch.receiver);
    // The thread's copy of the sender dies with its arguments, which closes the channel
    // when the thread ends without a report.
    w.sender_fn = [sender](Result<T> r) { (void)sender->send(std::move(r)); };
    return w;
}

// Why a device thread did not open: it reported its own error, it did not report in
// time, or it ended without a report. Only the first kind is the device's own text.
enum class OpenFailure { Reported, TimedOut, Died };
struct OpenError {
    OpenFailure kind;
    std::string text;
};

template <class T>
std::expected<T, OpenError> wait_report(rt::oneshot::Receiver<Result<T>>& rx, std::string_view what) {
    auto r = rx.recv_for(kOpenReportLimit);
    if (r) {
        if (*r) return std::move(**r);
        return std::unexpected(OpenError{OpenFailure::Reported, std::move(r->error())});
    }
    if (r.error() == rt::oneshot::RecvError::timed_out)
        return std::unexpected(OpenError{OpenFailure::TimedOut,
                                         fmt::format("{} did not open within {} seconds", what, kOpenReportLimit.count())});
    return std::unexpected(OpenError{OpenFailure::Died, fmt::format("{} thread died while opening", what)});
}

// The start's answer: a device's own error carries its role in front.
std::string open_failure_text(std::string_view role, const OpenError& e) {
    if (e.kind == OpenFailure::Reported) return fmt::format("{}: {}", role, e.text);
    return e.text;
}

// The monitor's ring as each of its streams reads it, counting what was taken (samples),
// so that a stream opened again goes on at the ring's places.
class CountingReader final : public RenderRingReader {
public:
    explicit CountingReader(std::shared_ptr<RenderRingReader> r) : r_(std::move(r)) {}
    std::size_t available() override { return r_->available(); }
    std::size_t read(std::span<float> out) override {
        const std::size_t n = r_->read(out);
        taken_.fetch_add(n, std::memory_order_relaxed);
        return n;
    }
    void discard(std::size_t samples) override {
        r_->discard(samples);
        taken_.fetch_add(samples, std::memory_order_relaxed);
    }
    std::uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

private:
    std::shared_ptr<RenderRingReader> r_;
    std::atomic<std::uint64_t> taken_{0};
};

// The monitor's event for the capture loop, handing each signal on to the stream of the
// moment (the monitor's stream is opened again when its device comes back). Signalled on
// the audio thread: an atomic load. Every stream's event lives as long as the run does, as a
// signal may be on its way to one.
class RelayEvent final : public platform::AudioEvent {
public:
    void signal() override {
        if (auto* to = to_.load(std::memory_order_acquire)) to->signal();
    }
    bool wait(platform::Nanos) override { return false; }  // nothing waits on it
    void set(std::shared_ptr<platform::AudioEvent> to) {
        std::lock_guard g(m_);
        to_.store(to.get(), std::memory_order_release);
        if (to) kept_.push_back(std::move(to));
    }

private:
    std::atomic<platform::AudioEvent*> to_{nullptr};
    std::mutex m_;
    std::vector<std::shared_ptr<platform::AudioEvent>> kept_;
};

// The monitor thread: its device opened, and opened again each time it went and came back,
// until the run stops. Its state is told through the run's monitor error slot (filled
// while the monitor is down, cleared once it plays again); the first open's report goes to
// the start.
struct MonitorKeeper {
    RenderDeviceArgs base;  // each open's, but for its own stop flag, error slot and report
    std::shared_ptr<CountingReader> ring;
    std::shared_ptr<RelayEvent> relay;
    std::shared_ptr<ErrorSlot> error;
    std::shared_ptr<std::atomic<bool>> run_stop;
    std::shared_ptr<platform::AudioEvent> nap;  // signalled at the run's stop
    platform::Clock* clock = nullptr;
    std::function<void(Result<RenderOpenReport>)> first_report;

    void run(platform::AudioSystem& audio) {
        constexpr auto kLook = std::chrono::milliseconds(500), kDrain = std::chrono::milliseconds(100);
        bool first = true;
        while (!run_stop->load()) {
            RenderDeviceArgs a = base;
            a.ring = ring;
            a.ring_taken = ring->taken() / std::max<std::uint32_t>(a.ring_channels, 1);
            a.fault.stop = std::make_shared<std::atomic<bool>>(false);
            a.fault.error = std::make_shared<ErrorSlot>();
            a.second_stop = run_stop;
            const auto slot = a.fault.error;
            const bool again = !first;
            a.report = [this, again](Result<RenderOpenReport> r) {
                if (r) {
                    relay->set(r->event);
                    std::lock_guard g(error->m);
                    error->text.reset();
                } else {
                    std::lock_guard g(error->m);
                    error->text = r.error();
                }
                if (again && r) log::info(kStreamLog, "engine: the monitor plays on \"{}\" again", base.endpoint);
                if (!again && first_report) first_report(std::move(r));
            };
            first = false;
            run_render_device(audio, std::move(a));
            first_report = nullptr;
            if (run_stop->load()) return;
            relay->set(nullptr);
            std::optional<std::string> text;
            {
                std::lock_guard g(slot->m);
                text = slot->text;
            }
            if (text) {
                std::lock_guard g(error->m);
                error->text = text;
            }
            log::warn(kStreamLog, "engine: monitor stopped ({}); the virtual microphone keeps streaming, and the monitor "
                                  "follows when its device is back",
                      error_text());
            // Its device back: what the ring held meanwhile is nobody's.
            for (std::optional<platform::SteadyTime> looked; !run_stop->load();) {
                ring->discard(ring->available());
                const auto now = clock->steady_now();
                if (!looked || now - *looked >= kLook) {
                    looked = now;
                    if (find_endpoint(audio, platform::Flow::Render, base.endpoint)) break;
                }
                nap->wait(kDrain);
            }
        }
    }
    std::string error_text() const {
        std::lock_guard g(error->m);
        return error->text.value_or("it ended");
    }
};

void wake_all(RunningEngine& e) {
    if (!e.wake || !e.wake_m) return;
    std::lock_guard g(*e.wake_m);
    for (auto& ev : *e.wake) ev->signal();
}

}  // namespace

RunningEngine::~RunningEngine() {
    if (fault.stop) fault.stop->store(true);
    wake_all(*this);
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

Result<std::unique_ptr<RunningEngine>> start_device_threads(platform::AudioSystem& audio, const EngineDevicePlan& setup,
                                                            const DspParams& block, DeviceHandover handover,
                                                            std::function<void()> on_fault) {
    auto run = std::make_unique<RunningEngine>();
    run->fault = FaultReporter{std::make_shared<std::atomic<bool>>(false),
                               std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<ErrorSlot>()};
    run->safety_frames = std::make_shared<std::atomic<std::uint64_t>>(static_cast<std::uint64_t>(setup.safety_ms / 10) * 480);
    run->safety_ms = static_cast<float>(setup.safety_ms);
    run->wake = std::make_shared<std::vector<std::shared_ptr<platform::AudioEvent>>>();
    run->wake->reserve(4);
    run->wake_m = std::make_shared<std::mutex>();
    run->input_device = setup.input;
    run->output_device = setup.output;
    run->monitor_device = setup.monitor;

    auto params = rt::make_triple_buffer<DspParams>(block);
    auto meters = rt::make_triple_buffer<MeterBlock>();
    auto resources = rt::make_spsc_ring<ResourceItem>(kResourceRingSlots);
    auto retired = rt::make_spsc_ring<ResourceItem>(kResourceRingSlots);
    auto output = rt::make_sample_ring(kOutputRingSamples);
    std::optional<rt::SpscEnds<float>> monitor;
    if (setup.monitor) monitor = rt::make_sample_ring(kOutputRingSamples);
    auto analysis_in = rt::make_sample_ring(kAnalysisRingSamples);
    auto analysis_out = rt::make_sample_ring(kAnalysisRingSamples);
    run->params = std::move(params.writer);
    run->denoise_published = block.chain.denoise_on;
    run->resources = std::move(resources.producer);
    run->retired = std::move(retired.consumer);

    auto failed = [&](std::string text) -> Result<std::unique_ptr<RunningEngine>> {
        run.reset();  // stop flag, wake, join in start order
        return fail(std::move(text));
    };

    std::shared_ptr<platform::AudioEvent> output_wake, monitor_wake;
    // The capture, for the render threads once it runs (it opens after them); the run keeps
    // its service until they are joined.
    auto capture_slot = std::make_shared<std::atomic<const platform::CaptureService*>>(nullptr);
    // Raised by the capture loop while nothing reaches the monitor.
    std::shared_ptr<std::atomic<bool>> monitor_idle;
    // Where the capture loop's blocks sit on its device's clock, for each ring.
    auto output_places = std::make_shared<rt::PositionMarks>();
    auto monitor_places = std::make_shared<rt::PositionMarks>();
    auto monitor_skipped = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The drains a placed device hands over to the capture loop.
    auto output_pump = std::make_shared<PlacedPump>();
    auto monitor_pump = std::make_shared<PlacedPump>();
    // Output device.
    {
        auto w = make_waiter<RenderOpenReport>();
        RenderDeviceArgs a;
        a.places = output_places;
        a.pump = output_pump;
        a.data_wakes = true;  // the capture loop signals after each block
        a.endpoint = setup.output;
        a.ring = std::make_shared<SampleRingReader>(std::move(output.consumer));
        a.fault = run->fault;
        a.report = w.sender_fn;
        a.glitch_source = glitch::kSourceOutput;
        a.record_glitch = glitch::record_glitch;
        a.safety_frames = run->safety_frames;
        a.figures = run->output_figures;
        a.capture = capture_slot;
        a.capture_glitches = glitch::kSourceInput;
        a.mode = RenderMode::Shared;
        try {
            add_thread(*run, "bnk-render", [&audio, a = std::move(a)]() mutable { run_render_device(audio, std::move(a)); });
        } catch (const std::system_error& e) {
            return failed(e.what());
        }
        w.sender_fn = nullptr;
        auto r = wait_report(w.receiver, "Output device");
        if (!r) return failed(open_failure_text("Output device", r.error()));
        run->output_buffer_ms = r->buffer_ms;
        output_wake = r->event;
    }

    // Monitor device.
    if (setup.monitor) {
        auto w = make_waiter<RenderOpenReport>();
        RenderDeviceArgs a;
        a.data_wakes = true;  // the capture loop signals after each block
        a.endpoint = *setup.monitor;
        a.fault = run->fault;
        a.glitch_source = glitch::kSourceMonitor;
        a.places = monitor_places;
        a.pump = monitor_pump;
        a.record_glitch = glitch::record_glitch;
        a.safety_frames = run->safety_frames;
        monitor_idle = std::make_shared<std::atomic<bool>>(false);
        a.idle = monitor_idle;
        a.skipped = monitor_skipped;
        a.figures = run->monitor_figures;
        a.capture = capture_slot;
        a.capture_glitches = glitch::kSourceInput;
        a.mode = setup.monitor_mode == 0 ? RenderMode::Shared : setup.monitor_mode == 2 ? RenderMode::Exclusive
                                                                                        : RenderMode::LowLatency;
        // A failing monitor stops only the monitor path: each of its streams gets a stop flag
        // and an error slot of its own; the run's stop flag still ends it.
        MonitorKeeper keeper;
        keeper.base = std::move(a);
        keeper.ring =
            std::make_shared<CountingReader>(std::make_shared<SampleRingReader>(std::move(monitor->consumer)));
        keeper.relay = std::make_shared<RelayEvent>();
        keeper.error = std::make_shared<ErrorSlot>();
        keeper.run_stop = run->fault.stop;
        static platform::SystemClock system_clock;
        keeper.clock = handover.clock ? handover.clock : &system_clock;
        if (auto nap = audio.create_event()) keeper.nap = *nap;
        if (!keeper.nap) return failed("Could not create the monitor's event");
        {
            std::lock_guard g(*run->wake_m);
            run->wake->push_back(keeper.nap);
        }
        keeper.first_report = w.sender_fn;
        auto monitor_error = keeper.error;
        monitor_wake = keeper.relay;
        try {
            add_thread(*run, "bnk-monitor", [&audio, k = std::move(keeper)]() mutable { k.run(audio); });
        } catch (const std::system_error& e) {
            return failed(e.what());
        }
        w.sender_fn = nullptr;
        auto r = wait_report(w.receiver, "Monitor device");
        run->monitor_error = monitor_error;
        if (r) {
            MonitorReport rep;
            rep.mode =
                r->mode == RenderMode::Exclusive ? "exclusive" : r->mode == RenderMode::LowLatency ? "lowLatency" : "shared";
            rep.note = r->notes;
            rep.buffer_ms = r->buffer_ms;
            rep.period_ms = r->device_period_ms;
            rep.floor_ms =
                r->mode == RenderMode::Shared ? 0.0f : static_cast<float>(r->period_frames) * 1000.0f / 48000.0f;
            rep.graph = r->placed;
            run->monitor_report = rep;
        } else if (!setup.monitor_may_follow) {
            return failed(open_failure_text("Monitor device", r.error()));
        } else {
            // The chain comes back without it; the monitor follows when its device does.
            log::warn(kStreamLog, "engine: {}; the chain goes on without the monitor until it is back",
                      open_failure_text("Monitor device", r.error()));
            std::lock_guard g(monitor_error->m);
            if (!monitor_error->text) monitor_error->text = r.error().text;
        }
    }

    // Virtual-mic outputs, in plan order; one that does not open is kept in the list
    // with its error and fails nothing.
    std::vector<VmicRing> vmic_rings;
    if (handover.vmic_plan) {
        for (const auto& out : handover.vmic_plan->outputs) {
            VirtualMicOutput entry;
            entry.number = out.number;
            entry.name = out.endpoint;
            entry.error = std::make_shared<ErrorSlot>();
            auto ring = rt::make_sample_ring(kVmicRingSamples);
            auto places = std::make_shared<rt::PositionMarks>();
            auto pump = std::make_shared<PlacedPump>();
            auto w = make_waiter<RenderOpenReport>();
            RenderDeviceArgs a;
            a.places = places;
            a.pump = pump;
            a.data_wakes = true;
            a.endpoint = out.endpoint;
            a.ring = std::make_shared<SampleRingReader>(std::move(ring.consumer));
            a.fault = FaultReporter{std::make_shared<std::atomic<bool>>(false), run->fault.dropouts, entry.error};
            a.second_stop = run->fault.stop;
            a.report = w.sender_fn;
            a.glitch_source = glitch::kSourceOutput;
            a.record_glitch = glitch::record_glitch;
            a.safety_frames = run->safety_frames;
            // Kept by the hold between the capture and it, as the output's level is.
            a.capture = capture_slot;
            a.capture_glitches = glitch::kSourceInput;
            a.mode = RenderMode::Shared;
            a.ring_channels = 2;
            Result<RenderOpenReport> r = fail(std::string("the output thread died while opening"));
            bool created = true;
            try {
                add_thread(*run, crash::ThreadName::fit("bnk-vmic-" + std::to_string(out.number)),
                           [&audio, a = std::move(a)]() mutable { run_render_device(audio, std::move(a)); });
            } catch (const std::system_error& e) {
                created = false;
                r = fail(std::string(e.what()));
            }
            if (created) {
                w.sender_fn = nullptr;
                auto got = wait_report(w.receiver, "Virtual mic output");
                if (got) r = std::move(*got);
                else if (got.error().kind == OpenFailure::Died) r = fail(std::string("the output thread died while opening"));
                else r = fail(std::move(got.error().text));
            }
            if (r) {
                entry.latency_ms = r->buffer_ms;
                vmic_rings.push_back(VmicRing{std::move(ring.producer), out.bus, r->event, std::move(places), std::move(pump)});
            } else {
                log::warn(kStreamLog, "engine: virtual mic output \"{}\" did not open: {}", out.endpoint, r.error());
                std::lock_guard g(entry.error->m);
                entry.error->text = r.error();
            }
            run->vmic_outputs.push_back(std::move(entry));
        }
    }

    // Capture.
    {
        auto w = make_waiter<CaptureOpenReport>();
        CaptureArgs a;
        a.input_device = setup.input;
        a.params = std::move(params.reader);
        a.initial = block;
        a.meters = std::move(meters.writer);
        a.output = std::move(output.producer);
        if (monitor) a.monitor = std::move(monitor->producer);
        a.output_wake = output_wake;
        a.monitor_wake = monitor_wake;
        a.output_places = output_places;
        a.monitor_places = monitor_places;
        a.output_pump = output_pump;
        a.monitor_pump = monitor_pump;
        a.monitor_idle = monitor_idle;
        a.monitor_skipped = monitor_skipped;
        a.resources = std::move(resources.consumer);
        a.retired = std::move(retired.producer);
        a.analysis_in = std::move(analysis_in.producer);
        a.analysis_out = std::move(analysis_out.producer);
        a.vmics = std::move(vmic_rings);
        if (handover.vmic_plan) {
            a.vmix = std::make_unique<VirtualMix>(std::move(handover.vmic_plan->buses),
                                                  std::move(handover.vmic_plan->apps));
        }
        a.soundboard = std::move(handover.soundboard);
        a.speech = std::move(handover.speech);
        a.racks = std::move(handover.racks);
        a.rec_tap = std::move(handover.rec_tap);
        a.vmic_tap = std::move(handover.vmic_tap);
        if (handover.app_sources) a.app_sources = std::move(*handover.app_sources);
        if (handover.echo) a.echo = std::move(*handover.echo);
        a.cohost = std::move(handover.cohost);
        a.fault = run->fault;
        a.safety_frames = run->safety_frames;
        a.report = w.sender_fn;
        a.on_fault = std::move(on_fault);
        a.register_wake = [wake = run->wake, m = run->wake_m](std::shared_ptr<platform::AudioEvent> ev) {
            std::lock_guard g(*m);
            wake->push_back(std::move(ev));
        };
        try {
            add_thread(*run, "bnk-capture", [&audio, a = std::move(a)]() mutable { run_capture_loop(audio, std::move(a)); });
        } catch (const std::system_error& e) {
            return failed(e.what());
        }
        w.sender_fn = nullptr;
        auto r = wait_report(w.receiver, "Input device");
        if (!r) return failed(open_failure_text("Input device", r.error()));
        run->capture_period_ms = r->device_period_ms;
        run->capture_buffer_ms = r->device_buffer_ms;
        run->chain_latency_ms = r->chain_latency_ms;
        run->capture_service = std::move(r->service);
        capture_slot->store(run->capture_service.get(), std::memory_order_release);
        // A captured block reaches the chain one device period after its first sample; the
        // capture buffer is only room for late reads, not a delay.
        if (run->monitor_report) run->monitor_report->capture_ms = r->device_period_ms;
    }

    // Analysis; not waited for.
    {
        AnalysisArgs a;
        a.meters = std::move(meters.reader);
        a.raw = std::move(analysis_in.consumer);
        a.processed = std::move(analysis_out.consumer);
        a.fault = run->fault;
        a.hooks = std::move(handover.analysis);
        a.clock = handover.clock;
        a.emitter = std::move(handover.emitter);
        a.ab = std::move(handover.ab);
        try {
            add_thread(*run, "bnk-analysis", [a = std::move(a)]() mutable { run_analysis_thread(std::move(a)); });
        } catch (const std::system_error& e) {
            return failed(e.what());
        }
    }

    run->estimated_ms = 5.0f + run->capture_period_ms + run->output_buffer_ms + run->chain_latency_ms + run->safety_ms;
    log::info(kStreamLog, "engine: running {} -> {}{} ({:.1f} ms estimated)", setup.input, setup.output,
              setup.monitor ? " + " + *setup.monitor : std::string(), run->estimated_ms);
    return run;
}

bool push_engine_resource_checked(RunningEngine& engine, ResourceItem item) {
    if (!engine.resources.try_push(item)) {
        item.dispose();
        log::warn(kStreamLog, "engine: resource ring full; the audio thread is not draining it");
        return false;
    }
    return true;
}

void push_engine_resource(RunningEngine& engine, ResourceItem item) { (void)push_engine_resource_checked(engine, item); }

void drain_retired_items(RunningEngine& engine) {
    if (!engine.retired) return;
    ResourceItem item;
    while (engine.retired.try_pop(item)) item.dispose();
}

void stop_running_engine(std::unique_ptr<RunningEngine> engine) {
    if (!engine) return;
    engine->fault.stop->store(true);
    wake_all(*engine);
    for (auto& t : engine->threads)
        if (t.joinable()) t.join();
    // What the level keepers did over the run: the frames they dropped and repeated to
    // follow a clock (or a changed target), and their corrections in one go.
    for (const auto& [name, f] : {std::pair{"output", engine->output_figures.get()},
                                  std::pair{"monitor", engine->monitor_figures.get()}})
        if (f && f->level.load() > 0)
            log::info(kStreamLog, "engine: the {}'s level keeper dropped {} and repeated {} frames, {} corrections", name,
                      f->dropped.load(), f->repeated.load(), f->corrections.load());
    drain_retired_items(*engine);
    // Objects still queued for the audio thread go with the rings.
    if (engine->resources) {
        // The consumer end died with the capture thread; nothing reads them any more.
    }
    engine.reset();
}

}  // namespace bnk::engine
