// The eighteen Sing commands: arguments first, then the Sing module's state, then the
// body on the blocking pool; the answer is the Sing state (null for sing_open_folder).
#include "sing/commands.hpp"

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "shell/handler.hpp"
#include "sing/recorder.hpp"

namespace bnk::sing {

namespace {

using shell::App;
using shell::InvokeRequest;
using nlohmann::json;

using Body = std::function<Result<SingState>(const SessionPtr&)>;

// The common frame: "Sing mode is not running" without the module's state, a failed
// task answered "sing task failed: ...", the state as the answer.
void run(App& app, InvokeRequest&& req, Body body) {
    // The closure below holds this shared pointer, so the session outlives the body even if the
    // module stops meanwhile.
    auto s = app.try_state<SingSession>();
    if (!s) {
        req.reply.reject("Sing mode is not running");
        return;
    }
    // `req` is moved away here, so the answer must go through the `r` that the task receives.
    shell::run_blocking(app, std::move(req), "sing task", [s, body = std::move(body)](InvokeRequest& r) {
        auto st = body(s);
        if (!st) {
            r.reply.reject(st.error());
            return;
        }
        r.reply.resolve_json(st->write_json());
    });
}

// Lifts the state of a body that cannot fail into the Result that run() expects.
Result<SingState> ok(SingState s) { return s; }

}  // namespace

void sing_state(App& app, InvokeRequest&& req) {
    // Even this plain read goes through the pool, so the state is built there and not on the
    // calling thread.
    run(app, std::move(req), [](const SessionPtr& s) { return ok(s->build_state()); });
}

void sing_start(App& app, InvokeRequest&& req) {
    json raw;
    // A failed argument ends the command before run() looks for the session, so argument errors
    // come ahead of "Sing mode is not running".
    if (!shell::take_arg(req, "req", raw)) return;
    auto request = read_start_request(raw);
    if (!request) {
        // The prefix is added only here; song.start passes the same reader's error on without it.
        req.reply.reject("Bad song request: " + request.error());
        return;
    }
    // The parsed request moves into the closure because the body runs later, when this function's
    // locals may be gone.
    run(app, std::move(req), [r = std::move(*request)](const SessionPtr& s) { return sing_start_song(s, r); });
}

void sing_open(App& app, InvokeRequest&& req) {
    std::string name;
    if (!shell::take_arg(req, "name", name)) return;
    // sing_open_song takes a string_view; it points into the closure's own copy of the name, which
    // lives as long as the call.
    run(app, std::move(req), [name](const SessionPtr& s) { return sing_open_song(s, name); });
}

void sing_close(App& app, InvokeRequest&& req) {
    run(app, std::move(req), [](const SessionPtr& s) { return ok(sing_close_song(s)); });
}

void sing_set(App& app, InvokeRequest&& req) {
    std::string path;
    json value;
    if (!shell::take_arg(req, "path", path)) return;
    // Read as an optional so that an empty value can be told apart and turned into JSON null
    // below; sing_set_value thus receives a json in every case.
    std::optional<json> v;
    if (!shell::take_arg(req, "value", v)) return;
    value = v.value_or(json(nullptr));
    run(app, std::move(req), [path, value](const SessionPtr& s) { return sing_set_value(s, path, value); });
}

void sing_level_check(App& app, InvokeRequest&& req) {
    run(app, std::move(req), [](const SessionPtr& s) { return sing_level_check_start(s); });
}

void sing_record(App& app, InvokeRequest&& req) {
    run(app, std::move(req), [](const SessionPtr& s) { return sing_record_take(s); });
}

void sing_stop(App& app, InvokeRequest&& req) {
    run(app, std::move(req), [](const SessionPtr& s) { return sing_stop_recording(s); });
}

void sing_keep(App& app, InvokeRequest&& req) {
    // An empty take is handed on as it is; choosing a take for it is left to the body.
    std::optional<std::uint32_t> take;
    if (!shell::take_arg(req, "take", take)) return;
    run(app, std::move(req), [take](const SessionPtr& s) { return sing_keep_take(s, take); });
}

// The control API reaches the same body through song.keep with "again" set to true.
void sing_discard(App& app, InvokeRequest&& req) {
    std::optional<std::uint32_t> take;
    if (!shell::take_arg(req, "take", take)) return;
    run(app, std::move(req), [take](const SessionPtr& s) { return sing_discard_take(s, take); });
}

void sing_make_pro(App& app, InvokeRequest&& req) {
    std::optional<std::uint32_t> take;
    std::optional<std::string> style, notes;
    // The || chain stops at the first argument that fails, so the later ones are not read and only
    // one failure is dealt with.
    if (!shell::take_arg(req, "take", take) || !shell::take_arg(req, "style", style) ||
        !shell::take_arg(req, "notes", notes))
        return;
    run(app, std::move(req), [take, style, notes](const SessionPtr& s) { return sing_make_pro_song(s, take, style, notes); });
}

void sing_adjust(App& app, InvokeRequest&& req) {
    // Each of the four is independent: moving only the echo leaves voice, tuning and nudge empty,
    // and the body can tell "not given" from 0.
    std::optional<float> voice, echo, tuning, nudge;
    if (!shell::take_arg(req, "voice", voice) || !shell::take_arg(req, "echo", echo) ||
        !shell::take_arg(req, "tuning", tuning) || !shell::take_arg(req, "nudge", nudge))
        return;
    run(app, std::move(req),
        [voice, echo, tuning, nudge](const SessionPtr& s) { return sing_adjust_song(s, voice, echo, tuning, nudge); });
}

void sing_play(App& app, InvokeRequest&& req) {
    std::string what;
    std::optional<std::uint32_t> take;
    std::optional<float> from;
    if (!shell::take_arg(req, "what", what) || !shell::take_arg(req, "take", take) || !shell::take_arg(req, "from", from))
        return;
    // Captured by value, as the locals are gone when the pool runs the body; the same holds for
    // the other commands with arguments.
    run(app, std::move(req), [what, take, from](const SessionPtr& s) { return sing_play_body(s, what, take, from); });
}

void sing_player(App& app, InvokeRequest&& req) {
    std::string op;
    std::optional<float> at;
    std::optional<bool> after;
    if (!shell::take_arg(req, "op", op) || !shell::take_arg(req, "at", at) || !shell::take_arg(req, "after", after))
        return;
    run(app, std::move(req), [op, at, after](const SessionPtr& s) { return sing_player_body(s, op, at, after); });
}

void sing_save(App& app, InvokeRequest&& req) {
    // A plain string, not an optional: the mp3 default of song.save does not exist on this path.
    std::string format;
    if (!shell::take_arg(req, "format", format)) return;
    run(app, std::move(req), [format](const SessionPtr& s) { return sing_export_song(s, format); });
}

void sing_open_folder(App& app, InvokeRequest&& req) {
    // Repeats the frame of run() because sing_open_song_folder returns a Status, with no state to
    // send back. The reject text and task name must stay equal to those in run() for the front-end
    // to see the same errors.
    auto s = app.try_state<SingSession>();
    if (!s) {
        req.reply.reject("Sing mode is not running");
        return;
    }
    shell::run_blocking(app, std::move(req), "sing task", [s](InvokeRequest& r) {
        if (auto st = sing_open_song_folder(s); !st) {
            r.reply.reject(st.error());
            return;
        }
        // resolve_json takes finished JSON text, so this is the JSON value null and not a quoted
        // word.
        r.reply.resolve_json("null");
    });
}

void sing_cancel(App& app, InvokeRequest&& req) {
    // Cancelling returns a state and no error, so the command can be rejected only by the frame:
    // no session, or a failed task.
    run(app, std::move(req), [](const SessionPtr& s) { return ok(sing_cancel_all(s)); });
}

void sing_dismiss(App& app, InvokeRequest&& req) {
    run(app, std::move(req), [](const SessionPtr& s) { return ok(sing_dismiss_message(s)); });
}

}  // namespace bnk::sing
