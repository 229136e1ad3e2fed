// The voice section's path list and its sanitiser, shared by engine.json loading and the
// voice presets; both follow the voice records' path lists.
#include "engine/params/params.hpp"
#include "engine/params/params_rules.hpp"

#include <nlohmann/json.hpp>

namespace bnk::engine {

namespace {

std::array<std::string_view, 46> written_voice_paths() {
    static std::vector<std::string> paths;
    std::string prefix = "voice.";
    rules::each_path(rules::rules_of<Voice>(), prefix, nullptr, [](const rules::PathInfo& p) {
        if (p.written) paths.push_back(p.path);
    });
    std::array<std::string_view, 46> out{};
    for (std::size_t i = 0; i < out.size() && i < paths.size(); ++i) out[i] = paths[i];
    return out;
}

}  // namespace

const std::array<std::string_view, 46> VOICE_PATHS = written_voice_paths();

void sanitize_voice(Voice& voice) {
    // A refused value leaves the field at its default.
    EngineParams fresh;
    rules::LoadCtx cx{fresh, "voice."};
    rules::load_fields(cx, rules::rules_of<Voice>(), &fresh.voice, params_voice_to_value(voice));
    voice = std::move(fresh.voice);
    voice.held = false;
}

}  // namespace bnk::engine
