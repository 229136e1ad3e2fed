// MIDI input under a flood: four simulated controllers sending 20,000 control changes a
// second in all for 10 s through the host thread. Reports the queue's high mark (bounded
// at 4096), the p99 delay from a message to its parameter write (target under 25 ms) and
// the "midi:activity" rate (target at most 15 a second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/host.hpp"
#include "midi/mod.hpp"
#include "platform/sim/sim_midi_in.hpp"

namespace {

using namespace bnk;
using Clock = std::chrono::steady_clock;

// Per path: when the oldest message not yet written was sent (0: none waiting).
std::array<std::atomic<std::int64_t>, 4> g_waiting{};

// Microseconds on the steady clock, so a change of the wall clock can't bend a delay. The result
// is also used as a stamp, where 0 is reserved for an empty slot.
std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Stands in for the rest of the program behind the MIDI host. Only set_param and emit record
// anything; the other calls accept what they get and report no value, no tempo following and no
// sound played, so the host's own work dominates the run.
struct TimingBridge final : midi::MidiHostBridge {
    std::mutex m;
    std::vector<double> delays_ms;
    // Atomic so that emit can count without taking the mutex that guards delays_ms.
    std::atomic<int> activity{0};
    std::optional<float> param_value(const std::string&) override { return std::nullopt; }
    Status set_param(const std::string& path, float) override {
        const std::size_t i = static_cast<std::size_t>(path.back() - '0');
        const auto sent = g_waiting[i].exchange(0);
        if (sent) {
            std::lock_guard g(m);
            delays_ms.push_back(static_cast<double>(now_us() - sent) / 1000.0);
        }
        return {};
    }
    void save_params(bool) override {}
    Status run_action(const automation::Action&, bool, midi::TriggerMode) override { return {}; }
    Status run_command(const std::string&, const std::string&) override { return {}; }
    Status set_harmony_notes(const std::array<std::optional<std::uint8_t>, 4>&, const std::array<float, 4>&) override { return {}; }
    Status set_tune_target(std::optional<std::uint8_t>) override { return {}; }
    Status set_vibrato_cents(float) override { return {}; }
    void follow_clock_tempo(float) override {}
    void restart_beat_phase() override {}
    bool tempo_follows_midi_clock() override { return false; }
    // Other event names are dropped uncounted, so the reported rate covers this one event alone.
    void emit(std::string_view e, nlohmann::json) override {
        if (e == "midi:activity") activity.fetch_add(1);
    }
    bool play_sound_for_note(std::uint8_t, std::uint8_t) override { return false; }
};

void BM_MidiFlood(benchmark::State& state) {
    for (auto _ : state) {
        auto layer = std::make_shared<platform::sim::SimMidiIn>();
        auto host = midi::midi_load_state(std::nullopt);
        // Four controllers, each a fader mapped to a parameter of its own.
        const char* paths[] = {"eq.0.gain", "eq.1.gain", "eq.2.gain", "eq.3.gain"};
        // All four mappings listen to controller number 7, so only the device name tells them
        // apart; it must match the port name given to add_port and later to send.
        for (std::uint32_t i = 0; i < 4; ++i) {
            layer->add_port("Controller " + std::to_string(i));
            auto m = midi::Mapping::read_json_value(
                {{"id", i + 1}, {"device", "Controller " + std::to_string(i)}, {"pickup", false},
                 {"source", {{"type", "cc"}, {"number", 7}}}, {"target", {{"kind", "param"}, {"path", paths[i]}}}});
            host->host.config.mappings.push_back(*m);
        }
        auto bridge = std::make_shared<TimingBridge>();
        // The mappings and the bridge are in place before the thread starts, so the loop never
        // runs against a half-prepared host.
        host->attach_bridge(bridge);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // The lambda copies the shared pointers, so the thread holds its own share of host, layer
        // and flag.
        std::thread loop([host, layer, stop] { midi::midi_host_loop(host, layer, stop); });
        while (layer->open_count() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        constexpr int kSeconds = 10;
        constexpr int kPerSecond = 20'000;
        std::size_t high = 0;
        const auto start = Clock::now();
        // Each wake-up time is counted from start, not from the last wake-up, so one late sleep
        // doesn't push back the rest: n = 40 is due at 40 * 50 = 2000 µs.
        for (int n = 0; n < kSeconds * kPerSecond; ++n) {
            // Paced in 1 ms steps of 20 messages, five per controller.
            if (n % 20 == 0) std::this_thread::sleep_until(start + std::chrono::microseconds(n * 50));
            const std::size_t port = static_cast<std::size_t>(n % 4);
            std::int64_t none = 0;
            // Stores the time only if the slot holds 0, so a burst keeps the stamp of its oldest
            // message. A failed exchange overwrites none with the slot's value, which is why none
            // is set afresh for each message.
            g_waiting[port].compare_exchange_strong(none, now_us());
            // A control change on the first channel. Each port gets every fourth n, so its values
            // step 0, 4, 8 and on to 124 before wrapping, and no two messages in a row repeat a
            // value.
            const std::uint8_t msg[] = {0xB0, 7, static_cast<std::uint8_t>(n % 128)};
            layer->send("Controller " + std::to_string(port), msg, static_cast<std::uint64_t>(n));
            high = std::max(high, host->queue.size());
        }
        // Taken before the pause below, so the activity rate is divided by the sending time alone.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Gives the loop time to work off what is still queued before it is told to stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The flag is set before the queue closes, so a loop woken by the closing already finds it
        // set. The join then ends all writing before the results are read.
        stop->store(true);
        host->queue.close();
        loop.join();

        std::vector<double> d;
        {
            std::lock_guard g(bridge->m);
            d = bridge->delays_ms;
        }
        std::sort(d.begin(), d.end());
        state.counters["queue_high"] = static_cast<double>(high);
        state.counters["dropped"] = static_cast<double>(host->queue.dropped());
        // Needs the sorted order. With 200 delays the index is 198, with one it is 0, so it stays
        // inside the vector; an empty one reports 0.
        state.counters["p99_ms"] = d.empty() ? 0.0 : d[d.size() * 99 / 100];
        state.counters["target_p99_ms"] = 25.0;
        state.counters["activity_per_s"] = bridge->activity.load() / seconds;
        state.counters["target_activity_per_s"] = 15.0;
    }
}
// One pass already lasts ten seconds, and a further pass would overwrite the counters.
BENCHMARK(BM_MidiFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
