/*
 * Connects the speech host to the control APIs and to automation. One call to publish_api_parts
 * registers the status and state parts, four actions and the automation target, and what it
 * registers runs later, when asked. Each of those callbacks fetches the published host afresh, so
 * none depends on a host captured at registration. State replies share speak_state_value, which
 * gives the actions and the state part the same shape.
 */
#include "speak/api.hpp"

#include <nlohmann/json.hpp>

#include "automation_shared/modules.hpp"
#include "remote/dispatch.hpp"
#include "shell/api_parts.hpp"
#include "speak/mod.hpp"
#include "speak/synth.hpp"

namespace bnk::speak {

using nlohmann::json;

namespace {

// Type-to-speak for the control APIs and automation: the published host, else 503.
class SpeakActions final : public automation::SpeakTarget {
public:
    Status open_speak_box() override {
        auto h = published_speak_host();
        if (!h) return fail(std::string(remote::unavailable::kSpeak));
        return speak::open_speak_box(*h);
    }
    void stop_all() override {
        // With no published host there is nothing to stop, so this returns quietly where
        // open_speak_box reports a failure.
        if (auto h = published_speak_host()) (void)speak_stop_all(*h);
    }
};

}  // namespace

void publish_api_parts() {
    using remote::ApiHub;
    using remote::ApiResult;
    // The returned shared_ptr keeps the host alive for the rest of the action, even if stop_module
    // withdraws it meanwhile. The lambda captures nothing, so the handlers take copies and can
    // outlive this function.
    auto host_or_503 = []() -> std::expected<std::shared_ptr<SpeakHost>, remote::ApiError> {
        auto h = published_speak_host();
        if (!h) return std::unexpected(remote::module_unavailable(remote::unavailable::kSpeak));
        return h;
    };
    shell::set_status_part("speaking", []() -> std::optional<json> {
        auto h = published_speak_host();
        if (!h) return std::nullopt;
        const SpeakState st = speak_build_state(*h);
        // Any phase other than "idle" counts as speaking, and a missing text becomes an explicit
        // null so that the key is present either way.
        return json{{"speaking", st.phase != "idle"}, {"phase", st.phase}, {"text", st.text ? json(*st.text) : json(nullptr)}};
    });
    shell::set_state_part("speak", []() -> std::optional<json> {
        auto h = published_speak_host();
        if (!h) return std::nullopt;
        return speak_state_value(speak_build_state(*h));
    });
    remote::set_action_handler("speak.say", [host_or_503](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto text = remote::arg_str(args, "text");
        if (!text) return std::unexpected(text.error());
        std::optional<bool> raw;
        std::optional<std::string> voice;
        if (args.is_object()) {
            // A null "raw" or "voice" counts as absent and stays nullopt. Arguments are checked
            // before the host, so a wrong type is reported even when speech is unavailable.
            if (auto it = args.find("raw"); it != args.end() && !it->is_null()) {
                if (!it->is_boolean()) return remote::api_fail("\"raw\" must be true or false");
                raw = it->get<bool>();
            }
            if (auto it = args.find("voice"); it != args.end() && !it->is_null()) {
                if (!it->is_string()) return remote::api_fail("\"voice\" must be a voice name or id (see speak.voices)");
                voice = it->get<std::string>();
            }
        }
        auto h = host_or_503();
        if (!h) return std::unexpected(h.error());
        // The final true marks the text as remote, which makes it count towards the limit per
        // minute.
        auto s = speak_enqueue_text(**h, *text, voice, raw, true);
        if (!s) return remote::api_fail(s.error());
        return speak_state_value(*s);
    });
    remote::set_action_handler("speak.stop", [host_or_503](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto h = host_or_503();
        if (!h) return std::unexpected(h.error());
        return speak_state_value(speak_stop_all(**h));
    });
    remote::set_action_handler("speak.state", [host_or_503](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto h = host_or_503();
        if (!h) return std::unexpected(h.error());
        return speak_state_value(speak_build_state(**h));
    });
    remote::set_action_handler("speak.voices", [host_or_503](const std::shared_ptr<ApiHub>&, const json&) -> ApiResult {
        auto h = host_or_503();
        if (!h) return std::unexpected(h.error());
        const std::string text = voices_reply_json(list_windows_voices(**h, false));
        // With exceptions turned off, a parse failure comes back as a discarded value, which the
        // next line turns into a 500 reply.
        auto v = json::parse(text, nullptr, false);
        if (v.is_discarded()) return remote::api_fail("could not serialise the result: the voice list", 500);
        return v;
    });
    automation::update_automation_modules([](automation::AutomationModules& m) {
        m.speak = published_speak_host() ? std::make_shared<SpeakActions>() : nullptr;
    });
}

}  // namespace bnk::speak
