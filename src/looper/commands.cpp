/*
 * Connects the looper to the rest of the program: front-end commands, automation actions, replay
 * recordings, and start and stop. A command reads its arguments, fetches the looper and moves the
 * request into a blocking task, which does the work and replies with JSON or an error.
 * start_module must come before start_workers, because it registers the state that the latter and
 * the commands look up. Callbacks left with other modules hold weak pointers, so they never keep
 * the looper alive and must cope with its absence.
 */
#include "looper/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "automation/events.hpp"
#include "json/excerpt.hpp"
#include "log/threads.hpp"
#include "automation_shared/modules.hpp"
#include "engine/engine_shared.hpp"
#include "looper/mod.hpp"
#include "replay/mod.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"
#include "soundboard/mod.hpp"

namespace bnk::looper {

namespace {

using shell::App;
using shell::InvokeRequest;
using shell::take_arg;

constexpr std::string_view kTask = "looper task";

// The looper's state, or "The looper is not running".
std::shared_ptr<LooperShared> need_looper(App& app, InvokeRequest& req) {
    // On null the request has already been rejected, so callers just return without a second
    // reply.
    auto s = app.try_state<LooperShared>();
    if (!s) req.reply.reject("The looper is not running");
    return s;
}

void answer(InvokeRequest& r, const Result<LooperState>& res) {
    if (!res) r.reply.reject(res.error());
    else r.reply.resolve_json(res->write_json());
}

void answer_sound(InvokeRequest& r, const Result<soundboard::Sound>& res) {
    if (!res) r.reply.reject(res.error());
    else r.reply.resolve_json(res->serialize());
}

// The automation actions' way in.
class AutomationLooper final : public automation::LooperTarget {
public:
    // Each method locks this pointer for the length of its call and fails, or gives a neutral
    // answer, once the looper is gone.
    explicit AutomationLooper(std::weak_ptr<LooperShared> l) : l_(std::move(l)) {}
    Status track_op(std::optional<std::uint8_t> track, automation::LooperOp op, bool) override {
        auto l = l_.lock();
        if (!l) return fail("The looper is not running");
        std::optional<std::uint64_t> t;
        // Without a track the operation goes to the selected one.
        if (track) t = *track;
        // The cast goes by number, so automation::LooperOp and LooperOp must list their operations
        // in the same order.
        auto r = looper_track_op(*l, t, static_cast<LooperOp>(op));
        if (!r) return fail(r.error());
        return {};
    }
    Status all_op(std::string_view word) override {
        auto l = l_.lock();
        if (!l) return fail("The looper is not running");
        auto r = looper_all_op(*l, word);
        if (!r) return fail(r.error());
        return {};
    }
    std::pair<std::uint8_t, std::string> selected_track() override {
        auto l = l_.lock();
        if (!l) return {1, "empty"};
        const auto st = looper_snapshot(*l);
        // The snapshot counts the selected track from 1, while the settings count it from 0; hence
        // the - 1.
        return {st.selected, st.tracks[st.selected - 1].state};
    }
    Status select_step(std::int32_t step) override {
        auto l = l_.lock();
        if (!l) return fail("The looper is not running");
        // With no track given, the step moves the selection relative to the present one and wraps
        // around the four tracks.
        auto r = l->select_tracks(std::nullopt, step);
        if (!r) return fail(r.error());
        return {};
    }
    Status set_setting(std::string_view path, bool value) override {
        auto l = l_.lock();
        if (!l) return fail("The looper is not running");
        // Caller::Outside marks the change as not coming from the looper_set command, which leaves
        // that argument at its default.
        auto r = looper_set_setting(*l, path, nlohmann::json(value), Caller::Outside);
        if (!r) return fail(r.error());
        return {};
    }
    Status chop_grab() override {
        auto l = l_.lock();
        if (!l) return fail("The looper is not running");
        auto r = chop_grab_from_replay(*l);
        if (!r) return fail(r.error());
        return {};
    }
    bool looper_enabled() override {
        auto l = l_.lock();
        return l && l->settings_snapshot().enabled;
    }
    bool instrument_enabled() override {
        auto l = l_.lock();
        // Tells only whether the setting is on; the capture may still not be running.
        return l && l->settings_snapshot().instrument.enabled;
    }

private:
    std::weak_ptr<LooperShared> l_;
};

}  // namespace

void looper_state(App& app, InvokeRequest&& req) {
    auto s = need_looper(app, req);
    if (!s) return;
    // The task holds its own shared pointer, so the looper outlives the work even if the app lets
    // go of it. The same goes for the commands below.
    shell::run_blocking(app, std::move(req), kTask, [s](InvokeRequest& r) { r.reply.resolve_json(looper_snapshot(*s).write_json()); });
}

void looper_set(App& app, InvokeRequest&& req) {
    std::string path;
    nlohmann::json value;
    // Arguments are taken here because the request is moved into the task afterwards.
    if (!take_arg(req, "path", path) || !take_arg(req, "value", value)) return;
    auto s = need_looper(app, req);
    if (!s) return;
    shell::run_blocking(app, std::move(req), kTask, [s, path = std::move(path), value = std::move(value)](InvokeRequest& r) {
        answer(r, looper_set_setting(*s, path, value));
    });
}

void looper_op(App& app, InvokeRequest&& req) {
    std::string op;
    std::optional<std::uint64_t> track;
    if (!take_arg(req, "op", op) || !take_arg(req, "track", track)) return;
    // The word is checked before the looper is looked up, so an unknown operation gets its own
    // message even when no looper runs.
    const auto parsed = parse_looper_op(op);
    if (!parsed) {
        req.reply.reject(fmt::format("Unknown looper operation \"{}\"", bnk::json::excerpt(op)));
        return;
    }
    auto s = need_looper(app, req);
    if (!s) return;
    shell::run_blocking(app, std::move(req), kTask,
                        [s, track, o = *parsed](InvokeRequest& r) { answer(r, looper_track_op(*s, track, o)); });
}

void looper_all(App& app, InvokeRequest&& req) {
    std::string what;
    if (!take_arg(req, "what", what)) return;
    auto s = need_looper(app, req);
    if (!s) return;
    shell::run_blocking(app, std::move(req), kTask,
                        [s, what = std::move(what)](InvokeRequest& r) { answer(r, looper_all_op(*s, what)); });
}

void looper_select(App& app, InvokeRequest&& req) {
    std::optional<std::uint64_t> track;
    std::optional<std::int32_t> step;
    if (!take_arg(req, "track", track) || !take_arg(req, "step", step)) return;
    auto s = need_looper(app, req);
    if (!s) return;
    shell::run_blocking(app, std::move(req), kTask, [s, track, step](InvokeRequest& r) {
        // With neither argument the selection moves to the next track; with a track given the step
        // is ignored.
        answer(r, s->select_tracks(track, step.value_or(1)));
    });
}

void looper_devices(App& app, InvokeRequest&& req) {
    auto s = need_looper(app, req);
    if (!s) return;
    shell::run_blocking(app, std::move(req), kTask,
                        [s](InvokeRequest& r) { r.reply.resolve_json(looper_list_devices(*s).dump()); });
}

void chop_grab(App& app, InvokeRequest&& req) {
    auto s = need_looper(app, req);
    if (!s) return;
    shell::run_blocking(app, std::move(req), kTask, [s](InvokeRequest& r) { answer_sound(r, chop_grab_from_replay(*s)); });
}

void chop_set(App& app, InvokeRequest&& req) {
    std::uint32_t id = 0;
    nlohmann::json patch;
    if (!take_arg(req, "id", id) || !take_arg(req, "patch", patch)) return;
    auto s = need_looper(app, req);
    if (!s) return;
    shell::run_blocking(app, std::move(req), kTask, [s, id, patch = std::move(patch)](InvokeRequest& r) {
        answer_sound(r, apply_chop_settings(*s, id, patch));
    });
}

void chop_play(App& app, InvokeRequest&& req) {
    std::uint32_t id = 0;
    std::int32_t degree = 0;
    if (!take_arg(req, "id", id) || !take_arg(req, "degree", degree)) return;
    auto s = need_looper(app, req);
    if (!s) return;
    shell::run_blocking(app, std::move(req), kTask, [s, id, degree](InvokeRequest& r) {
        // Played at full gain. There is no result to return, so success answers a JSON null.
        if (auto st = chop_play_note(*s, id, degree, 1.0f); !st) r.reply.reject(st.error());
        else r.reply.resolve_json("null");
    });
}

void start_module(App& app) {
    auto engine = app.try_state<engine::EngineShared>();
    // Without an engine no looper state is registered: the commands then reject, and start_workers
    // and stop_module return at once.
    if (!engine) return;
    std::optional<std::filesystem::path> path;
    // With no data directory the path stays empty, and save_looper_settings then writes nothing.
    if (auto dir = settings::app_data_dir()) path = *dir / "looper.json";
    auto shared = looper_load_state(engine, std::move(path));
    {
        std::lock_guard g(shared->soundboard_m);
        // Looked up once, here, so the soundboard has to be registered before this runs; otherwise
        // the pointer stays null at this point.
        shared->soundboard = app.try_state<soundboard::SoundboardState>();
    }
    app.manage(shared);
    set_looper_handle(shared);
    std::weak_ptr<LooperShared> weak = shared;
    automation::update_automation_modules(
        [weak](automation::AutomationModules& m) { m.looper = std::make_shared<AutomationLooper>(weak); });
    // The cast picks one overload of looper_summary, since an overloaded name alone does not
    // settle which function is meant.
    automation::set_payload_summary(
        "looper:state", static_cast<nlohmann::json (*)(const nlohmann::json&)>(&looper_summary));
    // Recordings give the loops and the instrument tracks of their own.
    if (auto replay = app.try_state<replay::ReplayShared>())
        replay->set_neighbours([weak](replay::ReplayNeighbours& n) {
            n.looper_tracks = [weak]() -> replay::LooperTracks {
                // Called later by the replay side; with the looper gone it answers default values.
                auto l = weak.lock();
                if (!l) return {};
                const LooperSettings st = l->settings_snapshot();
                bool input_runs = false;
                {
                    std::lock_guard g(l->runtime_m);
                    input_runs = l->rt.instrument && !l->rt.instrument->ended();
                }
                // The instrument gets a track only if its setting is on and its capture has not
                // ended; the looper needs just its setting.
                return {st.enabled, st.instrument.enabled && input_runs};
            };
        });
}

void start_workers(App& app) {
    auto s = app.try_state<LooperShared>();
    if (!s) return;
    std::weak_ptr<App> weak = app.weak_from_this();
    // The app owns the looper, and the looper owns this sender. A strong pointer to the app would
    // close a cycle, and neither would be freed.
    s->set_event_sender([weak](std::string_view event, std::string payload) {
        if (auto a = weak.lock()) a->emit(event, std::move(payload));
    });
    // Sends node, config and routing to the engine before the looper thread starts.
    s->apply_settings();
    // The engine starting or stopping changes what the thread watches; a parameter (the
    // music tempo, which the state shows) may change the state at rest.
    std::weak_ptr<LooperShared> looper = s;
    for (const char* event : {"engine:status", "engine:params"})
        app.listen(event, [looper](std::string_view, const std::string&) {
            if (auto l = looper.lock()) l->wake();
        });
    // The thread holds a strong reference until looper_thread returns, so the destructor alone
    // cannot be relied on to stop it; stop_module has to.
    s->thread = crash::start_thread("bnk-looper", [s] { looper_thread(s); });
}

void stop_module(App& app) {
    auto s = app.try_state<LooperShared>();
    if (!s) return;
    // The flag is set before the wake, so the woken thread finds it. The join comes before the
    // other threads are released, so the looper thread is no longer running by then.
    s->stopping.store(true);
    s->wake();
    if (s->thread.joinable()) s->thread.join();
    looper_release_threads(*s);
    // The process-wide handle is a strong reference too and would otherwise keep the looper alive.
    retire_looper_handle(*s);
}

}  // namespace bnk::looper
