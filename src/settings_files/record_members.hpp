#pragma once
// The top-level members of the module files whose record is a JSON object. The start-up
// check of configuration files reads files before any module has loaded, and sits below
// the modules, so each module hands its file's name and members down (derived from its
// record's descriptor) and the module table registers them before the check runs: a file
// that holds none of its own members, or more of another file's, holds another file's
// content and is damaged.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::settings {

// A module file (directly in the data folder) and its record's top-level members,
// members written only when set or read but never written included.
struct RecordFile {
    std::string_view file;
    std::vector<std::string> members;
};

// Registers (or replaces, by name) a file's members.
void register_record_file(RecordFile f);
// Registers a module file directly in the data folder whose content the check does not
// tell apart (a list, or a record of no fixed members).
void register_module_file(std::string_view name);
// Whether `name` is a registered module file, of either kind: backups take a module
// file only under its exact name.
bool is_module_file(std::string_view name);

// The registered file names, sorted.
std::vector<std::string> object_record_files();
bool is_object_record_file(std::string_view name);

// Why the top-level value of `name` cannot be that file's record, or nothing when it
// may be: a value that is neither an object nor a non-empty array no longer than the
// record's members (the sequence form),
// or an object that holds members but none of its own ("holds none of its own
// settings"), or more members of another file than of its own ("holds the settings of
// other.json"). Files that are not object records are never refused.
std::optional<std::string> wrong_record_reason(std::string_view name, const nlohmann::json& value);

// Members of loaded records that their file's registered members lack ("engine.json:
// gain"), gathered as modules load their files; empty while every module registers the
// record it loads.
void note_record_members(std::string_view name, const std::vector<std::string>& members);
std::vector<std::string> unlisted_record_members();

}  // namespace bnk::settings
