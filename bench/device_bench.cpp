// The device thread's own cost per BEACN message: a whole read (Refresh) and a full
// apply of a state that differs in every path, on the simulated mic at zero latency.
// Target: under 50 µs of overhead per message.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "beacn/sim/sim_bus.hpp"
#include "device/manager.hpp"
#include "device/repair.hpp"
#include "device/sim_mic.hpp"
#include "device/thread.hpp"
#include "shell/app.hpp"

namespace {

using namespace bnk::device;

// Runs the real device thread against a simulated mic for as long as the object lives. The
// constructor returns only once the published state says connected, so no connection time reaches
// the timed loops. Each call of a benchmark function builds its own, and so begins with a fresh
// mic in the plausible state.
struct Bench {
    Bench() {
        ::setenv("BRANNOCK_ALLOW_HW_WRITES", "1", 1);
        // The clock has to be set before the bus is made, because the bus is constructed from it.
        backend->clock = platform_beacn_clock();
        bus = std::make_shared<beacn::sim::SimBus>(backend->clock);
        backend->bus = bus;
        backend->sim_bus = bus;
        backend->driver = std::make_shared<SimDriverFacility>();
        mic = make_sim_mic(1, "BENCH01", "1.3.0.0", plausible_state("1.3.0.0"));
        bus->add(mic);
        // Swapping with an empty optional takes the receiver out of the manager and leaves
        // dm.pending empty; the thread becomes its owner.
        std::optional<DeviceReceiver> rx;
        rx.swap(dm.pending);
        DeviceThreadArgs args{std::move(*rx), dm.sender, dm.persist, dm.restore, dm.published, app, [] {}};
        // The arguments move to the heap and are held by the lambda, so they outlive this
        // constructor's stack frame.
        thread = std::thread([a = std::make_shared<DeviceThreadArgs>(std::move(args)), b = backend]() mutable {
            run_device_thread(std::move(*a), b);
        });
        while (!device_state_snapshot(dm).connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stop goes out before the join, since nothing else here tells the thread to end. The join has
    // to happen before the members go: destroying a joinable std::thread terminates the process.
    ~Bench() {
        (void)dm.sender->send(req::Stop{});
        thread.join();
    }
    // Value requests (a read's messages) and value writes (an apply's) sent so far.
    std::size_t sent(bool writes) const {
        std::size_t n = 0;
        // The length is tested first, so a shorter packet is never indexed at byte 3. The log is
        // counted from its start, hence callers subtract an earlier count.
        for (const auto& w : mic->writes()) n += writes ? (w.size() == 8 && w[3] == 0xA4) : (w.size() == 4 && w[3] == 0xA3);
        return n;
    }

    std::shared_ptr<DeviceBackend> backend = std::make_shared<DeviceBackend>();
    std::shared_ptr<beacn::sim::SimBus> bus;
    std::shared_ptr<beacn::sim::SimDevice> mic;
    std::shared_ptr<bnk::shell::App> app = std::make_shared<bnk::shell::App>();
    DeviceManager dm;
    std::thread thread;
};

// Two states of the mic that differ in every settable path.
MicState other_state() {
    MicState s = plausible_state("1.3.0.0");
    s.micGain = 15;
    s.suppressor = {false, 70, "snapshot", -100, 2000};
    s.expander.simple = {false, -50, 3, 20, 300};
    s.expander.advanced = {true, -40, 4, 15, 250};
    s.expander.mode = "advanced";
    s.compressor.simple = {false, -10, 5, 20, 300, 6};
    s.compressor.advanced = {true, -12, 6, 15, 250, 5};
    s.compressor.mode = "advanced";
    // Both band sets change, not just the one the mode selects. Scaling the frequency keeps the
    // bands distinct while moving each non-zero one.
    for (auto* set : {&s.eq.simple, &s.eq.advanced})
        for (auto& b : set->bands) b = EqBand{false, "lowShelf", b.frequency * 1.1f, 3, 1.2f};
    s.eq.mode = "advanced";
    s.deesser = {false, 60};
    s.exciter = {true, 40, 3000};
    s.bass = {true, "preset3", 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    s.subwoofer = {true, 6, 0, 0, 0};
    s.headphones = {-30, 6, "highImpedance", false, true, -20, false, true, {}};
    s.controls = Controls{true, 20};
    s.lighting = {"gradient", {1, 2, 3}, {4, 5, 6}, 5, 40, "headphones", 7, "off", {7, 8, 9}, "off", 50};
    return s;
}

// Seconds per message over the whole run (shown with its prefix, "7.1us").
void per_message(benchmark::State& st, std::size_t per_iteration) {
    st.counters["messages"] = static_cast<double>(per_iteration);
    // Rate plus invert gives elapsed time divided by messages: 100 messages over 50 iterations in
    // 0.05 s is 0.05 / 5000, or 10 us.
    st.counters["per_message"] = benchmark::Counter(static_cast<double>(per_iteration * st.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_WholeRead(benchmark::State& st) {
    Bench b;
    const std::size_t before = b.sent(false);
    if (!device_refresh_request(b.dm).wait()) st.SkipWithError("read failed");
    // One untimed read tells how many requests a read sends; the result stands for every timed
    // read.
    const std::size_t messages = b.sent(false) - before;
    for (auto _ : st) {
        auto r = device_refresh_request(b.dm).wait();
        if (!r) st.SkipWithError(r.error().c_str());
    }
    per_message(st, messages);
}
// The work happens on the device thread while this one waits, so wall time is what counts, also
// for the per-message rate.
BENCHMARK(BM_WholeRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullApply(benchmark::State& st) {
    Bench b;
    const MicState states[2] = {other_state(), plausible_state("1.3.0.0")};
    const std::size_t before = b.sent(true);
    if (!device_apply_request(b.dm, states[0]).wait()) st.SkipWithError("apply failed");
    const std::size_t messages = b.sent(true) - before;
    // The mic already holds states[0] from the untimed apply, so the loop starts at 1 and
    // alternates; each apply then meets the opposite state.
    std::size_t i = 1;
    for (auto _ : st) {
        auto r = device_apply_request(b.dm, states[i++ % 2]).wait();
        if (!r) st.SkipWithError(r.error().c_str());
    }
    per_message(st, messages);
}
BENCHMARK(BM_FullApply)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
