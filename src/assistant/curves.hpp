#pragma once
// Target curves: the three built-in curves made afresh from a few numbers, and the list
// and lookup over them and the user's profiles that the assistant, the AI producer and
// take mastering share.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "assistant/library.hpp"

namespace bnk::assistant {

std::vector<ReferenceProfile> builtin_target_curves();
// The built-ins, then the user's profiles newest first.
std::vector<ReferenceProfile> list_target_curves(std::span<const ReferenceProfile> user);
// The first curve of that list whose name equals `name` ASCII case-insensitively.
std::optional<ReferenceProfile> find_target_curve(std::span<const ReferenceProfile> user, std::string_view name);
bool is_builtin_curve_name(std::string_view name);

}  // namespace bnk::assistant
