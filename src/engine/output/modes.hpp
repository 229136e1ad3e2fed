#pragma once
// Output mode names: the rule every stored or requested mode name passes.
#include <string>
#include <string_view>

#include "result.hpp"

namespace bnk::engine::output {

inline constexpr std::size_t kMaxModeNameBytes = 80;

// The name trimmed of Unicode white space, or "Mode name is empty", "Mode name is too
// long (80 characters max)" (counted in bytes), "Mode name contains control characters".
Result<std::string> validate_mode_name(std::string_view name);

}  // namespace bnk::engine::output
