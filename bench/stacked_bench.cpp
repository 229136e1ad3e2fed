// The double-processing check: one whole pass on the simulated machine while Discord's
// Local Storage holds 20 MB of LevelDB logs and tables (target under 250 ms, the reader's
// peak memory under 3x the data), and one pass of the rules over a busy input (under 1 ms).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "engine/engine_shared.hpp"
#include "engine/params/params.hpp"
#include "platform/sim/sim_platform.hpp"
#include "stacked/leveldb.hpp"
#include "stacked/leveldb_fixture.hpp"
#include "stacked/mod.hpp"
#include "stacked/rules.hpp"
#include "stacked/sources.hpp"

namespace {

namespace fs = std::filesystem;
namespace sim = bnk::platform::sim;
namespace ldb = bnk::test::leveldb;

// Ten files of 2 MiB make 20 MiB nominally. Each file is filled by an estimate, so the counters
// use the sizes found on disk.
constexpr std::size_t kFiles = 10;
constexpr std::size_t kFileBytes = 2u << 20;

// Ten 2 MB files, half logs and half Snappy tables, with the voice key in some of them.
std::uint64_t write_fixture(const fs::path& dir) {
    fs::create_directories(dir);
    std::uint64_t total = 0;
    // Runs on across batches, blocks and files, so a later file holds later sequence numbers. A
    // log batch uses 41 (40 fillers and the voice key), a table block 20: a batch at 1 is followed
    // by one at 42.
    std::uint64_t seq = 1;
    const std::string filler(180, 'q');
    for (std::size_t f = 0; f < kFiles; ++f) {
        std::string bytes;
        if (f % 2 == 0) {
            std::vector<std::string> batches;
            std::size_t size = 0;
            while (size < kFileBytes) {
                std::vector<ldb::Op> ops;
                for (int i = 0; i < 40; ++i) ops.push_back({"_https://example.com\0\1key" + std::to_string(seq + i), filler});
                // Written once per batch, so the logs hold many versions of the same key. The
                // tables get none.
                ops.push_back({std::string(ldb::kVoiceKey), ldb::latin1_value(R"({"noiseCancellation":true})")});
                batches.push_back(ldb::batch(seq, ops));
                seq += ops.size();
                // Only an estimate to end the loop, adding one 7-byte LevelDB record header per
                // batch.
                size += batches.back().size() + 7;
            }
            bytes = ldb::log_file(batches);
        } else {
            std::vector<ldb::DataBlock> blocks;
            std::size_t size = 0;
            // Seeded by the file's index: the tables differ from each other but come out the same
            // in each run.
            std::mt19937 rng(static_cast<unsigned>(f));
            while (size < kFileBytes) {
                ldb::DataBlock b;
                b.compress = true;
                for (int i = 0; i < 20; ++i) {
                    // Half random, half repeated: Snappy shrinks it a little, as real pages.
                    std::string v(200, static_cast<char>('a' + (seq + i) % 26));
                    for (std::size_t k = 0; k < v.size(); k += 2) v[k] = static_cast<char>(rng());
                    b.entries.emplace_back(ldb::internal_key("_https://example.com\0\1t" + std::to_string(seq + i), seq + i, true), v);
                }
                seq += 20;
                // Counts entries before compression: 20 * 230 = 4600 a block, so 456 blocks reach
                // 2 MiB. The file itself depends on how far Snappy shrinks them.
                size += 20 * 230;
                blocks.push_back(std::move(b));
            }
            bytes = ldb::table_file(blocks);
        }
        total += bytes.size();
        ldb::write_file(dir / (std::to_string(100 + f) + (f % 2 == 0 ? ".log" : ".ldb")), bytes);
    }
    return total;
}

// The process's highest resident size so far, in kB on Linux. It never falls, so a difference of
// two calls shows only growth past the earlier peak.
long max_rss_kb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

std::uint64_t folder_bytes(const fs::path& dir) {
    std::uint64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.file_size();
    return n;
}

// Runs `body` in a child process (so the parent's heap never holds what it makes) and
// answers the number it writes back.
template <class F>
long in_child(F body) {
    // The pipe carries one long. Whatever else `body` changes stays in the child's copy of memory,
    // and -1 stands both for a failed run and for a body that answers -1.
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The child leaves through _exit, which runs no destructors or exit handlers, so it can't
        // delete the parent's Home folder.
        const long v = body();
        (void)!::write(fds[1], &v, sizeof v);
        ::_exit(0);
    }
    ::close(fds[1]);
    long v = -1;
    // The parent has closed its own write end, so a child that dies before writing gives end of
    // file here and the answer is -1, not an endless wait.
    if (::read(fds[0], &v, sizeof v) != sizeof v) v = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return v;
}

// A throwaway home folder, named by process id so that parallel runs don't share one. HOME and
// XDG_CONFIG_HOME point into it, so it must exist before the detection looks for Discord's
// storage. `storage` is built from `dir` and has to stay declared after it.
struct Home {
    fs::path dir = fs::temp_directory_path() / ("bnk-stacked-bench-" + std::to_string(::getpid()));
    fs::path storage = dir / ".config" / "discord" / "Local Storage" / "leveldb";
    std::uint64_t bytes = 0;
    Home() {
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / ".config").c_str(), 1);
        // The fixture is built in a child because its buffers would otherwise raise this process's
        // memory before the reader is measured. The size is then read from disk.
        in_child([&] { return static_cast<long>(write_fixture(storage)); });
        bytes = folder_bytes(storage);
    }
    ~Home() {
        // The error_code overload keeps a failed delete from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_StackedDetect20MB(benchmark::State& state) {
    Home home;
    // The reader alone first, in a child, for its peak memory against the data's size.
    const long grown_kb = in_child([&]() -> long {
        // Taken inside the child, so the memory inherited from the parent is subtracted and the
        // reader's growth remains.
        const long before = max_rss_kb();
        // Both a failed read and a read that finds no value answer -1.
        auto value = bnk::stacked::read_local_storage(home.storage, bnk::stacked::is_discord_voice_key);
        if (!value || !*value) return -1;
        return max_rss_kb() - before;
    });
    // After this the timing loop below runs zero times, though the setup between still executes.
    if (grown_kb < 0) state.SkipWithError("the fixture's value was not found");

    auto plat = std::make_shared<sim::SimPlatform>(true);
    sim::add_standard_endpoints(plat->sim_audio());
    bnk::engine::EngineParams params;
    params.inputDevice = "Microphone (USB Audio Device)";
    params.outputDevice = "Brannock Microphone (Input) (Brannock Virtual Audio)";
    auto engine = bnk::engine::EngineShared::create(plat, params);
    auto stacked = std::make_shared<bnk::stacked::StackedState>(plat, engine, nullptr, nullptr);
    // All ten passes share one StackedState, so anything it keeps carries over from one pass to
    // the next.
    for (auto _ : state) benchmark::DoNotOptimize(bnk::stacked::stacked_detect(*stacked));
    state.counters["data_mb"] = static_cast<double>(home.bytes) / (1 << 20);
    // Growth is in kB, hence the 1024: 40,960 kB over 20 MiB of data gives 2.0, against a target
    // of under 3.
    state.counters["reader_peak_x_data"] = static_cast<double>(grown_kb) * 1024.0 / static_cast<double>(home.bytes);
}
BENCHMARK(BM_StackedDetect20MB)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_StackedRules(benchmark::State& state) {
    using namespace bnk::stacked;
    // Filled by hand, so the loop times the rules alone, with no files or devices read. The id
    // strings tie the parts together: the capture sessions, the default capture device and the
    // second endpoint all repeat the virtual microphone's id.
    StackedInputs in;
    in.mic = Endpoint{"{0.0.1.00000000}.{usb}", "Microphone (Logitech PRO X)"};
    in.virtualMic = Endpoint{"{0.0.1.00000000}.{vmic}", "Brannock Microphone"};
    in.denoiseEnabled = true;
    in.listeningOnSpeakers = Tri::Yes;
    in.running = {"discord.exe", "obs64.exe", "voicemod.exe", "zoom.exe", "lghub.exe", "krisp.exe"};
    for (const char* exe : {"discord.exe", "zoom.exe", "krisp.exe", "ms-teams.exe"})
        in.captureSessions.push_back({exe, "{0.0.1.00000000}.{vmic}"});
    for (const char* name : {"Discord", "Discord PTB", "Discord Canary"})
        in.chatApps.push_back({name, "communications", std::nullopt, true, true, std::nullopt});
    // Odd numbers become gates and even ones suppression, five of each.
    for (int i = 0; i < 10; ++i)
        in.obsFilters.push_back({"Scenes", "Mic " + std::to_string(i), "default", "NS", i % 2 ? "gate" : "suppression", "rnnoise"});
    in.defaultCaptureId = "{0.0.1.00000000}.{vmic}";
    in.endpoints = {{"mic", "{0.0.1.00000000}.{usb}", "Microphone", {"Realtek audio enhancements"}, std::nullopt, true, true},
                    {"virtualMic", "{0.0.1.00000000}.{vmic}", "Brannock Microphone", {"Dolby"},
                     std::vector<std::string>{"noise suppression"}, true, std::nullopt}};
    std::size_t n = 0;
    for (auto _ : state) {
        auto d = stacked_build_detections(in);
        // The input never changes, so the last pass's count speaks for the run; a count that drops
        // shows that the input no longer sets off the same rules.
        n = d.size();
        benchmark::DoNotOptimize(d);
    }
    state.counters["detections"] = static_cast<double>(n);
}
BENCHMARK(BM_StackedRules)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
