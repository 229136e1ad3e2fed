#pragma once
// Adding members to JSON text that a writer made, without reading it into a tree (a
// tree would lose the record's own member order and the writer's number forms).
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace bnk::json {

// `text` (one valid JSON value) with the members of `extras` added to the objects at
// the same key paths: every member of an extras object that the text's object lacks is
// appended at its end, in `layout`; an extras object whose key the text also holds as
// an object is merged into it the same way. Objects inside arrays are never touched,
// and no object is created where the text has none. Text that is not an object, or
// extras that are not an object, give `text` unchanged.
std::string add_missing_members(std::string_view text, const nlohmann::json& extras, Layout layout);

}  // namespace bnk::json
