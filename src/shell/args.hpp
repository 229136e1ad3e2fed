#pragma once
// The argument reader of command handlers. A handler takes its parameters one by one
// in its declared order; the first that fails answers the call with one of these texts:
//   missing key:   "command <name> missing required key <key>"
//   null value:    "command <name> expected a value for key <key>, which may not be null"
//   wrong type:    "invalid args `<key>` for command `<name>`: <reason>"
//   bytes payload: "command <name> expected a value for key <key> but the IPC call used a bytes payload"
//   no state:      missing_state_text(<param>, <name>)
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "result.hpp"
#include "shell/invoke.hpp"

namespace bnk::shell {

std::string missing_key_text(std::string_view command, std::string_view key);
std::string null_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view key, std::string_view command, std::string_view reason);
std::string bytes_payload_text(std::string_view command, std::string_view key);
// The text for a state object that start-up never registered (its module is not
// running in this process).
std::string missing_state_text(std::string_view param, std::string_view command);

// How a JSON value reads as T: nothing on success, else the reason.
// Extend by overloading read_arg(const nlohmann::json&, T&) in T's namespace.
namespace argread {
std::string type_reason(const nlohmann::json& v, std::string_view expected);
}  // namespace argread

std::optional<std::string> read_arg(const nlohmann::json& v, bool& out);
std::optional<std::string> read_arg(const nlohmann::json& v, std::string& out);
std::optional<std::string> read_arg(const nlohmann::json& v, float& out);
std::optional<std::string> read_arg(const nlohmann::json& v, double& out);
std::optional<std::string> read_arg(const nlohmann::json& v, nlohmann::json& out);
std::optional<std::string> read_integer(const nlohmann::json& v, std::int64_t lo, std::uint64_t hi,
                                        std::string_view type_name, std::int64_t& signed_out,
                                        std::uint64_t& unsigned_out);

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
std::optional<std::string> read_arg(const nlohmann::json& v, I& out) {
    constexpr std::string_view name = std::is_signed_v<I>
        ? (sizeof(I) == 1 ? "i8" : sizeof(I) == 2 ? "i16" : sizeof(I) == 4 ? "i32" : "i64")
        : (sizeof(I) == 1 ? "u8" : sizeof(I) == 2 ? "u16" : sizeof(I) == 4 ? "u32" : "u64");
    std::int64_t s = 0;
    std::uint64_t u = 0;
    auto err = read_integer(v, static_cast<std::int64_t>(std::numeric_limits<I>::min()),
                            static_cast<std::uint64_t>(std::numeric_limits<I>::max()), name, s, u);
    if (err) return err;
    out = std::is_signed_v<I> ? static_cast<I>(s) : static_cast<I>(u);
    return std::nullopt;
}

template <class T>
std::optional<std::string> read_arg(const nlohmann::json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return std::nullopt;
    }
    T inner{};
    if (auto err = read_arg(v, inner)) return err;
    out = std::move(inner);
    return std::nullopt;
}

template <class T>
std::optional<std::string> read_arg(const nlohmann::json& v, std::vector<T>& out) {
    if (!v.is_array()) return argread::type_reason(v, "a sequence");
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
        T item{};
        if (auto err = read_arg(e, item)) return err;
        out.push_back(std::move(item));
    }
    return std::nullopt;
}

template <class T>
std::optional<std::string> read_arg(const nlohmann::json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return argread::type_reason(v, "a map");
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
        T item{};
        if (auto err = read_arg(it.value(), item)) return err;
        out.emplace(it.key(), std::move(item));
    }
    return std::nullopt;
}

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// Reads the named argument. A missing key, or a null, is an error unless T is
// std::optional, which then holds nothing.
template <class T>
Result<T> arg(const InvokeRequest& req, std::string_view key) {
    if (req.is_bytes()) return fail(bytes_payload_text(req.command, key));
    const nlohmann::json& args = req.args();
    const nlohmann::json* v = nullptr;
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) v = &*it;
    }
    if (!v) {
        if constexpr (detail::is_optional<T>::value) return T{};
        else return fail(missing_key_text(req.command, key));
    }
    if constexpr (!detail::is_optional<T>::value) {
        if (v->is_null()) return fail(null_key_text(req.command, key));
    }
    T out{};
    if (auto err = read_arg(*v, out)) return fail(invalid_arg_text(key, req.command, *err));
    return out;
}

}  // namespace bnk::shell
