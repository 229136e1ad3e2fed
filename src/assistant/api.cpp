// The control API's assistant actions: the same operations as the front-end's commands,
// with the API's own argument rules and replies.
#include "assistant/api.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "assistant/gaincal.hpp"
#include "assistant/mod.hpp"
#include "assistant/reference.hpp"
#include "engine/params/params.hpp"
#include "json/excerpt.hpp"
#include "remote/dispatch.hpp"
#include "shell/api_parts.hpp"

namespace bnk::assistant {

using nlohmann::json;
using remote::ApiResult;

namespace {

constexpr const char* kActions[] = {"assistant.state", "assistant.macro",  "assistant.centre", "assistant.keep",
                                    "reference.list",  "reference.import", "reference.capture", "reference.voice",
                                    "reference.select", "reference.delete", "reference.match",  "reference.apply",
                                    "reference.cancel", "gaincal.state",    "gaincal.start",    "gaincal.cancel",
                                    "gaincal.apply"};

ApiResult state_reply(const Result<AssistantState>& r) {
    if (!r) return remote::api_fail(r.error());
    try {
        return r->serialize();
    } catch (const std::exception& e) {
        return remote::api_fail(std::string("could not serialise the result: ") + e.what(), 500);
    }
}

ApiResult gaincal_reply(const Result<AssistantState>& r) {
    if (!r) return remote::api_fail(r.error());
    return gaincal_status_value(r->gainCal);
}

std::optional<std::string> text_if_string(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<float> number_if_number(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return it->get<float>();
}

// Folders whose files a local tool may name: the user's home folder.
std::vector<std::filesystem::path> readable_folders() {
    std::vector<std::filesystem::path> out;
    if (const char* home = std::getenv("HOME"); home && *home) out.emplace_back(home);
    return out;
}

}  // namespace

ApiResult assistant_api_action(const std::shared_ptr<AssistantShared>& s, std::string_view action, const json& args,
                               remote::ApiHub* hub) {
    auto unavailable = [] { return std::unexpected(remote::module_unavailable(remote::unavailable::kAssistant)); };
    // Arguments checked before the module is looked at.
    if (action == "assistant.macro") {
        auto macro = remote::arg_str(args, "macro");
        if (!macro) return std::unexpected(macro.error());
        if (!s) return unavailable();
        if (auto v = number_if_number(args, "value")) return state_reply(assistant_apply_macro(*s, *macro, *v));
        if (auto d = number_if_number(args, "delta")) return state_reply(assistant_step_macro(*s, *macro, *d));
        return remote::api_fail("give \"value\" (-1..1) or \"delta\"");
    }
    if (action == "reference.voice") {
        bool replay = false;
        if (args.is_object() && args.contains("source") && args["source"].is_string()) {
            const std::string src = args["source"].get<std::string>();
            if (src != "capture" && src != "replay")
                return remote::api_fail("\"source\" is capture or replay, not \"" + bnk::json::excerpt(src) + "\"");
            replay = src == "replay";
        }
        if (!s) return unavailable();
        return state_reply(reference_measure_action(*s, replay, number_if_number(args, "seconds")));
    }
    if (action == "reference.match") {
        std::optional<bool> enabled;
        std::optional<float> amount;
        if (args.is_object()) {
            if (auto it = args.find("enabled"); it != args.end() && !it->is_null()) {
                if (!it->is_boolean()) return remote::api_fail("\"enabled\" must be true or false");
                enabled = it->get<bool>();
            }
            if (auto it = args.find("amount"); it != args.end() && !it->is_null()) {
                if (!it->is_number()) return remote::api_fail("\"amount\" must be a number (0..1)");
                amount = it->get<float>();
            }
        }
        if (!s) return unavailable();
        auto r = assistant_set_tone_match(*s, enabled, amount);
        if (!r) return remote::api_fail(r.error());
        if (hub && hub->context && hub->context->engine) {
            try {
                const json params = s->host->params().to_value();
                remote::emit_after_action(*hub, "engine:params", params);
            } catch (const std::exception& e) {
                return remote::api_fail(std::string("could not serialise the result: ") + e.what(), 500);
            }
        }
        return state_reply(r);
    }
    if (!s) return unavailable();
    if (action == "assistant.state") return state_reply(build_assistant_state(*s));
    if (action == "reference.list") return reference_list_value(build_assistant_state(*s));
    if (action == "gaincal.state") {
        const json all = build_assistant_state(*s).serialize();
        return json{{"gainCal", all["gainCal"]}, {"gainCalAt", all["gainCalAt"]}};
    }
    if (action == "assistant.centre") return state_reply(assistant_recentre(*s));
    if (action == "assistant.keep") return state_reply(assistant_keep_macros(*s));
    if (action == "reference.import") {
        auto name = text_if_string(args, "name");
        auto path = remote::arg_str(args, "path");
        if (!path) return std::unexpected(path.error());
        // The phone remote never names files on this machine; a local tool only inside
        // the user's own folders.
        if (hub && hub->label == "remote") return remote::api_fail("Files cannot be imported from the phone remote");
        const auto folders = readable_folders();
        auto file = remote::action_file_in(*path, folders);
        if (!file) return remote::api_fail(file.error());
        return state_reply(reference_import_action(*s, file->string(), name));
    }
    if (action == "reference.capture") {
        auto name = text_if_string(args, "name");
        const float seconds = number_if_number(args, "seconds").value_or(20.0f);
        auto app = remote::arg_str(args, "app");
        if (!app) return std::unexpected(app.error());
        return state_reply(reference_capture_action(*s, *app, seconds, name));
    }
    if (action == "reference.select" || action == "reference.delete") {
        auto name = remote::arg_str(args, "name");
        if (!name) return std::unexpected(name.error());
        return state_reply(action == "reference.select" ? assistant_select_reference(*s, *name)
                                                        : reference_delete_action(*s, *name));
    }
    if (action == "reference.apply") return state_reply(assistant_apply_suggestions(*s));
    if (action == "reference.cancel") return state_reply(reference_cancel_action(*s));
    if (action == "gaincal.start") return gaincal_reply(gaincal_start_action(*s));
    if (action == "gaincal.cancel") return gaincal_reply(gaincal_cancel_action(*s));
    if (action == "gaincal.apply") {
        auto r = gaincal_apply_action(*s);
        if (!r) return remote::api_fail(r.error());
        if (r->gainCal && r->gainCal->result && !r->gainCal->result->applied)
            return remote::api_fail(r->gainCal->message);
        return gaincal_status_value(r->gainCal);
    }
    return remote::api_fail("unknown action " + bnk::json::excerpt(action));
}

void register_assistant_api(const std::shared_ptr<AssistantShared>& s) {
    std::weak_ptr<AssistantShared> weak = s;
    for (const char* action : kActions)
        remote::set_action_handler(action, [weak, name = std::string(action)](
                                               const std::shared_ptr<remote::ApiHub>& hub, const json& args) {
            return assistant_api_action(weak.lock(), name, args, hub.get());
        });
    shell::set_status_part("assistant", shell::weak_part(s, [](AssistantShared& a) {
        return assistant_status_value(a);
    }));
}

}  // namespace bnk::assistant
