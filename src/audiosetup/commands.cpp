// The audio set-up's commands: each body runs on a blocking worker and answers the
// set-up state (or a test result, or null) or one error sentence.
#include <nlohmann/json.hpp>

#include "audiosetup/mod.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::audiosetup {

namespace {

using shell::App;
using shell::InvokeRequest;

// Finds the state that start_module registered with the app. On null the request has already been
// rejected, so a caller must return without replying again.
std::shared_ptr<AudioSetupShared> need_shared(App& app, InvokeRequest& req) {
    auto s = app.try_state<AudioSetupShared>();
    if (!s) req.reply.reject(kNotRunning);
    return s;
}

constexpr std::string_view kTask = "audio setup task";

void answer(InvokeRequest& r, const Result<AudioSetupState>& s) {
    if (s) r.reply.resolve_json(s->to_json_compact());
    else r.reply.reject(s.error());
}

}  // namespace

void audio_setup_state(App& app, InvokeRequest&& req) {
    auto s = need_shared(app, req);
    if (!s) return;
    // The lambda holds its own shared_ptr, which keeps the state alive until the task is gone,
    // even after this handler returns.
    shell::run_blocking(app, std::move(req), kTask, [s](InvokeRequest& r) { answer(r, audiosetup_run_checks(*s)); });
}

void audio_setup_set(App& app, InvokeRequest&& req) {
    auto s = need_shared(app, req);
    if (!s) return;
    auto path = shell::arg<std::string>(req, "path");
    // Bad arguments are rejected before a ticket is taken, so such a request never holds a place
    // in the queue.
    if (!path) return (void)req.reply.reject(path.error());
    // A null value (follow the headphones) arrives like an absent one.
    auto value = shell::arg<std::optional<nlohmann::json>>(req, "value");
    if (!value) return (void)req.reply.reject(value.error());
    // The turn ends when the task goes, whether it ran or was dropped at shutdown.
    auto turn = std::shared_ptr<const std::uint64_t>(new std::uint64_t(s->take_choice_ticket()), [s](const std::uint64_t* t) {
        // Runs when the last copy of `turn` goes. Tickets may end out of order: if 1 is dropped
        // while 0 still runs, choice_done keeps it aside, and ending 0 then moves the turn from 0
        // to 2.
        s->choice_done(*t);
        delete t;
    });
    shell::run_blocking(app, std::move(req), kTask, [s, turn, path = *path, value = value->value_or(nullptr)](InvokeRequest& r) {
        // Tickets are taken in the handler but waited for here, so a worker that starts early with
        // ticket 1 blocks until ticket 0 is done.
        s->wait_choice_turn(*turn);
        answer(r, audiosetup_pick_by_name(*s, path, value));
    });
}

void audio_setup_fix(App& app, InvokeRequest&& req) {
    auto s = need_shared(app, req);
    if (!s) return;
    auto action = shell::arg<std::string>(req, "action");
    if (!action) return (void)req.reply.reject(action.error());
    // Takes no ticket, so a fix is not ordered against choices still waiting in audio_setup_set.
    shell::run_blocking(app, std::move(req), kTask, [s, action = *action](InvokeRequest& r) { answer(r, audiosetup_run_fix(*s, action)); });
}

void audio_setup_test(App& app, InvokeRequest&& req) {
    auto s = need_shared(app, req);
    if (!s) return;
    auto step = shell::arg<std::string>(req, "step");
    if (!step) return (void)req.reply.reject(step.error());
    auto device = shell::arg<std::optional<std::string>>(req, "device");
    if (!device) return (void)req.reply.reject(device.error());
    shell::run_blocking(app, std::move(req), kTask, [s, step = *step, device = *device](InvokeRequest& r) {
        auto result = run_audio_setup_test(*s, step, device);
        // A test that ran but has `ok` false still resolves, with its message in the JSON; only an
        // error result rejects.
        if (result) r.reply.resolve_json(result->to_json());
        else r.reply.reject(result.error());
    });
}

void audio_setup_meter(App& app, InvokeRequest&& req) {
    auto s = need_shared(app, req);
    if (!s) return;
    auto on = shell::arg<bool>(req, "on");
    if (!on) return (void)req.reply.reject(on.error());
    shell::run_blocking(app, std::move(req), kTask, [s, on = *on](InvokeRequest& r) {
        audiosetup_meter(*s, on);
        r.reply.resolve_json("null");
    });
}

void audio_setup_name_devices(App& app, InvokeRequest&& req) {
    auto s = need_shared(app, req);
    if (!s) return;
    // The naming step runs first and its status is passed on: even when it failed, the checks run
    // and the fresh state is emitted before this request is rejected.
    shell::run_blocking(app, std::move(req), kTask, [s](InvokeRequest& r) { answer(r, emit_audiosetup_state(*s, apply_device_names(*s))); });
}

void audio_setup_restore_names(App& app, InvokeRequest&& req) {
    auto s = need_shared(app, req);
    if (!s) return;
    // A restore that succeeds also clears the error an earlier step stored.
    shell::run_blocking(app, std::move(req), kTask,
                 [s](InvokeRequest& r) { answer(r, emit_audiosetup_state(*s, restore_device_names(*s))); });
}

}  // namespace bnk::audiosetup
