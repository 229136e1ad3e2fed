#pragma once
// The fixes the check can make itself (the communications ducking choice, the
// enhancements switch of an endpoint), their undo, and "stacked-originals.json", the
// record of every value a fix replaced, so the user or the uninstaller can put it back.
// Fixes and undos load, change and save the file under one lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "stacked/report.hpp"

namespace bnk::platform {
class EndpointEffects;
}

namespace bnk::stacked {

inline constexpr std::string_view kOriginalsFile = "stacked-originals.json";

// The file's path, or none without an application-data folder.
std::optional<std::filesystem::path> stacked_originals_path();

// The records of a file's text, strictly: anything wrong anywhere gives none.
std::optional<std::vector<Change>> parse_stacked_originals(std::string_view text);
// The pretty file text {"changes": [...]}.
std::string stacked_originals_text(const std::vector<Change>& list);

// The recorded changes in file order; empty when the file is missing or unreadable.
std::vector<Change> load_stacked_originals();
Status save_stacked_originals(const std::vector<Change>& list);

// Appends unless the list already holds the target; tells whether it appended.
bool stacked_record_change(std::vector<Change>& list, const std::string& target, const std::string& label,
                           std::optional<std::uint32_t> original, const std::string& changed_at);
void stacked_forget_change(std::vector<Change>& list, std::string_view target);

// Local time, whole seconds, "Z" for a zero offset.
std::string stacked_change_stamp();

// The ducking value, or none when it is unset or cannot be read.
std::optional<std::uint32_t> read_ducking_preference(platform::EndpointEffects& fx);

// The fix of a target ("ducking" or "sysfx:{endpoint id}"): the message for the user,
// or why nothing was changed.
Result<std::string> stacked_apply_fix(platform::EndpointEffects& fx, std::string_view target, const std::string& label);
// Puts a recorded target back and forgets it.
Result<std::string> stacked_undo_change(platform::EndpointEffects& fx, std::string_view target);

}  // namespace bnk::stacked
