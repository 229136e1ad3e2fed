// The looper node per 480-frame block with four tracks playing, one of them overdubbing
// over a layer still being copied, and the count-in click on a fifth take (target under
// 100 µs, no allocations); and the MIDI clock's send jitter on the real clock (p99 under
// 200 µs) against a connection that only stamps the time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "block_measure.hpp"
#include "engine/looper/node.hpp"
#include "looper/clock.hpp"
#include "looper/mod.hpp"
#include "platform/clock.hpp"
#include "platform/midi_out.hpp"

namespace {
using namespace bnk::engine::looper;

LooperCommand op(LooperOp o, std::uint8_t track) {
    LooperCommand c;
    c.kind = LooperCommand::Kind::TrackOp;
    c.op = o;
    c.track = track;
    return c;
}

void node_block(benchmark::State& state) {
    LooperPort port;
    std::unique_ptr<EngineLooper> node;
    {
        std::lock_guard g(port.lock());
        LooperCommand install;
        install.kind = LooperCommand::Kind::InstallLooper;
        install.player = std::make_unique<LoopPlayer>(8, 2);
        (void)port.send(std::move(install));
        LooperCommand r;
        r.kind = LooperCommand::Kind::Routing;
        r.routing.looper_enabled = true;
        r.routing.looper_gain = 1.0f;
        (void)port.send(std::move(r));
        node = port.attach();
    }
    std::vector<float> voice(kBlock);
    std::size_t t = 0;
    auto block = [&] {
        for (std::size_t i = 0; i < kBlock; ++i) voice[i] = 0.3f * std::sin(0.01f * static_cast<float>(t + i));
        t += kBlock;
        node->poll_commands();
        node->process_block(voice, voice, 480, 240, 120.0f, t);
        benchmark::DoNotOptimize(node->output()[0]);
    };
    auto send = [&](LooperCommand c) {
        std::lock_guard g(port.lock());
        (void)port.send(std::move(c));
    };
    // Four loops of 4 s, then an overdub on track 1 that keeps going.
    for (std::uint8_t k = 0; k < 4; ++k) send(op(LooperOp::Record, k));
    for (int b = 0; b < 400; ++b) block();
    for (std::uint8_t k = 0; k < 4; ++k) send(op(LooperOp::Record, k));
    block();
    send(op(LooperOp::Overdub, 0));
    for (int b = 0; b < 10; ++b) block();
    bnk::bench::measure(state, block);
}
BENCHMARK(node_block)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Stamps each message; the stamps outlive the connection, which the clock thread owns
// and drops when it ends.
class StampConnection final : public bnk::platform::MidiOutConnection {
public:
    explicit StampConnection(std::shared_ptr<std::vector<double>> sent) : sent_us(std::move(sent)) {}
    bnk::Status send(std::span<const std::uint8_t>) override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        sent_us->push_back(static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3);
        return {};
    }
    std::shared_ptr<std::vector<double>> sent_us;
};

void clock_jitter(benchmark::State& state) {
    for (auto _ : state) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto err = std::make_shared<bnk::looper::ErrorText>();
        auto sent = std::make_shared<std::vector<double>>();
        sent->reserve(200);
        auto conn = std::make_unique<StampConnection>(sent);
        auto& clk = bnk::platform::clock();
        const auto origin_us = static_cast<std::uint64_t>(clk.steady_now().time_since_epoch().count() / 1000);
        bnk::looper::ClockSource src = [origin_us] {
            bnk::looper::ClockReading r;
            r.tempo = 120.0f;
            r.pair = std::make_pair(std::uint64_t{0}, origin_us);
            return r;
        };
        std::thread th([&] { bnk::looper::looper_clock_thread(std::move(conn), src, stop, err, clk); });
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        stop->store(true);
        th.join();
        std::vector<double> dev;
        for (std::size_t i = 1; i < sent->size(); ++i) dev.push_back(std::fabs((*sent)[i] - (*sent)[i - 1] - 1e6 / 48.0));
        std::sort(dev.begin(), dev.end());
        const double p99 = dev.empty() ? 0.0 : dev[static_cast<std::size_t>(0.99 * static_cast<double>(dev.size() - 1))];
        state.counters["p99_us"] = p99;
        state.counters["messages"] = static_cast<double>(sent->size());
    }
}
BENCHMARK(clock_jitter)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
