/*
 * Publishes the soundboard's JSON record under the key "soundboard", through a weak reference, so
 * the publication alone does not keep the module's state alive.
 */
#include "soundboard/api.hpp"

#include <nlohmann/json.hpp>

#include "shell/api_parts.hpp"
#include "shell/app.hpp"
#include "soundboard/mod.hpp"

namespace bnk::soundboard {

using nlohmann::json;

void publish_api_parts(shell::App& app) {
    auto sb = app.try_state<SoundboardState>();
    if (!sb) return;
    shell::set_state_part("soundboard", shell::weak_part(sb, [](SoundboardState& s) -> std::optional<json> {
        return soundboard_state_part(s);
    }));
}

}  // namespace bnk::soundboard
