#pragma once
// One run of the speakers chain's audio threads: `bnk-out-render` is started first and
// answers once it has opened the listening device, then `bnk-out-capture`, which answers
// once its source streams run; on a sound server the start then waits (a few seconds at
// most) until the output carries the chain's audio instead of its settling silence. Dropping the run raises the stop flag, wakes both threads
// and joins them. The chain's control starts and stops runs; so do the tests.
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <expected>

#include "engine/output/rt_block.hpp"
#include "engine/output/source.hpp"
#include "engine/output/stream.hpp"
#include "platform/audio.hpp"
#include "result.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace bnk::engine::output {

struct OutputRunSetup {
    std::string source;  // the endpoint captured by loopback
    std::string output;  // the listening device
    OutputRtParams first;
    std::unique_ptr<SpeakersRackNode> rack;
    std::unique_ptr<SpeakersKaraokeBus> karaoke;
};

// Why a start failed: which step, and whether the thread ended (or was never made)
// without answering.
struct OutputRunFailure {
    enum class Step { Check, Render, Source } step = Step::Check;
    enum class How { Report, Died, TimedOut, NoThread } how = How::Report;
    std::string text;
};

class OutputRun {
public:
    // Opens both threads in order. Errors: the open texts of the render thread and of the
    // source thread as they report them; "The output cannot be the source device itself
    // (that would be a feedback loop)" when both name one endpoint.
    static Result<std::unique_ptr<OutputRun>> start(std::shared_ptr<platform::AudioSystem> audio, OutputRunSetup setup);
    // The same with the failing step told apart.
    static std::expected<std::unique_ptr<OutputRun>, OutputRunFailure> start_detailed(
        std::shared_ptr<platform::AudioSystem> audio, OutputRunSetup setup);

    ~OutputRun();
    OutputRun(const OutputRun&) = delete;
    OutputRun& operator=(const OutputRun&) = delete;

    // Raises the stop flag, wakes the threads and joins them in start order (idempotent).
    void stop();
    // A further thread of the run (the metering), joined by stop() after the others;
    // `wake` (optional) is signalled by stop() so a waiting thread ends at once.
    void adopt_thread(std::thread t, std::shared_ptr<platform::AudioEvent> wake = nullptr);

    // Running and no thread has stored an error.
    bool live() const;
    const OutputRunObjects& objects() const { return run_; }

    // Control side of the parameter block (publish whole blocks).
    rt::TripleWriter<OutputRtParams>& params() { return params_; }
    // The metering side: per-block frames and the blocks before and after the chain.
    rt::TripleReader<OutputMeterFrame>& meters() { return meters_; }
    rt::SampleReader& meter_in() { return meter_in_; }
    rt::SampleReader& meter_out() { return meter_out_; }

    const RenderReady& render_report() const { return render_; }
    const SourceOpenReport& source_report() const { return source_; }
    // What the render thread keeps toward its device, as it plays.
    const RenderFigures& render_figures() const { return *figures_; }
    const std::string& source_device() const { return source_device_; }
    const std::string& output_device() const { return output_device_; }

private:
    OutputRun() = default;

    std::shared_ptr<platform::AudioSystem> audio_;
    OutputRunObjects run_;
    std::vector<std::thread> threads_;
    // Each thread's stream event while the thread runs: a stop wakes the threads at once.
    std::mutex wake_m_;
    std::array<std::shared_ptr<platform::AudioEvent>, 3> wake_;
    rt::TripleWriter<OutputRtParams> params_;
    rt::TripleReader<OutputMeterFrame> meters_;
    rt::SampleReader meter_in_, meter_out_;
    RenderReady render_;
    SourceOpenReport source_;
    std::shared_ptr<RenderFigures> figures_ = std::make_shared<RenderFigures>();
    std::string source_device_, output_device_;
    bool stopped_ = false;
};

}  // namespace bnk::engine::output
