// Lights and data out under load, all on this machine:
// - reactive frames at 60 Hz for 60 s through "bnk-lights": p99 lateness against the
//   frame schedule (target under 5 ms) and the drift of the last frame;
// - OSC output at 60 Hz to 8 loopback targets: CPU per pass with every value changing;
// - OSC input at 1,000 messages a second: CPU of "bnk-osc-in" and messages handed over
//   (the socket's queue is the kernel's bounded receive buffer).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include "lights/actions.hpp"
#include "lights/osc.hpp"
#include "lights/osc_in.hpp"
#include "lights/reactive.hpp"

namespace {

using namespace bnk;
using namespace bnk::lights;
using Steady = std::chrono::steady_clock;

// Counts CPU time of the whole process, all threads together, so only the difference between two
// calls is useful, and it includes the calling thread's own work as well as any worker's.
double process_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// A UDP socket bound to a free loopback port; `a` receives its address.
int loopback_socket(sockaddr_in& a) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    a = sockaddr_in{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // The port was left at zero, so bind let the kernel choose one; this call writes the chosen
    // port back into `a` for the caller.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return fd;
}

std::shared_ptr<LightsModule> module() {
    return std::make_shared<LightsModule>(std::nullopt, LightsSettings{}, make_lights_network(), nullptr);
}

// Runs reactive_loop on its own thread for the given number of seconds, stamps each frame as the
// feed receives it, and works out lateness only after that thread has been joined.
void BM_ReactiveFrames60Hz(benchmark::State& state) {
    for (auto _ : state) {
        auto m = module();
        (void)set_lights_setting(*m, "reactive.enabled", true);
        (void)set_lights_setting(*m, "reactive.rateHz", 60);
        std::mutex mm;
        std::vector<double> at_ms;
        const auto start = Steady::now();
        m->snapshot_source = [] { return LightsSample{}; };
        m->reactive_feed = {[] { return std::uint64_t{1}; },
                            [&](const nlohmann::json&) {
                                std::lock_guard g(mm);
                                at_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
                            }};
        // The lambda copies the shared_ptr, so the thread keeps the module alive by itself.
        // stop_threads has to come before join, which blocks until reactive_loop returns.
        std::thread loop([m] { reactive_loop(m); });
        std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
        m->stop_threads();
        loop.join();
        // Lateness against the nearest slot of the 60 Hz grid; slots without a frame count
        // as missed (drift shows as a growing number of them).
        const double p = 1000.0 / 60.0;
        std::vector<double> late;
        for (double at : at_ms) {
            // The first frame is the grid's origin. Adding 0.25 lets a frame up to a quarter
            // period early count for the coming slot: at 30 ms, 1.8 + 0.25 gives slot 2 (33.3 ms)
            // and lateness 0, while at 29 ms it is slot 1 and 12.3 ms late. Lateness therefore
            // stays below about 12.5 ms, and longer delays show up as missed slots.
            const double slot = std::floor((at - at_ms.front()) / p + 0.25);
            late.push_back(std::max(0.0, at - (at_ms.front() + slot * p)));
        }
        std::sort(late.begin(), late.end());
        // The + 1 counts the first frame's own slot: a last frame 1,000 ms after the first gives
        // 61 slots, so 59 frames mean 2 missed.
        const double slots = at_ms.empty() ? 0 : std::floor((at_ms.back() - at_ms.front()) / p + 0.25) + 1;
        state.counters["frames"] = static_cast<double>(at_ms.size());
        state.counters["missed"] = slots - static_cast<double>(at_ms.size());
        // Needs the sorted order; with 3,600 frames this reads index 3564, and the index stays
        // below the size for any non-empty list.
        state.counters["p99_late_ms"] = late.empty() ? 0 : late[late.size() * 99 / 100];
    }
}
BENCHMARK(BM_ReactiveFrames60Hz)->Arg(60)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_OscOut8Targets(benchmark::State& state) {
    std::vector<int> sinks;
    nlohmann::json targets = nlohmann::json::array();
    for (int i = 0; i < 8; ++i) {
        sockaddr_in a{};
        sinks.push_back(loopback_socket(a));
        targets.push_back("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    }
    auto m = module();
    (void)set_lights_setting(*m, "osc.targets", targets);
    (void)set_lights_setting(*m, "osc.rateHz", 60);
    (void)set_lights_setting(*m, "osc.enabled", true);
    LightsSample s;
    s.analyser_state = LightsSample::Analyser::NoKey;
    s.tempo_known = true;
    s.bpm = 120;
    s.beat_period_ms = 500;
    int n = 0;
    // Captures `s` and `n` by reference, so each pass sees new levels: n = 60 gives -60 and -30
    // dB, n = 61 gives -59 and -29.
    m->snapshot_source = [&] {
        s.voice_db = -60.0f + static_cast<float>(n % 60);
        s.music_db = -50.0f + static_cast<float>(n % 40);
        return s;
    };
    std::uint64_t t = 1000;
    for (auto _ : state) {
        ++n;
        // Time is simulated, so passes run back to back without sleeping; 17 is 1000 / 60 rounded
        // up.
        t += 17;
        benchmark::DoNotOptimize(reactive_pass(*m, t));
        char buf[256];
        // Empties every sink without blocking, so datagrams don't pile up in the receive buffers
        // from pass to pass. This is inside the timed loop and counts towards the result.
        for (int fd : sinks)
            while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
    }
    state.counters["sent"] = static_cast<double>(m->osc_sent);
    for (int fd : sinks) ::close(fd);
}
BENCHMARK(BM_OscOut8Targets)->Unit(benchmark::kMicrosecond);

void BM_OscIn1000PerSecond(benchmark::State& state) {
    for (auto _ : state) {
        auto m = module();
        std::atomic<std::uint64_t> handed{0};
        m->dispatch_action = [&](const std::string&, const nlohmann::json&) -> Result<nlohmann::json> {
            handed.fetch_add(1);
            return nlohmann::json::object();
        };
        // Borrows a free port: the socket is closed at once, but `a` keeps the address, which
        // serves as both the module's input port and the destination of the sends.
        sockaddr_in a{};
        ::close(loopback_socket(a));
        (void)set_lights_setting(*m, "osc.in.port", ntohs(a.sin_port));
        (void)set_lights_setting(*m, "osc.in.enabled", true);
        std::thread in([m] { osc_in_loop(m); });
        // Gives the receiving thread time to start, since UDP sent to a port nobody has bound is
        // lost; the CPU baseline is taken after this wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int out = ::socket(AF_INET, SOCK_DGRAM, 0);
        const std::string packet = encode_osc_message({"/brannock/mute", {std::int32_t{1}}});
        const double cpu0 = process_cpu_ms();
        const auto start = Steady::now();
        const int seconds = static_cast<int>(state.range(0));
        for (int i = 0; i < 1000 * seconds; ++i) {
            ::sendto(out, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
            // Deadlines are counted from `start`, so one late wake-up doesn't shift the later
            // sends: the last of 5,000 is due at 5 s.
            std::this_thread::sleep_until(start + std::chrono::microseconds(1000 * (i + 1)));
        }
        // Leaves time for packets still queued to be handled before the CPU reading and the stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpu = process_cpu_ms() - cpu0;
        ::close(out);
        m->stop_threads();
        in.join();
        state.counters["handed"] = static_cast<double>(handed.load());
        state.counters["cpu_ms_per_s"] = cpu / seconds;
    }
}
BENCHMARK(BM_OscIn1000PerSecond)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
