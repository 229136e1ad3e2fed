#pragma once
// Auto-switch rules: which output mode to use while an application is in front. The
// rules are part of output.json; this file holds the record, its JSON forms and the
// check every new or loaded list goes through.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "result.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
template <class R>
struct RecordDesc;
}  // namespace bnk::json

namespace bnk::engine::output {

struct AutoRule {
    std::string exe;   // "cs2.exe": trimmed, ASCII lower case, no folder
    std::string mode;  // a mode name, trimmed
    bool operator==(const AutoRule&) const = default;
};

inline constexpr std::size_t kMaxAutoRules = 64;

// The checked, normalised list, or the first failure's message; `path` names the list
// in messages ("autoSwitch[2].exe needs a string").
Result<std::vector<AutoRule>> parse_autoswitch_rules(std::string_view path, const nlohmann::json& value);

// The reader of the stored form (objects {exe, mode} or pairs of strings), unchecked.
Result<std::vector<AutoRule>> read_auto_rules(const nlohmann::json& value);
// The value form: an array of objects {exe, mode}.
nlohmann::json serialize_auto_rule(const std::vector<AutoRule>& rules);
// The `autoSwitch` entry of output.json (the writer's current key already written).
void write_autoswitch_entry(bnk::json::Writer& w, const std::vector<AutoRule>& rules);
void write_autoswitch_entry(bnk::json::TreeWriter& w, const std::vector<AutoRule>& rules);

const bnk::json::RecordDesc<AutoRule>& record_descriptor(std::type_identity<AutoRule>);

}  // namespace bnk::engine::output
