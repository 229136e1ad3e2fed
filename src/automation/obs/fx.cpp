#include "automation/obs/fx.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

#include "automation/obs/protocol.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/compare.hpp"
#include "platform/platform.hpp"

namespace bnk::automation::obs {

using nlohmann::json;
using Entries = std::vector<std::pair<std::string, json>>;
using namespace std::chrono_literals;

std::atomic<std::uint64_t> FX_GLIDE_GENERATION{0};

namespace {

const std::vector<std::string_view>& blocks() {
    static const std::vector<std::string_view> v(FX_GLIDE_BLOCKS.begin(), FX_GLIDE_BLOCKS.end());
    return v;
}

// Every leaf of the FX sections the object holds, block by block.
Entries flatten_blocks(const json& chain) {
    Entries out;
    if (!chain.is_object()) return out;
    for (std::string_view b : FX_GLIDE_BLOCKS)
        if (auto it = chain.find(b); it != chain.end()) engine::output::flatten_json_paths(std::string(b), *it, out);
    return out;
}

// Same kind and value: the integer 3 and the float 3.0 differ.
bool same_leaf(const json& a, const json& b) { return a.type() == b.type() && a == b; }

void warn_refused(const Result<engine::EngineParams>& r) {
    if (!r) log::warn(kObsFxLog, "fx glide: {}", r.error());
}

}  // namespace

json read_fx_chain(engine::EngineShared& engine) {
    json all;
    try {
        all = engine::engine_params_snapshot(engine).to_value();
    } catch (const std::exception&) {
        all = nullptr;
    }
    return engine::output::pick_json_keys(all, blocks());
}

void run_fx_glide(engine::EngineShared& engine, const json& target, std::uint64_t generation, std::uint32_t durationMs) {
    std::map<std::string, json> from;
    for (auto& [path, v] : flatten_blocks(read_fx_chain(engine))) from.emplace(std::move(path), std::move(v));
    struct Glide {
        std::string path;
        double from, to;
    };
    std::vector<Glide> glides;
    engine::ChangeList switches;
    for (auto& [path, to] : flatten_blocks(target)) {
        auto cur = from.find(path);
        if (cur != from.end() && same_leaf(cur->second, to)) continue;
        if (to.is_number_float() && cur != from.end() && cur->second.is_number()) {
            glides.push_back({path, cur->second.get<double>(), to.get<double>()});
            continue;
        }
        // A harmony preset replaces the voices; only the final apply sets it, before them.
        if (path == "harmony.preset") continue;
        switches.emplace_back(path, to);
    }
    platform::Clock& clock = engine.platform().clock();
    if (durationMs > 0 && !glides.empty()) {
        if (!switches.empty()) warn_refused(engine::engine_set_path(engine, switches));
        const std::uint32_t steps = std::max<std::uint32_t>(durationMs / 20, 1);
        engine::ChangeList step;
        step.reserve(glides.size());
        for (std::uint32_t k = 1; k <= steps; ++k) {
            if (FX_GLIDE_GENERATION.load() != generation) return;
            const double t = static_cast<double>(k) / static_cast<double>(steps);
            step.clear();
            for (const Glide& g : glides) {
                const double v = g.from + (g.to - g.from) * t;
                step.emplace_back(g.path, std::isfinite(v) ? json(v) : json(nullptr));
            }
            engine::set_engine_params_deferred(engine, step);
            if (k % 8 == 0) {
                engine::emit_engine_status(engine);
                engine::emit_engine_params(engine);
            }
            clock.sleep_for(20ms);
        }
    }
    if (FX_GLIDE_GENERATION.load() != generation) return;
    warn_refused(engine::engine_set_path(engine, flatten_blocks(target)));
}

void start_fx_glide(std::shared_ptr<engine::EngineShared> engine, json target, std::uint32_t durationMs) {
    const std::uint64_t generation = FX_GLIDE_GENERATION.fetch_add(1) + 1;
    if (!engine) return;
    try {
        std::thread t = crash::start_thread("bnk-fx-glide", [engine, target = std::move(target), generation, durationMs] {
            run_fx_glide(*engine, target, generation, durationMs);
        });
        t.detach();
    } catch (const std::exception&) {
        log::warn(kObsFxLog, "fx glide: could not start its thread");
    }
}

void stop_fx_glide() { FX_GLIDE_GENERATION.fetch_add(1); }

}  // namespace bnk::automation::obs
