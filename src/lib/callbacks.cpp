/*
 * Wraps the action dispatcher in a callable modules can hold; an empty dispatcher gives an error
 * naming the action.
 */
#include "lib/callbacks.hpp"

#include <nlohmann/json.hpp>

namespace bnk::lib {

std::function<Result<nlohmann::json>(const std::string&, const nlohmann::json&)> action_forwarder(ActionDispatch d) {
    return [d = std::move(d)](const std::string& name, const nlohmann::json& args) -> Result<nlohmann::json> {
        if (!d) return fail("unknown action: " + name);
        return d(name, args);
    };
}

}  // namespace bnk::lib
