#pragma once
// anticheat.json: the safe-mode setting and the journal of the applications safe mode
// moved, with the text forms of the setting and the selections safe mode makes.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::anticheat {

enum class AntiCheatMode { Off, Auto, Always };
std::string_view mode_text(AntiCheatMode m);

struct AppMove {
    std::string exe;
    std::string fromId;
    std::string fromName;
    std::string to;
    bool operator==(const AppMove&) const = default;
};

struct AntiCheatConfig {
    AntiCheatMode mode = AntiCheatMode::Auto;
    std::vector<AppMove> journal;
    bool operator==(const AntiCheatConfig&) const = default;
};

// anticheat.json's name and top-level members, for the start-up check of the files.
settings::RecordFile anticheat_record_file();

// Strict readers of the value tree: the config (object or array), the mode ("off",
// "auto", "always", or an object holding one of them with null) and one move.
Result<AntiCheatConfig> load_anticheat_config(const nlohmann::json& v);
Result<AntiCheatMode> load_anticheat_mode(const nlohmann::json& v);
Result<AppMove> load_app_move(const nlohmann::json& v);

// The file in the data folder, when there is one.
std::optional<std::filesystem::path> anticheat_config_path();
// The file's config, keeping what reads (byte-order marks skipped); defaults otherwise.
AntiCheatConfig load_anticheat_file(const std::optional<std::filesystem::path>& path);
// Pretty JSON, mode then journal.
std::string anticheat_config_text(const AntiCheatConfig& c);
// Writes the file; without a path nothing is written and it succeeds.
Status save_anticheat_config(const std::optional<std::filesystem::path>& path, const AntiCheatConfig& c);

// A mode named by a command or an action: "off"; "auto" or "automatic"; "always" or "on".
Result<AntiCheatMode> parse_safe_mode(std::string_view text);

// One per-application route, as the mixer reports it.
struct AppRoute {
    std::string app;
    std::string kind;  // "endpoint" for a route to one endpoint
    std::optional<std::string> endpointId;
    std::optional<std::string> endpointName;
};
struct EndpointRoute {
    std::string app;
    std::string endpointId;
    std::string endpointName;
};
std::vector<EndpointRoute> anticheat_endpoint_routes(const std::vector<AppRoute>& routes);
// The routes to the product's own speakers endpoint, as moves to `to`.
std::vector<AppMove> anticheat_own_speakers(const std::vector<EndpointRoute>& routes, const std::string& to);

// One application and where it is routed now (none: not routed).
struct RouteNow {
    std::string exe;
    std::optional<std::string> endpoint;
};
// The moves to put back, as (exe, fromId): those whose application has no route any
// more or still goes where safe mode sent it.
std::vector<std::pair<std::string, std::string>> anticheat_moves_to_undo(const std::vector<AppMove>& journal,
                                                                         const std::vector<RouteNow>& routes);

}  // namespace bnk::anticheat
