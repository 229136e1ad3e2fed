/*
 * Answers the page's headset commands: reading the state, checking anew and applying the fix. Each
 * command hands its body to the blocking pool through run_blocking, and the body replies from
 * there. The fix detects the headsets again, switches the engine's input, points the recording
 * apps at the voice microphone, and ends with a fresh check whose report goes back with a message.
 */
#include "headset/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "headset/advice.hpp"
#include "headset/mod.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "mixer/audio.hpp"
#include "routing/mod.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::headset {

namespace {

using shell::App;
using shell::InvokeRequest;

// Must match the target that use_other_mic_action writes; the rest of the target is the headset
// key.
constexpr std::string_view kFixPrefix = "useOtherMic:";

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// The body on the blocking pool; a body that throws answers "headset check failed: ".
void run_blocking(App& app, InvokeRequest&& req, std::function<void(HeadsetShared&, InvokeRequest&)> body) {
    // Looked up before `req` is moved into the job; when it gives null, nothing is queued.
    auto shared = shell::state_or_refuse<HeadsetShared>(app, req);
    if (!shared) return;
    shell::run_blocking(app, std::move(req), "headset check",
                        [shared, body = std::move(body)](InvokeRequest& r) { body(*shared, r); });
}

}  // namespace

// Uses the stored report when there is one, so a check runs only if none has been made yet.
std::string headset_state_json(HeadsetShared& shared) {
    if (auto latest = shared.latest()) return write_headset_report(*latest);
    return write_headset_report(headset_check_and_emit(shared));
}

// Changes nothing until the headset is found, another microphone exists and there is something to
// do. After that, an input that cannot be set ends the fix with an error, while trouble with
// single apps is only listed in the message.
Result<std::string> headset_fix_apply(HeadsetShared& shared, std::string_view target) {
    if (!target.starts_with(kFixPrefix))
        return fail(fmt::format("Brannock does not know the fix \"{}\"", bnk::json::excerpt(target)));
    const std::string_view key = target.substr(kFixPrefix.size());
    // Detects again instead of relying on the report the page was showing, since the headset or
    // the other microphone may have gone meanwhile.
    const HeadsetReport report = headset_detect(shared);
    auto& engine = shared.engine();
    std::optional<std::string> input;
    if (engine) {
        // The lock is held just long enough to copy the input setting; set_engine_param below is
        // called after its release.
        std::lock_guard g(engine->lock);
        input = engine->core.params.inputDevice;
    }
    auto it = std::find_if(report.headsets.begin(), report.headsets.end(),
                           [&](const HeadsetEntry& h) { return h.key == key; });
    if (it == report.headsets.end()) return fail("That headset is not connected any more.");
    // `headset` and `other` refer into `report`, which therefore has to stay alive and unchanged
    // to the end.
    const HeadsetEntry& headset = *it;
    if (!report.otherMic) return fail(classic_advice(report.leAudioOs));
    const EndpointRef& other = *report.otherMic;
    // True as well when the input is unknown, for instance without an engine.
    const bool switch_input = !(input && (*input == other.name || *input == other.id));
    if (!switch_input && headset.appExes.empty())
        return fail("Nothing records " + headset.name + "'s microphone right now; it should already stay in stereo.");

    std::vector<std::string> done, not_done;
    if (switch_input) {
        // Without an engine `input` is empty and `switch_input` true, so a missing engine always
        // ends here and is not dereferenced later.
        if (!engine) return fail("The mic engine is not available");
        if (auto r = engine::set_engine_param(*engine, "inputDevice", nlohmann::json(other.name), false); !r)
            return fail(r.error());
        engine->saver.flush();
        done.push_back("Brannock now records \"" + other.name + "\"");
    }
    // appExes holds apps with idle sessions as well as active ones, so those that would open the
    // headset later are pointed away too.
    if (!headset.appExes.empty()) {
        std::optional<EndpointRef> voice;
        // The lookup can fail or succeed without an endpoint, hence the two tests. Without routing
        // `voice` stays empty as well, and the user is told to choose by hand.
        if (auto& routing = shared.routing())
            if (auto v = routing::voice_capture_endpoint(*routing); v && *v) voice = **v;
        if (!voice) {
            not_done.push_back(
                "Brannock Microphone is not installed, so the apps could not be pointed at it: pick it (or your "
                "other mic) in each app's voice settings");
        } else {
            // `voice` is only set when routing exists, so dereferencing it here holds. A failure
            // for one app does not stop the others.
            for (auto& exe : headset.appExes) {
                const std::string name = mixer::app_display_name(exe, "", false);
                auto r = routing::set_app_default_endpoint(*shared.routing(), exe, "brannock");
                if (r) done.push_back(name + " records \"" + voice->name + "\"");
                else not_done.push_back(name + ": " + r.error());
            }
        }
    }
    // Two steps done and one failed read "A; B. Not done: C. ", followed by the closing advice.
    std::string message;
    if (!done.empty()) message += join(done, "; ") + ". ";
    if (!not_done.empty()) message += "Not done: " + join(not_done, "; ") + ". ";
    message += "Apps that already had the headset mic open may need to leave and rejoin the call before the headset "
               "returns to stereo.";

    // Runs after the changes, so the returned report reflects them instead of the state detected
    // at the start.
    const HeadsetReport after = headset_check_and_emit(shared);
    // Put together as text because the report is already JSON; only the message needs quoting and
    // escaping.
    std::string out = "{\"message\":";
    json::append_quoted(out, message);
    out += ",\"report\":";
    out += write_headset_report(after);
    out += '}';
    return out;
}

void headset_state(App& app, InvokeRequest&& req) {
    run_blocking(app, std::move(req),
                 [](HeadsetShared& s, InvokeRequest& r) { r.reply.resolve_json(headset_state_json(s)); });
}

// Unlike headset_state, checks again even when a report is stored.
void headset_check(App& app, InvokeRequest&& req) {
    run_blocking(app, std::move(req), [](HeadsetShared& s, InvokeRequest& r) {
        r.reply.resolve_json(write_headset_report(headset_check_and_emit(s)));
    });
}

void headset_fix(App& app, InvokeRequest&& req) {
    std::string target;
    // The argument is read before `req` is moved away; without it no job is queued.
    if (!shell::take_arg(req, "target", target)) return;
    run_blocking(app, std::move(req), [target = std::move(target)](HeadsetShared& s, InvokeRequest& r) {
        auto answer = headset_fix_apply(s, target);
        if (answer) r.reply.resolve_json(std::move(*answer));
        else r.reply.reject(answer.error());
    });
}

}  // namespace bnk::headset
