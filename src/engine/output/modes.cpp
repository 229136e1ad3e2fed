#include "engine/output/modes.hpp"

#include "engine/params_detail.hpp"

namespace bnk::engine::output {

Result<std::string> validate_mode_name(std::string_view name) {
    const std::string_view trimmed = detail::trim_unicode(name);
    if (trimmed.empty()) return fail("Mode name is empty");
    if (trimmed.size() > kMaxModeNameBytes) return fail("Mode name is too long (80 characters max)");
    const auto cps = detail::decode_utf8(trimmed);
    // Text that is not UTF-8 cannot be shown; it is refused like a control character.
    if (!cps) return fail("Mode name contains control characters");
    for (char32_t c : *cps)
        if (detail::is_control(c)) return fail("Mode name contains control characters");
    return std::string(trimmed);
}

}  // namespace bnk::engine::output
