// The control API's plug-in actions beyond the status and the catalogue: scanning,
// rack edits, parameters and editor windows.
#include "plugins/api.hpp"

#include "automation_shared/modules.hpp"
#include "automation_shared/status.hpp"
#include "json/excerpt.hpp"
#include "plugins/mod.hpp"
#include "plugins/scan.hpp"
#include "json/writer.hpp"
#include "plugins/state.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "shell/api_parts.hpp"

#include <nlohmann/json.hpp>

#include <functional>

namespace bnk::plugins {

using nlohmann::json;
using remote::ApiHub;
using remote::ApiResult;

namespace {

std::unexpected<remote::ApiError> unavailable() {
    return std::unexpected(remote::module_unavailable(remote::unavailable::kPlugins));
}

// The actions name racks only by their three full names.
std::expected<std::size_t, remote::ApiError> rack_arg(const json& args) {
    // The indices must agree with the rest of the plug-in code, which passes a literal 2 for the
    // speakers rack. The match is exact and case-sensitive, and other text gets a 400 error that
    // quotes an excerpt of it.
    auto text = remote::arg_str(args, "rack");
    if (!text) return std::unexpected(text.error());
    if (*text == "micPre") return 0;
    if (*text == "micPost") return 1;
    if (*text == "speakers") return 2;
    return std::unexpected(
        remote::ApiError{"\"rack\" is micPre, micPost or speakers, not \"" + bnk::json::excerpt(*text) + "\"", 400});
}

ApiResult status_reply() {
    auto s = automation::plugins_status();
    if (!s) return remote::api_fail(s.error());
    return std::move(*s);
}

// The result points into args, so it is valid only while args lives. A key that is present with a
// JSON null gives a non-null pointer, which is why callers still test the type of what they get.
const json* member(const json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

// A value of the wrong type counts as absent rather than as an error: {"fold": 3} reads the same
// as no fold at all.
std::optional<std::string> opt_string(const json& args, const char* key) {
    const json* v = member(args, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

// Keys and parameter ids arrive as 64-bit numbers, and only their low 32 bits are passed on:
// 4294967297 becomes 1.
std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v & 0xFFFFFFFFull); }

using Edit = std::function<ApiResult(PluginManager&, std::size_t, const json&)>;

// A rack edit: hosting present, the rack, the action's own steps, then the status.
void serve_edit(const char* name, Edit edit) {
    // The manager is looked up on each call, and the shared pointer keeps it alive until the edit
    // has finished. Hosting is tested before the rack name, so without a manager even a bad rack
    // name is answered with the unavailable error. The edit's own success value is dropped, and
    // the status is read after the edit so that the reply is taken from the new state.
    remote::set_action_handler(name, [edit = std::move(edit)](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto m = plugin_manager();
        if (!m) return unavailable();
        auto rack = rack_arg(args);
        if (!rack) return std::unexpected(rack.error());
        auto done = edit(*m, *rack, args);
        if (!done) return done;
        return status_reply();
    });
}

// The null only marks success; serve_edit replaces it with the status reply.
ApiResult status_or(const Status& s) {
    if (!s) return remote::api_fail(s.error());
    return json(nullptr);
}

}  // namespace

void serve_plugin_actions() {
    remote::set_action_handler("plugins.scan", [](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto m = plugin_manager();
        if (!m) return unavailable();
        const json* full = member(args, "full");
        // Only a literal true asks for a full scan. A missing value, 1 or "true" all pass false.
        auto s = m->scan(full && full->is_boolean() && full->get<bool>());
        if (!s) return remote::api_fail(s.error());
        return status_reply();
    });
    serve_edit("plugins.add", [](PluginManager& m, std::size_t rack, const json& args) -> ApiResult {
        auto uid = remote::arg_str(args, "uid");
        if (!uid) return std::unexpected(uid.error());
        // The returned key is only tested for success here; the caller gets the status reply
        // instead. A path that is not a string is passed on as no path.
        auto key = m.add_slot(rack, *uid, opt_string(args, "path"), remote::arg_opt_u64(args, "index"));
        if (!key) return remote::api_fail(key.error());
        return json(nullptr);
    });
    serve_edit("plugins.move", [](PluginManager& m, std::size_t rack, const json& args) -> ApiResult {
        auto key = remote::arg_u64(args, "key");
        if (!key) return std::unexpected(key.error());
        auto index = remote::arg_u64(args, "index");
        if (!index) return std::unexpected(index.error());
        return status_or(m.move_slot(rack, low32(*key), *index));
    });
    serve_edit("plugins.remove", [](PluginManager& m, std::size_t rack, const json& args) -> ApiResult {
        auto key = remote::arg_u64(args, "key");
        if (!key) return std::unexpected(key.error());
        return status_or(m.remove_slot(rack, low32(*key)));
    });
    serve_edit("plugins.bypass", [](PluginManager& m, std::size_t rack, const json& args) -> ApiResult {
        auto key = remote::arg_opt_u64(args, "key");
        BypassRequest request = BypassRequest::Toggle;
        // A missing or null "on" leaves the request at Toggle, while any other non-boolean is
        // refused, so a mistyped value cannot flip the bypass by accident.
        if (const json* on = member(args, "on"); on && !on->is_null()) {
            if (!on->is_boolean()) return remote::api_fail("\"on\" must be true or false");
            request = on->get<bool>() ? BypassRequest::On : BypassRequest::Off;
        }
        auto v = m.set_bypass(rack, key ? std::optional(low32(*key)) : std::nullopt, request);
        if (!v) return remote::api_fail(v.error());
        return json(nullptr);
    });
    serve_edit("plugins.configure", [](PluginManager& m, std::size_t rack, const json& args) -> ApiResult {
        auto fold = opt_string(args, "fold");
        auto mode = opt_string(args, "mode");
        std::optional<float> budget;
        if (const json* b = member(args, "budgetMs"); b && b->is_number()) budget = b->get<float>();
        // Values of the wrong type were already read as absent, so {"budgetMs": "5"} with nothing
        // else ends here. A number beside a mistyped fold passes, and the fold is then ignored.
        if (!fold && !mode && !budget) return remote::api_fail("nothing to change: give fold, mode or budgetMs");
        auto key = remote::arg_opt_u64(args, "key");
        return status_or(m.configure_rack(rack, key ? std::optional(low32(*key)) : std::nullopt, fold, mode, budget));
    });
    serve_edit("plugins.retry", [](PluginManager& m, std::size_t rack, const json& args) -> ApiResult {
        auto key = remote::arg_u64(args, "key");
        if (!key) return std::unexpected(key.error());
        return status_or(m.retry_slot(rack, low32(*key)));
    });
    remote::set_action_handler("plugins.params", [](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        auto m = plugin_manager();
        if (!m) return unavailable();
        auto rack = rack_arg(args);
        if (!rack) return std::unexpected(rack.error());
        auto key = remote::arg_u64(args, "key");
        if (!key) return std::unexpected(key.error());
        auto list = m->list_rack_params(*rack, low32(*key));
        if (!list) return remote::api_fail(list.error());
        return param_list_value(*list);
    });
    remote::set_action_handler("plugins.setParam", [](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        // Read before the manager is looked up, so a bad value is reported even when hosting is
        // off. The other actions here test for hosting first.
        auto value = remote::arg_f64(args, "value");
        if (!value) return std::unexpected(value.error());
        auto m = plugin_manager();
        if (!m) return unavailable();
        auto rack = rack_arg(args);
        if (!rack) return std::unexpected(rack.error());
        auto key = remote::arg_u64(args, "key");
        if (!key) return std::unexpected(key.error());
        auto param = remote::arg_u64(args, "param");
        if (!param) return std::unexpected(param.error());
        // The reply is built from the parameter info that set_param returns, not from the number
        // in the request.
        auto p = m->set_param(*rack, low32(*key), low32(*param), *value);
        if (!p) return remote::api_fail(p.error());
        return param_info_value(*p);
    });
    remote::set_action_handler("plugins.editor", [](const std::shared_ptr<ApiHub>&, const json& args) -> ApiResult {
        const json* open = member(args, "open");
        // Opening is the default: only a literal false closes the editor, and a missing or
        // non-boolean "open" counts as true.
        const bool want = !(open && open->is_boolean()) || open->get<bool>();
        auto m = plugin_manager();
        if (!m) return unavailable();
        auto rack = rack_arg(args);
        if (!rack) return std::unexpected(rack.error());
        auto key = remote::arg_u64(args, "key");
        if (!key) return std::unexpected(key.error());
        auto r = m->open_editor(*rack, low32(*key), want);
        if (!r) return remote::api_fail(r.error());
        return std::move(*r);
    });
}

void publish_plugin_api() {
    // Registered before the manager test, so that without hosting the actions exist and answer
    // with the unavailable error instead of being unknown.
    serve_plugin_actions();
    if (!plugin_manager()) return;
    shell::set_status_part("plugins", []() -> std::optional<json> {
        // Looked up again at each status request, because stop_module retires the manager while
        // this callback stays installed. The part is then simply left out.
        auto m = plugin_manager();
        if (!m) return std::nullopt;
        return automation::summarise_racks(plugins_racks_value(m->rack_states()));
    });
    // Numbers as its compact text reads back, as the tree or straight into the state's text.
    shell::set_state_part_writer("plugins", [](bnk::json::Writer* text, bnk::json::TreeWriter* tree) {
        auto m = plugin_manager();
        if (!m) return false;
        const auto s = m->snapshot();
        // One of the two writers has to be given: with no text writer the tree is used without a
        // test. When both are given, only the text is written. False means that nothing was
        // written, as happens once the manager is gone.
        if (!text) {
            tree->value(plugins_state_value(s));
            return true;
        }
        const bnk::json::TreeFloats as_text(*text, bnk::json::F32Tree::AsText);
        write_plugins_state(*text, s);
        return true;
    });
}

}  // namespace bnk::plugins
