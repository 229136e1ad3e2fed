#pragma once
// Ducking rules and ducking.json: while something is audible (an application, the
// user's voice, a call, the soundboard), other applications go down by some decibels.
// The rule checks of an added rule, the list operations, the file form and its reader.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
class Writer;
class TreeWriter;
}  // namespace bnk::json

namespace bnk::mixer {

enum class DuckTrigger { App, MyVoice, IncomingVoice, Soundboard };
enum class DuckMode { Duck, Unmask };

std::string_view trigger_name(DuckTrigger t);
std::string_view mode_name(DuckMode m);

// "everythingElse" or a list of executable names.
struct DuckTargets {
    bool everythingElse = true;
    std::vector<std::string> exes;

    static DuckTargets everything() { return {}; }
    static DuckTargets list(std::vector<std::string> names) { return {false, std::move(names)}; }
    bool operator==(const DuckTargets&) const = default;
};

struct DuckRule {
    std::string id;
    DuckTrigger trigger = DuckTrigger::App;
    std::string priorityExe;
    DuckTargets targetExes;
    float amountDb = 0.0f;
    float thresholdDb = 0.0f;
    float attackMs = 0.0f;
    float releaseMs = 0.0f;
    float holdMs = 300.0f;
    bool enabled = true;
    DuckMode mode = DuckMode::Duck;

    bool operator==(const DuckRule&) const = default;
};

struct DuckingConfig {
    bool enabled = true;
    std::vector<DuckRule> rules;

    bool operator==(const DuckingConfig&) const = default;
};

// ducking.json's name and top-level members, for the start-up check of the files.
settings::RecordFile ducking_record_file();

// The greatest attack the checks take, in ms.
inline constexpr float kMaxAttackMs = 10000.0f;

// Checks and normalises a rule to add (trims and lower-cases names, gives an empty id
// "rule-<unix ms>"); the first failing check's sentence, nothing changed.
Result<DuckRule> check_duck_rule(DuckRule rule, std::uint64_t now_unix_ms);
// Replaces the first rule with the same id in place, else appends.
void put_duck_rule(DuckingConfig& c, DuckRule rule);
// Removes every rule with that id; the sentence when none had it.
Status delete_duck_rule(DuckingConfig& c, std::string_view id);

// Strict value readers; type errors name "struct DuckRule" and "struct DuckingConfig".
Result<DuckRule> read_duck_rule(const nlohmann::json& v);
Result<DuckingConfig> read_ducking_config(const nlohmann::json& v);
// The JSON value forms ({"enabled", "rules"} and the eleven keys of a rule).
nlohmann::json duck_rule_value(const DuckRule& r);
nlohmann::json ducking_config_value(const DuckingConfig& c);
std::string ducking_config_text(const DuckingConfig& c);
// The rule's JSON form into a writer (the state and scene writers nest it).
void write_duck_rule(bnk::json::Writer& w, const DuckRule& r);
void write_duck_rule(bnk::json::TreeWriter& w, const DuckRule& r);

DuckingConfig load_ducking_config(const std::filesystem::path& path);
Status save_ducking_config(const std::filesystem::path& path, const DuckingConfig& c);

}  // namespace bnk::mixer

template <>
struct bnk::settings::JsonRecord<bnk::mixer::DuckingConfig> {
    static bnk::mixer::DuckingConfig defaults() { return {}; }
    static nlohmann::json to_value(const bnk::mixer::DuckingConfig& c);
    static Result<bnk::mixer::DuckingConfig> read_value(const nlohmann::json& v) {
        return bnk::mixer::read_ducking_config(v);
    }
};
