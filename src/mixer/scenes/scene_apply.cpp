// ApplyScene on the mixer thread: the scene is compared with the live state, only the
// differences become steps, and the steps run with the single requests' operations.
#include <algorithm>
#include <cmath>
#include <variant>

#include "log/log.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/audio.hpp"
#include "mixer/apps/channels.hpp"
#include "mixer/scenes/scenes.hpp"
#include "mixer/state.hpp"
#include "mixer/text.hpp"
#include "platform/app_names.hpp"

namespace bnk::mixer {

namespace {

// Levels no further apart than this count as equal, so small float differences do not become
// steps. A saved 0.501 against a live 0.500 is left alone; 0.510 is not.
constexpr float kSame = 0.002f;

namespace step {
struct SelectOutput { std::string id; };
struct SetAppVolume { std::string app; float volume; };
struct SetAppMute { std::string app; bool mute; };
struct SetAppOutput { std::string app; std::string output; };
struct SetDuckingEnabled { bool enabled; };
struct AssignApp { std::string app; std::optional<std::string> channel; float trim; };
struct SetChannel { std::string id; ChannelPatch patch; };
struct SetChatMix { float value; };
}  // namespace step

using ScenePlanStep = std::variant<step::SelectOutput, step::SetAppVolume, step::SetAppMute, step::SetAppOutput,
                                   step::SetDuckingEnabled, step::AssignApp, step::SetChannel, step::SetChatMix>;

// Bounds a number taken from the scene. A finite value goes to the nearest limit, so a volume of
// 1.7 becomes 1.0. NaN and both infinities give the fallback instead, since std::clamp would let
// NaN through.
float clamp_or(float v, float lo, float hi, float fallback) {
    return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback;
}

// The negated <= makes NaN on either side count as a difference; a plain > would call it equal.
bool differs(float a, float b) { return !(std::fabs(a - b) <= kSame); }

// Picks the operation from the step's type at compile time. The last branch takes whatever type is
// left, which is SetChatMix, so a new step type needs its own branch above it.
Status run(MixerState& st, ScenePlanStep& s) {
    return std::visit(
        [&](auto& x) -> Status {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, step::SelectOutput>) return select_mixer_output(st, x.id);
            else if constexpr (std::is_same_v<X, step::SetAppVolume>) return set_app_volume(st, x.app, x.volume);
            else if constexpr (std::is_same_v<X, step::SetAppMute>) return set_app_mute(st, x.app, x.mute);
            else if constexpr (std::is_same_v<X, step::SetAppOutput>) return set_app_user_output(st, x.app, x.output);
            else if constexpr (std::is_same_v<X, step::SetDuckingEnabled>) {
                // The flag goes into the state first, because the call below gets nothing but the
                // state to work from.
                st.ducking.enabled = x.enabled;
                return apply_ducking_change(st);
            } else if constexpr (std::is_same_v<X, step::AssignApp>) {
                return assign_app_channel(st, x.app, x.channel, x.trim);
            } else if constexpr (std::is_same_v<X, step::SetChannel>) {
                return patch_channel(st, x.id, x.patch);
            } else {
                return set_chat_mix(st, x.value);
            }
        },
        s);
}

bool has_endpoint(const MixerSnapshot& s, const std::string& id) {
    return std::any_of(s.endpoints.begin(), s.endpoints.end(), [&](const SnapshotEndpoint& e) { return e.id == id; });
}

// Plans app assignments, then strips, then the chat mix. Only what the scene lists is compared: a
// live assignment or strip it does not mention stays as it is. An entry that cannot be met adds a
// line to skipped and the others go on.
void plan_channels(const MixerSnapshot& now, const SceneChannels& c, std::vector<ScenePlanStep>& steps,
                   std::vector<std::string>& skipped) {
    for (const auto& [app, a] : c.apps) {
        // An entry without a channel is valid and is compared like the others; only a named
        // channel has to exist.
        if (a.channel && !is_channel_id(*a.channel)) {
            skipped.push_back(fmt::format("{}: no channel \"{}\"", key_display_name(app), *a.channel));
            continue;
        }
        // These keys are passed over without a skipped line. The channel check comes first, so an
        // unknown channel is reported even for them.
        if (app == "system sounds" || trim_text(app).empty()) continue;
        const float trim = clamp_or(a.trim, 0.0f, 1.0f, 1.0f);
        auto cur = now.channels.apps.find(app);
        // Both the channel and the trim must match to save the step. An app with no live entry has
        // nothing to match and gets one.
        if (cur != now.channels.apps.end() && cur->second.channel == a.channel && !differs(cur->second.trim, trim))
            continue;
        steps.push_back(step::AssignApp{app, a.channel, trim});
    }
    for (const SceneChannel& strip : c.strips) {
        auto cur = std::find_if(now.channels.channels.begin(), now.channels.channels.end(),
                                [&](const Channel& ch) { return ch.id == strip.id; });
        if (cur == now.channels.channels.end()) {
            skipped.push_back(fmt::format("no channel \"{}\"", strip.id));
            continue;
        }
        ChannelPatch patch;
        const float volume = clamp_or(strip.volume, 0.0f, 1.0f, 1.0f);
        if (differs(volume, cur->volume)) patch.volume = volume;
        if (strip.mute != cur->mute) patch.mute = strip.mute;
        // Three cases: no output in the scene clears a live one, a different output that is
        // present is set, and an equal one leaves the patch alone.
        if (!strip.output) {
            if (cur->output) patch.output = ChannelPatch::Output::Clear;
        } else if (strip.output != cur->output) {
            // A missing output drops only this part of the patch; the strip's volume and mute are
            // still applied.
            if (has_endpoint(now, *strip.output)) {
                patch.output = ChannelPatch::Output::Set;
                patch.output_text = *strip.output;
            } else {
                skipped.push_back(fmt::format("{} channel: output \"{}\" is not present", upper_first(strip.id),
                                              strip.outputName.value_or(*strip.output)));
            }
        }
        // A strip that already matches leaves the patch empty and gives no step, so it does not
        // raise the applied count.
        if (patch.volume || patch.mute || patch.output != ChannelPatch::Output::Leave)
            steps.push_back(step::SetChannel{strip.id, std::move(patch)});
    }
    // Unlike the volumes, the mix runs from -1 to 1, and an unusable number falls back to the
    // middle, 0.
    const float mix = clamp_or(c.chatMix, -1.0f, 1.0f, 0.0f);
    if (differs(mix, now.channels.chatMix)) steps.push_back(step::SetChatMix{mix});
}

// Turns each saved app into steps for the live rows it covers. Only members that hold a value are
// considered, so an entry with just a mute changes neither volume nor output.
void plan_apps(const MixerSnapshot& now, const Scene& scene, std::vector<ScenePlanStep>& steps,
               std::vector<std::string>& skipped) {
    for (const auto& [exe, want] : scene.apps) {
        // The app's own row; an entry stored under a shared runtime's executable also covers
        // the runtime's named apps that the scene does not hold by their own names.
        std::vector<const MixerApp*> rows;
        // build_mixer_snapshot adds rows in the state "pinned" for pinned apps missing from the
        // app list. They are left out here, so an app with no other row is reported as not
        // running.
        for (const MixerApp& m : now.apps)
            if (platform::same_app(m.exe, exe) || (platform::name_covers_app(exe, m.exe) && !scene.apps.contains(m.exe)))
                if (m.state != "pinned") rows.push_back(&m);
        if (rows.empty()) {
            skipped.push_back(fmt::format("{} is not running", key_display_name(exe)));
            continue;
        }
        // When the scene puts the app in a channel, plan_channels handles its level through the
        // trim, and the saved volume is not planned as well. Mute and output still are.
        bool in_channel = false;
        if (scene.channels)
            if (auto it = scene.channels->apps.find(exe); it != scene.channels->apps.end())
                in_channel = it->second.channel.has_value();
        for (const MixerApp* a : rows) {
            const std::string& key = a->exe;
            if (want.volume && !in_channel && differs(*want.volume, a->volume))
                steps.push_back(step::SetAppVolume{key, clamp_or(*want.volume, 0.0f, 1.0f, 1.0f)});
            if (want.mute && *want.mute != a->mute) steps.push_back(step::SetAppMute{key, *want.mute});
            if (want.output && !a->systemSounds) {
                if (*want.output == "default") {
                    if (a->output.target != "default") steps.push_back(step::SetAppOutput{key, "default"});
                } else if (has_endpoint(now, *want.output)) {
                    // The id counts only while the target is "endpoint"; with another target the
                    // step is planned even if the ids are equal.
                    if (!(a->output.target == "endpoint" && a->output.endpointId == want.output))
                        steps.push_back(step::SetAppOutput{key, *want.output});
                } else {
                    skipped.push_back(fmt::format("{}: output \"{}\" is not present", a->name,
                                                  want.outputName.value_or(*want.output)));
                }
            }
        }
    }
}

}  // namespace

// The whole plan is made from one snapshot before the first step runs, so no comparison sees the
// effect of an earlier step.
reply::SceneApplied apply_scene_steps(MixerState& st, const Scene& scene) {
    // Must come before the snapshot, which otherwise would show the state as of the last refresh.
    mixer_refresh(st);
    const MixerSnapshot now = build_mixer_snapshot(st);
    std::vector<ScenePlanStep> steps;
    reply::SceneApplied out;

    // A scene without an output leaves the current one in place.
    if (scene.output) {
        if (has_endpoint(now, *scene.output)) {
            if (now.output != scene.output) steps.push_back(step::SelectOutput{*scene.output});
        } else {
            out.skipped.push_back(fmt::format("output \"{}\" is not present", scene.outputName.value_or(*scene.output)));
        }
    }
    if (scene.channels) plan_channels(now, *scene.channels, steps, out.skipped);
    plan_apps(now, scene, steps, out.skipped);
    if (scene.ducking && *scene.ducking != now.duckingEnabled) steps.push_back(step::SetDuckingEnabled{*scene.ducking});

    // A failed step is recorded and the next ones still run. The count is of steps, not values: a
    // strip patch with volume and mute adds one.
    for (auto& s : steps) {
        if (auto r = run(st, s); r) ++out.applied;
        else out.errors.push_back(r.error());
    }
    log::info(kMixerLog, "mixer: scene \"{}\" applied ({} change(s), {} skipped, {} error(s))", scene.name, out.applied,
              out.skipped.size(), out.errors.size());
    return out;
}

}  // namespace bnk::mixer
