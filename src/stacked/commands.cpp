/*
 * Answers the front-end's requests to report, check, fix, undo or open a settings page for double
 * audio processing. Apart from opening a page, the requests run on the blocking pool. A fix or
 * undo changes the system first, then drops the cached probes and runs a check, so its answer
 * carries a report made after the change. The functions that do the work take the state or the
 * desktop and return a result; the handlers around them turn that result into a resolve or a
 * reject.
 */
#include "stacked/commands.hpp"

#include <fmt/format.h>

#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "shell/handler.hpp"
#include "stacked/mod.hpp"
#include "stacked/originals.hpp"

namespace bnk::stacked {

namespace {

using shell::App;
using shell::InvokeRequest;

constexpr std::string_view kCommandSysfxPrefix = "sysfx:";

// The body on the blocking pool; a body that ends abnormally answers "check failed: ".
void run_blocking(App& app, InvokeRequest&& req, std::function<void(StackedState&, InvokeRequest&)> body) {
    auto state = shell::state_or_refuse<StackedState>(app, req);
    if (!state) return;
    // The task holds the state handle and the body by value, so neither depends on this call's
    // frame.
    shell::run_blocking(app, std::move(req), "check",
                        [state, body = std::move(body)](InvokeRequest& r) { body(*state, r); });
}

std::string change_reply(const std::string& message, const StackedReport& report) {
    json::Writer w(json::Layout::Compact, 1024);
    w.begin_object();
    w.key("message").str(message);
    w.key("report");
    write_stacked_report(w, report);
    w.end_object();
    return w.take();
}

}  // namespace

// For "sysfx:abc" the endpoint with id "abc" gives the name; repeated prefixes all come off. With
// no report, or no endpoint of that id, the label falls back to "the virtual mic".
std::string stacked_fix_label(std::string_view target, const StackedReport* last) {
    if (target == "ducking") return "Ducking during calls";
    std::string_view id = target;
    while (id.starts_with(kCommandSysfxPrefix)) id.remove_prefix(kCommandSysfxPrefix.size());
    std::string name = "the virtual mic";
    if (last)
        for (const auto& e : last->endpoints)
            if (e.id == id) {
                name = e.name;
                break;
            }
    return "Enhancements on \"" + name + "\"";
}

// The label is built from the report that stood before the change. A failed fix returns at once
// and leaves the cache and the stored report as they were.
Result<std::string> stacked_fix_apply(StackedState& state, std::string_view target) {
    const auto last = state.last_report();
    const std::string label = stacked_fix_label(target, last ? &*last : nullptr);
    auto message = stacked_apply_fix(state.effects(), target, label);
    if (!message) return fail(message.error());
    // Without this the check below could reuse effects probed up to ten minutes ago and describe
    // the endpoint as it was before the fix.
    state.clear_probe_cache();
    return change_reply(*message, stacked_run_check(state));
}

Result<std::string> stacked_undo_apply(StackedState& state, std::string_view target) {
    auto message = stacked_undo_change(state.effects(), target);
    if (!message) return fail(message.error());
    // Same order as for a fix: the cache goes first, so the check probes the endpoints anew.
    state.clear_probe_cache();
    return change_reply(*message, stacked_run_check(state));
}

Status stacked_open_page(platform::Desktop& desktop, std::string_view target) {
    if (target == "soundComms" || target == "soundCapture") {
        // Linux keeps no communications tab: the playback page is where ducking-like
        // behaviour (and the devices) are set.
        if (auto opened = desktop.open_sound_settings(target == "soundCapture"); !opened)
            return fail("Could not open Sound settings: " + opened.error());
        return {};
    }
    if (target == "discordVoice") {
        if (!desktop.open_default(kDiscordVoiceLink))
            return fail("Could not open Discord. Is it installed? Open it and go to User Settings › Voice & Video.");
        return {};
    }
    return fail(fmt::format("Brannock does not know how to open \"{}\"", bnk::json::excerpt(target)));
}

void stacked_report(App& app, InvokeRequest&& req) {
    run_blocking(app, std::move(req), [](StackedState& s, InvokeRequest& r) {
        // A check runs here only while no report is stored; after that the answer is as old as the
        // last pass.
        auto last = s.last_report();
        r.reply.resolve_json(serialize_stacked_report(last ? *last : stacked_run_check(s)));
    });
}

void stacked_check(App& app, InvokeRequest&& req) {
    run_blocking(app, std::move(req), [](StackedState& s, InvokeRequest& r) {
        r.reply.resolve_json(serialize_stacked_report(stacked_run_check(s)));
    });
}

void stacked_fix(App& app, InvokeRequest&& req) {
    std::string target;
    // The argument is taken while the request is still whole, as the next step moves it into the
    // task.
    if (!shell::take_arg(req, "target", target)) return;
    run_blocking(app, std::move(req), [target = std::move(target)](StackedState& s, InvokeRequest& r) {
        auto answer = stacked_fix_apply(s, target);
        if (answer) r.reply.resolve_json(std::move(*answer));
        else r.reply.reject(answer.error());
    });
}

void stacked_undo(App& app, InvokeRequest&& req) {
    std::string target;
    if (!shell::take_arg(req, "target", target)) return;
    run_blocking(app, std::move(req), [target = std::move(target)](StackedState& s, InvokeRequest& r) {
        auto answer = stacked_undo_apply(s, target);
        if (answer) r.reply.resolve_json(std::move(*answer));
        else r.reply.reject(answer.error());
    });
}

void stacked_open(App& app, InvokeRequest&& req) {
    std::string target;
    if (!shell::take_arg(req, "target", target)) return;
    // This handler does not go through run_blocking, so the request stays here and is answered
    // directly.
    auto state = shell::state_or_refuse<StackedState>(app, req);
    if (!state) return;
    auto opened = stacked_open_page(state->platform().desktop(), target);
    // Success has no value to hand back, so the reply is a bare JSON null.
    if (opened) req.reply.resolve_json("null");
    else req.reply.reject(opened.error());
}

}  // namespace bnk::stacked
