/*
 * Turns front-end requests into soundboard calls and JSON replies, and ties the module to the
 * application's start and stop. A handler first gets the module state and takes its arguments, and
 * returns at once if either step fails. The rest moves to the pool together with the request: file
 * and recording work through run_worker, short queries and stop commands through run_task. Each
 * body holds the state by shared pointer and answers with a resolve or a reject on every path.
 * start_module must come before start_workers, which finds the state through the app.
 */
#include "soundboard/commands.hpp"
#include "log/threads.hpp"

#include <nlohmann/json.hpp>


#include <cmath>
#include <exception>

#include "log/log.hpp"
#include "engine/commands.hpp"
#include "engine/engine_shared.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "soundboard/mod.hpp"

namespace bnk::soundboard {

namespace {

using shell::App;
using shell::InvokeRequest;

// A null result means the request has been refused already, so callers just return and must not
// answer it again.
std::shared_ptr<SoundboardState> need_state(App& app, InvokeRequest& req) { return shell::state_or_refuse<SoundboardState>(app, req); }

// A body on the pool for blocking work; an abnormal end answers
// "soundboard task failed: " and the failure.
void run_worker(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    shell::run_blocking(app, std::move(req), "soundboard task", std::move(body));
}

// A short body as a task of its own on the worker pool.
void run_task(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    // The body gets the request by reference and this pointer keeps it, so after a throw the reply
    // is still there to be rejected.
    auto shared = std::make_shared<InvokeRequest>(std::move(req));
    app.spawn([shared, body = std::move(body)] {
        try {
            body(*shared);
        } catch (const std::exception& e) {
            shared->reply.reject(std::string("soundboard task failed: ") + e.what());
        }
    });
}

using shell::take_arg;

// Builds the JSON array by hand: ids 3 and 7 give "[3,7]", and no ids give "[]".
std::string ids_text(const std::vector<std::uint32_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
    return out + "]";
}

template <class T>
std::optional<std::string> read_patch_field(const nlohmann::json& v, std::optional<T>& out) {
    // The shell's reader has to be named in full, because a plain read_arg would be looked up in
    // this namespace, where it takes a SoundPatch.
    return shell::read_arg(v, out);
}

}  // namespace

// Returns the error text, or nothing on success. After an error the patch may be partly filled, so
// callers must not use it.
std::optional<std::string> read_arg(const nlohmann::json& v, SoundPatch& out) {
    out = {};
    if (v.is_array()) {
        // The array form is positional, so a shorter or longer one is refused rather than matched
        // to the wrong fields.
        if (v.size() != 4) return "invalid length " + std::to_string(v.size()) + ", expected struct SoundPatch with 4 elements";
        if (auto e = read_patch_field(v[0], out.name)) return e;
        if (auto e = read_patch_field(v[1], out.volume)) return e;
        if (auto e = read_patch_field(v[2], out.hold)) return e;
        return read_patch_field(v[3], out.loop);
    }
    if (!v.is_object()) return shell::argread::type_reason(v, "struct SoundPatch");
    // Keys other than these four are ignored. The JSON object iterates in sorted key order, so
    // with several bad fields the first in that order is the one reported.
    for (auto it = v.begin(); it != v.end(); ++it) {
        std::optional<std::string> e;
        if (it.key() == "name") e = read_patch_field(it.value(), out.name);
        else if (it.key() == "volume") e = read_patch_field(it.value(), out.volume);
        else if (it.key() == "hold") e = read_patch_field(it.value(), out.hold);
        else if (it.key() == "loop") e = read_patch_field(it.value(), out.loop);
        if (e) return e;
    }
    return std::nullopt;
}

void sound_list(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    // The captured shared pointer keeps the state alive until the body has run, even if the app
    // lets go of it meanwhile.
    run_task(app, std::move(req), [s](InvokeRequest& r) { r.reply.resolve_json(soundboard_list_sounds(*s)); });
}

void sound_import(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string path;
    if (!take_arg(req, "path", path)) return;
    // Importing decodes and copies a whole file, hence the blocking pool.
    run_worker(app, std::move(req), [s, path = std::move(path)](InvokeRequest& r) {
        auto sound = import_sound_file(*s, path);
        if (sound) r.reply.resolve_json(sound->serialize());
        else r.reply.reject(sound.error());
    });
}

void sound_remove(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::uint32_t id = 0;
    if (!take_arg(req, "id", id)) return;
    run_worker(app, std::move(req), [s, id](InvokeRequest& r) {
        // The value on success is finished JSON text, so it goes to the reply as it is.
        auto status = soundboard_remove_sound(*s, id);
        if (status) r.reply.resolve_json(std::move(*status));
        else r.reply.reject(status.error());
    });
}

// Applies the changes in a fixed order: check that shortcuts can be changed, edit and save the
// entry, send the new gain to the player, then set the shortcut.
void sound_update(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::uint32_t id = 0;
    SoundPatch patch;
    std::optional<std::string> hotkey;
    std::optional<bool> clear;
    if (!take_arg(req, "id", id) || !take_arg(req, "patch", patch) || !take_arg(req, "hotkey", hotkey) ||
        !take_arg(req, "clearHotkey", clear))
        return;
    run_worker(app, std::move(req), [s, id, patch = std::move(patch), hotkey = std::move(hotkey),
                                     clear = clear.value_or(false)](InvokeRequest& r) {
        // An empty hotkey text still counts as a change: it has a value, and further down it turns
        // into "no shortcut".
        const bool shortcut_change = hotkey.has_value() || clear;
        SoundHotkeyRegistrar reg;
        {
            // The registrar is copied under its lock and called later without it, so hotkeys_m is
            // not held during the call.
            std::lock_guard g(s->hotkeys_m);
            reg = s->register_hotkey;
        }
        // Without the hotkeys module a shortcut change refuses the whole update.
        if (shortcut_change && !reg) {
            r.reply.reject(kHotkeysNotAvailable);
            return;
        }
        {
            auto& L = s->library;
            // This lock must end with the block: SoundLibrary::get locks the same mutex again at
            // the end.
            std::lock_guard g(L.m);
            auto it = std::find_if(L.lib.sounds.begin(), L.lib.sounds.end(), [&](const Sound& x) { return x.id == id; });
            if (it == L.lib.sounds.end()) {
                r.reply.reject(fmt::format("No sound with id {}", id));
                return;
            }
            std::optional<std::string> name;
            if (patch.name) {
                auto t = trim_unicode(*patch.name);
                if (t.empty()) {
                    r.reply.reject("The name cannot be empty");
                    return;
                }
                // The limit is 60 characters here, not bytes, so a name in a non-Latin script
                // keeps as many characters as a Latin one.
                name = first_chars(t, 60);
            }
            // The finite test comes first to refuse NaN and infinities; both ends, 0 and 2, are
            // allowed.
            if (patch.volume && !(std::isfinite(*patch.volume) && *patch.volume >= 0.0f && *patch.volume <= 2.0f)) {
                r.reply.reject("volume must be between 0 and 2");
                return;
            }
            // Fields are assigned only after name and volume have both passed, so a bad value in
            // one does not leave the other half applied.
            if (name) it->name = *name;
            if (patch.volume) it->volume = *patch.volume;
            if (patch.hold) it->hold = *patch.hold;
            if (patch.loop) it->loop = *patch.loop;
            auto folder = L.need_folder();
            if (!folder) {
                r.reply.reject(folder.error());
                return;
            }
            if (auto st = SoundLibrary::save(*folder, L.lib); !st) {
                r.reply.reject(st.error());
                return;
            }
        }
        // The send result is dropped: the volume is already saved in the library, and the update
        // does not depend on the player taking the gain.
        if (patch.volume) {
            SoundboardCommand c;
            c.kind = SoundboardCommand::SetGain;
            c.key = id;
            c.gain = *patch.volume;
            (void)soundboard_send(*s, std::move(c));
        }
        if (shortcut_change) {
            // A non-blank hotkey wins even when clearHotkey is also set. Otherwise the registrar
            // receives an empty optional, which stands for no shortcut.
            std::optional<std::string> shortcut;
            if (hotkey && !trim_unicode(*hotkey).empty()) shortcut = *hotkey;
            if (auto st = reg(id, shortcut); !st) {
                r.reply.reject(st.error());
                return;
            }
        }
        // The entry is read afresh after the shortcut step, so the reply shows the library as it
        // stands now.
        auto sound = SoundLibrary::get(*s, id);
        if (sound) r.reply.resolve_json(sound->serialize());
        else r.reply.reject(sound.error());
    });
}

void sound_play(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::uint32_t id = 0;
    if (!take_arg(req, "id", id)) return;
    run_worker(app, std::move(req), [s, id](InvokeRequest& r) {
        if (auto st = soundboard_play_sound(*s, id); !st) {
            r.reply.reject(st.error());
            return;
        }
        // Answers with the ids playing after the start, not just the one asked for.
        r.reply.resolve_json(ids_text(soundboard_playing_ids(*s)));
    });
}

void sound_play_random(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_worker(app, std::move(req), [s](InvokeRequest& r) {
        auto id = soundboard_play_random(*s);
        // Two levels are unpacked: an error rejects, while success without an id answers JSON
        // null.
        if (!id) r.reply.reject(id.error());
        else r.reply.resolve_json(*id ? std::to_string(**id) : std::string("null"));
    });
}

void sound_stop(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::uint32_t id = 0;
    if (!take_arg(req, "id", id)) return;
    run_task(app, std::move(req), [s, id](InvokeRequest& r) {
        SoundboardCommand c;
        c.kind = SoundboardCommand::Stop;
        c.key = id;
        // Success means the command was sent; the reply carries no list of what still plays.
        if (auto st = soundboard_send(*s, std::move(c)); !st) r.reply.reject(st.error());
        else r.reply.resolve_json("null");
    });
}

void sound_stop_all(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_task(app, std::move(req), [s](InvokeRequest& r) {
        SoundboardCommand c;
        c.kind = SoundboardCommand::StopAll;
        if (auto st = soundboard_send(*s, std::move(c)); !st) r.reply.reject(st.error());
        else r.reply.resolve_json("null");
    });
}

void sound_record_start(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    // An absent maxSecs stays empty and is passed on, leaving the limit to recorder_start.
    std::optional<double> max_secs;
    if (!take_arg(req, "maxSecs", max_secs)) return;
    run_worker(app, std::move(req), [s, max_secs](InvokeRequest& r) {
        auto st = recorder_start(*s, max_secs);
        if (st) r.reply.resolve_json(st->serialize());
        else r.reply.reject(st.error());
    });
}

void sound_record_stop(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_worker(app, std::move(req), [s](InvokeRequest& r) {
        auto take = recorder_stop(*s);
        if (take) r.reply.resolve_json(take->serialize());
        else r.reply.reject(take.error());
    });
}

void sound_record_status(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_task(app, std::move(req), [s](InvokeRequest& r) { r.reply.resolve_json(recorder_status(*s).serialize()); });
}

void sound_trim(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    float start = 0.0f, end = 0.0f;
    std::string name;
    if (!take_arg(req, "startSecs", start) || !take_arg(req, "endSecs", end) || !take_arg(req, "name", name)) return;
    run_worker(app, std::move(req), [s, start, end, name = std::move(name)](InvokeRequest& r) {
        // This is the overload that takes the state, two times in seconds and a name; only the
        // arguments tell it from the handler around it.
        auto sound = soundboard::sound_trim(*s, start, end, name);
        if (sound) r.reply.resolve_json(sound->serialize());
        else r.reply.reject(sound.error());
    });
}

// ---- module ----

void start_module(App& app) {
    auto engine = app.try_state<engine::EngineShared>();
    auto state = SoundLibrary::load(engine);
    {
        std::lock_guard g(state->app_m);
        // The app holds the state, so a strong pointer back would form a cycle. It is set before
        // manage, so whoever finds the state there finds the app in it too.
        state->app = app.weak_from_this();
    }
    app.manage(state);
}

void start_workers(App& app) {
    auto state = app.try_state<SoundboardState>();
    if (!state) return;
    engine::listen_soundboard_me_volume(app, state->me_volume);
    // A second call must stop here: assigning over a joinable std::thread ends the program.
    if (state->preload.joinable()) return;
    try {
        // The thread starts with a weak pointer and does nothing if the state is gone by then;
        // while it decodes, it holds the state.
        state->preload = crash::start_thread("bnk-snd-preload", [weak = std::weak_ptr<SoundboardState>(state)] {
            if (auto s = weak.lock()) soundboard_preload(*s);
        });
    } catch (const std::system_error& e) {
        // Failure is only logged, as the module can run without the preload.
        log::warn(kSoundboardLog, "soundboard: could not start the preload: {}", e.what());
    }
}

void stop_module(App& app) {
    auto state = app.try_state<SoundboardState>();
    if (!state) return;
    soundboard_shutdown(*state);
}

}  // namespace bnk::soundboard
