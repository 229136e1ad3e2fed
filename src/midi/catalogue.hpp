#pragma once
// What MIDI can drive: the learnable parameters with their ranges, units, groups and
// scales, the actions, the mappable commands with the names they take, the modes.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::shell {
class App;
}

namespace bnk::midi {

struct ParamSpec {
    std::string path, label, group;
    float min = 0.0f, max = 1.0f;
    bool log = false;
    std::string unit;
};

// The 90 built-in rows, fresh on every call.
std::vector<ParamSpec> learnable_param_specs();
// The range and scale of `path`: a generic 0..1 one for a plug-in parameter path, or none.
std::optional<ParamSpec> lookup_param_spec(std::string_view path);

struct PluginParamPath {
    std::string rack;  // "micPre", "micPost", "speakers"
    std::uint32_t slot = 0;
    std::optional<std::uint32_t> param;  // none: the slot's bypass switch
};
// "plugin.<rack>.<slot>.<param|bypass>"; "mic" and "post" stand for micPre and micPost.
std::optional<PluginParamPath> parse_plugin_param_path(std::string_view path);

nlohmann::json param_spec_value(const ParamSpec& s);
// The catalogue answer {params, actions, commands, modes}; `app` (may be null) reaches
// the modules that know the names.
nlohmann::json midi_targets_action(const std::shared_ptr<shell::App>& app);

}  // namespace bnk::midi
