/*
 * Answers the replay and recording commands and ties the replay module to its neighbours. A
 * command looks up the shared state, takes its arguments, then moves the request into a task that
 * replies with JSON or an error text; all but stopping playback run on the pool for blocking work.
 * `start_module` creates and publishes that state, then links engine, mixer, music guard and tray
 * through callbacks that keep none of them alive. It has to come before `start_workers` and the
 * other entry points, which do nothing when they find no state.
 */
#include "replay/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>

#include "log/log.hpp"
#include "dmca/guard.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "mixer/mod.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "replay/mod.hpp"
#include "replay/recordings.hpp"
#include "replay/saved.hpp"
#include "engine/engine_shared.hpp"
#include "settings_files/files.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "soundboard/mod.hpp"
#include "tray/tray.hpp"

namespace bnk::replay {

namespace {

using shell::App;
using shell::InvokeRequest;
namespace fs = std::filesystem;

// On null the request has already been refused, so callers just return without replying.
std::shared_ptr<ReplayShared> need_state(App& app, InvokeRequest& req) { return shell::state_or_refuse<ReplayShared>(app, req); }

void guarded(InvokeRequest& r, const std::function<void(InvokeRequest&)>& body) { shell::run_guarded(r, "replay task", body); }

// The body as one task on the pool for blocking work.
void run_blocking(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    shell::run_blocking(app, std::move(req), "replay task", std::move(body));
}

using shell::take_arg;

template <class T>
void answer(InvokeRequest& r, const Result<T>& res) {
    // An error is passed on as the rejection text. On success the type decides how the JSON is
    // made: states and notices write themselves, a sound is serialized first, and other results go
    // to `resolve_json` as they are.
    if (!res) {
        r.reply.reject(res.error());
        return;
    }
    if constexpr (std::is_same_v<T, ReplayState> || std::is_same_v<T, ReplayNotice>) r.reply.resolve_json(res->write_json());
    else if constexpr (std::is_same_v<T, soundboard::Sound>) r.reply.resolve_json(res->serialize());
    else r.reply.resolve_json(*res);
}

// A command that takes no arguments and runs one operation of the module on the
// blocking pool, answering its result.
template <class T>
void run_operation(App& app, InvokeRequest&& req, Result<T> (ReplayShared::*op)()) {
    auto s = need_state(app, req);
    if (!s) return;
    // The task holds a shared pointer to the module, which therefore outlives the operation even
    // if the app lets go of it meanwhile.
    run_blocking(app, std::move(req), [s, op](InvokeRequest& r) { answer(r, ((*s).*op)()); });
}

// Shared by listing and deleting, so a deletion answers with the replays that remain.
void answer_list(InvokeRequest& r) {
    auto list = list_replays();
    if (list) r.reply.resolve_json(replay_list_json(*list));
    else r.reply.reject(list.error());
}

}  // namespace

void replay_state(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_blocking(app, std::move(req), [s](InvokeRequest& r) { r.reply.resolve_json(s->build_state().write_json()); });
}

void replay_set(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string path;
    nlohmann::json value;
    // Arguments are taken while `req` is still here, as the next call moves it into the task. The
    // first one that cannot be taken ends the command.
    if (!take_arg(req, "path", path) || !take_arg(req, "value", value)) return;
    run_blocking(app, std::move(req), [s, path = std::move(path), value = std::move(value)](InvokeRequest& r) {
        answer(r, s->set_setting(path, value));
    });
}

void replay_tag_app(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string exe, list;
    bool on = false;
    if (!take_arg(req, "exe", exe) || !take_arg(req, "list", list) || !take_arg(req, "on", on)) return;
    run_blocking(app, std::move(req), [s, exe = std::move(exe), list = std::move(list), on](InvokeRequest& r) {
        answer(r, s->tag_app(exe, list, on));
    });
}

void replay_save(App& app, InvokeRequest&& req) { run_operation(app, std::move(req), &ReplayShared::save_replay); }

void replay_to_soundboard(App& app, InvokeRequest&& req) { run_operation(app, std::move(req), &ReplayShared::clip_to_soundboard); }

void replay_play_back(App& app, InvokeRequest&& req) { run_operation(app, std::move(req), &ReplayShared::play_back_last); }

// Only raises the stop flag and answers with the state as it is then; it does not wait for the
// sound to end. The request sits in a shared_ptr so that the task can be copied.
void replay_stop_playback(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    auto shared = std::make_shared<InvokeRequest>(std::move(req));
    app.spawn([s, shared] {
        guarded(*shared, [s](InvokeRequest& r) {
            s->preview_stop->store(true);
            r.reply.resolve_json(s->build_state().write_json());
        });
    });
}

void replay_dismiss(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_blocking(app, std::move(req), [s](InvokeRequest& r) {
        // Cleared before the state is built, so the reply no longer shows the notice or the error.
        s->clear_notice_and_error();
        r.reply.resolve_json(s->build_state().write_json());
    });
}

void replay_list(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    // The module is looked up only to refuse the command when it is absent; listing works from the
    // files alone.
    run_blocking(app, std::move(req), [](InvokeRequest& r) { answer_list(r); });
}

void replay_delete(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    run_blocking(app, std::move(req), [name = std::move(name)](InvokeRequest& r) {
        auto mix = resolve_replay_name(name);
        if (!mix) return (void)r.reply.reject(mix.error());
        std::error_code ec;
        // A link is removed itself, never what it points to.
        if (!fs::remove(*mix, ec) || ec)
            return (void)r.reply.reject(fmt::format("Could not delete {}: {}", settings::path_text(*mix),
                                                    ec ? ec.message() : "it is gone"));
        // The stems lie beside the mix in a folder named after it: for "a.wav" that is "a stems".
        const auto stems = mix->parent_path() / fmt::format("{} stems", mix->stem().string());
        // Looks at the entry itself and does not follow a link. A link is unlinked, a real folder
        // goes with its contents, and anything else of that name stays. Failures are not reported,
        // since the mix is already deleted by now.
        const auto st = fs::symlink_status(stems, ec);
        if (!ec && st.type() == fs::file_type::symlink) fs::remove(stems, ec);
        else if (!ec && st.type() == fs::file_type::directory) fs::remove_all(stems, ec);
        answer_list(r);
    });
}

void replay_peaks(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    run_blocking(app, std::move(req), [name = std::move(name)](InvokeRequest& r) {
        auto mix = resolve_replay_name(name);
        if (!mix) return (void)r.reply.reject(mix.error());
        // The whole file is read and mixed to mono for each request; no peaks are kept between
        // calls.
        auto mono = read_replay_mono(*mix);
        if (!mono) return (void)r.reply.reject(mono.error());
        r.reply.resolve_json(replay_peaks_json(*mono));
    });
}

void replay_play(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    run_blocking(app, std::move(req), [s, name = std::move(name)](InvokeRequest& r) {
        auto mix = resolve_replay_name(name);
        if (!mix) return (void)r.reply.reject(mix.error());
        auto mono = read_replay_mono(*mix);
        if (!mono) return (void)r.reply.reject(mono.error());
        // The samples are moved into the preview, and the file name without its extension goes
        // along as the title.
        if (auto st = HeadphonePreview::play(*s, std::move(*mono), mix->stem().string()); !st)
            return (void)r.reply.reject(st.error());
        r.reply.resolve_json(s->build_state().write_json());
    });
}

// Cuts a range out of a replay and adds it to the soundboard as a new sound. The replay file
// itself is only read.
void replay_trim_to_sound(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string name, sound_name;
    float start = 0.0f, end = 0.0f;
    if (!take_arg(req, "name", name) || !take_arg(req, "startS", start) || !take_arg(req, "endS", end) ||
        !take_arg(req, "soundName", sound_name))
        return;
    run_blocking(app, std::move(req), [s, name = std::move(name), start, end, sound_name = std::move(sound_name)](
                                          InvokeRequest& r) {
        auto mix = resolve_replay_name(name);
        if (!mix) return (void)r.reply.reject(mix.error());
        auto mono = read_replay_mono(*mix);
        if (!mono) return (void)r.reply.reject(mono.error());
        // The limits in seconds become sample positions, the second one exclusive: a range of 100
        // to 400 gives a clip of 300 samples.
        auto range = trim_range(mono->size(), start, end);
        if (!range) return (void)r.reply.reject(range.error());
        // The library may be null when the app runs without a soundboard; the command then ends
        // here with nothing added.
        if (!s->library) return (void)r.reply.reject("The soundboard is not available in this process");
        std::vector<float> clip(mono->begin() + static_cast<std::ptrdiff_t>(range->first),
                                mono->begin() + static_cast<std::ptrdiff_t>(range->second));
        auto sound = soundboard::SoundLibrary::add_clip(*s->library, sound_name, std::move(clip));
        if (!sound) return (void)r.reply.reject(sound.error());
        // Set only after the sound was added. A length of 2.46 s shows as "2.5 s".
        s->set_notice("sound", fmt::format("\"{}\" ({:.1f} s) is on the soundboard", sound->name, sound->durationSecs),
                      std::nullopt);
        r.reply.resolve_json(sound->serialize());
    });
}

void replay_open(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string which;
    if (!take_arg(req, "which", which)) return;
    run_blocking(app, std::move(req), [s, which = std::move(which)](InvokeRequest& r) {
        auto folder = open_target(which);
        if (!folder) return (void)r.reply.reject(folder.error());
        const std::string shown = settings::path_text(*folder);
        std::error_code ec;
        // Lets the folder be opened before anything was saved in it. The return value is not used,
        // since it is also false for a folder that already exists; only the error code counts.
        fs::create_directories(*folder, ec);
        if (ec) return (void)r.reply.reject(fmt::format("Could not create {}: {}", shown, ec.message()));
        // Only a folder is handed to the file manager, never a file it could run.
        if (!fs::is_directory(*folder, ec))
            return (void)r.reply.reject(fmt::format("Could not open {}: {}", shown, "it is not a folder"));
        if (auto st = s->engine->platform().desktop().show_folder(*folder); !st)
            return (void)r.reply.reject(fmt::format("Could not open {}: {}", shown, st.error()));
        // The JSON text for "no value": the command has nothing to report beyond its success.
        r.reply.resolve_json("null");
    });
}

void replay_copy_out(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string from, to;
    if (!take_arg(req, "from", from) || !take_arg(req, "to", to)) return;
    run_blocking(app, std::move(req), [from = std::move(from), to = std::move(to)](InvokeRequest& r) {
        // Both names are handed over together with the base folder, and `copy_music_file` decides
        // whether they are acceptable.
        auto base = replay_base_folder();
        if (!base) return (void)r.reply.reject(base.error());
        if (auto st = copy_music_file(*base, from, to); !st) return (void)r.reply.reject(st.error());
        r.reply.resolve_json("null");
    });
}

void record_start(App& app, InvokeRequest&& req) { run_operation(app, std::move(req), &ReplayShared::start_recording); }

void record_stop(App& app, InvokeRequest&& req) { run_operation(app, std::move(req), &ReplayShared::stop_recording); }

void recording_list(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    run_blocking(app, std::move(req), [](InvokeRequest& r) {
        auto list = list_recordings();
        if (list) r.reply.resolve_json(recording_list_json(*list));
        else r.reply.reject(list.error());
    });
}

void recording_delete(App& app, InvokeRequest&& req) {
    auto s = need_state(app, req);
    if (!s) return;
    std::string name;
    if (!take_arg(req, "name", name)) return;
    run_blocking(app, std::move(req), [s, name = std::move(name)](InvokeRequest& r) {
        // Unlike deleting a replay, this goes through the module's state, and the call itself
        // returns the list to answer with.
        auto list = delete_recording(*s, name);
        if (list) r.reply.resolve_json(recording_list_json(*list));
        else r.reply.reject(list.error());
    });
}

// ---- module ----

namespace {

// The virtual microphones of the engine's run that opened without an error.
std::vector<std::uint32_t> running_vmics(engine::EngineShared& e) {
    std::vector<std::uint32_t> out;
    // The engine's lock is held for the whole walk, and each output's error lock is taken inside
    // it. Code that needs both must keep this order or risk a deadlock.
    std::lock_guard g(e.lock);
    if (!e.core.running || !e.core.engine) return out;
    for (const auto& o : e.core.engine->vmic_outputs) {
        // An output without an error slot is not counted. With outputs 1 and 2, and an error text
        // on 2, the result is {1}.
        if (!o.error) continue;
        std::lock_guard eg(o.error->m);
        if (!o.error->text) out.push_back(o.number);
    }
    return out;
}

// The music guard and the replay module read each other's facts.
void join_music_guard(App& app, const std::shared_ptr<ReplayShared>& shared) {
    // This application's guard (the process-wide one may belong to an earlier run).
    auto guard = app.try_state<dmca::DmcaGuard>();
    // Without a guard neither direction is linked; `link_music_guard` can make up for it later.
    if (!guard) return;
    std::weak_ptr<ReplayShared> weak = shared;
    // The present sources are fetched, one member is replaced and the set is written back, so the
    // guard's other sources are kept.
    dmca::DmcaSources src = guard->sources();
    src.replay = [weak]() -> std::optional<dmca::ReplayFacts> {
        auto s = weak.lock();
        // No facts at all once the module is gone, which differs from facts saying that the replay
        // is off.
        if (!s) return std::nullopt;
        const ReplaySettings st = s->settings_snapshot();
        return dmca::ReplayFacts{st.musicApps, st.enabled, st.desktop, s->is_recording()};
    };
    guard->set_sources(std::move(src));
    shared->set_neighbours([](ReplayNeighbours& n) {
        // Captures nothing: the list comes from a free function, so the module holds no reference
        // to the guard.
        n.music_guard = [] {
            dmca::DmcaGuardList l = dmca::dmca_music_apps_snapshot();
            return MusicGuardSnapshot{std::move(l.apps), l.main, l.stream, l.chat, l.recorder, l.replay};
        };
    });
}

}  // namespace

// Without an engine no state is published, and the commands above are then refused.
void start_module(App& app) {
    auto engine = app.try_state<engine::EngineShared>();
    if (!engine) return;
    auto shared = replay_load_state(engine, app.try_state<soundboard::SoundboardState>());
    app.manage(shared);
    // The mixer's applications with a session now, while its thread runs (pinned ones
    // without a session and the ones whose sessions are gone are not playing).
    {
        // The mixer's state comes after this one at start: it is looked up when asked.
        std::weak_ptr<App> weak_app = app.weak_from_this();
        shared->set_neighbours([weak_app](ReplayNeighbours& n) {
            n.mixer_sessions = [weak_app]() -> std::optional<std::vector<MixerSession>> {
                auto a = weak_app.lock();
                auto m = a ? a->try_state<mixer::MixerShared>() : nullptr;
                // No value means that the sessions are unknown; an empty list means that the mixer
                // runs and has none.
                if (!m || !m->running()) return std::nullopt;
                std::vector<MixerSession> out;
                for (const auto& a : m->published().apps)
                    if (a.state == "active" || a.state == "inactive")
                        out.push_back({a.exe, a.name, a.pids, a.systemSounds});
                return out;
            };
        });
    }
    {
        std::weak_ptr<engine::EngineShared> weak_engine = engine;
        shared->set_neighbours([weak_engine](ReplayNeighbours& n) {
            n.running_virtual_mics = [weak_engine] {
                auto e = weak_engine.lock();
                return e ? running_vmics(*e) : std::vector<std::uint32_t>{};
            };
            // True only when this call started the engine. False covers an engine that is gone or
            // was already running, and a failed start is an error, so the caller can tell whether
            // the start was its own doing.
            n.start_mic_chain = [weak_engine]() -> Result<bool> {
                auto e = weak_engine.lock();
                if (!e || engine::engine_status_running(*e)) return false;
                auto started = engine::start_engine(*e);
                if (!started) return fail(started.error());
                return true;
            };
        });
    }
    // Comes after the state is managed and works with the same object.
    join_music_guard(app, shared);
    std::weak_ptr<ReplayShared> weak = shared;
    // The tray gets functions in place of the module. They hold it weakly, so a menu that lives
    // longer reads "not recording" or gets an error text.
    auto access = std::make_shared<tray::ReplayAccess>();
    access->recording = [weak] {
        auto s = weak.lock();
        return s && s->is_recording();
    };
    access->save_replay = [weak]() -> Status {
        auto s = weak.lock();
        if (!s) return fail("The replay buffer is not available in this process");
        return s->run_action(ReplayActionKind::Save);
    };
    access->start_recording = [weak]() -> Status {
        auto s = weak.lock();
        if (!s) return fail("The replay buffer is not available in this process");
        return s->run_action(ReplayActionKind::Record);
    };
    // Starting and stopping run the same Record action; which of the two happens is left to
    // `run_action`.
    access->stop_recording = access->start_recording;
    app.manage(access);
}

void start_workers(App& app) {
    auto s = app.try_state<ReplayShared>();
    if (!s) return;
    {
        // The app pointer is set under its lock and before the worker starts, so the worker finds
        // it from its first round. The lock is released before the listener is added.
        std::lock_guard g(s->app_m);
        s->app = app.weak_from_this();
    }
    // The chain's record tap appears when the engine starts: a worker waiting while
    // nothing plays takes it up at once.
    std::weak_ptr<ReplayShared> weak = s;
    // The listener stays with the app, so it holds the module weakly and does nothing once that is
    // gone.
    app.listen("engine:status", [weak](std::string_view, const std::string&) {
        if (auto r = weak.lock()) r->wake_worker();
    });
    s->start_worker();
}

// Links the two again, for a guard that was not there yet when `start_module` ran. A repeated call
// just sets the same callbacks anew.
void link_music_guard(App& app) {
    if (auto s = app.try_state<ReplayShared>()) join_music_guard(app, s);
}

// Ends recordings only; the threads are stopped separately by `stop_module`.
void finish_recordings(App& app) {
    if (auto s = app.try_state<ReplayShared>()) s->finish_recordings_at_exit();
}

void stop_module(App& app) {
    auto s = app.try_state<ReplayShared>();
    if (!s) return;
    // The state stays in the app, so commands arriving after this still find it.
    s->stop_threads();
}

}  // namespace bnk::replay
