#pragma once
// Key setters derived from a record's descriptor: a settable field's entry carries the
// rule its new value is checked by, so the key, its JSON field and its rule are written
// once, and the setter and the list of settable keys follow from the descriptor:
//
//     static const FieldDesc<Perf> fields[] = {
//         field<&Perf::idle>("idle", Presence::Defaulted, flag()),
//         field<&Perf::minutes>("minutes", Presence::Defaulted, whole(1, 240, kMinuteTexts)),
//         field<&Perf::host>("host", Presence::Defaulted, own<&host_value>()),
//         field<&Perf::version>("version", Presence::Defaulted),  // no key sets it
//     };
//     ...
//     return apply_key(descriptor_of<Perf>(), perf, key, value,
//                      "Unknown performance setting \"{0}\" (known: {1})");
//
// A dotted key reaches into a described sub-record (sub()) or an entry's own function
// (below<&fn>()); the texts name the whole key as sent.
//
// Needs the full <nlohmann/json.hpp>; include it only in .cpp files.
#include "json/excerpt.hpp"
#include "json/reader_record.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bnk::json {

// The two refusal texts of a rule (see KeyRule for their arguments).
struct KeyTexts {
    std::string_view wrong_type;
    std::string_view refused{};
};

inline constexpr std::string_view kTrueOrFalse = "{0} must be true or false";

// A rule of a kind the mechanism checks itself.
template <KeyKind K>
struct Rule {
    KeyRule rule{};
};

constexpr Rule<KeyKind::Flag> flag(std::string_view wrong_type = kTrueOrFalse) {
    return {{KeyKind::Flag, 0, 0, {}, wrong_type}};
}
constexpr Rule<KeyKind::Whole> whole(double lo, double hi, KeyTexts t) {
    return {{KeyKind::Whole, lo, hi, {}, t.wrong_type, t.refused}};
}
constexpr Rule<KeyKind::Number> number(double lo, double hi, KeyTexts t) {
    return {{KeyKind::Number, lo, hi, {}, t.wrong_type, t.refused}};
}
constexpr Rule<KeyKind::NumberF32> number_f32(double lo, double hi, KeyTexts t) {
    return {{KeyKind::NumberF32, lo, hi, {}, t.wrong_type, t.refused}};
}
constexpr Rule<KeyKind::Names> one_of(std::span<const std::string_view> names, KeyTexts t) {
    return {{KeyKind::Names, 0, 0, names, t.wrong_type, t.refused}};
}
constexpr Rule<KeyKind::Sub> sub() { return {{KeyKind::Sub}}; }

// The entry's own function decides, given the rule's range, names and texts if any:
//     Result<F> fn(std::string_view key, const nlohmann::json&)   the member takes the value
//     Result<F> fn(const KeyRule&, std::string_view key, const nlohmann::json&)
//     Status fn(R&, const KeyRule&, const KeyCall&)               a change beyond the member
template <auto Fn>
struct OwnRule {
    KeyRule rule{};
};

template <auto Fn, KeyKind K = KeyKind::None>
constexpr OwnRule<Fn> own(Rule<K> r = {}) {
    r.rule.kind = KeyKind::Own;
    return {r.rule};
}

// The own function `Status fn(R&, const KeyRule&, const KeyCall&)` of the keys below the
// entry's ("tracks.2.muted"): called for the entry's key and a dot, call.rest after it.
template <auto Fn, KeyKind K = KeyKind::None>
constexpr OwnRule<Fn> below(Rule<K> r = {}) {
    r.rule.kind = KeyKind::Below;
    return {r.rule};
}

// ---- checks (also for own functions) ---------------------------------------------------

// A rule's text with its arguments.
std::string key_text(std::string_view text, std::string_view key);
std::string key_text(std::string_view text, std::string_view key, std::uint64_t lo, std::uint64_t hi);
std::string key_text(std::string_view text, std::string_view key, double lo, double hi);
std::string key_text(std::string_view text, std::string_view key, std::string_view names, std::string_view given);

// The names with ", " between them.
std::string joined(std::span<const std::string_view> names);

Result<bool> flag_value(const KeyRule& r, std::string_view key, const nlohmann::json& v);
// JSON integers of zero or more (no fraction, no exponent, no other type).
Result<std::uint64_t> whole_value(const KeyRule& r, std::string_view key, const nlohmann::json& v);
Result<double> number_value(const KeyRule& r, std::string_view key, const nlohmann::json& v);
Result<float> number_f32_value(const KeyRule& r, std::string_view key, const nlohmann::json& v);
Result<std::string> name_value(const KeyRule& r, std::string_view key, const nlohmann::json& v);

// ---- the mechanism -----------------------------------------------------------------------

constexpr bool takes_rest(const KeyRule& r) { return r.kind == KeyKind::Sub || r.kind == KeyKind::Below; }

// The entry of `key` alone (dotted false) or of `key` and a dot: one key may be set whole
// by one entry and below by another ("outputs" and "outputs.main").
template <class R>
const FieldDesc<R>* find_settable(const RecordDesc<R>& d, std::string_view key, bool dotted) {
    for (const auto* list : {&d.fields, &d.set_only})
        for (const FieldDesc<R>& f : *list)
            if (f.set && f.key == key && takes_rest(f.rule) == dotted) return &f;
    return nullptr;
}

template <class R>
std::optional<Status> apply_key_below(const RecordDesc<R>& d, R& rec, std::string_view path, std::string_view at,
                                      const nlohmann::json& value) {
    const std::size_t dot = at.find('.');
    const bool dotted = dot != std::string_view::npos;
    const FieldDesc<R>* f = find_settable(d, at.substr(0, dot), dotted);
    if (!f) return std::nullopt;
    return f->set(rec, f->rule, KeyCall{path, dotted ? at.substr(dot + 1) : std::string_view{}, value});
}

// The change of `key` to `value` checked by its entry's rule and made on `rec`, or
// nothing where no settable key matches (exact, whole, case-sensitive). A refused change
// leaves the member as it was.
template <class R>
std::optional<Status> apply_key(const RecordDesc<R>& d, R& rec, std::string_view key, const nlohmann::json& value) {
    return apply_key_below(d, rec, key, key, value);
}

// The settable keys in descriptor order (the JSON fields', then the set-only entries'),
// each once; a sub-record is listed by its own key.
template <class R>
std::vector<std::string_view> settable_keys(const RecordDesc<R>& d) {
    std::vector<std::string_view> keys;
    for (const auto* list : {&d.fields, &d.set_only})
        for (const FieldDesc<R>& f : *list)
            if (f.set && std::find(keys.begin(), keys.end(), f.key) == keys.end()) keys.push_back(f.key);
    return keys;
}

// apply_key, an unknown key refused with `unknown` ({0} the key, {1} the settable keys).
template <class R>
Status apply_key(const RecordDesc<R>& d, R& rec, std::string_view key, const nlohmann::json& value,
                 std::string_view unknown) {
    if (auto st = apply_key(d, rec, key, value)) return std::move(*st);
    return fail(key_text(unknown, excerpt(key), joined(settable_keys(d)), {}));
}

template <class T>
std::optional<Status> refusal(Result<T>& r) {
    return Status(std::unexpected(std::move(r.error())));
}

// The member M changed by a rule of kind K.
template <auto M, KeyKind K>
std::optional<Status> set_by_rule(typename member_traits<decltype(M)>::record& rec, const KeyRule& r, const KeyCall& c) {
    using F = typename member_traits<decltype(M)>::type;
    if constexpr (K == KeyKind::Sub) {
        return apply_key_below(descriptor_of<F>(), rec.*M, c.path, c.rest, c.value);
    } else {
        auto v = [&] {
            if constexpr (K == KeyKind::Flag) return flag_value(r, c.path, c.value);
            else if constexpr (K == KeyKind::Whole) return whole_value(r, c.path, c.value);
            else if constexpr (K == KeyKind::Number) return number_value(r, c.path, c.value);
            else if constexpr (K == KeyKind::NumberF32) return number_f32_value(r, c.path, c.value);
            else return name_value(r, c.path, c.value);
        }();
        if (!v) return refusal(v);
        rec.*M = static_cast<F>(std::move(*v));
        return Status{};
    }
}

// The member M, or the record, changed by the own function Fn.
template <auto M, auto Fn>
std::optional<Status> set_by_own(typename member_traits<decltype(M)>::record& rec, const KeyRule& r, const KeyCall& c) {
    using Rec = typename member_traits<decltype(M)>::record;
    if constexpr (std::is_invocable_v<decltype(Fn), Rec&, const KeyRule&, const KeyCall&>) {
        return Fn(rec, r, c);
    } else {
        auto v = [&] {
            if constexpr (std::is_invocable_v<decltype(Fn), const KeyRule&, std::string_view, const nlohmann::json&>)
                return Fn(r, c.path, c.value);
            else
                return Fn(c.path, c.value);
        }();
        if (!v) return refusal(v);
        rec.*M = std::move(*v);
        return Status{};
    }
}

template <class R, auto Fn>
std::optional<Status> set_only_by(R& rec, const KeyRule& r, const KeyCall& c) {
    return Fn(rec, r, c);
}

// A field changed by key through a rule of the mechanism's (read and written by the codec
// family C, as field() without a rule).
template <auto M, template <class> class C = Codec, KeyKind K>
constexpr FieldDesc<typename member_traits<decltype(M)>::record> field(std::string_view key, Presence p, Rule<K> r,
                                                                       Omit omit = Omit::Never) {
    using F = typename member_traits<decltype(M)>::type;
    static_assert(K != KeyKind::None && K != KeyKind::Own && K != KeyKind::Below);
    if constexpr (K == KeyKind::Flag) static_assert(std::same_as<F, bool>);
    if constexpr (K == KeyKind::Whole) static_assert(std::integral<F> && !std::same_as<F, bool>);
    if constexpr (K == KeyKind::Number || K == KeyKind::NumberF32) static_assert(std::floating_point<F>);
    if constexpr (K == KeyKind::Names) static_assert(std::same_as<F, std::string>);
    if constexpr (K == KeyKind::Sub) static_assert(Described<F>);
    auto f = field<M, C>(key, p, omit);
    f.rule = r.rule;
    f.set = &set_by_rule<M, K>;
    return f;
}

// A field changed by key through its own function.
template <auto M, template <class> class C = Codec, auto Fn>
constexpr FieldDesc<typename member_traits<decltype(M)>::record> field(std::string_view key, Presence p, OwnRule<Fn> r,
                                                                       Omit omit = Omit::Never) {
    auto f = field<M, C>(key, p, omit);
    f.rule = r.rule;
    f.set = &set_by_own<M, Fn>;
    return f;
}

// A key the setter takes that is no JSON field: `Status fn(R&, const KeyRule&, const KeyCall&)`.
template <class R, auto Fn>
constexpr FieldDesc<R> set_only(std::string_view key, OwnRule<Fn> r) {
    FieldDesc<R> f{key, Presence::Defaulted, nullptr, nullptr};
    f.rule = r.rule;
    f.set = &set_only_by<R, Fn>;
    return f;
}

}  // namespace bnk::json
