#pragma once
// The record of routing.json: the applications routed to an endpoint of their own.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "result.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
class Writer;
}  // namespace bnk::json

namespace bnk::settings {

struct AppRule {
    std::string exe;       // the application's executable name ("discord.exe")
    std::string target;    // where the application is routed
    std::string added_at;  // when the rule was added, as text ("addedAt")

    bool operator==(const AppRule&) const = default;
};

struct Rules {
    std::vector<AppRule> apps;

    bool operator==(const Rules&) const = default;
};

// routing.json's name and top-level members, for the start-up check of the files.
RecordFile routing_record_file();

// Writes {"apps": [{"exe", "target", "addedAt"}, ...]}, from the records' descriptors.
void write_json(bnk::json::Writer& w, const AppRule& rule);
void write_json(bnk::json::Writer& w, const Rules& rules);

// Strict readers of the value form. Object or positional array form; keys they do not
// know are ignored; error texts name "struct Rules" and "struct AppRule".
Result<AppRule> read_app_rule(const nlohmann::json& value);
Result<Rules> read_rules(const nlohmann::json& value);

template <>
struct JsonRecord<Rules> {
    static Rules defaults() { return {}; }
    static nlohmann::json to_value(const Rules& rules);
    static Result<Rules> read_value(const nlohmann::json& value) { return read_rules(value); }
};

// routing.json at `path`, kept as far as it reads (never fails).
Rules lenient_load_routing(const std::filesystem::path& path);

}  // namespace bnk::settings
