#pragma once
// Value readers and text helpers shared by the path patchers of the parameter record.
// Each reader checks one JSON value against one rule and answers the value to store or
// the refusal sentence; none of them changes anything.
#include "result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::engine::detail {

using Names = std::initializer_list<std::string_view>;

// Segments split at every "."; empty segments count.
std::vector<std::string_view> split_path(std::string_view path);

// A 32-bit float as messages print it: shortest round-trip digits, plain notation,
// no kept ".0" ("-60", "0.1", "12000").
std::string msg_num(float v);

std::unexpected<std::string> unknown(std::string_view path);

// A JSON number (of any kind) as a 32-bit float; infinite when it overflows.
float number_as_f32(const nlohmann::json& v);

Result<bool> read_bool(std::string_view path, const nlohmann::json& v);
// Any JSON number as a finite 32-bit float within lo..hi.
Result<float> read_f32(std::string_view path, const nlohmann::json& v, float lo, float hi);
// read_f32, then no fractional part.
Result<std::int32_t> read_whole(std::string_view path, const nlohmann::json& v, std::int32_t lo, std::int32_t hi);
// read_f32, then whole and a multiple of 10.
Result<std::uint32_t> read_ms10(std::string_view path, const nlohmann::json& v, std::uint32_t lo, std::uint32_t hi);
Result<std::string> read_enum(std::string_view path, const nlohmann::json& v, Names names);
Result<std::string> read_enum(std::string_view path, const nlohmann::json& v, std::span<const std::string_view> names);
// null or "" for none; any other string unchanged.
Result<std::optional<std::string>> read_device(std::string_view path, const nlohmann::json& v);
// null or "" for none; a plain file name of at most max_bytes bytes.
Result<std::optional<std::string>> read_file_name(std::string_view path, const nlohmann::json& v,
                                                  std::size_t max_bytes);
// Modulator slot numbers: their own texts, no "(got ...)".
Result<float> read_slot_f32(std::string_view path, const nlohmann::json& v, float lo, float hi);

// UTF-8 helpers. decode_utf8 answers nothing for malformed text.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view s);
bool is_unicode_space(char32_t c);
bool is_control(char32_t c);  // U+0000..U+001F and U+007F..U+009F
// Trims Unicode white space at both ends (the text must be valid UTF-8).
std::string_view trim_unicode(std::string_view s);
// Lower-cases by the simple Unicode case mapping.
std::string to_lower_utf8(std::string_view s);

template <class T>
Status assign(Result<T>&& r, T& out) {
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

}  // namespace bnk::engine::detail
