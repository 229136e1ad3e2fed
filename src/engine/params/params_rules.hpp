#pragma once
// Path rules of the engine's records (engine.json's in engine/readers.cpp, output.json's in
// engine/output/chain.cpp and params.cpp). Each record lists its entries once:
// an entry is the JSON field (key, member, presence) together with the rule the dotted-path
// setter checks it by (kind, range, names, file-name length, or the entry's own function),
// and how the load pass takes it from a file. The JSON forms, the dotted-path setters
// (EngineParams::set_path, apply_output_path) and the load passes are derived from these lists.
//
// Include only in the .cpp files that define or walk the lists (it needs the full JSON header).
#include "engine/params/params.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/params/params_records.hpp"

#include "json/excerpt.hpp"
#include "json/reader_record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bnk::engine::rules {

using Json = nlohmann::json;
using Seg = std::string_view;
using Segs = std::span<const Seg>;

// What a leaf value must be; the refusal sentences are those of the detail:: readers.
enum class Kind : std::uint8_t {
    Bool,
    Number,       // finite, lo..hi inclusive
    Whole,        // Number without a fractional part
    Ms10,         // Whole and a multiple of 10
    SlotNumber,   // lo..hi, one sentence for every refusal
    GuestNumber,  // lo..hi, a non-finite value refused with the range sentence
    Names,        // one of names
    Device,       // null or "" for none
    FileName,     // null or "" for none, a plain file name of at most max_bytes bytes
    GuestName,    // 1 to 40 characters after trimming
    GuestDevice,  // null or blank for none
    Own,          // the entry's own function (or the sub-record's place) decides
};

struct Check {
    Kind kind = Kind::Own;
    float lo = 0, hi = 0;
    std::span<const std::string_view> names{};
    std::size_t max_bytes = 0;
};

constexpr Check boolean() { return {Kind::Bool}; }
constexpr Check number(float lo, float hi) { return {Kind::Number, lo, hi}; }
constexpr Check whole(float lo, float hi) { return {Kind::Whole, lo, hi}; }
constexpr Check ms10(float lo, float hi) { return {Kind::Ms10, lo, hi}; }
constexpr Check slot_number(float lo, float hi) { return {Kind::SlotNumber, lo, hi}; }
constexpr Check guest_number(float lo, float hi) { return {Kind::GuestNumber, lo, hi}; }
constexpr Check one_of(std::span<const std::string_view> names) { return {Kind::Names, 0, 0, names}; }
constexpr Check device() { return {Kind::Device}; }
constexpr Check file_name(std::size_t max_bytes) { return {Kind::FileName, 0, 0, {}, max_bytes}; }
constexpr Check guest_name() { return {Kind::GuestName}; }
constexpr Check guest_device() { return {Kind::GuestDevice}; }
constexpr Check own() { return {}; }

// How the load pass takes a field from a file.
enum class Load : std::uint8_t {
    Checked,     // through its path rule; a refused value leaves the default
    Kept,        // as read, unchecked
    Skipped,     // never from a file
    Late,        // through its path rule, after the record's other fields
    SameLength,  // a list through its rules when it has the full length; otherwise the defaults
    Every,       // a list through its rules, every element the value holds (the setter refuses extras)
};

// A sub-record's field ruled differently where the record sits: another check, or left
// out of the load pass.
struct Adjust {
    std::string_view key;
    std::optional<Check> check;
    bool unloaded = false;
};

// The load pass sets each field through `set`, the root record's dotted-path setter.
struct LoadCtx {
    using SetPath = std::function<Status(std::string_view path, const Json&)>;
    SetPath set;
    std::string path;  // the dotted path up to here, with its trailing "."

    LoadCtx(SetPath s, std::string at) : set(std::move(s)), path(std::move(at)) {}
    LoadCtx(EngineParams& root, std::string at)
        : set([&root](std::string_view p, const Json& v) { return root.set_path(p, v); }), path(std::move(at)) {}
};

template <class R>
struct Entry;

// One settable leaf: its dotted path, the check it is ruled by and whether a JSON form
// holds it. Lists are expanded over the indices the load pass reads.
struct PathInfo {
    std::string path;
    Check check;
    bool written;
    bool special;  // the entry's own function rules it (the check gives its names or range)
};
using PathFn = std::function<void(const PathInfo&)>;

template <class R>
using SetFn = Status (*)(R&, const Check&, std::string_view path, const Json&);

// A list's index segment: its refusal sentences ("{}" the path, then the number), the
// segments after the list's key (0: any number of at least two, a number alone is a bad
// index), what the load pass reads, and the normalisation done once the index reads.
template <class E>
struct ListRule {
    std::string_view bad_index;
    std::string_view missing;
    std::size_t depth = 2;
    std::size_t count = 0;
    std::uint64_t base = 0;
    std::uint64_t most = 0;  // numbers above it are bad indices (0: no such bound)
    void (*prepare)(std::vector<E>&) = nullptr;
    Check element{};  // the rule of a scalar element
    bool long_is_missing = false;  // digits past 64 bits name a missing element, as written
};

template <class R>
struct Entry {
    ::bnk::json::FieldDesc<R> field{};  // no reader: a live-only path, in no JSON form
    std::string_view key;
    Check check{};
    SetFn<R> set = nullptr;  // the value at this key (a leaf, or a whole list)
    Status (*walk)(R&, const Entry&, Segs rest, std::string_view path, const Json&) = nullptr;
    void (*load)(LoadCtx&, R*, const Entry&, const Json&) = nullptr;
    void (*load_own)(R&, const Json*) = nullptr;  // replaces the load pass for this field
    // After a successful change below a sub-record or list, with the record before it.
    void (*after)(R&, const R& before, Segs rest) = nullptr;
    // A rule across the sub-record's fields: its refusal undoes the change.
    Status (*holds)(const R&, std::string_view path) = nullptr;
    void (*each)(const Entry&, std::string& prefix, const PathFn&) = nullptr;
    const void* list = nullptr;  // the ListRule of the element type
    Adjust adjust{};
    Load load_as = Load::Checked;
    bool special = false;  // `set` is the entry's own function

    constexpr Entry with(Load l) const {
        Entry e = *this;
        e.load_as = l;
        return e;
    }
    constexpr Entry loaded_by(void (*f)(R&, const Json*)) const {
        Entry e = *this;
        e.load_own = f;
        return e;
    }
    constexpr Entry then(void (*f)(R&, const R&, Segs)) const {
        Entry e = *this;
        e.after = f;
        return e;
    }
    constexpr Entry held_by(Status (*f)(const R&, std::string_view)) const {
        Entry e = *this;
        e.holds = f;
        return e;
    }
    constexpr Entry adjusted(Adjust a) const {
        Entry e = *this;
        e.adjust = a;
        return e;
    }
};

template <class R>
struct Rules {
    std::span<const Entry<R>> entries;
    std::string_view unknown_note;  // added to "Unknown parameter {path}" below this record

    std::unexpected<std::string> unknown(std::string_view path) const {
        if (unknown_note.empty()) return detail::unknown(path);
        return std::unexpected(fmt::format("Unknown parameter {} {}", bnk::json::excerpt(path), unknown_note));
    }
    const Entry<R>* find(Seg key) const {
        for (const Entry<R>& e : entries)
            if (e.key == key) return &e;
        return nullptr;
    }
};

template <class R>
const Rules<R>& rules_of() {
    return path_rules(std::type_identity<R>{});
}

template <auto M>
using RecordOf = typename ::bnk::json::member_traits<decltype(M)>::record;

// The JSON fields of a list, in order, for the record's descriptor.
template <class R>
std::vector<::bnk::json::FieldDesc<R>> fields_of(std::span<const Entry<R>> entries) {
    std::vector<::bnk::json::FieldDesc<R>> out;
    for (const Entry<R>& e : entries)
        if (e.field.text) out.push_back(e.field);
    return out;
}

// ---- checking one value ---------------------------------------------------------------

namespace detail_ {
Result<float> guest_number(std::string_view path, const Json& v, float lo, float hi);
Result<std::string> guest_name(std::string_view path, const Json& v);
Result<std::optional<std::string>> guest_device(std::string_view path, const Json& v);
}  // namespace detail_

// Checks `v` by `c` and stores it in `out`; a check that does not fit the member's type is
// an unknown path (the path tests walk every entry).
template <class F>
Status set_value(const Check& c, F& out, std::string_view p, const Json& v) {
    using namespace engine::detail;
    if constexpr (std::is_same_v<F, bool>) {
        if (c.kind == Kind::Bool) return assign(read_bool(p, v), out);
    } else if constexpr (std::is_same_v<F, float>) {
        if (c.kind == Kind::Number) return assign(read_f32(p, v, c.lo, c.hi), out);
        if (c.kind == Kind::SlotNumber) return assign(read_slot_f32(p, v, c.lo, c.hi), out);
        if (c.kind == Kind::GuestNumber) return assign(detail_::guest_number(p, v, c.lo, c.hi), out);
    } else if constexpr (std::is_integral_v<F>) {
        if (c.kind == Kind::Whole) {
            auto n = read_whole(p, v, static_cast<std::int32_t>(c.lo), static_cast<std::int32_t>(c.hi));
            if (!n) return std::unexpected(std::move(n.error()));
            out = static_cast<F>(*n);
            return {};
        }
        if (c.kind == Kind::Ms10) {
            auto n = read_ms10(p, v, static_cast<std::uint32_t>(c.lo), static_cast<std::uint32_t>(c.hi));
            if (!n) return std::unexpected(std::move(n.error()));
            out = static_cast<F>(*n);
            return {};
        }
    } else if constexpr (std::is_same_v<F, std::string>) {
        if (c.kind == Kind::Names) return assign(read_enum(p, v, c.names), out);
        if (c.kind == Kind::GuestName) return assign(detail_::guest_name(p, v), out);
    } else if constexpr (std::is_same_v<F, std::optional<std::string>>) {
        if (c.kind == Kind::Device) return assign(read_device(p, v), out);
        if (c.kind == Kind::FileName) return assign(read_file_name(p, v, c.max_bytes), out);
        if (c.kind == Kind::GuestDevice) return assign(detail_::guest_device(p, v), out);
    }
    return engine::detail::unknown(p);
}

template <auto M>
Status set_member(typename ::bnk::json::member_traits<decltype(M)>::record& rec, const Check& c, std::string_view p,
                  const Json& v) {
    return set_value(c, rec.*M, p, v);
}

// ---- the entries' own functions (engine/params/params_paths.cpp, params_cohost.cpp) ----------

namespace special {
Status denoise_model(Denoise&, const Check&, std::string_view, const Json&);   // "deepfilter" is refused
Status user_strength(Denoise&, const Check&, std::string_view, const Json&);   // strength and ceiling
Status music_key(MusicContext&, const Check&, std::string_view, const Json&);
Status music_source(MusicContext&, const Check&, std::string_view, const Json&);
void after_analyser(MusicContext&, const MusicContext&, Segs);
Status music_listen(AnalyserSettings&, const Check&, std::string_view, const Json&);
Status harmony_preset(Harmony&, const Check&, std::string_view, const Json&);
void load_harmony_preset(Harmony&, const Json*);
void after_harmony_voices(Harmony&, const Harmony&, Segs);
Status harmony_midi_notes(Harmony&, const Check&, std::string_view, const Json&);
Status harmony_midi_levels(Harmony&, const Check&, std::string_view, const Json&);
Status tone_gains(ToneMatch&, const Check&, std::string_view, const Json&);
void tone_gains_list(std::vector<float>&);
Status slot_target(ModSlot&, const Check&, std::string_view, const Json&);
Status slot_steps(ModSlot&, const Check&, std::string_view, const Json&);
void slot_list(std::vector<ModSlot>&);
Status cohost_align(CohostSettings&, const Check&, std::string_view, const Json&);
}  // namespace special

// ---- the setter's walk --------------------------------------------------------------

template <class R>
Status walk(const Rules<R>& rules, R& rec, Segs s, std::string_view path, const Json& v,
            const Adjust* adj = nullptr) {
    if (s.empty()) return rules.unknown(path);
    const Entry<R>* e = rules.find(s[0]);
    if (!e) return rules.unknown(path);
    if (e->set && s.size() == 1) {
        const Check& c = adj && adj->check && adj->key == e->key ? *adj->check : e->check;
        return e->set(rec, c, path, v);
    }
    if (!e->walk) return rules.unknown(path);
    if (!e->after && !e->holds) return e->walk(rec, *e, s.subspan(1), path, v);
    const R before = rec;
    if (auto st = e->walk(rec, *e, s.subspan(1), path, v); !st) return st;
    if (e->holds)
        if (auto st = e->holds(rec, path); !st) {
            rec = before;
            return st;
        }
    if (e->after) e->after(rec, before, s.subspan(1));
    return {};
}

template <auto M>
Status walk_nested(typename ::bnk::json::member_traits<decltype(M)>::record& rec,
                   const Entry<typename ::bnk::json::member_traits<decltype(M)>::record>& e, Segs rest, std::string_view path,
                   const Json& v) {
    using Sub = typename ::bnk::json::member_traits<decltype(M)>::type;
    const Rules<Sub>& sub = rules_of<Sub>();
    if (rest.empty()) return sub.unknown(path);
    return walk(sub, rec.*M, rest, path, v, e.adjust.key.empty() ? nullptr : &e.adjust);
}

template <auto M>
Status walk_list(typename ::bnk::json::member_traits<decltype(M)>::record& rec,
                 const Entry<typename ::bnk::json::member_traits<decltype(M)>::record>& e, Segs rest, std::string_view path,
                 const Json& v) {
    using E = typename ::bnk::json::member_traits<decltype(M)>::type::value_type;
    const auto& lr = *static_cast<const ListRule<E>*>(e.list);
    auto& list = rec.*M;
    if (rest.empty() || (lr.depth != 0 && rest.size() != lr.depth)) return engine::detail::unknown(path);
    const auto n = parse_param_index(rest[0]);
    if (!n && lr.long_is_missing) {
        const Seg digits = rest[0].starts_with('+') ? rest[0].substr(1) : rest[0];
        if (!digits.empty() && digits.find_first_not_of("0123456789") == Seg::npos)
            return fail(fmt::format(fmt::runtime(lr.missing), path, digits));
    }
    if (!n || *n < lr.base || (lr.most && *n > lr.most) || (lr.depth == 0 && rest.size() < 2))
        return fail(fmt::format(fmt::runtime(lr.bad_index), path));
    if (lr.prepare) lr.prepare(list);
    const std::uint64_t i = *n - lr.base;
    if (i >= list.size()) return fail(fmt::format(fmt::runtime(lr.missing), path, *n));
    if constexpr (::bnk::json::Described<E>) {
        E changed = list[i];
        if (auto st = walk(rules_of<E>(), changed, rest.subspan(1), path, v); !st) return st;
        list[i] = std::move(changed);
        return {};
    } else {
        return set_value(lr.element, list[i], path, v);
    }
}

// ---- the load pass ------------------------------------------------------------------

// Applies the fields of `node` (a record's value tree) to the root through the setter, in
// the list's order (Late fields after the rest); `out` is the record itself where it exists.
template <class R>
void load_fields(LoadCtx& cx, const Rules<R>& rules, R* out, const Json& node, const Adjust* adj = nullptr) {
    if (!node.is_object()) return;
    const std::size_t at = cx.path.size();
    for (const bool late : {false, true}) {
        for (const Entry<R>& e : rules.entries) {
            if (!e.field.text || e.load_as == Load::Skipped || (e.load_as == Load::Late) != late) continue;
            if (adj && adj->unloaded && adj->key == e.key) continue;
            const auto it = node.find(std::string(e.key));
            const Json* value = it == node.end() ? nullptr : &*it;
            if (e.load_own) {
                if (out) e.load_own(*out, value);
                continue;
            }
            if (!value) continue;
            if (e.load_as == Load::Kept) {
                if (out) (void)e.field.value(*value, *out);
                continue;
            }
            cx.path.append(e.key);
            if (e.load)
                e.load(cx, out, e, *value);
            else
                (void)cx.set(cx.path, *value);
            cx.path.resize(at);
        }
    }
}

template <auto M>
void load_nested(LoadCtx& cx, typename ::bnk::json::member_traits<decltype(M)>::record* out,
                 const Entry<typename ::bnk::json::member_traits<decltype(M)>::record>& e, const Json& v) {
    using Sub = typename ::bnk::json::member_traits<decltype(M)>::type;
    cx.path += '.';
    load_fields(cx, rules_of<Sub>(), out ? &(out->*M) : nullptr, v, e.adjust.key.empty() ? nullptr : &e.adjust);
}

template <auto M>
void load_list(LoadCtx& cx, typename ::bnk::json::member_traits<decltype(M)>::record* out,
               const Entry<typename ::bnk::json::member_traits<decltype(M)>::record>& e, const Json& v) {
    using E = typename ::bnk::json::member_traits<decltype(M)>::type::value_type;
    const auto& lr = *static_cast<const ListRule<E>*>(e.list);
    if (!v.is_array() || (e.load_as == Load::SameLength && v.size() != lr.count)) return;
    const std::size_t at = cx.path.size();
    const std::size_t n = e.load_as == Load::Every ? v.size() : std::min(lr.count, v.size());
    for (std::size_t i = 0; i < n; ++i) {
        cx.path += '.';
        cx.path += std::to_string(i + lr.base);
        if constexpr (::bnk::json::Described<E>) {
            cx.path += '.';
            E* elem = out && i < (out->*M).size() ? &(out->*M)[i] : nullptr;
            load_fields(cx, rules_of<E>(), elem, v[i]);
        } else {
            (void)cx.set(cx.path, v[i]);
        }
        cx.path.resize(at);
    }
}

// Each field of `tree` (a record's value form) through its path rule onto `target`, in the
// list's order; `prefix` leads the paths in messages. Answers the first refusal.
template <class R>
Status reapply(R& target, const Json& tree, std::string prefix) {
    Status first;
    const std::size_t skip = prefix.size();
    LoadCtx cx{[&](std::string_view path, const Json& v) {
                   const auto segs = engine::detail::split_path(path.substr(skip));
                   auto st = walk(rules_of<R>(), target, segs, path, v);
                   if (!st && first) first = st;
                   return st;
               },
               std::move(prefix)};
    load_fields(cx, rules_of<R>(), &target, tree);
    return first;
}

// The record again from its own fields, each through its path rule: a refused value keeps
// the default.
template <class R>
void rebuild(R& rec, std::string prefix) {
    R fresh{};
    (void)reapply(fresh, ::bnk::json::record_tree(rec), std::move(prefix));
    rec = std::move(fresh);
}

// ---- the paths themselves -------------------------------------------------------------

template <class R>
void each_path(const Rules<R>& rules, std::string& prefix, const Adjust* adj, const PathFn& f) {
    const std::size_t at = prefix.size();
    for (const Entry<R>& e : rules.entries) {
        prefix.append(e.key);
        if (e.set) {
            const Check& c = adj && adj->check && adj->key == e.key ? *adj->check : e.check;
            f({prefix, c, e.field.text != nullptr, e.special});
        }
        if (e.each) e.each(e, prefix, f);
        prefix.resize(at);
    }
}

template <auto M>
void each_nested(const Entry<RecordOf<M>>& e, std::string& prefix, const PathFn& f) {
    prefix += '.';
    each_path(rules_of<typename ::bnk::json::member_traits<decltype(M)>::type>(), prefix,
              e.adjust.key.empty() ? nullptr : &e.adjust, f);
}

template <auto M>
void each_element(const Entry<RecordOf<M>>& e, std::string& prefix, const PathFn& f) {
    using E = typename ::bnk::json::member_traits<decltype(M)>::type::value_type;
    const auto& lr = *static_cast<const ListRule<E>*>(e.list);
    const std::size_t at = prefix.size();
    for (std::size_t i = 0; i < lr.count; ++i) {
        prefix += '.';
        prefix += std::to_string(i + lr.base);
        if constexpr (::bnk::json::Described<E>) {
            prefix += '.';
            each_path(rules_of<E>(), prefix, nullptr, f);
        } else {
            f({prefix, lr.element, true, false});
        }
        prefix.resize(at);
    }
}

// ---- entries ------------------------------------------------------------------------

// A JSON field that is a value, checked by `c` (or by `own`, the field's own function).
template <auto M>
constexpr Entry<RecordOf<M>> leaf(std::string_view key, ::bnk::json::Presence p, Check c, SetFn<RecordOf<M>> own = nullptr,
                                  ::bnk::json::Omit omit = ::bnk::json::Omit::Never) {
    Entry<RecordOf<M>> e;
    e.field = ::bnk::json::field<M>(key, p, omit);
    e.key = key;
    e.check = c;
    e.set = own ? own : &set_member<M>;
    e.special = own != nullptr;
    return e;
}

// A JSON field no dotted path sets.
template <auto M>
constexpr Entry<RecordOf<M>> unset(std::string_view key, ::bnk::json::Presence p) {
    Entry<RecordOf<M>> e;
    e.field = ::bnk::json::field<M>(key, p);
    e.key = key;
    return e;
}

// A JSON field that is a described record: its paths continue in the record's own list.
template <auto M>
constexpr Entry<RecordOf<M>> nested(std::string_view key, ::bnk::json::Presence p) {
    Entry<RecordOf<M>> e = unset<M>(key, p);
    e.walk = &walk_nested<M>;
    e.load = &load_nested<M>;
    e.each = &each_nested<M>;
    return e;
}

// A JSON field that is a list, its elements addressed by index; `whole` sets the list at once.
template <auto M, class E>
constexpr Entry<RecordOf<M>> list(std::string_view key, ::bnk::json::Presence p, const ListRule<E>& rule,
                                  SetFn<RecordOf<M>> whole = nullptr) {
    Entry<RecordOf<M>> e = unset<M>(key, p);
    e.set = whole;
    e.special = whole != nullptr;
    e.walk = &walk_list<M>;
    e.load = &load_list<M>;
    e.each = &each_element<M>;
    e.list = &rule;
    return e;
}

// A path the setter takes for a live-only member that no JSON form holds.
template <auto M>
constexpr Entry<RecordOf<M>> live(std::string_view key, Check c) {
    Entry<RecordOf<M>> e;
    e.key = key;
    e.check = c;
    e.set = &set_member<M>;
    return e;
}

// A live-only path with its own function.
template <class R>
constexpr Entry<R> live_path(std::string_view key, Check c, SetFn<R> own) {
    Entry<R> e;
    e.key = key;
    e.check = c;
    e.set = own;
    e.special = true;
    return e;
}

}  // namespace bnk::engine::rules

// One list per record: its JSON fields (key, member, presence) with each field's path rule,
// and the live-only paths the setter takes besides. The JSON descriptor is the written part.
#define BNK_RECORD(T, NOTE, EXPECTING, LENGTH, MAKE, ...)                                                   \
    const ::bnk::engine::rules::Rules<T>& path_rules(std::type_identity<T>) {                              \
        static const ::bnk::engine::rules::Entry<T> entries[] = {__VA_ARGS__};                             \
        static const ::bnk::engine::rules::Rules<T> r{entries, NOTE};                                      \
        return r;                                                                                           \
    }                                                                                                       \
    const ::bnk::json::RecordDesc<T>& record_descriptor(std::type_identity<T>) {                           \
        static const std::vector<::bnk::json::FieldDesc<T>> fields =                                       \
            ::bnk::engine::rules::fields_of<T>(::bnk::engine::rules::rules_of<T>().entries);               \
        static const ::bnk::json::RecordDesc<T> desc{EXPECTING, LENGTH, MAKE, fields};                     \
        return desc;                                                                                        \
    }
#define BNK_DESCRIPTOR(T, ...) BNK_RECORD(T, "", __VA_ARGS__)
