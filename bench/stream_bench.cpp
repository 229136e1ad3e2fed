// A render runner and a capture runner on the simulated machine for 60 simulated
// seconds: wall time per 10 ms step of device time, and the heap allocations made on
// the stream threads after they started (target 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "engine/stream/stream_capture_runner.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "rt/spsc_ring.hpp"
#include "alloc_counter.hpp"

namespace {
// The filter given to start_counting returns this flag. Each runner's lambda sets it as its first
// statement, and the benchmark's own thread leaves it false, so that thread's pushes and timings
// fall outside the filter.
thread_local bool t_stream = false;

class RingReader final : public bnk::engine::RenderRingReader {
public:
    explicit RingReader(bnk::rt::SampleReader r) : r_(std::move(r)) {}
    std::size_t available() override { return r_.size(); }
    std::size_t read(std::span<float> out) override { return r_.pop(out); }
    // Pops into a stack buffer in pieces of at most 256 samples, so dropping samples needs no
    // heap: n = 600 goes as 256, 256 and 88.
    void discard(std::size_t n) override {
        float sink[256];
        while (n > 0) {
            const auto k = r_.pop(std::span<float>(sink, std::min<std::size_t>(n, 256)));
            // An empty ring pops 0 and n would stop falling; without this exit the loop would spin
            // for ever.
            if (!k) break;
            n -= k;
        }
    }

private:
    bnk::rt::SampleReader r_;
};

class CountSink final : public bnk::engine::CaptureSink {
public:
    void on_packet(std::span<const float> s, std::atomic<bool>&) override { frames.fetch_add(s.size()); }
    // Atomic because the capture thread adds to it while the benchmark thread polls it during the
    // warm-up.
    std::atomic<std::size_t> frames{0};
};
}  // namespace

static void BM_StreamRunners(benchmark::State& state) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<bnk::platform::sim::SimClock>();
    auto audio = std::make_shared<bnk::platform::sim::SimAudio>(clock);
    bnk::platform::sim::add_standard_endpoints(*audio);
    audio->set_source("{0.0.1.00000000}.{sim-usb-mic}", bnk::platform::sim::sine_source(440.0, 0.3f));

    auto ring = bnk::rt::make_sample_ring(7680);
    // The three parts are shared pointers, so the copy in args and this one refer to the same stop
    // flag; the store near the end reaches the render thread through it.
    bnk::engine::FaultReporter fault{std::make_shared<std::atomic<bool>>(false),
                                     std::make_shared<std::atomic<std::uint64_t>>(0),
                                     std::make_shared<bnk::engine::ErrorSlot>()};
    bnk::engine::RenderDeviceArgs args;
    args.endpoint = "Speakers (Realtek(R) Audio)";
    args.ring = std::make_shared<RingReader>(std::move(ring.consumer));
    args.fault = fault;
    args.safety_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The lambda is mutable so that args can be moved out again into the runner. Audio is held by
    // reference, so the thread has to be joined before this function returns.
    std::thread render([&, args = std::move(args)]() mutable {
        t_stream = true;
        bnk::engine::run_render_device(*audio, std::move(args));
    });
    std::atomic<bool> stop{false};
    CountSink sink;
    std::thread capture([&] {
        t_stream = true;
        if (auto r = bnk::engine::run_capture_stream(*audio, "Microphone (USB Audio Device)", stop, sink); !r)
            std::fprintf(stderr, "capture: %s\n", r.error().c_str());
    });
    // Both opened and running before the measured part.
    for (int i = 0; i < 20 || (sink.frames.load() == 0 && i < 2000); ++i) {
        audio->advance(10ms);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }

    std::vector<float> block(480, 0.1f);
    std::vector<double> us;
    // Room for all 6000 timings (60 s in 10 ms steps), so push_back never reallocates between two
    // measurements.
    us.reserve(6000);
    bnk::alloc_count::start_counting([] { return t_stream; });
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < 6000; ++i) {
            // Pushed before t0, so the timing holds the device step alone.
            ring.producer.push(std::span<const float>(block));
            const auto t0 = std::chrono::steady_clock::now();
            audio->advance(10ms);
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    bnk::alloc_count::stop_counting();
    std::sort(us.begin(), us.end());
    // Indexes into the sorted timings: with 6000 of them, the median is element 3000 and the 99th
    // percentile element 5940.
    state.counters["p50_us_per_10ms"] = us[us.size() / 2];
    state.counters["p99_us_per_10ms"] = us[us.size() * 99 / 100];
    state.counters["stream_thread_allocs"] = static_cast<double>(bnk::alloc_count::allocations());
    state.counters["captured_frames"] = static_cast<double>(sink.frames.load());
    // Each runner has a stop flag of its own. Both are set before the last step of device time;
    // join then blocks, so one pass ends both threads.
    fault.stop->store(true);
    stop = true;
    while (render.joinable() || capture.joinable()) {
        audio->advance(10ms);
        if (render.joinable()) render.join();
        if (capture.joinable()) capture.join();
    }
}
BENCHMARK(BM_StreamRunners)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
