#pragma once
// Readers of the engine parameter record and its sections from JSON text (a stream
// reader positioned before the value) and from a parsed value tree. Both forms accept
// the same documents: object or array form, unknown keys skipped, every section's own
// required keys and defaults. They only read: no ranges, no allowed-name lists, no
// repairs (values that reach the engine go through EngineParams::set_path, see
// sanitize_engine_params in engine/params_file.hpp).
//
// Every record type of engine/params.hpp has
//   read_json_text<T>(reader)   read_json_value<T>(tree)   match_field<T>(key)
// and the list element types (EqBand, HarmonyVoice, ModSlot, CohostMic) have
//   read_list_json_text<T>(reader)   read_list_json_value<T>(tree).
#include "engine/params/params.hpp"
#include "json/reader.hpp"
#include "result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace bnk::engine {

template <class T>
json::ReadResult<T> read_json_text(json::TextReader& reader);
template <class T>
json::ReadResult<T> read_json_value(const nlohmann::json& value);
template <class T>
json::ReadResult<std::vector<T>> read_list_json_text(json::TextReader& reader);
template <class T>
json::ReadResult<std::vector<T>> read_list_json_value(const nlohmann::json& value);

// The field position (declaration order, from 0) of `key`, or nothing for a key to skip.
template <class T>
std::optional<std::size_t> match_field(std::string_view key);

// The co-host section from a value tree (the value-form reader of the section).
json::ReadResult<CohostSettings> deserialize_cohost_settings(const nlohmann::json& value);

// Moves `reader` (at the start of a record's text) to the value of its top-level member
// `key`, reading past the members before it without building them; false when the text
// is not an object or has no such member. For listeners that need one part of a record.
bool seek_member(json::TextReader& reader, std::string_view key);

// Whole documents: the record, then only white space. Errors carry their position.
Result<EngineParams> read_engine_params_text(std::string_view text);
Result<EngineParams> read_engine_params_value(const nlohmann::json& value);
Result<Voice> read_voice_text(std::string_view text);

}  // namespace bnk::engine
