#pragma once
// What the control APIs' action handlers of automation share: the engine lookup, the
// "engine:params" announcement, the optional-argument readers and the section setter
// that turns an action's optional fields into a checked list of path changes.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "remote/hub.hpp"
#include "result.hpp"

namespace bnk::automation::api {

using remote::ApiError;
using remote::ApiHub;
using remote::ApiResult;

std::expected<std::shared_ptr<engine::EngineShared>, ApiError> need_engine(const ApiHub& hub);

// The reply of a module operation built by `build`; a writer failure is status 500.
template <class F>
ApiResult reply_value(F&& build) {
    try {
        return ApiResult(build());
    } catch (const std::exception& e) {
        return remote::api_fail(std::string("could not serialise the result: ") + e.what(), 500);
    }
}

// A module's JSON text as the reply value.
ApiResult parsed_reply(const std::string& text);

// Sends "engine:params" with the parameters (unless the hub's tap forwards the engine's
// own). A writer failure is status 500 and sends nothing.
std::expected<void, ApiError> announce_params(ApiHub& hub, const engine::EngineParams& params);

// A key that may be true, false, or absent/null (none); any other type is refused.
std::expected<std::optional<bool>, ApiError> arg_opt_bool(const nlohmann::json& args, std::string_view key);
// "on": its value, or the opposite of `current` when absent or null.
std::expected<bool, ApiError> arg_on_or_flip(const nlohmann::json& args, bool current);
// The member when `args` is an object and it is present and not null.
const nlohmann::json* present(const nlohmann::json& args, std::string_view key);

// Checks each given field of `fields` (in their order) on a copy of `params` and lists
// the changes "<prefix>.<field>"; absent and null fields are skipped. Errors: the path
// setter's text, or "nothing to change: give one of "a", "b"".
std::expected<engine::ChangeList, ApiError> patch_section_fields(engine::EngineParams params, std::string_view prefix,
                                                                 std::span<const std::string_view> fields,
                                                                 const nlohmann::json& args);

}  // namespace bnk::automation::api
