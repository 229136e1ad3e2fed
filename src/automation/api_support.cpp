/*
 * Gives the action handlers their common steps: get the engine, read optional arguments, turn
 * fields into path changes and announce the result. Failures travel back as ApiError values in
 * std::expected, so a handler can return them as they are. The argument readers share one rule,
 * set by the member lookup: absent, null and a non-object argument value all count as not given.
 */
#include "automation/api_support.hpp"

#include <nlohmann/json.hpp>

#include "engine/params/params.hpp"
#include "remote/dispatch.hpp"

namespace bnk::automation::api {

using nlohmann::json;

// A hub without a context and a context without an engine give the same error. The caller receives
// its own shared_ptr, which keeps the engine alive while it works.
std::expected<std::shared_ptr<engine::EngineShared>, ApiError> need_engine(const ApiHub& hub) {
    if (!hub.context || !hub.context->engine)
        return std::unexpected(remote::module_unavailable(remote::unavailable::kEngine));
    return hub.context->engine;
}

ApiResult parsed_reply(const std::string& text) {
    // The last argument turns exceptions off, so bad text yields a discarded value to test for.
    auto v = json::parse(text, nullptr, false);
    if (v.is_discarded()) return remote::api_fail("could not serialise the result: the module's answer is not JSON", 500);
    return v;
}

std::expected<void, ApiError> announce_params(ApiHub& hub, const engine::EngineParams& params) {
    // Asked first, so the parameters are not serialised when nobody needs the event.
    if (!remote::after_action_events(hub)) return {};
    auto value = reply_value([&] { return params.to_value(); });
    if (!value) return std::unexpected(value.error());
    remote::emit_after_action(hub, "engine:params", *value);
    return {};
}

const json* present(const json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
}

std::expected<std::optional<bool>, ApiError> arg_opt_bool(const json& args, std::string_view key) {
    const json* v = present(args, key);
    if (!v) return std::optional<bool>{};
    if (!v->is_boolean()) return remote::api_fail("\"" + std::string(key) + "\" must be true or false");
    return std::optional<bool>(v->get<bool>());
}

// With current true, a missing "on" gives false; an explicit true stays true.
std::expected<bool, ApiError> arg_on_or_flip(const json& args, bool current) {
    auto on = arg_opt_bool(args, "on");
    if (!on) return std::unexpected(on.error());
    return on->value_or(!current);
}

// The prefix voice and the field enabled make the path voice.enabled. All fields go onto the same
// copy, so a later one is checked with the earlier ones in place, and the first refusal discards
// the whole list.
std::expected<engine::ChangeList, ApiError> patch_section_fields(engine::EngineParams params, std::string_view prefix,
                                                                 std::span<const std::string_view> fields,
                                                                 const json& args) {
    engine::ChangeList changes;
    for (auto field : fields) {
        const json* v = present(args, field);
        if (!v) continue;
        std::string path = std::string(prefix) + "." + std::string(field);
        if (auto ok = params.set_path(path, *v); !ok) return remote::api_fail(ok.error());
        changes.emplace_back(std::move(path), *v);
    }
    if (changes.empty()) {
        std::string text = "nothing to change: give one of ";
        for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? ", \"" : "\"") + std::string(fields[i]) + "\"";
        return remote::api_fail(text);
    }
    return changes;
}

}  // namespace bnk::automation::api
