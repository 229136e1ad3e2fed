#pragma once
// Output modes: named, stored copies of the whole speakers chain, one JSON file each in
// the "modes" folder; eight are built in. Loading a mode replaces the chain in one step.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/output/chain.hpp"
#include "result.hpp"

namespace bnk::json {
template <class R>
struct RecordDesc;
}

namespace bnk::engine::output {

class OutputEngine;
struct OutputParams;

inline constexpr std::size_t kMaxModeNameBytes = 80;
inline constexpr std::string_view kModesLog = "brannock_lib::engine::output::modes";

// The name trimmed of Unicode white space, or "Mode name is empty", "Mode name is too
// long (80 characters max)" (counted in bytes), "Mode name contains control characters".
Result<std::string> validate_mode_name(std::string_view name);

struct OutputMode {
    std::string name;
    std::string savedAt;  // "2025-03-07T09:05:00Z"; empty for a built-in taken from code
    bool builtIn = false;
    OutputChainSettings chain;
    bool operator==(const OutputMode&) const = default;
};

// The eight built-in names in list order.
extern const std::array<std::string_view, 8> BUILTIN_OUTPUT_MODES;
bool is_builtin_mode_name(std::string_view name);
// The chain of a built-in name (exact), or nothing.
std::optional<OutputChainSettings> builtin_mode_chain(std::string_view name);

// "Movie / Night" -> "Movie _ Night.json".
std::string mode_file_name(std::string_view name);
// The current UTC time as YYYY-MM-DDTHH:MM:SSZ (1970-01-01T00:00:00Z before 1970).
std::string now_utc_parts();

// The pretty text of a mode file (no final line break) and its reader.
std::string mode_file_text(const OutputMode& mode);
Result<OutputMode> parse_mode_text(std::string_view text);

// A readable mode file with a valid name (chain sanitised, name trimmed), or nothing.
std::optional<OutputMode> read_mode_file(const std::filesystem::path& path);
// The file that holds the mode named exactly `name`, or nothing.
std::optional<std::filesystem::path> find_mode_file(const std::filesystem::path& folder, std::string_view name);
// Every mode in list order; seeds the built-ins while the folder does not exist.
Result<std::vector<OutputMode>> list_output_modes(const std::filesystem::path& folder);
// Writes the mode into its present file or a new one; never over another mode's file.
Status save_mode_file(const std::filesystem::path& folder, const OutputMode& mode);
// A saved mode of that name, else the built-in; "No output mode named "{}"".
Result<OutputMode> resolve_output_mode(const std::filesystem::path& folder, std::string_view name);
// <application data>/modes.
Result<std::filesystem::path> modes_folder();

// Replaces the chain and the mode name, saves, publishes, announces. A manual load
// pauses auto-switch for its pause time and drops a pending candidate.
void apply_mode_chain(OutputEngine& engine, std::string_view name, const OutputChainSettings& chain, bool manual);
Result<OutputParams> load_output_mode(OutputEngine& engine, std::string_view name);
Result<OutputParams> step_output_mode(OutputEngine& engine, std::int32_t delta);

// The JSON text of a mode (the command's form) and of a list of modes.
std::string mode_json(const OutputMode& mode);
std::string modes_json(const std::vector<OutputMode>& modes);
// The value form for the control API; "could not serialise the result: {}" on failure.
Result<nlohmann::json> modes_to_value(const std::vector<OutputMode>& modes);
// The device choice after a mode was loaded: sourceDevice, outputDevice, mode, autoSwitchEnabled.
nlohmann::json serialize_output_selection(const OutputParams& params);

const bnk::json::RecordDesc<OutputMode>& record_descriptor(std::type_identity<OutputMode>);

}  // namespace bnk::engine::output
