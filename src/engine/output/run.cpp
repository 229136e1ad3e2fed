#include "engine/output/run.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"

#include <fmt/format.h>

#include "platform/oneshot.hpp"

namespace bnk::engine::output {

namespace {

constexpr auto kOpenLimit = std::chrono::seconds(5);
// How long a start waits for its output to carry the chain's audio (on PulseAudio the
// first audio comes about two seconds after the start, and the level settles within
// RenderLevel::kSettleLimit of it; a stream that never settles plays on after five).
constexpr auto kSoundLimit = std::chrono::seconds(6);

template <class T>
struct Answer {
    rt::oneshot::Receiver<Result<T>> receiver;
    std::function<void(Result<T>)> send;
};

template <class T>
Answer<T> make_answer() {
    auto ch = rt::oneshot::channel<Result<T>>();
    auto sender = std::make_shared<rt::oneshot::Sender<Result<T>>>(std::move(ch.sender));
    // The thread's copy dies with its arguments, closing the channel if it never answered.
    return Answer<T>{std::move(ch.receiver), [sender](Result<T> r) { (void)sender->send(std::move(r)); }};
}

using Failure = OutputRunFailure;

template <class T>
std::expected<T, Failure> wait_answer(rt::oneshot::Receiver<Result<T>>& rx, Failure::Step step, std::string_view what) {
    auto r = rx.recv_for(kOpenLimit);
    if (r) {
        if (*r) return std::move(**r);
        return std::unexpected(Failure{step, Failure::How::Report, std::move(r->error())});
    }
    if (r.error() == rt::oneshot::RecvError::timed_out)
        return std::unexpected(Failure{step, Failure::How::TimedOut,
                                       fmt::format("The {} did not open within {} seconds", what, kOpenLimit.count())});
    return std::unexpected(Failure{step, Failure::How::Died, fmt::format("The {} thread ended while opening", what)});
}

}  // namespace

Result<std::unique_ptr<OutputRun>> OutputRun::start(std::shared_ptr<platform::AudioSystem> audio, OutputRunSetup setup) {
    auto r = start_detailed(std::move(audio), std::move(setup));
    if (!r) return fail(std::move(r.error().text));
    return std::move(*r);
}

std::expected<std::unique_ptr<OutputRun>, OutputRunFailure> OutputRun::start_detailed(
    std::shared_ptr<platform::AudioSystem> audio, OutputRunSetup setup) {
    // Compared as endpoints, not as texts: two names of one device would feed back.
    {
        const auto source_id = output_endpoint_id(*audio, setup.source);
        const auto output_id = output_endpoint_id(*audio, setup.output);
        if (source_id && output_id && *source_id == *output_id)
            return std::unexpected(Failure{Failure::Step::Check, Failure::How::Report,
                                           "The output cannot be the source device itself (that would be a feedback loop)"});
    }

    std::unique_ptr<OutputRun> run(new OutputRun());
    run->audio_ = audio;
    run->run_ = OutputRunObjects::make();
    run->source_device_ = setup.source;
    run->output_device_ = setup.output;
    auto params = rt::make_triple_buffer<OutputRtParams>(setup.first);
    auto meters = rt::make_triple_buffer<OutputMeterFrame>();
    auto render_ring = rt::make_sample_ring(kRenderRingSamples);
    auto meter_in = rt::make_sample_ring(kMeterRingSamples);
    auto meter_out = rt::make_sample_ring(kMeterRingSamples);
    run->params_ = std::move(params.writer);
    run->meters_ = std::move(meters.reader);
    run->meter_in_ = std::move(meter_in.consumer);
    run->meter_out_ = std::move(meter_out.consumer);
    OutputRun* self = run.get();
    auto register_wake = [self](std::size_t slot) {
        return [self, slot](std::shared_ptr<platform::AudioEvent> ev) {
            std::lock_guard g(self->wake_m_);
            self->wake_[slot] = std::move(ev);
        };
    };
    // A thread that has ended is not woken again: its event dies with its stream.
    auto forget_wake = [self](std::size_t slot) {
        std::lock_guard g(self->wake_m_);
        self->wake_[slot].reset();
    };

    auto render_cushion = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The loopback, for the render thread once the source runs (it opens after it).
    auto capture_slot = std::make_shared<std::atomic<const platform::CaptureService*>>(nullptr);
    auto inserted = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto places = std::make_shared<rt::PositionMarks>();

    // The listening device first: blocks have somewhere to go before the first one is made.
    {
        auto answer = make_answer<RenderReady>();
        RenderThreadArgs a;
        a.endpoint = setup.output;
        a.ring = std::move(render_ring.consumer);
        a.cushion = render_cushion;
        a.run = run->run_;
        a.report = std::move(answer.send);
        a.register_wake = register_wake(0);
        a.capture = capture_slot;
        a.inserted = inserted;
        a.figures = run->figures_;
        a.places = places;
        try {
            run->threads_.push_back(crash::start_thread("bnk-out-render", [audio, forget_wake, a = std::move(a)]() mutable {
                output_render_thread(*audio, std::move(a));
                forget_wake(0);
            }));
        } catch (const std::system_error& e) {
            return std::unexpected(Failure{Failure::Step::Render, Failure::How::NoThread, e.what()});
        }
        auto r = wait_answer(answer.receiver, Failure::Step::Render, "output device");
        if (!r) return std::unexpected(std::move(r.error()));  // the run's destructor joins the thread
        run->render_ = *r;
    }
    {
        auto answer = make_answer<SourceOpenReport>();
        SourceThreadStart s;
        s.report = std::move(answer.send);
        s.source_device = setup.source;
        s.first = setup.first;
        s.params = std::move(params.reader);
        s.meters = std::move(meters.writer);
        s.render = std::move(render_ring.producer);
        s.render_wake = run->render_.wake;
        s.render_cushion = render_cushion;
        s.render_inserted = inserted;
        s.render_places = places;
        s.render_placed = run->render_.placed;
        s.meter_in = std::move(meter_in.producer);
        s.meter_out = std::move(meter_out.producer);
        s.run = run->run_;
        s.rack = std::move(setup.rack);
        s.karaoke = std::move(setup.karaoke);
        s.register_wake = register_wake(1);
        try {
            run->threads_.push_back(crash::start_thread("bnk-out-capture", [audio, forget_wake, s = std::move(s)]() mutable {
                output_source_thread(*audio, std::move(s));
                forget_wake(1);
            }));
        } catch (const std::system_error& e) {
            return std::unexpected(Failure{Failure::Step::Source, Failure::How::NoThread, e.what()});
        }
        auto r = wait_answer(answer.receiver, Failure::Step::Source, "source device");
        if (!r) return std::unexpected(std::move(r.error()));
        run->source_ = *r;
        capture_slot->store(run->source_.capture.get(), std::memory_order_release);
    }
    // A sound server's stream plays silence in the audio's place while its level settles,
    // from the chain's first block on: an app moved to the source in that time (making the
    // speakers the default moves them the moment the chain runs) would lose that much of
    // its sound. The start answers once the output carries the chain's audio.
    if (run->figures_->timed.load(std::memory_order_relaxed)) {
        auto& clock = platform::clock();
        const auto until = clock.steady_now() + kSoundLimit;
        while (run->figures_->level.load(std::memory_order_relaxed) == 0 && run->live() && clock.steady_now() < until)
            clock.sleep_for(std::chrono::milliseconds(10));
    }
    return run;
}

void OutputRun::stop() {
    if (stopped_) return;
    stopped_ = true;
    run_.fault.stop->store(true);
    {
        std::lock_guard g(wake_m_);
        for (auto& ev : wake_)
            if (ev) ev->signal();
    }
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    // What the output's level keeper did over the run: its corrections in one go while it
    // settled, the frames it dropped and repeated, and the server's misses it told.
    if (figures_->level.load() > 0)
        log::info(kOutputStreamLog, "output: the level keeper made {} corrections, dropped {} and repeated {} frames, told {} misses",
                  figures_->corrections.load(), figures_->dropped.load(), figures_->repeated.load(), figures_->missed.load());
}

void OutputRun::adopt_thread(std::thread t, std::shared_ptr<platform::AudioEvent> wake) {
    {
        std::lock_guard g(wake_m_);
        wake_[2] = std::move(wake);
        if (stopped_ && wake_[2]) wake_[2]->signal();
    }
    threads_.push_back(std::move(t));
}

OutputRun::~OutputRun() { stop(); }

bool OutputRun::live() const { return !stopped_ && !run_.error(); }

}  // namespace bnk::engine::output
