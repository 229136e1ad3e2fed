// The "status" object, the "state" snapshot and the records they share. Each module is
// read under its own lock, one at a time; a module that is not in this process gives
// its part's absent form and never an error.
#include <nlohmann/json.hpp>

#include <cmath>
#include <type_traits>

#include "automation_shared/status.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/metering/meters_reader.hpp"
#include "engine/params/params.hpp"
#include "engine/status.hpp"
#include "json/writer.hpp"
#include "remote/dispatch.hpp"
#include "remote/http.hpp"
#include "settings/mod.hpp"
#include "shell/api_parts.hpp"

namespace bnk::remote {

using nlohmann::json;

namespace {

json num(float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr); }

json opt_text(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// A published part, or `absent` when no module published it (or it has nothing).
json status_part_or(std::string_view key, json absent) {
    if (auto reader = shell::status_part(key))
        if (auto v = reader()) return std::move(*v);
    return absent;
}

// The same with an absent form that is made only when it is needed.
template <class F>
json status_part_or_else(std::string_view key, F absent) {
    if (auto reader = shell::status_part(key))
        if (auto v = reader()) return std::move(*v);
    return absent();
}

json cohost_part(const automation::CohostSummary& c) {
    json out = c.to_value();
    out["active"] = status_part_or("cohostActive", nullptr);
    return out;
}

// What the status object shows of the engine's parameters, read in place under the
// engine's lock instead of from a copy of every parameter.
struct ParamsPart {
    bool muted = false;
    bool voice_enabled = false;
    std::optional<std::string> voice_preset;
    automation::CohostSummary cohost;
    automation::TuneSummary tune;
    automation::HarmonySummary harmony;
    automation::MonitorFxSummary monitor_fx;
    json modulators;

    explicit ParamsPart(const engine::EngineParams& p)
        : muted(p.muted),
          voice_enabled(p.voice.enabled),
          voice_preset(p.voice.preset),
          cohost(automation::CohostSummary::from_settings(p.cohost)),
          tune(automation::TuneSummary::from_params(p)),
          harmony(automation::HarmonySummary::from_params(p)),
          monitor_fx{p.monitorFx.enabled, p.monitorFx.wetTo, p.monitorFx.reverb.enabled, p.monitorFx.delay.enabled},
          modulators(automation::serialize_modulator_status(p.modulators)) {}
};

ParamsPart params_part(const ApiContext& ctx) {
    if (!ctx.engine) return ParamsPart(engine::EngineParams{});
    std::lock_guard g(ctx.engine->lock);
    return ParamsPart(ctx.engine->core.params);
}

// The music part from the engine parameters alone (no analyser running).
json music_from_params(const engine::EngineParams& p) {
    return automation::MusicSummary::from_state(automation::idle_music_state(p, 0)).to_value();
}

// Unmasking is the speakers chain's; its defaults stand in while that chain is absent.
json unmask_defaults() { return {{"enabled", false}, {"depthDb", 6.0}, {"lowHz", 1000.0}, {"highHz", 4000.0}}; }

}  // namespace

std::string_view key_name(std::int64_t key) { return automation::key_name(key); }

std::optional<json> meter_snapshot(const ApiContext& ctx) {
    if (!ctx.engine) return std::nullopt;
    if (!engine::engine_status_running(*ctx.engine)) return std::nullopt;
    if (!ctx.meter_frame) return std::nullopt;
    const auto frame = ctx.meter_frame();
    if (!frame) return std::nullopt;
    auto m = engine::read_meters_json(*frame);
    if (!m) return std::nullopt;
    return json{{"inputDb", num(m->rmsIn)},         {"inputPeakDb", num(m->peakIn)},
                {"outputDb", num(m->rmsOut)},       {"outputPeakDb", num(m->peakOut)},
                {"lufsShort", num(m->lufsShort)},   {"gainReductionDb", num(m->gainReductionDb)},
                {"gateOpen", m->gateOpen}};
}

json cohost_mic_status_value(std::span<const CohostMicStatus> mics) {
    json out = json::array();
    auto opt = [](const std::optional<float>& v) { return v ? num(*v) : json(nullptr); };
    for (const auto& m : mics)
        out.push_back({{"index", m.index},         {"name", m.name},           {"device", opt_text(m.device)},
                       {"state", m.state},         {"message", opt_text(m.message)}, {"muted", m.muted},
                       {"driftPpm", num(m.driftPpm)}, {"fillMs", num(m.fillMs)}, {"targetMs", num(m.targetMs)},
                       {"underruns", m.underruns}, {"overflows", m.overflows}, {"latencyMs", num(m.latencyMs)},
                       {"alignMs", num(m.alignMs)}, {"measured", m.measured},
                       {"deviceOffsetMs", opt(m.deviceOffsetMs)}, {"acousticMs", opt(m.acousticMs)}});
    return out;
}

json voice_status_value(const ApiContext& ctx) {
    if (auto reader = shell::state_part("voice"))
        if (auto v = reader()) return std::move(*v);
    // No neural voice in this process: it stays parked.
    bool held = false;
    if (ctx.engine) {
        std::lock_guard g(ctx.engine->lock);
        held = ctx.engine->core.params.voice.held;
    }
    return {{"neuralState", "parked"},
            {"neuralParkedReason", nullptr},
            {"stageLatencyMs", 0.0},
            {"pitchLatencyMs", 0.0},
            {"neuralLatencyMs", 0.0},
            {"held", held},
            {"neural", nullptr},
            {"neuralError", nullptr},
            {"neuralAvailable", false},
            {"ambienceLoaded", nullptr},
            {"tuneLatencyMs", 0.0}};
}

json status_object(const ApiContext& ctx) {
    json out = json::object();
    ParamsPart p = params_part(ctx);
    const auto [profile, scene] = current_profile_and_scene();
    out["apiVersion"] = API_VERSION;
    out["version"] = ctx.version;
    out["muted"] = p.muted;
    out["profile"] = opt_text(profile);
    out["scene"] = opt_text(scene);
    out["gameMode"] = status_part_or("gameMode", nullptr);
    out["recording"] = status_part_or("recording", nullptr);
    out["replay"] = status_part_or("replay", nullptr);
    out["ducking"] = status_part_or("ducking", nullptr);
    out["vmics"] = status_part_or("vmics", json::array());
    out["pushToTalk"] = status_part_or("pushToTalk", false);
    out["engineRunning"] = ctx.engine ? engine::engine_status_running(*ctx.engine) : false;
    json& voice = out["voice"] = json::object();
    voice["enabled"] = p.voice_enabled;
    voice["preset"] = opt_text(p.voice_preset);
    out["meters"] = meter_snapshot(ctx).value_or(json(nullptr));
    out["outputMode"] = status_part_or("outputMode", nullptr);
    out["unmask"] = status_part_or_else("unmask", unmask_defaults);
    out["obs"] = status_part_or("obs", nullptr);
    out["cohost"] = cohost_part(p.cohost);
    out["speaking"] = status_part_or("speaking", nullptr);
    out["antiCheat"] = status_part_or("antiCheat", nullptr);
    out["tune"] = p.tune.to_value();
    out["harmony"] = p.harmony.to_value();
    out["music"] = status_part_or_else("music", [&] {
        return music_from_params(ctx.engine ? engine::engine_params_snapshot(*ctx.engine) : engine::EngineParams{});
    });
    out["plugins"] = status_part_or("plugins", nullptr);
    out["compare"] = status_part_or("compare", nullptr);
    out["loudness"] = status_part_or("loudness", nullptr);
    out["assistant"] = status_part_or("assistant", nullptr);
    out["midi"] = status_part_or("midi", nullptr);
    out["modulators"] = std::move(p.modulators);
    out["monitorFx"] = p.monitor_fx.to_value();
    out["looper"] = status_part_or("looper", nullptr);
    out["karaoke"] = status_part_or("karaoke", nullptr);
    out["dmca"] = status_part_or("dmca", nullptr);
    out["takes"] = status_part_or("takes", nullptr);
    return out;
}

namespace {

// The state snapshot into `w`, members in byte order of their keys as the tree holds
// them: the tree itself, or its text for the servers, from one list of parts. The
// engine's parameters are written in place under the engine's lock, without a copy of
// the record or a tree of their own.
template <class W>
void write_state(W& w, ApiHub& hub) {
    const ApiContext& ctx = *hub.context;
    enum class Absent { Null, List };
    const auto part = [&w](std::string_view key, Absent absent) {
        w.key(key);
        if (auto writer = shell::state_part_writer(key)) {
            bool written = false;
            if constexpr (std::is_same_v<W, bnk::json::Writer>) written = writer(&w, nullptr);
            else written = writer(nullptr, &w);
            if (written) return;
        } else if (auto reader = shell::state_part(key)) {
            if (auto v = reader()) return (void)w.value(std::move(*v));
        }
        if (absent == Absent::List) w.begin_array().end_array();
        else w.null();
    };
    w.begin_object();
    part("calibration", Absent::Null);
    w.key("clients").value(api_clients_value(list_api_clients(hub)));
    part("compare", Absent::Null);
    part("device", Absent::Null);
    w.key("engine");
    if (ctx.engine) {
        const auto status = engine::engine_build_status(*ctx.engine);
        w.begin_object().key("params");
        {
            std::lock_guard g(ctx.engine->lock);
            engine::write_section(w, ctx.engine->core.params);
        }
        w.key("status").value(engine::engine_status_to_value(status));
        w.end_object();
    } else {
        w.null();
    }
    w.key("hwWritesEnabled").boolean(settings::hw_writes_effective());
    part("loudness", Absent::Null);
    part("mixer", Absent::Null);
    part("music", Absent::Null);
    part("plugins", Absent::Null);
    part("presets", Absent::List);
    part("producer", Absent::Null);
    part("producerLog", Absent::List);
    part("profiles", Absent::List);
    part("replay", Absent::Null);
    part("scenes", Absent::List);
    w.key("serverTimeMs").u64(server_time_ms());
    part("soundboard", Absent::Null);
    part("speak", Absent::Null);
    w.key("version").str(ctx.version);
    w.key("voice").value(voice_status_value(ctx));
    w.end_object();
}

}  // namespace

json state_snapshot(ApiHub& hub) {
    bnk::json::TreeWriter w;
    write_state(w, hub);
    return w.take();
}

std::string state_snapshot_text(ApiHub& hub) {
    // About 24 KB with every module in the process.
    auto w = bnk::json::Writer::tree_text(32 * 1024);
    write_state(w, hub);
    return w.take();
}

}  // namespace bnk::remote
