/*
 * Reads JSON argument values into C++ variables and words the refusals a call gets. Each read_arg
 * here checks the value before writing `out` and returns nothing on success, else a reason, which
 * the arg template wraps with invalid_arg_text. The integer widths share read_integer, which gets
 * the type's limits from the header's template.
 */
#include "shell/args.hpp"

#include "json/reader.hpp"
#include "json/tree.hpp"

#include <fmt/format.h>

#include <cmath>

namespace bnk::shell {

// arg picks this when the key is absent and also when the payload is not a JSON object; a
// std::optional target comes back empty instead.
std::string missing_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string null_key_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {}, which may not be null", command, key);
}

std::string invalid_arg_text(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// arg tests for a bytes payload before anything else, so even a std::optional argument is refused
// with this text.
std::string bytes_payload_text(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                       key);
}

std::string missing_state_text(std::string_view param, std::string_view command) {
    return fmt::format("state for parameter `{}` of command `{}` is not registered: this part of Brannock is not running in this process",
                       param, command);
}

namespace argread {

std::string type_reason(const nlohmann::json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json::describe_value(v), expected);
}

}  // namespace argread

std::optional<std::string> read_arg(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) return argread::type_reason(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) return argread::type_reason(v, "a string");
    out = v.get_ref<const std::string&>();
    return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& v, double& out) {
    if (!v.is_number()) return argread::type_reason(v, "f64");
    out = v.get<double>();
    return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& v, float& out) {
    if (!v.is_number()) return argread::type_reason(v, "f32");
    out = static_cast<float>(v.get<double>());
    return std::nullopt;
}

std::optional<std::string> read_arg(const nlohmann::json& v, nlohmann::json& out) {
    // Copying a value recurses: refuse one that nests deeper than any file may.
    if (json::nests_deeper(v))
        return fmt::format("the value nests more than {} arrays or objects inside each other", json::kMaxNesting);
    out = v;
    return std::nullopt;
}

std::optional<std::string> read_integer(const nlohmann::json& v, std::int64_t lo, std::uint64_t hi,
                                        std::string_view type_name, std::int64_t& signed_out,
                                        std::uint64_t& unsigned_out) {
    // Must come before the signed test: is_number_integer is also true for unsigned values, and
    // 18446744073709551615 would turn negative as int64_t. For u8, hi is 255, so 300 is refused
    // here.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > hi) return fmt::format("invalid value: integer `{}`, expected {}", u, type_name);
        unsigned_out = u;
        // Values above the int64_t maximum wrap here; the integer template uses signed_out only
        // for signed types, whose hi rules them out.
        signed_out = static_cast<std::int64_t>(u);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        // JSON built from a C++ int can hold a non-negative value as signed, so both ends are
        // checked. For u8, lo is 0 and -1 is refused.
        if (s < lo || (s >= 0 && static_cast<std::uint64_t>(s) > hi)) {
            return fmt::format("invalid value: integer `{}`, expected {}", s, type_name);
        }
        signed_out = s;
        unsigned_out = static_cast<std::uint64_t>(s);
        return std::nullopt;
    }
    // Floating-point numbers end here too: 2.0 is refused, not converted.
    return argread::type_reason(v, type_name);
}

}  // namespace bnk::shell
