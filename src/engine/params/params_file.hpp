#pragma once
// engine.json: the engine parameters kept across runs. Saving replaces the file
// atomically; loading keeps whatever still reads and then rebuilds the record from the
// defaults through the dotted-path checks, so a value the program would refuse today
// never reaches the engine from an old or edited file. Loading never writes the file.
#include "engine/params/params.hpp"
#include "result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include "settings_files/record_members.hpp"

namespace bnk::engine {

// engine.json's name and top-level members, for the start-up check of the files.
settings::RecordFile engine_record_file();

// <application data>/engine.json, or nothing when that folder cannot be located.
std::optional<std::filesystem::path> engine_params_path();

// Errors: "No configuration directory available", "Could not create {}: {}",
// "Could not write {}: {}", "Could not replace {}: {}".
Status save_engine_params(const EngineParams& params);
Status save_engine_params_to(const std::filesystem::path& path, const EngineParams& params);

// The loaded record, or nothing when there is no usable file (the caller then uses
// EngineParams::defaults()).
std::optional<EngineParams> load_engine_params();
std::optional<EngineParams> load_engine_params_from(const std::filesystem::path& path);
// The record in `text` as engine.json is read: fields that do not read take their
// defaults; an error only when the text cannot be used at all.
Result<EngineParams> read_engine_params_lenient(std::string_view text);

// The defaults with every value of `read` that the path checks accept. Records read
// from outside sources (files, payloads, snapshots) reach the engine only through this:
// bypass, monitorRaw and the live-only fields end at their defaults.
EngineParams sanitize_engine_params(const EngineParams& read);

}  // namespace bnk::engine
