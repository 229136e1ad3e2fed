#include "json/key_rules.hpp"

#include <fmt/format.h>

#include <cmath>

namespace bnk::json {

namespace {

std::string_view refusal_text(const KeyRule& r) { return r.refused.empty() ? r.wrong_type : r.refused; }

}  // namespace

std::string key_text(std::string_view text, std::string_view key) { return fmt::format(fmt::runtime(text), key); }

std::string key_text(std::string_view text, std::string_view key, std::uint64_t lo, std::uint64_t hi) {
    return fmt::format(fmt::runtime(text), key, lo, hi);
}

std::string key_text(std::string_view text, std::string_view key, double lo, double hi) {
    return fmt::format(fmt::runtime(text), key, lo, hi);
}

std::string key_text(std::string_view text, std::string_view key, std::string_view names, std::string_view given) {
    return fmt::format(fmt::runtime(text), key, names, given);
}

std::string joined(std::span<const std::string_view> names) {
    std::string out;
    for (std::string_view n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

Result<bool> flag_value(const KeyRule& r, std::string_view key, const nlohmann::json& v) {
    if (!v.is_boolean()) return fail(key_text(r.wrong_type, key));
    return v.get<bool>();
}

Result<std::uint64_t> whole_value(const KeyRule& r, std::string_view key, const nlohmann::json& v) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) n = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
    else return fail(key_text(r.wrong_type, key));
    const auto lo = static_cast<std::uint64_t>(r.lo), hi = static_cast<std::uint64_t>(r.hi);
    if (n < lo || n > hi) return fail(key_text(refusal_text(r), key, lo, hi));
    return n;
}

Result<double> number_value(const KeyRule& r, std::string_view key, const nlohmann::json& v) {
    if (!v.is_number()) return fail(key_text(r.wrong_type, key));
    const double d = v.get<double>();
    if (!(d >= r.lo && d <= r.hi)) return fail(key_text(refusal_text(r), key, r.lo, r.hi));
    return d;
}

Result<float> number_f32_value(const KeyRule& r, std::string_view key, const nlohmann::json& v) {
    if (!v.is_number()) return fail(key_text(r.wrong_type, key));
    const auto f = static_cast<float>(v.get<double>());
    if (!std::isfinite(f) || f < static_cast<float>(r.lo) || f > static_cast<float>(r.hi))
        return fail(key_text(refusal_text(r), key, r.lo, r.hi));
    return f;
}

Result<std::string> name_value(const KeyRule& r, std::string_view key, const nlohmann::json& v) {
    if (!v.is_string()) return fail(key_text(r.wrong_type, key, joined(r.names), {}));
    const auto& given = v.get_ref<const std::string&>();
    for (std::string_view n : r.names)
        if (n == given) return given;
    return fail(key_text(refusal_text(r), key, joined(r.names), excerpt(given)));
}

}  // namespace bnk::json
