// The co-host section's own value rules: guest names and devices, and numbers whose
// non-finite values get the range sentence. A guest's strip takes the main chain's rules
// through the strip's path list (engine/readers.cpp).
#include "engine/params/params.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/params/params_rules.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace bnk::engine::rules {

using namespace engine::detail;

namespace detail_ {

Result<std::string> guest_name(std::string_view path, const Json& v) {
    if (!v.is_string()) return fail(fmt::format("{} needs a name", path));
    auto refuse = [&] { return fail(fmt::format("{}: a name of 1 to 40 characters", path)); };
    const auto& raw = v.get_ref<const std::string&>();
    if (!decode_utf8(raw)) return refuse();
    const std::string_view t = trim_unicode(raw);
    const auto cps = decode_utf8(t);
    if (cps->empty() || cps->size() > 40) return refuse();
    for (char32_t c : *cps)
        if (is_control(c)) return refuse();
    return std::string(t);
}

// Null, or a text that is empty or only white space, clears the device; any other text is
// kept exactly as given.
Result<std::optional<std::string>> guest_device(std::string_view path, const Json& v) {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return fail(fmt::format("{} needs a device name or null", path));
    const auto& s = v.get_ref<const std::string&>();
    if (trim_unicode(s).empty()) return std::optional<std::string>{};
    return std::optional<std::string>{s};
}

Result<float> guest_number(std::string_view path, const Json& v, float lo, float hi) {
    if (!v.is_number()) return fail(fmt::format("{} needs a number", path));
    // Non-finite values are refused with the range text here.
    const float f = number_as_f32(v);
    if (!(f >= lo && f <= hi))
        return fail(fmt::format("{} must be between {} and {} (got {})", path, msg_num(lo), msg_num(hi), msg_num(f)));
    return f;
}

}  // namespace detail_

Status special::cohost_align(CohostSettings& c, const Check&, std::string_view p, const Json& v) {
    if (!v.is_string()) return fail(fmt::format("{} needs a string", p));
    const auto& t = v.get_ref<const std::string&>();
    if (t != "auto" && t != "off") return fail(fmt::format("{} must be auto or off", p));
    c.align = t;
    return {};
}

}  // namespace bnk::engine::rules
