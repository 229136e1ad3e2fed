// The assistant's hot spots: the capture taps filled once per 10 ms block by the
// analysis thread with 0, 1 and 3 taps listed (target under 10 µs, no allocations), a
// five-minute clip analysed (target under 1 s), and the whole state built and written
// both ways (target under 2 ms).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "alloc_counter.hpp"
#include "assistant/analysis.hpp"
#include "assistant/mod.hpp"
#include "engine/metering/analysis.hpp"

namespace {

namespace assistant = bnk::assistant;
namespace engine = bnk::engine;

void BM_CaptureTapFill(benchmark::State& state) {
    // The argument from Arg(0), Arg(1) and Arg(3) is the number of taps. With 0 the loop times
    // fill_capture_taps with no tap registered by this benchmark.
    const int taps = static_cast<int>(state.range(0));
    std::array<float, 480> raw{}, processed{};
    raw.fill(0.1f);
    processed.fill(0.2f);
    std::vector<std::uint64_t> ids;
    // The first argument alternates with i, so three taps are registered with 0, 1 and 0. Each
    // asks for 60 s, which 6000 blocks of 480 samples fill at 48 kHz.
    for (int i = 0; i < taps; ++i) ids.push_back(engine::register_capture_tap(static_cast<std::uint8_t>(i % 2), 60.0f));
    std::uint64_t blocks = 0;
    bnk::alloc_count::start_counting();
    for (auto _ : state) {
        engine::fill_capture_taps(raw, processed);
        // A full tap (60 s) is started again, as a consumer would.
        if (++blocks % 6000 == 0) {
            // Counting stops while the taps are replaced, so registering them does not show up as
            // allocations of the fill. The clock keeps running, so the time of the swap is spread
            // over the 6000 blocks before it.
            bnk::alloc_count::stop_counting();
            // The ids are taken by reference so that each new id replaces the cancelled one. The
            // next swap and the final cancel loop then act on the live taps.
            for (auto& id : ids) {
                engine::cancel_capture_tap(id);
                id = engine::register_capture_tap(0, 60.0f);
            }
            bnk::alloc_count::start_counting();
        }
    }
    bnk::alloc_count::stop_counting();
    for (auto id : ids) engine::cancel_capture_tap(id);
    state.counters["allocations"] = static_cast<double>(bnk::alloc_count::allocations());
    // A fixed figure printed beside the measured time for the reader to compare; nothing here
    // checks it.
    state.counters["budget_us"] = 10.0;
}
BENCHMARK(BM_CaptureTapFill)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_AnalyseFiveMinutes(benchmark::State& state) {
    // 48000 * 300 is 14,400,000 samples, about 58 MB of floats, filled before the timed loop.
    std::vector<float> clip(48000 * 300);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    // The index is wrapped every 48000 samples so the float phase stays small and keeps its
    // precision. The tone has 180 whole cycles per second, so the wrap at i = 48000 falls on a
    // cycle boundary and makes no jump.
    for (std::size_t i = 0; i < clip.size(); ++i)
        clip[i] = 0.2f * std::sin(2.0f * std::numbers::pi_v<float> * 180.0f * static_cast<float>(i % 48000) / 48000.0f) +
                  noise(rng);
    for (auto _ : state) benchmark::DoNotOptimize(assistant::analyse_reference_clip(clip));
    state.counters["budget_ms"] = 1000.0;
}
// Three iterations are fixed here instead of letting the library choose a count.
BENCHMARK(BM_AnalyseFiveMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

// A host over a plain parameter record, as the state build reads it.
class ParamsHost final : public assistant::AssistantHost {
public:
    bnk::engine::EngineParams p = bnk::engine::EngineParams::defaults();
    std::optional<nlohmann::json> read_param(std::string_view path) override {
        // Turns a dotted path into a JSON pointer: "a.b" becomes "/a/b".
        std::string ptr = "/" + std::string(path);
        for (auto& c : ptr)
            if (c == '.') c = '/';
        // The whole record is converted on each call, so every parameter read during a state build
        // adds that cost to the figure.
        const auto v = p.to_value();
        const nlohmann::json::json_pointer jp(ptr);
        // An unknown path gives an empty optional; at() on it would throw.
        if (!v.contains(jp)) return std::nullopt;
        return v.at(jp);
    }
    // Reports success and drops the change, so p keeps its values through the run.
    bnk::Status write_params(const assistant::ChangeList&) override { return {}; }
    bnk::engine::EngineParams params() override { return p; }
    bnk::Status set_param(std::string_view, const nlohmann::json&) override { return {}; }
    bool chain_running() override { return true; }
    assistant::MicGainInfo mic_gain_info() override { return {}; }
    bnk::Result<assistant::ChangeOutcome> producer_change(std::string_view, const nlohmann::json&,
                                                         std::string_view) override {
        return assistant::ChangeOutcome{};
    }
    bool replay_available() override { return false; }
    bnk::Result<std::vector<float>> take_last_speech(std::uint32_t) override { return bnk::fail("none"); }
    bnk::Result<std::vector<float>> decode_file(const std::filesystem::path&) override { return bnk::fail("none"); }
    bnk::Result<assistant::SeparatedVocal> separate_vocal(const std::filesystem::path&) override {
        return bnk::fail("none");
    }
    bnk::Result<std::unique_ptr<bnk::engine::LoopbackCapture>> start_app_capture(std::string_view) override {
        return bnk::fail("none");
    }
};

void BM_StateBuildAndWrite(benchmark::State& state) {
    assistant::AssistantLibrary lib;
    for (int i = 0; i < 40; ++i) {
        assistant::ReferenceProfile p;
        p.name = "Reference " + std::to_string(i);
        p.kind = "file";
        p.source = "song.wav";
        p.analysis.bandsDb.assign(26, -30.0f);
        lib.profiles.push_back(p);
    }
    // Matches the name of the fourth profile made above, as the numbering starts at 0.
    lib.selected = "Reference 3";
    // Needs the loop above to have run, since it copies the analysis of the first profile, 26
    // bands included.
    lib.voice = assistant::VoiceTake{"replay", "now", lib.profiles[0].analysis};
    // Changes the take's own copy; the first profile keeps its crest value.
    lib.voice->analysis.crestDb = 16.0f;
    auto a = std::make_shared<assistant::AssistantShared>(std::make_shared<ParamsHost>(), lib);
    for (auto _ : state) {
        // One iteration covers the build and both written forms, so the time is the sum of the
        // three.
        const auto s = assistant::build_assistant_state(*a);
        benchmark::DoNotOptimize(s.serialize());
        benchmark::DoNotOptimize(assistant::assistant_state_json(s));
    }
    state.counters["budget_ms"] = 2.0;
}
BENCHMARK(BM_StateBuildAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
