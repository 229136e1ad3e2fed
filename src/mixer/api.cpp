// The mixer in the control APIs: its "mixer", "scenes" and "ducking" parts and its
// actions (arguments read with the dispatcher's readers, one mixer operation, the reply
// as a value tree, and "mixer:state" after a live change).
#include "mixer/api.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include "json/excerpt.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/commands.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/scenes.hpp"
#include "mixer/state_json.hpp"
#include "mixer/text.hpp"
#include "remote/dispatch.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"

namespace bnk::mixer {

namespace {

using nlohmann::json;
using remote::ApiResult;
using remote::api_fail;

using Mixer = std::shared_ptr<MixerShared>;

std::expected<Mixer, remote::ApiError> fetch(const std::weak_ptr<MixerShared>& weak) {
    auto m = weak.lock();
    if (!m || !m->running()) return std::unexpected(remote::module_unavailable(remote::unavailable::kMixer));
    return m;
}

// A live change: the state is the reply and goes out as "mixer:state".
ApiResult changed(remote::ApiHub& hub, const Result<MixerSnapshot>& s) {
    if (!s) return api_fail(s.error());
    json v = serialize_mixer_status(*s);
    remote::emit_after_action(hub, "mixer:state", v);
    return v;
}

ApiResult ducking_reply(const Result<DuckingConfig>& d) {
    if (!d) return api_fail(d.error());
    return ducking_answer_value(d->enabled, d->rules);
}

// A number narrowed to 32 bits before any range check.
std::expected<float, remote::ApiError> f32_arg(const json& args, std::string_view key) {
    auto v = remote::arg_f64(args, key);
    if (!v) return std::unexpected(v.error());
    return static_cast<float>(*v);
}

const json* member(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::expected<ChannelPatch, remote::ApiError> channel_change(const json& args) {
    ChannelPatch p;
    if (const json* v = member(args, "volume"); v && !v->is_null()) {
        if (!v->is_number()) return api_fail("\"volume\" must be a number (0..1)");
        p.volume = static_cast<float>(v->get<double>());
    }
    if (const json* v = member(args, "mute"); v && !v->is_null()) {
        if (!v->is_boolean()) return api_fail("\"mute\" must be true or false");
        p.mute = v->get<bool>();
    }
    if (const json* v = member(args, "output")) {
        if (v->is_null()) {
            p.output = ChannelPatch::Output::Clear;
        } else if (v->is_string()) {
            p.output = ChannelPatch::Output::Set;
            p.output_text = v->get<std::string>();
        } else {
            return api_fail("\"output\" must be an output device id or name, or null");
        }
    } else if (!p.volume && !p.mute) {
        return api_fail("nothing to change: give \"volume\", \"mute\" or \"output\"");
    }
    return p;
}

#define TRY(var, expr)                                        \
    auto var = (expr);                                        \
    if (!var) return std::unexpected(std::move(var.error()))

ApiResult run(const std::weak_ptr<MixerShared>& weak, std::string_view name, remote::ApiHub& hub, const json& args) {
    using namespace req;
    if (name == "mixer.state") {
        TRY(m, fetch(weak));
        auto s = (*m)->published_state();
        if (!s) return api_fail(s.error());
        return serialize_mixer_status(*s);
    }
    if (name == "mixer.pin") {
        TRY(exe, remote::arg_str(args, "exe"));
        TRY(pinned, remote::arg_bool(args, "pinned"));
        TRY(m, fetch(weak));
        return changed(hub, mixer_request(**m, PinApp{command_exe(*exe), *pinned}));
    }
    if (name == "mixer.output") {
        std::optional<std::string> id;
        if (const json* v = member(args, "id"); v && v->is_string()) id = v->get<std::string>();
        TRY(m, fetch(weak));
        return changed(hub, select_output_request(**m, id));
    }
    if (name == "mixer.app.mute") {
        TRY(exe, remote::arg_str(args, "exe"));
        TRY(mute, remote::arg_bool(args, "mute"));
        TRY(m, fetch(weak));
        return changed(hub, mixer_request(**m, SetAppMute{command_exe(*exe), *mute}));
    }
    if (name == "mixer.app.volume") {
        TRY(exe, remote::arg_str(args, "exe"));
        TRY(volume, f32_arg(args, "volume"));
        TRY(m, fetch(weak));
        if (auto v = validate_volume(*volume); !v) return api_fail(v.error());
        return changed(hub, mixer_request(**m, SetAppVolume{command_exe(*exe), *volume}));
    }
    if (name == "mixer.app.output") {
        TRY(exe, remote::arg_str(args, "exe"));
        TRY(target, remote::arg_str(args, "target"));
        TRY(m, fetch(weak));
        return changed(hub, mixer_request(**m, SetAppOutput{command_exe(*exe), *target}));
    }
    if (name == "mixer.endpoint.mute") {
        TRY(id, remote::arg_str(args, "id"));
        TRY(mute, remote::arg_bool(args, "mute"));
        TRY(m, fetch(weak));
        return changed(hub, mixer_request(**m, SetEndpointMute{*id, *mute}));
    }
    if (name == "mixer.endpoint.volume") {
        TRY(id, remote::arg_str(args, "id"));
        TRY(volume, f32_arg(args, "volume"));
        TRY(m, fetch(weak));
        return changed(hub, set_endpoint_volume_request(**m, *id, *volume));
    }
    if (name == "mixer.channel") {
        TRY(id, remote::arg_str(args, "id"));
        TRY(patch, channel_change(args));
        TRY(m, fetch(weak));
        return changed(hub, validate_channel_set(**m, *id, *patch));
    }
    if (name == "mixer.channel.assign") {
        TRY(exe, remote::arg_str(args, "exe"));
        const json* ch = member(args, "channel");
        if (!ch) return api_fail("missing \"channel\" (game, chat, media, aux, or null to take the app out)");
        if (!ch->is_null() && !ch->is_string()) return api_fail("\"channel\" must be game, chat, media, aux or null");
        std::optional<std::string> channel;
        if (ch->is_string()) channel = ch->get<std::string>();
        TRY(m, fetch(weak));
        return changed(hub, validate_channel_assign(**m, *exe, channel));
    }
    if (name == "mixer.chatmix") {
        TRY(mix, f32_arg(args, "mix"));
        TRY(m, fetch(weak));
        return changed(hub, chat_mix_request(**m, *mix));
    }
    if (name == "scene.list") {
        TRY(m, fetch(weak));
        auto list = list_scenes((*m)->paths().scenes);
        if (!list) return api_fail(list.error());
        return serialize_scene_info(*list);
    }
    if (name == "scene.save") {
        TRY(n, remote::arg_str(args, "name"));
        TRY(m, fetch(weak));
        auto scene = save_scene(**m, *n);
        if (!scene) return api_fail(scene.error());
        return scene_value(*scene);
    }
    if (name == "scene.apply") {
        TRY(n, remote::arg_str(args, "name"));
        TRY(m, fetch(weak));
        auto r = apply_scene(**m, *n);
        if (!r) return api_fail(r.error());
        json v = scene_result_value(*r);
        remote::emit_after_action(hub, "mixer:state", v.value("state", json(nullptr)));
        return v;
    }
    if (name == "scene.delete") {
        TRY(n, remote::arg_str(args, "name"));
        TRY(m, fetch(weak));
        if (auto d = delete_scene((*m)->paths().scenes, *n); !d) return api_fail(d.error());
        return json(nullptr);
    }
    if (name == "ducking.list") {
        TRY(m, fetch(weak));
        const auto d = read_ducking_settings(**m);
        return ducking_answer_value(d.enabled, d.rules);
    }
    if (name == "ducking.set") {
        TRY(value, remote::arg_value(args, "rule"));
        auto rule = read_duck_rule(*value);
        if (!rule) return api_fail("rule: " + rule.error());
        TRY(m, fetch(weak));
        return ducking_reply(ducking_set_rule(**m, std::move(*rule)));
    }
    if (name == "ducking.delete") {
        TRY(id, remote::arg_str(args, "id"));
        TRY(m, fetch(weak));
        return ducking_reply(ducking_delete_rule(**m, *id));
    }
    if (name == "ducking.enable") {
        TRY(enabled, remote::arg_bool(args, "enabled"));
        TRY(m, fetch(weak));
        return ducking_reply(ducking_set_enabled(**m, *enabled));
    }
    if (name == "ducking.presets") return ducking_presets_value(ducking_preset_list());
    if (name == "ducking.preset.apply") {
        TRY(n, remote::arg_str(args, "name"));
        TRY(m, fetch(weak));
        return ducking_reply(apply_ducking_preset(**m, *n));
    }
    return api_fail("unknown command \"" + bnk::json::excerpt(name) + "\"", 404);
}

#undef TRY

}  // namespace

void publish_mixer_actions(const std::shared_ptr<MixerShared>& mx) {
    std::weak_ptr<MixerShared> weak = mx;
    remote::set_mixer_actions([weak](std::string_view name, remote::ApiHub& hub, const json& args) -> ApiResult {
        try {
            return run(weak, name, hub, args);
        } catch (const std::exception& e) {
            return api_fail(std::string("could not serialise the result: ") + e.what(), 500);
        }
    });
}

void publish_api_parts(shell::App& app) {
    auto mx = app.try_state<MixerShared>();
    // Without the mixer its actions still check their arguments first, and the ready-made
    // ducking rules need no mixer at all.
    publish_mixer_actions(mx);
    if (!mx) return;
    // The mixer's state once its thread has published one; the saved scenes' list.
    shell::set_state_part("mixer", shell::weak_part(mx, [](MixerShared& m) -> std::optional<json> {
        auto snap = m.published_state();
        if (!snap) return std::nullopt;
        return serialize_mixer_status(*snap);
    }));
    shell::set_state_part("scenes", shell::weak_part(mx, [](MixerShared& m) -> std::optional<json> {
        auto list = list_scenes(m.paths().scenes);
        if (!list) return std::nullopt;
        return serialize_scene_info(*list);
    }));
    shell::set_status_part("ducking", shell::weak_part(mx, [](MixerShared& m) -> std::optional<json> {
        if (!m.running()) return std::nullopt;
        const auto snap = m.published();
        return json{{"enabled", snap.duckingEnabled}, {"rules", snap.rules.size()}, {"duckingNow", snap.ducks.size()}};
    }));
}

}  // namespace bnk::mixer
