/*
 * Turns front-end requests into calls on the assistant's state. A command copies its arguments out
 * of the request and hands run_op a closure; run_op finds the state and moves request and closure
 * to a blocking worker, where answer sends the resulting state or the error. Arguments are
 * therefore read before the request is moved away, and closures capture them by value because they
 * outlive the command function.
 */
#include "assistant/commands.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "assistant/gaincal.hpp"
#include "assistant/mod.hpp"
#include "assistant/reference.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"

namespace bnk::assistant {

namespace {

using shell::App;
using shell::InvokeRequest;

constexpr std::string_view kNotRunning = "The assistant is not running";

using Operation = std::function<Result<AssistantState>(AssistantShared&)>;

// There are two ways to fail, the operation itself and writing the state as JSON, and both end in
// a rejection. Each path through here replies exactly once.
void answer(InvokeRequest& req, const Result<AssistantState>& r) {
    if (!r) {
        req.reply.reject(r.error());
        return;
    }
    auto text = assistant_state_json(*r);
    if (text) req.reply.resolve_json(std::move(*text));
    else req.reply.reject(text.error());
}

// The module is looked up after the arguments were read; its work runs on a blocking
// worker holding its own reference.
void run_op(App& app, InvokeRequest&& req, Operation op) {
    // The rejection below uses the request while this function still has it; after the move into
    // run_blocking it must not be touched. The captured shared pointer keeps the state alive until
    // the work is done, even if the app lets go of it meanwhile.
    auto s = app.try_state<AssistantShared>();
    if (!s) {
        req.reply.reject(kNotRunning);
        return;
    }
    shell::run_blocking(app, std::move(req), "assistant task",
                        [s, op = std::move(op)](InvokeRequest& r) { answer(r, op(*s)); });
}

}  // namespace

void assistant_state_cmd(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](AssistantShared& s) -> Result<AssistantState> { return build_assistant_state(s); });
}

void assistant_macro_cmd(App& app, InvokeRequest&& req) {
    std::string id;
    std::optional<float> value, delta;
    // Reading stops at the first argument that fails, and the command then returns without
    // starting any work or replying itself.
    if (!shell::take_arg(req, "id", id) || !shell::take_arg(req, "value", value) ||
        !shell::take_arg(req, "delta", delta))
        return;
    // An absolute value wins when both are given: value 0.5 with delta 0.1 sets 0.5 and ignores
    // the delta. With neither, the request is rejected from the worker, so a missing assistant is
    // reported first.
    run_op(app, std::move(req), [id, value, delta](AssistantShared& s) -> Result<AssistantState> {
        if (value) return assistant_apply_macro(s, id, *value);
        if (delta) return assistant_step_macro(s, id, *delta);
        return fail("give value (-1..1) or delta");
    });
}

void assistant_centre_cmd(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](AssistantShared& s) { return assistant_recentre(s); });
}

void assistant_keep_cmd(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](AssistantShared& s) { return assistant_keep_macros(s); });
}

void reference_import_cmd(App& app, InvokeRequest&& req) {
    std::string path;
    std::optional<std::string> name;
    if (!shell::take_arg(req, "path", path) || !shell::take_arg(req, "name", name)) return;
    run_op(app, std::move(req), [path, name](AssistantShared& s) { return reference_import_action(s, path, name); });
}

void reference_capture_cmd(App& app, InvokeRequest&& req) {
    std::string target;
    std::optional<float> seconds;
    std::optional<std::string> name;
    if (!shell::take_arg(req, "app", target) || !shell::take_arg(req, "seconds", seconds) ||
        !shell::take_arg(req, "name", name))
        return;
    // A missing length becomes 20 seconds here. The voice command below instead passes a missing
    // length on as missing.
    run_op(app, std::move(req), [target, seconds, name](AssistantShared& s) {
        return reference_capture_action(s, target, seconds.value_or(20.0f), name);
    });
}

void reference_voice_cmd(App& app, InvokeRequest&& req) {
    std::optional<std::string> source;
    std::optional<float> seconds;
    if (!shell::take_arg(req, "source", source) || !shell::take_arg(req, "seconds", seconds)) return;
    // Just the exact word "replay" selects the replay; a missing source or any other word counts
    // as not replay and is not refused.
    const bool replay = source && *source == "replay";
    run_op(app, std::move(req),
           [replay, seconds](AssistantShared& s) { return reference_measure_action(s, replay, seconds); });
}

void reference_cancel_cmd(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](AssistantShared& s) -> Result<AssistantState> { return reference_cancel_action(s); });
}

void reference_select_cmd(App& app, InvokeRequest&& req) {
    std::string name;
    if (!shell::take_arg(req, "name", name)) return;
    run_op(app, std::move(req), [name](AssistantShared& s) { return assistant_select_reference(s, name); });
}

void reference_delete_cmd(App& app, InvokeRequest&& req) {
    std::string name;
    if (!shell::take_arg(req, "name", name)) return;
    run_op(app, std::move(req), [name](AssistantShared& s) { return reference_delete_action(s, name); });
}

void reference_match_cmd(App& app, InvokeRequest&& req) {
    std::optional<bool> enabled;
    std::optional<float> amount;
    // Both arguments stay optional all the way down, so a missing switch is not mistaken for
    // false, nor a missing amount for 0.
    if (!shell::take_arg(req, "enabled", enabled) || !shell::take_arg(req, "amount", amount)) return;
    run_op(app, std::move(req),
           [enabled, amount](AssistantShared& s) { return assistant_set_tone_match(s, enabled, amount); });
}

void reference_apply_suggestions_cmd(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](AssistantShared& s) { return assistant_apply_suggestions(s); });
}

// The three calibration commands take no arguments, so they go straight to run_op.
void gaincal_start_cmd(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](AssistantShared& s) { return gaincal_start_action(s); });
}

void gaincal_cancel_cmd(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](AssistantShared& s) -> Result<AssistantState> { return gaincal_cancel_action(s); });
}

void gaincal_apply_cmd(App& app, InvokeRequest&& req) {
    run_op(app, std::move(req), [](AssistantShared& s) { return gaincal_apply_action(s); });
}

}  // namespace bnk::assistant
