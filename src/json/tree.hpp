#pragma once
// Value trees straight from text, and UTF-8 checks shared by every module that takes
// text from outside.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace bnk::json {

// A 32-bit float widened to a JSON number as it is (the control APIs' status summaries);
// null when not finite.
nlohmann::json f32_json(float v);

// Parses one JSON document (white space only around it) into a value tree exactly as
// nlohmann::json::parse builds it: the same number kinds, a repeated key keeping its
// last value. Several times faster on large files. Nothing when the text is not valid
// JSON, nests deeper than `max_depth` containers, is not valid UTF-8, or holds a number
// that does not fit a double; the caller then asks nlohmann's parser for the reason.
std::optional<nlohmann::json> parse_tree(std::string_view text, int max_depth);

// Open objects and arrays that a value read from outside may hold at once. Copies,
// writers and readers of value trees recurse, so deeper values are refused first.
inline constexpr int kMaxNesting = 127;

// The first place where more than `max_depth` containers are open (outside strings):
// "recursion limit exceeded at line L column C" (byte column, from 1).
std::optional<std::string> nesting_fault(std::string_view text, int max_depth = kMaxNesting);

// Empties `value` (to null), freeing its nested values from the leaves up: the tree's
// own destructor first moves every nested value onto a stack of its own, which costs
// more than the freeing on the small trees of settings files.
void free_tree(nlohmann::json& value) noexcept;

// Whether a value tree holds more than `max_depth` containers inside each other; walks
// the tree without recursion.
bool nests_deeper(const nlohmann::json& value, int max_depth = kMaxNesting);

// Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed piece replaced by U+FFFD, one per offending byte.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace bnk::json
