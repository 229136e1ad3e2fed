/*
 * Reads and moves values all over the app for MIDI mappings, behind one host interface. The start
 * of a path picks the target: "speakers:", "mixer:", "macro:" and "plugin." go to their own
 * subsystems and the rest is an engine parameter, with the same split for reading and writing. The
 * speakers and the mixer are looked up in the app on each call, so they may be absent. Engine
 * changes are saved and announced separately, through save_params. set_session_tempo adds the
 * rules for a tempo that comes from a MIDI clock.
 */
#include "midi/bridge.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "automation_shared/modules.hpp"
#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "engine/engine.hpp"
#include "engine/modulators.hpp"
#include "engine/output/control.hpp"
#include "engine/output/set_path.hpp"
#include "hotkeys/catalogue.hpp"
#include "looper/mod.hpp"
#include "hotkeys/manager.hpp"
#include "midi/catalogue.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/snapshot.hpp"
#include "plugins/mod.hpp"
#include "plugins/state.hpp"
#include "remote/dispatch.hpp"
#include "shell/app.hpp"
#include "soundboard/library.hpp"
#include "soundboard/mod.hpp"

namespace bnk::midi {

using nlohmann::json;

namespace {

json number_or_null(float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr); }

// An unknown rack falls through to index 2 instead of failing, so the callers take the name from a
// path that parse_plugin_param_path has accepted.
std::size_t rack_index(std::string_view rack) { return rack == "micPre" ? 0 : rack == "micPost" ? 1 : 2; }

// A plug-in parameter's current value (three decimals); a bypass switch or a path that names
// nothing gives none.
std::optional<float> plugin_param_value(std::string_view path) {
    auto m = plugins::plugin_manager();
    const auto p = parse_plugin_param_path(path);
    if (!m || !p || !p->param) return std::nullopt;
    auto list = m->list_rack_params(rack_index(p->rack), p->slot);
    if (!list) return std::nullopt;
    for (const auto& info : *list)
        if (info.id == *p->param) return static_cast<float>(std::round(info.value * 1000.0) / 1000.0);
    return std::nullopt;
}

Status set_plugin_param(std::string_view path, float value) {
    auto m = plugins::plugin_manager();
    if (!m) return fail("Plugin hosting is not available");
    const auto p = parse_plugin_param_path(path);
    if (!p) return fail(std::string(path) + ": not a plugin parameter");
    if (!p->param) return fail("bypass needs true or false");
    // Tested before the clamp, because std::clamp lets NaN through unchanged and would turn
    // infinity into 1.
    if (!std::isfinite(value)) return fail("a plugin parameter needs a number 0..1");
    auto r = m->set_param(rack_index(p->rack), p->slot, *p->param, std::clamp(value, 0.0f, 1.0f));
    if (!r) return fail(r.error());
    return {};
}

class AppBridge final : public MidiHostBridge {
public:
    AppBridge(std::shared_ptr<engine::EngineShared> engine, std::shared_ptr<soundboard::SoundboardState> soundboard,
              DispatchFn dispatch, EmitFn emit, std::weak_ptr<shell::App> app)
        : engine_(std::move(engine)),
          soundboard_(std::move(soundboard)),
          dispatch_(std::move(dispatch)),
          emit_(std::move(emit)),
          app_(std::move(app)) {}

    std::optional<float> param_value(const std::string& path) override {
        if (path.starts_with("speakers:")) {
            auto sp = speakers();
            if (!sp) return std::nullopt;
            try {
                // The settings are turned into JSON text and parsed again so that a dotted path
                // can be looked up in them; parsing can throw, which then counts as no value. The
                // 9 characters dropped are the "speakers:" prefix.
                const auto tree = json::parse(engine::output::output_params_json(engine::output::output_params_snapshot(*sp)));
                return param_number_at_path(tree, std::string_view(path).substr(9));
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        if (path.starts_with("mixer:")) {
            auto mx = mixer();
            if (!mx) return std::nullopt;
            const auto snap = mx->published();
            const auto id = std::string_view(path).substr(6);
            // The chat mix is a field of its own beside the channel list, so it is tested before
            // the channel ids; for a channel the value is its volume.
            if (id == "chatMix") return snap.channels.chatMix;
            for (const auto& c : snap.channels.channels)
                if (c.id == id) return c.volume;
            return std::nullopt;
        }
        if (path.starts_with("macro:")) {
            auto a = automation::automation_modules().assistant;
            return a ? a->macro_value(std::string_view(path).substr(6)) : std::nullopt;
        }
        if (path.starts_with("plugin.")) return plugin_param_value(path);
        if (!engine_) return std::nullopt;
        // This name is translated for reading alone; set_param hands it on as it is. A parameter
        // that is a switch or a text gives no value.
        auto v = engine::engine_read_param_path(*engine_, path == "denoise.userStrength" ? "denoise.strength" : path);
        if (!v || !v->is_number()) return std::nullopt;
        return static_cast<float>(v->get<double>());
    }

    Status set_param(const std::string& path_in, float value) override {
        // One decimal, the same step as set_session_tempo uses: 123.456 becomes 123.5.
        if (path_in == "music.tempo") value = std::round(value * 10.0f) / 10.0f;
        const std::string_view path = path_in;
        if (path.starts_with("speakers:")) {
            const auto p = path.substr(9);
            // Refused before the chain is looked up, so the answer is the same whether or not the
            // speakers are available.
            if (p == "sourceDevice" || p == "outputDevice" || p.starts_with("autoSwitch") || p.starts_with("voices."))
                return fail(std::string(p) + " cannot be moved live");
            auto sp = speakers();
            if (!sp) return fail("The speakers chain is not available");
            auto r = engine::output::set_output_setting(sp, p, number_or_null(value));
            if (!r) return fail(r.error());
            return {};
        }
        if (path.starts_with("mixer:")) {
            auto mx = mixer();
            if (!mx || !mx->running()) return fail("The Speakers mixer is not running");
            const auto id = std::string(path.substr(6));
            Result<mixer::MixerSnapshot> r;
            if (id == "chatMix") {
                // NaN would pass through the clamp, so it is refused; an infinite value simply
                // lands on the end of the range.
                if (std::isnan(value)) return fail("ChatMix must be -1..1, got NaN");
                r = mixer::mixer_request(*mx, mixer::req::SetChatMix{std::clamp(value, -1.0f, 1.0f)});
            } else {
                // The ids are listed here by hand: another channel in the mixer could be read
                // through param_value but not moved until it is added.
                if (id != "game" && id != "chat" && id != "media" && id != "aux")
                    return fail("no channel \"" + bnk::json::excerpt(id) + "\" (game, chat, media, aux)");
                mixer::ChannelPatch patch;
                patch.volume = std::clamp(value, 0.0f, 1.0f);
                r = mixer::mixer_request(*mx, mixer::req::SetChannel{id, patch});
            }
            if (!r) return fail(r.error());
            return {};
        }
        if (path.starts_with("macro:")) {
            auto a = automation::automation_modules().assistant;
            if (!a) return fail("The assistant is not available");
            return a->apply_macro(path.substr(6), value);
        }
        if (path.starts_with("plugin.")) return set_plugin_param(path, value);
        if (engine::engine_path_needs_restart(path)) return fail(std::string(path) + " cannot be moved live");
        if (!engine_) return fail(std::string(remote::unavailable::kEngine));
        return engine::set_engine_param(*engine_, path, number_or_null(value), true);
    }

    // The exchange claims the pending save, so of two callers at once only one requests it. It is
    // reached only when persist is set; otherwise the flag stays for a later call. Status and
    // parameters are announced either way.
    void save_params(bool persist) override {
        if (engine_) {
            // The engine's own writer saves off the lock and logs a failure.
            if (persist && engine_->pending_save.exchange(false))
                engine_->saver.request(engine::engine_params_snapshot(*engine_));
            engine::emit_engine_status(*engine_);
            engine::emit_engine_params(*engine_);
        }
    }

    Status run_action(const automation::Action& action, bool pressed, TriggerMode mode) override {
        automation::ActionContext ctx;
        ctx.engine = engine_;
        ctx.soundboard = soundboard_;
        ctx.push_to_talk_enabled = hotkeys::push_to_talk_enabled();
        ctx.run_detached = true;
        return hotkeys::run_hotkey_action(ctx, action, pressed, mode);
    }

    // Only commands with a row in the MIDI table get through, and the row also names the argument:
    // with arg_key "id" and arg "7" the command receives {"id": "7"}, a string even when it looks
    // like a number. The command's result is dropped; only its error is passed on.
    Status run_command(const std::string& command, const std::string& arg) override {
        const auto* row = find_midi_command(command);
        if (!row) return fail(command + " cannot be mapped");
        auto r = dispatch_(command, json{{std::string(row->arg_key), arg}});
        if (!r) return fail(r.error());
        return {};
    }

    Status set_harmony_notes(const std::array<std::optional<std::uint8_t>, 4>& notes,
                             const std::array<float, 4>& gains) override {
        if (!engine_) return fail(std::string(remote::unavailable::kEngine));
        json g = json::array(), n = json::array();
        for (float x : gains) g.push_back(std::isnan(x) ? json(nullptr) : json(static_cast<double>(std::clamp(x, 0.0f, 1.0f))));
        for (const auto& x : notes) n.push_back(x ? json(std::min<int>(*x, 127)) : json(nullptr));
        // Levels go first, so new notes do not start with the gains of the previous ones, and a
        // refused level array leaves the notes untouched. Both arrays keep four places, with null
        // for a voice without a note.
        if (auto r = engine::set_engine_param(*engine_, "harmony.midiLevels", g, true); !r) return r;
        return engine::set_engine_param(*engine_, "harmony.midiNotes", n, true);
    }

    Status set_tune_target(std::optional<std::uint8_t> note) override {
        if (!engine_) return fail(std::string(remote::unavailable::kEngine));
        // -1 stands for no target note.
        return engine::set_engine_param(*engine_, "tune.midiTarget", json(note ? int(*note) : -1), true);
    }

    Status set_vibrato_cents(float cents) override {
        if (!engine_) return fail(std::string(remote::unavailable::kEngine));
        const json v = std::isnan(cents) ? json(nullptr) : json(static_cast<double>(std::clamp(cents, 0.0f, 100.0f)));
        return engine::set_engine_param(*engine_, "tune.vibratoCents", v, true);
    }

    void follow_clock_tempo(float bpm) override {
        if (!engine_) return;
        // There is no caller to hand an error to, so it is logged. A result of false, meaning the
        // tempo was left alone, is not an error and stays silent.
        if (auto r = set_session_tempo(*engine_, bpm); !r) log::warn(kMidiHostLog, "midi: clock tempo: {}", r.error());
    }

    void restart_beat_phase() override { engine::MIDI_START_COUNT.fetch_add(1); }

    bool tempo_follows_midi_clock() override {
        return engine_ && engine::engine_params_snapshot(*engine_).music.source == "midiClock";
    }

    void emit(std::string_view event, json payload) override {
        if (emit_) emit_(event, payload);
    }

    bool play_sound_for_note(std::uint8_t note, std::uint8_t velocity) override {
        auto looper = looper::looper_handle();
        // The local variable has the namespace's name, but a name before :: is looked up only
        // among namespaces and types, so this still finds the function. Without a looper the
        // answer is false.
        return looper && looper::chop_play_midi_note(*looper, note, velocity);
    }

private:
    // Null once the app is gone or while it holds no such state. The returned shared pointer keeps
    // the engine alive for the rest of the call.
    std::shared_ptr<engine::output::OutputEngine> speakers() {
        auto a = app_.lock();
        return a ? a->try_state<engine::output::OutputEngine>() : nullptr;
    }
    std::shared_ptr<mixer::MixerShared> mixer() {
        auto a = app_.lock();
        return a ? a->try_state<mixer::MixerShared>() : nullptr;
    }

    std::shared_ptr<engine::EngineShared> engine_;
    std::shared_ptr<soundboard::SoundboardState> soundboard_;
    DispatchFn dispatch_;
    EmitFn emit_;
    // Weak, so the bridge does not keep the app alive.
    std::weak_ptr<shell::App> app_;
};

}  // namespace

// Turns a dotted path into a JSON pointer: "bands.2.gain" becomes "/bands/2/gain", so a number can
// index an array. at() throws for a missing member or a bad index, and that is caught and gives no
// value, as does anything that is not a number.
std::optional<float> param_number_at_path(const json& tree, std::string_view path) {
    std::string pointer = "/";
    for (char c : path) pointer += c == '.' ? '/' : c;
    try {
        const json& v = tree.at(json::json_pointer(pointer));
        if (v.is_number()) return static_cast<float>(v.get<double>());
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// True means the tempo was changed, false that it was left alone, and an error that the engine
// refused it.
Result<bool> set_session_tempo(engine::EngineShared& engine, float bpm) {
    const auto p = engine::engine_params_snapshot(engine);
    // The finite test has to come before the clamp below, which would pass NaN on and turn
    // infinity into 240.
    if (p.music.source != "midiClock" || !std::isfinite(bpm)) return false;
    const float t = std::round(std::clamp(bpm, 40.0f, 240.0f) * 10.0f) / 10.0f;
    // Ignores the jitter of a MIDI clock: at 120 a reading of 120.1 changes nothing, while 120.3
    // is set. The comparison is with the tempo in force and not with the previous reading, so a
    // slow drift still gets through once it adds up.
    if (std::fabs(t - p.music.tempo) < 0.2f) return false;
    if (auto r = engine::set_engine_param(engine, "music.tempo", json(static_cast<double>(t)), false); !r)
        return fail(r.error());
    return true;
}

std::shared_ptr<MidiHostBridge> make_app_bridge(std::shared_ptr<engine::EngineShared> engine,
                                                std::shared_ptr<soundboard::SoundboardState> soundboard,
                                                DispatchFn dispatch, EmitFn emit, std::weak_ptr<shell::App> app) {
    return std::make_shared<AppBridge>(std::move(engine), std::move(soundboard), std::move(dispatch), std::move(emit),
                                       std::move(app));
}

}  // namespace bnk::midi
