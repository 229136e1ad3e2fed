#include "lib/api_parts.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>

#include "anticheat/module.hpp"
#include "automation/status.hpp"
#include "defaultmic/defaultmic.hpp"
#include "device/files.hpp"
#include "dmca/guard.hpp"
#include "device/manager.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "engine/dsp/voice/presets.hpp"
#include "engine/engine.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/mod.hpp"
#include "hotkeys/commands.hpp"
#include "lib/mixer_actions.hpp"
#include "looper/commands.hpp"
#include "looper/mod.hpp"
#include "lib/setup.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/scenes.hpp"
#include "mixer/state_json.hpp"
#include "musicbus/commands.hpp"
#include "perf/commands.hpp"
#include "platform/platform.hpp"
#include "plugins/api.hpp"
#include "replay/mod.hpp"
#include "remote/dispatch.hpp"
#include "settings/paths.hpp"
#include "shell/app.hpp"
#include "soundboard/mod.hpp"
#include "automation/modules.hpp"
#include "speak/mod.hpp"
#include "takes/mod.hpp"
#include "vmics/mod.hpp"
#include "producer/commands.hpp"
#include "producer/producer.hpp"

namespace bnk::lib {

using nlohmann::json;
using remote::PartReader;

namespace {

// A reader that holds its module weakly: once the module is gone its part is absent.
template <class T, class F>
PartReader weak_reader(const std::shared_ptr<T>& module, F read) {
    return [weak = std::weak_ptr<T>(module), read = std::move(read)]() -> std::optional<json> {
        auto m = weak.lock();
        if (!m) return std::nullopt;
        return read(*m);
    };
}

// A module's compact JSON text as a value; a text that does not read gives the absent form.
std::optional<json> parsed(const std::string& text) {
    auto v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

void publish_device(const std::shared_ptr<device::DeviceManager>& dm) {
    if (!dm) return;
    remote::set_state_part("device", weak_reader(dm, [](device::DeviceManager& d) {
                               return parsed(device::device_state_snapshot(d).to_json_compact());
                           }));
    remote::set_state_part("profiles", []() -> std::optional<json> {
        auto dir = settings::app_data_dir();
        if (!dir) return json::array();
        auto list = device::list_device_profiles(*dir / "profiles");
        if (!list) return json::array();
        return device::profile_summaries(*list);
    });
}

void publish_voice_presets() {
    remote::set_state_part("presets", []() -> std::optional<json> {
        auto dir = engine::voice::voices_dir();
        if (!dir) return json::array();
        auto list = engine::voice::list_voice_presets(*dir);
        if (!list) return json::array();
        return engine::voice::voice_preset_summaries(*list);
    });
}

// The soundboard's status record: its listing without the sounds, the recorder's fields
// beside the player's.
void publish_soundboard(const std::shared_ptr<soundboard::SoundboardState>& sb) {
    if (!sb) return;
    remote::set_state_part("soundboard", weak_reader(sb, [](soundboard::SoundboardState& s) -> std::optional<json> {
                               auto v = parsed(soundboard::soundboard_list_sounds(s));
                               if (!v || !v->is_object()) return std::nullopt;
                               json out = json::object();
                               for (auto it = v->begin(); it != v->end(); ++it)
                                   if (it.key() != "sounds" && it.key() != "recorder") out[it.key()] = it.value();
                               if (auto rec = v->find("recorder"); rec != v->end() && rec->is_object())
                                   for (const char* k : {"recording", "device", "seconds", "maxSecs", "error"})
                                       out[k] = rec->value(k, json(nullptr));
                               return out;
                           }));
}

void publish_mixer(const std::shared_ptr<mixer::MixerShared>& mx) {
    // Without the mixer its actions still check their arguments first, and the ready-made
    // ducking rules need no mixer at all.
    publish_mixer_actions(mx);
    if (!mx) return;
    // The mixer's state once its thread has published one; the saved scenes' list.
    remote::set_state_part("mixer", weak_reader(mx, [](mixer::MixerShared& m) -> std::optional<json> {
                               auto snap = m.published_state();
                               if (!snap) return std::nullopt;
                               return mixer::serialize_mixer_status(*snap);
                           }));
    remote::set_state_part("scenes", weak_reader(mx, [](mixer::MixerShared& m) -> std::optional<json> {
                               auto list = mixer::list_scenes(m.paths().scenes);
                               if (!list) return std::nullopt;
                               return mixer::serialize_scene_info(*list);
                           }));
    remote::set_status_part("ducking", weak_reader(mx, [](mixer::MixerShared& m) -> std::optional<json> {
                                if (!m.running()) return std::nullopt;
                                const auto snap = m.published();
                                return json{{"enabled", snap.duckingEnabled},
                                            {"rules", snap.rules.size()},
                                            {"duckingNow", snap.ducks.size()}};
                            }));
}

void publish_output(const std::shared_ptr<engine::output::OutputEngine>& out) {
    if (!out) return;
    auto params = [](engine::output::OutputEngine& o) {
        std::lock_guard g(o.lock);
        return o.params;
    };
    remote::set_status_part("outputMode", weak_reader(out, [params](engine::output::OutputEngine& o) -> std::optional<json> {
                                auto mode = params(o).mode;
                                if (!mode) return std::nullopt;
                                return json(*mode);
                            }));
    remote::set_status_part("unmask", weak_reader(out, [params](engine::output::OutputEngine& o) -> std::optional<json> {
                                const auto u = params(o).unmask;
                                return automation::UnmaskSummary{u.enabled, u.depthDb, u.lowHz, u.highHz}.to_value();
                            }));
}

void publish_loudness() {
    remote::set_status_part("loudness", []() -> std::optional<json> {
        auto r = engine::last_loudness_readout();
        if (!r) return std::nullopt;
        for (const auto& p : r->points)
            if (p.point == r->readout) return engine::serialize_loudness_point(p);
        return std::nullopt;
    });
    remote::set_state_part("loudness", []() -> std::optional<json> {
        auto r = engine::last_loudness_readout();
        if (!r) return std::nullopt;
        return engine::serialize_loudness_readout(*r);
    });
}

// The control APIs' "defaultmic.get" and "defaultmic.set": the same operations as the
// front-end's commands, on the machine's audio.
void publish_default_mic(const std::shared_ptr<defaultmic::DefaultMicModule>& dm) {
    if (!dm || !dm->platform) return;
    auto as_value = [](Result<defaultmic::DefaultMicStatus> s) -> Result<json> {
        if (!s) return fail(s.error());
        return defaultmic::serialize_default_mic_state(*s);
    };
    std::weak_ptr<defaultmic::DefaultMicModule> weak = dm;
    remote::set_default_mic_ops({
        .status = [weak, as_value]() -> Result<json> {
            auto m = weak.lock();
            if (!m) return fail(std::string(remote::unavailable::kDefaultMic));
            return as_value(defaultmic::default_mic_status(m->platform->audio()));
        },
        .set = [weak, as_value](const std::string& target) -> Result<json> {
            auto m = weak.lock();
            if (!m) return fail(std::string(remote::unavailable::kDefaultMic));
            return as_value(defaultmic::set_default_mic(m->platform->audio(), target));
        },
    });
}

void publish_replay(const std::shared_ptr<replay::ReplayShared>& rp) {
    if (!rp) return;
    remote::set_status_part("replay", weak_reader(rp, [](replay::ReplayShared& r) -> std::optional<json> {
                                const replay::ReplayState st = r.build_state();
                                json last = nullptr;
                                if (st.lastSaved && st.lastSaved->path)
                                    last = std::filesystem::path(*st.lastSaved->path).filename().string();
                                return json{{"active", st.buffer.active},
                                            {"seconds", st.buffer.seconds},
                                            {"filledS", double(st.buffer.filledS)},
                                            {"lastSaved", std::move(last)}};
                            }));
    remote::set_status_part("recording", weak_reader(rp, [](replay::ReplayShared& r) -> std::optional<json> {
                                const replay::ReplayState st = r.build_state();
                                if (!st.recording) return std::nullopt;
                                return json{{"name", st.recording->name},
                                            {"folder", st.recording->folder},
                                            {"startedAtMs", st.recording->startedAtMs},
                                            {"elapsedS", double(st.recording->elapsedS)}};
                            }));
    remote::set_state_part("replay", weak_reader(rp, [](replay::ReplayShared& r) -> std::optional<json> {
                               return r.build_state().serialize();
                           }));
}

// Type-to-speak for the control APIs and automation: the published host, else 503.
class SpeakActions final : public automation::SpeakTarget {
public:
    Status open_speak_box() override {
        auto h = speak::published_speak_host();
        if (!h) return fail(std::string(remote::unavailable::kSpeak));
        return speak::open_speak_box(*h);
    }
    void stop_all() override {
        if (auto h = speak::published_speak_host()) (void)speak::speak_stop_all(*h);
    }
};

void publish_speak() {
    using remote::ApiHub;
    using remote::ApiResult;
    auto host_or_503 = []() -> std::expected<std::shared_ptr<speak::SpeakHost>, remote::ApiError> {
        auto h = speak::published_speak_host();
        if (!h) return std::unexpected(remote::module_unavailable(remote::unavailable::kSpeak));
        return h;
    };
    remote::set_status_part("speaking", []() -> std::optional<json> {
        auto h = speak::published_speak_host();
        if (!h) return std::nullopt;
        const speak::SpeakState st = speak::speak_build_state(*h);
        return json{{"speaking", st.phase != "idle"}, {"phase", st.phase}, {"text", st.text ? json(*st.text) : json(nullptr)}};
    });
    remote::set_state_part("speak", []() -> std::optional<json> {
        auto h = speak::published_speak_host();
        if (!h) return std::nullopt;
        return speak::speak_state_value(speak::speak_build_state(*h));
    });
    remote::set_action_handler("speak.say", [host_or_503](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto text = remote::arg_str(args, "text");
        if (!text) return std::unexpected(text.error());
        std::optional<bool> raw;
        std::optional<std::string> voice;
        if (args.is_object()) {
            if (auto it = args.find("raw"); it != args.end() && !it->is_null()) {
                if (!it->is_boolean()) return remote::api_fail("\"raw\" must be true or false");
                raw = it->get<bool>();
            }
            if (auto it = args.find("voice"); it != args.end() && !it->is_null()) {
                if (!it->is_string()) return remote::api_fail("\"voice\" must be a voice name or id (see speak.voices)");
                voice = it->get<std::string>();
            }
        }
        auto h = host_or_503();
        if (!h) return std::unexpected(h.error());
        auto s = speak::speak_enqueue_text(**h, *text, voice, raw, true);
        if (!s) return remote::api_fail(s.error());
        return speak::speak_state_value(*s);
    });
    remote::set_action_handler("speak.stop", [host_or_503](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto h = host_or_503();
        if (!h) return std::unexpected(h.error());
        return speak::speak_state_value(speak::speak_stop_all(**h));
    });
    remote::set_action_handler("speak.state", [host_or_503](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto h = host_or_503();
        if (!h) return std::unexpected(h.error());
        return speak::speak_state_value(speak::speak_build_state(**h));
    });
    remote::set_action_handler("speak.voices", [host_or_503](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto h = host_or_503();
        if (!h) return std::unexpected(h.error());
        const std::string text = speak::voices_reply_json(speak::list_windows_voices(**h, false));
        auto v = parsed(text);
        if (!v) return remote::api_fail("could not serialise the result: the voice list", 500);
        return std::move(*v);
    });
    automation::update_automation_modules([](automation::AutomationModules& m) {
        m.speak = speak::published_speak_host() ? std::make_shared<SpeakActions>() : nullptr;
    });
}

// The engine's own parts: the co-host runtime's "active" flag and the voice status.
void publish_engine(const std::shared_ptr<engine::EngineShared>& e) {
    if (!e) return;
    remote::set_status_part("cohostActive", weak_reader(e, [](engine::EngineShared& en) -> std::optional<json> {
                                if (!en.cohost) return std::nullopt;
                                return json(engine::cohost::clone_cohost_status(en).active);
                            }));
    remote::set_state_part("voice", weak_reader(e, [](engine::EngineShared& en) -> std::optional<json> {
                               return parsed(engine::voice::voice_status_json(en));
                           }));
}

void publish_vmics(const std::shared_ptr<vmics::VmicsShared>& vm) {
    if (!vm) return;
    remote::set_status_part("vmics", weak_reader(vm, [](vmics::VmicsShared& v) -> std::optional<json> {
                                json out = json::array();
                                for (const auto& o : vmics::build_vmics_state(v).outputs)
                                    out.push_back({{"id", o.config.id},
                                                   {"label", o.label},
                                                   {"enabled", o.config.enabled},
                                                   {"running", o.running},
                                                   {"capture", o.capture ? json(*o.capture) : json(nullptr)}});
                                return out;
                            }));
}

void publish_looper(const std::shared_ptr<looper::LooperShared>& lp) {
    if (!lp) return;
    remote::set_status_part("looper", weak_reader(lp, [](looper::LooperShared& l) -> std::optional<json> {
                                return looper::looper_summary(looper::looper_snapshot(l).to_value());
                            }));
}

void publish_dmca(const std::shared_ptr<dmca::DmcaGuard>& guard) {
    if (!guard) return;
    remote::set_status_part("dmca", weak_reader(guard, [](dmca::DmcaGuard& g) -> std::optional<json> {
                                return parsed(dmca::dmca_state_json(dmca::dmca_guard_state(g)))
                                    .transform([](const json& v) { return dmca::dmca_status_summary(v); });
                            }));
}

}  // namespace

void publish_api_parts(shell::App& app, const StartupHandles& h) {
    remote::clear_module_slots();
    publish_device(h.device);
    if (h.engine) publish_voice_presets();
    publish_soundboard(app.try_state<soundboard::SoundboardState>());
    publish_mixer(app.try_state<mixer::MixerShared>());
    publish_output(app.try_state<engine::output::OutputEngine>());
    publish_loudness();
    publish_default_mic(app.try_state<defaultmic::DefaultMicModule>());
    publish_replay(app.try_state<replay::ReplayShared>());
    publish_dmca(app.try_state<dmca::DmcaGuard>());
    publish_engine(h.engine);
    publish_vmics(app.try_state<vmics::VmicsShared>());
    publish_looper(app.try_state<looper::LooperShared>());
    plugins::publish_plugin_api();
    // The hotkey actions need no running manager: without one push-to-talk counts as off.
    hotkeys::publish_api_actions();
    looper::publish_api_actions(app.try_state<looper::LooperShared>());
    musicbus::publish_api_parts(app);
    anticheat::publish_api_parts(app);
    takes::publish_api_parts(app.try_state<takes::TakeTools>());
    producer::publish_api_parts(app.try_state<producer::Producer>());
    perf::publish_api_parts(app);
    publish_speak();
    // The profile loaded last and the scene applied last, as the modules announce them.
    app.listen("automation:current", [](std::string_view, const std::string& payload) {
        auto v = json::parse(payload, nullptr, false);
        if (!v.is_object()) return;
        if (auto p = v.find("profile"); p != v.end() && p->is_string()) remote::set_current_profile(p->get<std::string>());
        if (auto s = v.find("scene"); s != v.end() && s->is_string()) remote::set_current_scene(s->get<std::string>());
    });
}

}  // namespace bnk::lib
