/*
 * Builds one JSON reading of what the process costs, from platform counters and the engine's voice
 * status. Processor use is a difference between two readings, so the sampler inside PerfState
 * carries the previous time and total from call to call. One lock covers the processor, memory and
 * GPU part; the voice status, the denoise settings and the game-mode flag are fetched after it is
 * released. A platform counter that gives no value leaves a zero or a null in the reading and does
 * not stop the rest.
 */
#include "perf/costs.hpp"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "engine/dsp/voice/commands.hpp"
#include "engine/engine.hpp"
#include "json/writer.hpp"
#include "perf/gamemode.hpp"
#include "platform/costs.hpp"
#include "platform/platform.hpp"

namespace bnk::perf {

namespace {

// The plain floats stay 0 when their counter gives nothing. The optional fields are written as
// null instead, so a reader can tell a missing GPU figure from a true zero.
struct ProcessReading {
    float cpuPercent = 0, cpuCorePercent = 0, workingSetMb = 0, privateMb = 0;
    std::optional<float> gpuPercent, gpuDedicatedMb, gpuSharedMb;
    std::optional<std::string> gpuEngine, gpuError;
    std::uint32_t cores = 1;
};

constexpr double kMiB = 1048576.0;

// The engine type of a counter instance: the text after "engtype_", or "other".
std::string engine_type(const std::string& instance) {
    // The 8 skipped characters are the length of "engtype_", so "pid_42_engtype_3D" gives "3D".
    const auto at = instance.find("engtype_");
    return at == std::string::npos ? std::string("other") : instance.substr(at + 8);
}

void read_gpu(CostSampler& c, platform::ProcessCosts& costs, ProcessReading& out) {
    // The counters are opened once and the outcome is kept in the sampler. After a failure each
    // later reading repeats the stored error without another attempt.
    if (c.gpu == CostSampler::Gpu::NotOpened) {
        if (auto s = costs.open_gpu(); s) {
            c.gpu = CostSampler::Gpu::Open;
        } else {
            c.gpu = CostSampler::Gpu::Failed;
            c.gpu_error = s.error();
        }
    }
    if (c.gpu == CostSampler::Gpu::Failed) {
        out.gpuError = "GPU use is not available: " + c.gpu_error;
        return;
    }
    const platform::GpuCollection g = costs.collect_gpu();
    // The closing underscore keeps process 12 from also matching the instances of process 123.
    const std::string mine = "pid_" + std::to_string(getpid()) + "_";
    std::vector<std::pair<std::string, double>> sums;  // by type, in order of first appearance
    for (const auto& [name, value] : g.engines) {
        if (!name.starts_with(mine)) continue;
        const std::string type = engine_type(name);
        auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& p) { return p.first == type; });
        if (it == sums.end()) sums.emplace_back(type, value);
        else it->second += value;
    }
    // No entry for this process counts as 0 percent when any_engine is set; otherwise the figure
    // stays null.
    if (sums.empty()) {
        if (g.any_engine) out.gpuPercent = 0.0f;
    } else {
        // On equal sums the later type wins.
        const auto* best = &sums.front();
        for (const auto& p : sums)
            if (p.second >= best->second) best = &p;
        // Types are not added together: 30 on 3D and 10 on Copy report 30 with engine 3D. The
        // clamp is needed because several instances of one type can add up to more than 100.
        out.gpuPercent = static_cast<float>(std::clamp(best->second, 0.0, 100.0));
        out.gpuEngine = best->first;
    }
    if (g.dedicated_bytes) out.gpuDedicatedMb = static_cast<float>(*g.dedicated_bytes / kMiB);
    if (g.shared_bytes) out.gpuSharedMb = static_cast<float>(*g.shared_bytes / kMiB);
}

void opt_f32(json::Writer& w, std::string_view key, const std::optional<float>& v) {
    if (v) w.key(key).f32(*v);
    else w.key(key).null();
}

}  // namespace

std::string perf_costs_sample(PerfState& s) {
    ProcessReading p;
    platform::Platform& platform = s.platform();
    platform::ProcessCosts& costs = platform::process_costs(platform);
    {
        std::lock_guard g(s.sampler_m);
        CostSampler& c = s.sampler;
        p.cores = c.cores;
        const auto now = platform.clock().steady_now();
        if (auto total = costs.cpu_time_100ns()) {
            // The first reading has nothing to compare with, so both percentages stay 0.
            if (c.prev_at) {
                const auto elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *c.prev_at).count();
                // The totals are unsigned, so a total lower than the previous one would wrap to a
                // huge number; it counts as no use.
                const std::uint64_t used = *total > c.prev_total_100ns ? *total - c.prev_total_100ns : 0;
                if (elapsed_ns > 0) {
                    // Elapsed time is brought to the same 100 ns units. With 5,000,000 units used
                    // in one second (10,000,000 units) this gives 50 percent of one core, and 6.25
                    // percent of the machine with 8 cores.
                    const double core = static_cast<double>(used) / (static_cast<double>(elapsed_ns) / 100.0) * 100.0;
                    p.cpuCorePercent = static_cast<float>(core);
                    p.cpuPercent = static_cast<float>(core / c.cores);
                }
            }
            // Time and total are stored as a pair. If the total cannot be read, both keep their
            // old values and the next difference covers the longer span.
            c.prev_at = now;
            c.prev_total_100ns = *total;
        }
        if (auto m = costs.memory()) {
            p.workingSetMb = static_cast<float>(static_cast<double>(m->working_set_bytes) / kMiB);
            p.privateMb = static_cast<float>(static_cast<double>(m->private_bytes) / kMiB);
        }
        read_gpu(c, costs, p);
    }
    nlohmann::json status = nlohmann::json::object();
    bool deepfilter = false;
    if (const auto& e = s.links().engine) {
        // With exceptions switched off, bad text gives a discarded value, which is not an object;
        // hence the is_object tests before each use of the status.
        status = nlohmann::json::parse(engine::voice::voice_status_json(*e), nullptr, false);
        std::lock_guard g(e->lock);
        const auto& d = e->core.params.denoise;
        deepfilter = d.enabled && d.model == "deepfilter";
    }
    const bool active = perf_game_mode_active(s);

    json::Writer w(json::Layout::Compact, 768);
    w.begin_object();
    w.key("process").begin_object();
    w.key("cpuPercent").f32(p.cpuPercent);
    w.key("cpuCorePercent").f32(p.cpuCorePercent);
    w.key("workingSetMb").f32(p.workingSetMb);
    w.key("privateMb").f32(p.privateMb);
    opt_f32(w, "gpuPercent", p.gpuPercent);
    w.key("gpuEngine").opt_str(p.gpuEngine);
    opt_f32(w, "gpuDedicatedMb", p.gpuDedicatedMb);
    opt_f32(w, "gpuSharedMb", p.gpuSharedMb);
    w.key("gpuError").opt_str(p.gpuError);
    w.key("cores").u64(p.cores);
    w.end_object();
    const nlohmann::json* neural = status.is_object() && status.contains("neural") ? &status["neural"] : nullptr;
    if (neural && neural->is_object()) {
        auto num = [&](const char* k) { return neural->value(k, 0.0); };
        w.key("neural").begin_object();
        w.key("provider").str(neural->value("provider", std::string()));
        w.key("avgMs").f32(static_cast<float>(num("avgMs")));
        w.key("maxMs").f32(static_cast<float>(num("maxMs")));
        w.key("budgetMs").f32(static_cast<float>(num("budgetMs")));
        w.key("frameMs").f32(static_cast<float>(num("frameMs")));
        // Both of the status's miss counts: chunks late and chunks missed.
        w.key("misses").u64(neural->value("late", std::uint64_t{0}) + neural->value("misses", std::uint64_t{0}));
        w.end_object();
    } else {
        w.key("neural").null();
    }
    const auto state = status.is_object() ? status.value("neuralState", std::string("off")) : std::string("off");
    w.key("neuralState").str(state);
    const auto reason = status.is_object() ? status.find("neuralParkedReason") : status.end();
    if (status.is_object() && reason != status.end() && reason->is_string()) w.key("neuralParkedReason").str(reason->get<std::string>());
    else w.key("neuralParkedReason").null();
    w.key("deepfilter").boolean(deepfilter);
    w.key("gameMode").boolean(active);
    w.end_object();
    return w.take();
}

}  // namespace bnk::perf
