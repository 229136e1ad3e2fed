#include "automation/obs/fx.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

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

constexpr platform::Nanos kStep = 20ms;

// The glide thread and what wakes its step waits.
struct Glides {
    // One start or stop at a time, held across the join; never taken on the glide thread.
    std::mutex run_m;
    std::thread thread;   // guarded by run_m
    bool closed = false;  // guarded by run_m
    std::mutex wait_m;
    std::condition_variable wake;

    // A program that ends without the module's stop still waits for its glide.
    ~Glides() { end(false); }

    // Supersedes the running glide and wakes its wait; the new generation.
    std::uint64_t supersede() {
        std::uint64_t generation = 0;
        {
            std::lock_guard g(wait_m);
            generation = FX_GLIDE_GENERATION.fetch_add(1) + 1;
        }
        wake.notify_all();
        return generation;
    }

    void end(bool close);
};

Glides& glides() {
    static Glides g;
    return g;
}

thread_local bool t_glide_thread = false;

void Glides::end(bool close) {
    // Called from inside a glide (through what its changes set off), the glide leaves
    // when this returns to its loop; it cannot wait for itself.
    if (t_glide_thread) {
        supersede();
        return;
    }
    std::lock_guard run(run_m);
    if (close) closed = true;
    supersede();
    if (thread.joinable()) thread.join();
}

// Waits out a step, or until a newer glide or a stop ends this one: whether it goes on.
bool wait_step(platform::Clock& clock, std::uint64_t generation) {
    Glides& g = glides();
    std::unique_lock lk(g.wait_m);
    return !clock.wait_until(lk, g.wake, clock.steady_now() + kStep,
                             [&] { return FX_GLIDE_GENERATION.load() != generation; });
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
            if (!wait_step(clock, generation)) return;
        }
    }
    if (FX_GLIDE_GENERATION.load() != generation) return;
    warn_refused(engine::engine_set_path(engine, flatten_blocks(target)));
}

void start_fx_glide(std::shared_ptr<engine::EngineShared> engine, json target, std::uint32_t durationMs) {
    Glides& g = glides();
    if (t_glide_thread) {
        // Its own thread is the one to replace, and it cannot wait for itself.
        g.supersede();
        log::warn(kObsFxLog, "fx glide: a glide cannot start another from its own thread");
        return;
    }
    std::lock_guard run(g.run_m);
    const std::uint64_t generation = g.supersede();
    if (g.thread.joinable()) g.thread.join();
    if (!engine || g.closed) return;
    try {
        g.thread = crash::start_thread("bnk-fx-glide", [engine, target = std::move(target), generation, durationMs] {
            t_glide_thread = true;
            run_fx_glide(*engine, target, generation, durationMs);
        });
    } catch (const std::exception&) {
        log::warn(kObsFxLog, "fx glide: could not start its thread");
    }
}

void stop_fx_glide() { glides().end(false); }

void close_fx_glides() { glides().end(true); }

void open_fx_glides() {
    Glides& g = glides();
    std::lock_guard run(g.run_m);
    g.closed = false;
}

}  // namespace bnk::automation::obs
