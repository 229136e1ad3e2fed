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
        auto v = json::parse(soundboard_list_sounds(s), nullptr, false);
        if (!v.is_object()) return std::nullopt;
        json out = json::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            if (it.key() != "sounds" && it.key() != "recorder") out[it.key()] = it.value();
        if (auto rec = v.find("recorder"); rec != v.end() && rec->is_object())
            for (const char* k : {"recording", "device", "seconds", "maxSecs", "error"}) out[k] = rec->value(k, json(nullptr));
        return out;
    }));
}

}  // namespace bnk::soundboard
