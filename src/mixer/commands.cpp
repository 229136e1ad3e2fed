/*
 * Turns front-end commands into requests to the mixer thread and answers with JSON or an error. A
 * typical handler fetches the shared mixer state, reads its arguments, checks them, then moves the
 * request to the blocking pool, where mixer_request waits for the mixer and its answer becomes the
 * reply. Commands that only read the published state, the presets or the scene folder answer
 * directly instead. The bodies in the middle part take plain values and return a Result, so they
 * can be called without a front-end request; they repeat the checks some handlers make early. Once
 * a request has been moved to the pool, a handler must not touch it again.
 */
#include "mixer/commands.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "json/excerpt.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/scenes.hpp"
#include "mixer/state_json.hpp"
#include "mixer/text.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::mixer {

namespace {

using nlohmann::json;
using shell::App;
using shell::InvokeRequest;
namespace bj = bnk::json;

// On null the request has already been answered, so callers return at once without replying
// themselves.
std::shared_ptr<MixerShared> need_mixer(App& app, InvokeRequest& req) { return shell::state_or_refuse<MixerShared>(app, req); }

using shell::take_arg;

// The body on the blocking pool: it may wait up to 10 s for the mixer thread.
void run_blocking(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    // The request is moved away here and handed back to the body as its parameter. A body runs
    // after its handler may have returned, so it has to capture the shared state and its arguments
    // by value, never by reference.
    shell::run_blocking(app, std::move(req), "the mixer command", std::move(body));
}

// Replies exactly once, with either the state or the error text; a body that calls this must not
// reply again.
void answer_state(InvokeRequest& r, const Result<MixerSnapshot>& s) {
    if (s) r.reply.resolve_json(write_mixer_state(*s));
    else r.reply.reject(s.error());
}

void answer_ducking(InvokeRequest& r, const Result<DuckingConfig>& d) {
    if (d) r.reply.resolve_json(ducking_answer_text(d->enabled, d->rules));
    else r.reply.reject(d.error());
}

// Sends one request from the blocking pool and answers the state.
void send_request(App& app, InvokeRequest&& req, std::shared_ptr<MixerShared> s, MixerRequest request) {
    // The lambda is mutable because it moves the captured request out when it runs, which makes it
    // good for a single call. The captured shared_ptr keeps the mixer's shared state alive until
    // then.
    run_blocking(app, std::move(req), [s, request = std::move(request)](InvokeRequest& r) mutable {
        answer_state(r, mixer_request(*s, std::move(request)));
    });
}

// Narrows the snapshot a request returned to its ducking part, so the ducking commands report the
// settings as they stand after the change and not the values that were sent.
Result<DuckingConfig> ducking_of(const Result<MixerSnapshot>& s) {
    if (!s) return fail(s.error());
    return DuckingConfig{s->duckingEnabled, s->rules};
}

std::string no_channel(std::string_view id) {
    return fmt::format("no channel \"{}\" (game, chat, media, aux)", bnk::json::excerpt(id));
}

// Checks the volume only: a patch without one passes, and mute and output are left alone. Both
// ends count as valid, so 0 and 1 pass while 1.01 is refused.
Status check_patch(const ChannelPatch& patch) {
    if (patch.volume && !(std::isfinite(*patch.volume) && *patch.volume >= 0.0f && *patch.volume <= 1.0f))
        return fail(fmt::format("volume must be 0..1, got {}", num_text(*patch.volume)));
    return {};
}

// The finite test has to stay: NaN compares false with everything, so the fabs test alone would
// let it through.
Status check_chat_mix(float mix) {
    if (!std::isfinite(mix) || std::fabs(mix) > 1.0f) return fail(fmt::format("ChatMix must be -1..1, got {}", num_text(mix)));
    return {};
}

// Folds three spellings of "no particular output" into none: a missing id, an empty one and the
// exact word "default". The match is case-sensitive and untrimmed, so "Default" goes on as an
// endpoint id.
std::optional<std::string> output_choice(const std::optional<std::string>& id) {
    if (!id || id->empty() || *id == "default") return std::nullopt;
    return id;
}

// A template so that the text writer and the tree writer share one walk; the JSON text and the
// JSON value of the presets therefore keep the same fields in the same order.
template <class W>
void write_presets(W& w, const std::vector<DuckingPreset>& list) {
    w.begin_array();
    for (const auto& p : list) {
        w.begin_object();
        w.key("name").str(p.name);
        w.key("description").str(p.description);
        w.key("rule");
        write_duck_rule(w, p.rule);
        w.end_object();
    }
    w.end_array();
}

// Five floats in a row are easy to swap: drop in dB, threshold in dB, then attack, release and
// hold in ms. Fields not set here, such as the id, the enabled flag and the priority exe, keep
// DuckRule's defaults.
DuckRule preset_rule(DuckTrigger trigger, DuckTargets targets, float amount, float threshold, float attack,
                     float release, float hold) {
    DuckRule r;
    r.trigger = trigger;
    r.targetExes = std::move(targets);
    r.amountDb = amount;
    r.thresholdDb = threshold;
    r.attackMs = attack;
    r.releaseMs = release;
    r.holdMs = hold;
    return r;
}

// Folds A-Z only and compares other bytes as they are, so the result does not depend on the
// locale. The length test comes first because the loop indexes both strings by the length of the
// first.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

// Decides whether a rule already covers a preset. Amounts, thresholds, times, id and the enabled
// flag are ignored on purpose of this test: a "Talk over music" rule retuned from 10 dB to 6 dB
// still counts as the same, so applying the preset adds no second one.
bool same_targets(const DuckRule& a, const DuckRule& b) {
    return a.trigger == b.trigger && a.priorityExe == b.priorityExe && a.targetExes == b.targetExes;
}

}  // namespace

// ---- bodies ------------------------------------------------------------------------------

std::string command_exe(std::string_view exe) { return lower_text(trim_text(exe)); }

Status check_channel_id(std::string_view id) {
    if (!is_channel_id(id)) return fail(no_channel(id));
    return {};
}

Result<MixerSnapshot> validate_channel_assign(MixerShared& shared, std::string_view exe,
                                              const std::optional<std::string>& channel) {
    std::optional<std::string> ch;
    // Only a real channel name is checked; the "none" spellings leave ch unset, which the request
    // carries as leaving the channel.
    if (channel && !channel->empty() && *channel != "none") {
        if (auto c = check_channel_id(*channel); !c) return fail(c.error());
        ch = channel;
    }
    // Normalising comes before the test, so " System Sounds " is caught too, and " Spotify.EXE "
    // becomes "spotify.exe". A blank exe gets the same refusal as the system sounds.
    const std::string key = command_exe(exe);
    if (key.empty() || key == "system sounds") return fail("system sounds follow the system's default output; they cannot join a channel");
    return mixer_request(shared, req::AssignApp{key, ch});
}

// Both checks run before anything reaches the mixer, so a patch with a bad volume does not get its
// mute or output applied either.
Result<MixerSnapshot> validate_channel_set(MixerShared& shared, std::string_view id, const ChannelPatch& patch) {
    if (auto c = check_channel_id(id); !c) return fail(c.error());
    if (auto p = check_patch(patch); !p) return fail(p.error());
    return mixer_request(shared, req::SetChannel{std::string(id), patch});
}

Result<MixerSnapshot> chat_mix_request(MixerShared& shared, float mix) {
    if (auto c = check_chat_mix(mix); !c) return fail(c.error());
    return mixer_request(shared, req::SetChatMix{mix});
}

Result<MixerSnapshot> select_output_request(MixerShared& shared, const std::optional<std::string>& id) {
    return mixer_request(shared, req::SelectOutput{output_choice(id)});
}

Result<MixerSnapshot> set_endpoint_volume_request(MixerShared& shared, std::string_view id, float volume) {
    if (auto v = validate_endpoint_volume(id, volume); !v) return fail(v.error());
    return mixer_request(shared, req::SetEndpointVolume{std::string(id), volume});
}

// Gathers pointers to the three values first, so the object and array forms share the type checks
// below. The array is positional: [0.5, null, "default"] sets the volume, leaves mute alone and
// sets the output. Unknown object keys are ignored. Types are checked here but the volume's range
// is not; that is check_patch's part.
Result<ChannelPatch> read_channel_patch(const json& v) {
    const json* volume = nullptr;
    const json* mute = nullptr;
    const json* output = nullptr;
    bool has_output = false;
    if (v.is_object()) {
        if (auto it = v.find("volume"); it != v.end()) volume = &*it;
        if (auto it = v.find("mute"); it != v.end()) mute = &*it;
        if (auto it = v.find("output"); it != v.end()) output = &*it, has_output = true;
    } else if (v.is_array()) {
        // Shorter arrays are accepted and their missing tail counts as absent; an empty array
        // gives an empty patch.
        if (v.size() > 3) return fail(bj::invalid_length(v.size(), "fewer elements in array"));
        if (v.size() > 0) volume = &v[0];
        if (v.size() > 1) mute = &v[1];
        if (v.size() > 2) output = &v[2], has_output = true;
    } else {
        return fail(bj::invalid_type(bj::describe_value(v), "struct ChannelPatch"));
    }
    ChannelPatch p;
    // For volume and mute, null means the same as absent: the field stays unset.
    if (volume && !volume->is_null()) {
        if (!volume->is_number()) return fail(bj::invalid_type(bj::describe_value(*volume), "f32"));
        p.volume = static_cast<float>(volume->get<double>());
    }
    if (mute && !mute->is_null()) {
        if (!mute->is_boolean()) return fail(bj::invalid_type(bj::describe_value(*mute), "a boolean"));
        p.mute = mute->get<bool>();
    }
    // Output needs its own flag because null has a meaning here: {"output": null} clears the
    // channel's output, while {} leaves the patch's output field at its initial value.
    if (has_output) {
        if (output->is_null()) {
            p.output = ChannelPatch::Output::Clear;
        } else if (output->is_string()) {
            // "default" and blanks are resolved to the default output by the mixer.
            p.output = ChannelPatch::Output::Set;
            p.output_text = output->get<std::string>();
        } else {
            return fail(bj::invalid_type(bj::describe_value(*output), "a string"));
        }
    }
    return p;
}

// One snapshot supplies both fields, so the switch and the rules belong to the same moment; two
// separate reads could mix states.
DuckingConfig read_ducking_settings(const MixerShared& shared) {
    const MixerSnapshot s = shared.published();
    return DuckingConfig{s.duckingEnabled, s.rules};
}

Result<DuckingConfig> ducking_set_rule(MixerShared& shared, DuckRule rule) {
    return ducking_of(mixer_request(shared, req::SetDuckRule{std::move(rule)}));
}

Result<DuckingConfig> ducking_delete_rule(MixerShared& shared, std::string_view id) {
    return ducking_of(mixer_request(shared, req::DeleteDuckRule{std::string(id)}));
}

Result<DuckingConfig> ducking_set_enabled(MixerShared& shared, bool enabled) {
    return ducking_of(mixer_request(shared, req::SetDuckingEnabled{enabled}));
}

// Names are in lower case, the form command_exe produces, and appear both with ".exe" for Windows
// and without it for Linux, as with "vlc.exe" and "vlc". A new player needs an entry for each
// platform it runs on.
std::vector<DuckingPreset> ducking_preset_list() {
    const std::vector<std::string> players = {"spotify.exe", "applemusic.exe", "itunes.exe", "tidal.exe",
                                              "deezer.exe", "amazon music.exe", "youtube music.exe", "musicbee.exe",
                                              "foobar2000.exe", "aimp.exe", "vlc.exe", "winamp.exe",
                                              "spotify", "tidal-hifi", "rhythmbox", "audacious", "strawberry", "clementine", "elisa", "lollypop", "amarok", "deadbeef", "vlc"};
    // The descriptions quote numbers from the rules beside them, so change both together: "drop 10
    // dB" is the amount 10 and "0.8 s" is the release of 800 ms. The names are also the lookup
    // keys of apply_ducking_preset.
    return {
        {"Talk over music", "When you speak, music players drop 10 dB; they come back 0.8 s after you stop.",
         preset_rule(DuckTrigger::MyVoice, DuckTargets::list(players), 10, -50, 60, 800, 500)},
        {"Hear Discord over the game", "When someone talks in Discord, Teams or Zoom, everything else drops 12 dB.",
         preset_rule(DuckTrigger::IncomingVoice, DuckTargets::everything(), 12, -45, 40, 1200, 400)},
        {"Soundboard over everything", "While a soundboard sound plays, everything else drops 8 dB.",
         preset_rule(DuckTrigger::Soundboard, DuckTargets::everything(), 8, -45, 30, 600, 200)},
    };
}

std::string ducking_presets_text(const std::vector<DuckingPreset>& list) {
    bj::Writer w(bj::Layout::Compact, 1024);
    write_presets(w, list);
    return w.take();
}

json ducking_presets_value(const std::vector<DuckingPreset>& list) {
    bj::TreeWriter w;
    write_presets(w, list);
    return w.take();
}

// Sends at most two requests: one to add or enable the rule, one to switch ducking on. When the
// rule is already active and ducking is on, nothing is sent and the published settings are
// returned. If the second request fails, the error is returned although the rule from the first
// one stays.
Result<DuckingConfig> apply_ducking_preset(MixerShared& shared, std::string_view name) {
    const auto presets = ducking_preset_list();
    const std::string wanted = trim_text(name);
    auto p = std::find_if(presets.begin(), presets.end(), [&](const DuckingPreset& d) { return ascii_iequal(d.name, wanted); });
    if (p == presets.end()) {
        std::string known;
        for (const auto& d : presets) known += (known.empty() ? "" : ", ") + d.name;
        return fail(fmt::format("Unknown ducking preset \"{}\" (known: {})", bnk::json::excerpt(name), known));
    }
    // Starts from the published settings; after each successful request they are replaced by the
    // mixer's answer, so the final test of the switch sees the newest state.
    DuckingConfig now = read_ducking_settings(shared);
    auto same = std::find_if(now.rules.begin(), now.rules.end(), [&](const DuckRule& r) { return same_targets(r, p->rule); });
    if (same == now.rules.end()) {
        auto r = ducking_set_rule(shared, p->rule);
        if (!r) return r;
        now = std::move(*r);
    } else if (!same->enabled) {
        // Works on a copy of the existing rule, not of the preset, so the user's own amounts and
        // times survive. The assignment to now further down replaces the vector that same points
        // into, so same must not be used after it.
        DuckRule on = *same;
        on.enabled = true;
        auto r = ducking_set_rule(shared, std::move(on));
        if (!r) return r;
        now = std::move(*r);
    }
    if (!now.enabled) return ducking_set_enabled(shared, true);
    return now;
}

// ---- handlers ----------------------------------------------------------------------------

void mixer_state(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    // Answers from the published state right away, so polling this command does not occupy the
    // blocking pool.
    answer_state(req, s->published_state());
}

void mixer_set_app_volume(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string exe;
    float volume = 0.0f;
    // The || stops at the first argument that cannot be read. take_arg has then answered the
    // request, so the handler just returns.
    if (!take_arg(req, "exe", exe) || !take_arg(req, "volume", volume)) return;
    // Checked before the request is moved, while the reply is still at hand, so a bad volume is
    // refused without waiting for the mixer.
    if (auto v = validate_volume(volume); !v) return (void)req.reply.reject(v.error());
    send_request(app, std::move(req), s, req::SetAppVolume{command_exe(exe), volume});
}

void mixer_set_app_mute(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string exe;
    bool mute = false;
    if (!take_arg(req, "exe", exe) || !take_arg(req, "mute", mute)) return;
    send_request(app, std::move(req), s, req::SetAppMute{command_exe(exe), mute});
}

void mixer_set_app_output(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string exe, target;
    if (!take_arg(req, "exe", exe) || !take_arg(req, "target", target)) return;
    // The target goes to the mixer as given; only the exe is normalised here.
    send_request(app, std::move(req), s, req::SetAppOutput{command_exe(exe), target});
}

void mixer_set_endpoint_volume(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string id;
    float volume = 0.0f;
    if (!take_arg(req, "id", id) || !take_arg(req, "volume", volume)) return;
    // The same check runs again inside set_endpoint_volume_request, which other callers reach
    // without this handler. Here it only makes the refusal immediate.
    if (auto v = validate_endpoint_volume(id, volume); !v) return (void)req.reply.reject(v.error());
    run_blocking(app, std::move(req), [s, id, volume](InvokeRequest& r) {
        answer_state(r, set_endpoint_volume_request(*s, id, volume));
    });
}

void mixer_set_endpoint_mute(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string id;
    bool mute = false;
    if (!take_arg(req, "id", id) || !take_arg(req, "mute", mute)) return;
    send_request(app, std::move(req), s, req::SetEndpointMute{id, mute});
}

void mixer_select_output(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::optional<std::string> id;
    if (!take_arg(req, "id", id)) return;
    // Already reduced by output_choice, so the mixer sees none for the default output and
    // otherwise an id.
    send_request(app, std::move(req), s, req::SelectOutput{output_choice(id)});
}

void mixer_pin(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string exe;
    bool pinned = false;
    if (!take_arg(req, "exe", exe) || !take_arg(req, "pinned", pinned)) return;
    send_request(app, std::move(req), s, req::PinApp{command_exe(exe), pinned});
}

void ducking_list(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    // Reading the published settings does not wait for the mixer thread, so this is answered in
    // place.
    const DuckingConfig d = read_ducking_settings(*s);
    req.reply.resolve_json(ducking_answer_text(d.enabled, d.rules));
}

void ducking_set(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    // Taken as raw JSON so that read_duck_rule can parse it and its error can be reported with the
    // argument and command names. That text uses req.command and must be built before the request
    // is moved.
    json value;
    if (!take_arg(req, "rule", value)) return;
    auto rule = read_duck_rule(value);
    if (!rule) return (void)req.reply.reject(shell::invalid_arg_text("rule", req.command, rule.error()));
    // Mutable because the rule is moved on into the request; the body can run only once.
    run_blocking(app, std::move(req), [s, rule = std::move(*rule)](InvokeRequest& r) mutable {
        answer_ducking(r, ducking_set_rule(*s, std::move(rule)));
    });
}

void ducking_delete(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string id;
    if (!take_arg(req, "id", id)) return;
    run_blocking(app, std::move(req), [s, id](InvokeRequest& r) { answer_ducking(r, ducking_delete_rule(*s, id)); });
}

void ducking_enable(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    bool enabled = false;
    if (!take_arg(req, "enabled", enabled)) return;
    run_blocking(app, std::move(req), [s, enabled](InvokeRequest& r) { answer_ducking(r, ducking_set_enabled(*s, enabled)); });
}

// The presets are built in, so this needs no mixer state and answers even where the other commands
// would be refused.
void ducking_presets(App&, InvokeRequest&& req) { req.reply.resolve_json(ducking_presets_text(ducking_preset_list())); }

void scene_list(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    // Needs only the scenes path and not the mixer thread, so the listing is read and answered
    // directly. scene_get and scene_delete work the same way.
    auto list = list_scenes(s->paths().scenes);
    if (list) req.reply.resolve_json(scene_info_text(*list));
    else req.reply.reject(list.error());
}

void scene_get(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    auto scene = load_scene(s->paths().scenes, name);
    if (scene) req.reply.resolve_json(scene_answer_text(*scene));
    else req.reply.reject(scene.error());
}

void scene_save(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    // Saving takes the whole shared state and not just the scenes path, so unlike loading and
    // deleting it runs on the blocking pool.
    run_blocking(app, std::move(req), [s, name](InvokeRequest& r) {
        auto scene = save_scene(*s, name);
        if (scene) r.reply.resolve_json(scene_answer_text(*scene));
        else r.reply.reject(scene.error());
    });
}

void scene_apply(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    run_blocking(app, std::move(req), [s, name](InvokeRequest& r) {
        auto result = apply_scene(*s, name);
        if (result) r.reply.resolve_json(scene_result_text(*result));
        else r.reply.reject(result.error());
    });
}

void scene_delete(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    auto done = delete_scene(s->paths().scenes, name);
    // Success has no data to return; "null" is the JSON for that.
    if (done) req.reply.resolve_json("null");
    else req.reply.reject(done.error());
}

void channel_set(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string id;
    json patch_value;
    if (!take_arg(req, "id", id) || !take_arg(req, "patch", patch_value)) return;
    // The order decides which error is reported when several apply: the patch's shape first, then
    // the channel id, then the volume range. With {"volume": "loud"} for an unknown channel, the
    // caller hears about the type.
    auto patch = read_channel_patch(patch_value);
    if (!patch) return (void)req.reply.reject(shell::invalid_arg_text("patch", req.command, patch.error()));
    if (auto c = check_channel_id(id); !c) return (void)req.reply.reject(c.error());
    if (auto p = check_patch(*patch); !p) return (void)req.reply.reject(p.error());
    run_blocking(app, std::move(req), [s, id, patch = *patch](InvokeRequest& r) {
        answer_state(r, validate_channel_set(*s, id, patch));
    });
}

void channel_assign(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string exe;
    std::optional<std::string> channel;
    if (!take_arg(req, "exe", exe) || !take_arg(req, "channel", channel)) return;
    // Nothing is checked before the pool: both refusals, for the channel and for the exe, come
    // from validate_channel_assign, and the exe is normalised there.
    run_blocking(app, std::move(req), [s, exe, channel](InvokeRequest& r) {
        answer_state(r, validate_channel_assign(*s, exe, channel));
    });
}

void chat_mix(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    float mix = 0.0f;
    if (!take_arg(req, "mix", mix)) return;
    // With the range settled here, the request is sent directly and chat_mix_request, which would
    // repeat the check, is not needed.
    if (auto c = check_chat_mix(mix); !c) return (void)req.reply.reject(c.error());
    send_request(app, std::move(req), s, req::SetChatMix{mix});
}

void mixer_set_default_output(App& app, InvokeRequest&& req) {
    auto s = need_mixer(app, req);
    if (!s) return;
    std::string id;
    if (!take_arg(req, "id", id)) return;
    // The id is sent unchanged: unlike in mixer_select_output, an empty id or "default" is not
    // turned into none.
    send_request(app, std::move(req), s, req::SetDefaultOutput{id});
}

}  // namespace bnk::mixer
