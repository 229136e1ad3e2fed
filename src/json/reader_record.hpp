#pragma once
// Records described once: one descriptor per record serves the streaming reader (text
// and value-tree forms) and the writer (compact text, indented text, value tree).
//
// A record type R takes part by providing, in its own namespace (found by ADL),
//
//     const bnk::json::RecordDesc<R>& record_descriptor(std::type_identity<R>);
//
// whose fields list the keys in declaration order (which is also the array order):
//
//     static const bnk::json::FieldDesc<Hpf> fields[] = {
//         bnk::json::field<&Hpf::enabled>("enabled", Presence::Required),
//         bnk::json::field<&Hpf::frequency>("frequency", Presence::Required),
//     };
//     static const bnk::json::RecordDesc<Hpf> desc{"struct Hpf", "struct Hpf with 2 elements",
//                                                  [] { return Hpf{}; }, fields};
//
// The writer puts the fields in the same order, each by its codec, so keys, order and
// number kinds cannot drift apart between reading and writing.
//
// Field types are read and written by Codec<T>: bool, float (any number, nearest 32-bit float), double,
// integers (whole numbers within range; width names "u8", "i32", ...), std::string,
// std::optional<T> (null gives none), std::vector<T> ("a sequence") and described records.
// Needs the full <nlohmann/json.hpp>; include it only in .cpp files.
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "result.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bitset>
#include <concepts>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace bnk::json {

enum class Presence : std::uint8_t {
    Required,        // absent: missing field (object), invalid length (array)
    Defaulted,       // absent: the default record's value, in both forms
    ObjectOptional,  // absent from an object: the default (none); required in the array form
};

// How a key setter (json/key_rules.hpp) checks a field's new value, kept in the field's
// entry so a key is listed once. The texts are format texts, {0} the key as sent; a
// range's refusal has {1} lo and {2} hi, names' texts {1} the names joined by ", " and
// the refusal {2} the value given. No refusal text: the wrong-type text serves for both.
enum class KeyKind : std::uint8_t {
    None,    // not settable by key
    Flag,    // true or false
    Whole,   // a whole number, not negative, lo..hi
    Number,  // any number, lo..hi as sent
    NumberF32,  // any number, finite and lo..hi as the 32-bit float the member holds
    Names,   // one of names
    Own,     // the entry's own function decides (the range and texts are its to use)
    Below,   // the entry's own function takes the dotted rest of the key
    Sub,     // a described sub-record: the rest of the key is one of its keys
};

struct KeyRule {
    KeyKind kind = KeyKind::None;
    double lo = 0, hi = 0;
    std::span<const std::string_view> names{};
    std::string_view wrong_type{};
    std::string_view refused{};
};

// One change by key: `path` the whole key as sent (the texts name it), `rest` what
// follows this entry's key and its dot.
struct KeyCall {
    std::string_view path;
    std::string_view rest;
    const nlohmann::json& value;
};

// The change's outcome, or nothing where no settable key below the entry matches.
template <class R>
using KeySetter = std::optional<Status> (*)(R&, const KeyRule&, const KeyCall&);

template <class R>
struct FieldDesc {
    std::string_view key;
    Presence presence;
    ReadStatus (*text)(TextReader&, R&);
    ReadStatus (*value)(const nlohmann::json&, R&);
    // Writing the member's value (the key is written by the record); none for a field
    // that is read but never written.
    void (*write)(Writer&, const R&) = nullptr;
    void (*tree)(TreeWriter&, const R&) = nullptr;
    // True where the member is left out of the written record (an empty optional whose
    // key the record omits rather than writing null, or a member that only records of
    // some kind hold); a required field left out of a record is not required of it.
    bool (*omitted)(const R&) = nullptr;
    // Changing the field by key; none for a field no key sets.
    KeyRule rule{};
    KeySetter<R> set = nullptr;
};

// Whether an empty optional member is written as null or left out (WhenNone), and
// whether an empty list, map or string is written or left out (WhenEmpty).
enum class Omit : std::uint8_t { Never, WhenNone, WhenEmpty };

// Which forms a record reads. ObjectOnly: an object alone (an array is the wrong type); in
// the value form its fields are looked up in descriptor order, so the first fault in that
// order is the one named. ObjectAsGiven: an object alone as well, its members read in the
// order the input holds them (a value tree's is by key), as ObjectOrArray reads an object.
enum class Forms : std::uint8_t { ObjectOrArray, ObjectOnly, ObjectAsGiven };

template <class R>
struct RecordDesc {
    std::string_view expecting;    // "struct Denoise"
    std::string_view length_text;  // "struct Denoise with 6 elements" (empty when never short)
    R (*make_default)();           // supplies every field the input leaves out
    std::span<const FieldDesc<R>> fields;
    Forms forms = Forms::ObjectOrArray;
    // Keys a key setter takes that are no JSON field (no reader, no writer).
    std::span<const FieldDesc<R>> set_only{};
    // Where the record keeps the members of an object that its fields do not know (a
    // newer version's), as the input has them, to write them back after its own; none:
    // such members are skipped.
    nlohmann::json R::* others = nullptr;
};

template <class R>
concept Described = requires { { record_descriptor(std::type_identity<R>{}) } -> std::same_as<const RecordDesc<R>&>; };

template <class R>
const RecordDesc<R>& descriptor_of() {
    return record_descriptor(std::type_identity<R>{});
}

// The field position of `key` (exact, whole, case-sensitive), or nothing (skip).
template <class R>
std::optional<std::size_t> match_field(const RecordDesc<R>& d, std::string_view key) {
    for (std::size_t i = 0; i < d.fields.size(); ++i)
        if (d.fields[i].key == key) return i;
    return std::nullopt;
}

// Keeps an unknown member in the record's others (an object, made on first use).
template <class R>
void keep_other(const RecordDesc<R>& d, R& rec, const std::string& key, nlohmann::json value) {
    nlohmann::json& o = rec.*d.others;
    if (!o.is_object()) o = nlohmann::json::object();
    o[key] = std::move(value);
}

// The kept members the record's fields do not write, in the writer's order.
template <class R, class W>
void write_others(W& w, const RecordDesc<R>& d, const R& rec) {
    if (!d.others || !(rec.*d.others).is_object()) return;
    for (auto it = (rec.*d.others).begin(); it != (rec.*d.others).end(); ++it) {
        if (match_field(d, it.key())) continue;
        w.key(it.key());
        w.value(it.value());
    }
}

// ---- codecs -----------------------------------------------------------------------------

// Codecs and record readers and writers stay out of line (noinline): each member's function
// is then a call, one body per type and source, where inlined into every member they made a
// descriptors source spend a fifth of its compile time optimising the same reading again.
template <class T>
struct Codec;

template <>
struct Codec<bool> {
    [[gnu::noinline]] static ReadResult<bool> text(TextReader& r) { return r.read_bool(); }
    [[gnu::noinline]] static ReadResult<bool> value(const nlohmann::json& v) { return value_bool(v); }
    template <class W>
    [[gnu::noinline]] static void write(W& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<float> {
    [[gnu::noinline]] static ReadResult<float> text(TextReader& r) {
        auto n = r.read_number("f32");
        if (!n) return std::unexpected(n.error());
        return n->as_f32();
    }
    [[gnu::noinline]] static ReadResult<float> value(const nlohmann::json& v) {
        auto n = value_number(v, "f32");
        if (!n) return std::unexpected(n.error());
        return n->as_f32();
    }
    template <class W>
    [[gnu::noinline]] static void write(W& w, float v) { w.f32(v); }
};

template <>
struct Codec<double> {
    static double of(const Number& n) {
        switch (n.kind) {
            case Number::Kind::U64: return static_cast<double>(n.u);
            case Number::Kind::I64: return static_cast<double>(n.i);
            case Number::Kind::F64: break;
        }
        return n.f;
    }
    [[gnu::noinline]] static ReadResult<double> text(TextReader& r) {
        auto n = r.read_number("f64");
        if (!n) return std::unexpected(n.error());
        return of(*n);
    }
    [[gnu::noinline]] static ReadResult<double> value(const nlohmann::json& v) {
        auto n = value_number(v, "f64");
        if (!n) return std::unexpected(n.error());
        return of(*n);
    }
    template <class W>
    [[gnu::noinline]] static void write(W& w, double v) { w.f64(v); }
};

template <class I>
constexpr std::string_view int_width_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

// A whole number within I's range, or the invalid-type / invalid-value message.
template <class I>
std::expected<I, std::string> integer_from(const Number& n) {
    constexpr std::string_view width = int_width_name<I>();
    switch (n.kind) {
        case Number::Kind::U64:
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(n.u);
            return std::unexpected(invalid_value(n.describe(), width));
        case Number::Kind::I64:
            if constexpr (std::is_signed_v<I>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) return static_cast<I>(n.i);
            }
            return std::unexpected(invalid_value(n.describe(), width));
        case Number::Kind::F64: break;
    }
    return std::unexpected(invalid_type(n.describe(), width));
}

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
    [[gnu::noinline]] static ReadResult<I> text(TextReader& r) {
        auto n = r.read_number(int_width_name<I>());
        if (!n) return std::unexpected(n.error());
        auto v = integer_from<I>(*n);
        if (!v) return std::unexpected(r.error(std::move(v.error())));
        return *v;
    }
    [[gnu::noinline]] static ReadResult<I> value(const nlohmann::json& j) {
        auto n = value_number(j, int_width_name<I>());
        if (!n) return std::unexpected(n.error());
        auto v = integer_from<I>(*n);
        if (!v) return std::unexpected(ReadError(std::move(v.error())));
        return *v;
    }
    template <class W>
    [[gnu::noinline]] static void write(W& w, I v) {
        if constexpr (std::is_signed_v<I>)
            w.i64(v);
        else
            w.u64(v);
    }
};

template <>
struct Codec<std::string> {
    [[gnu::noinline]] static ReadResult<std::string> text(TextReader& r) { return r.read_string(); }
    [[gnu::noinline]] static ReadResult<std::string> value(const nlohmann::json& v) { return value_string(v); }
    template <class W>
    [[gnu::noinline]] static void write(W& w, const std::string& v) { w.str(v); }
};

// Any JSON value, kept as a tree (written in the writer's layout).
template <>
struct Codec<nlohmann::json> {
    [[gnu::noinline]] static ReadResult<nlohmann::json> text(TextReader& r) {
        if (r.peek_ws() < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
        const std::size_t start = r.index();
        if (auto s = r.ignore_value(); !s) return std::unexpected(s.error());
        auto v = nlohmann::json::parse(r.text().substr(start, r.index() - start), nullptr, false);
        if (v.is_discarded()) return std::unexpected(r.error("invalid value"));
        return v;
    }
    [[gnu::noinline]] static ReadResult<nlohmann::json> value(const nlohmann::json& v) { return v; }
    template <class W>
    [[gnu::noinline]] static void write(W& w, const nlohmann::json& v) { w.value(v); }
};

// Null gives none, anything else reads as T through the codec family C.
template <template <class> class C, class T>
ReadResult<std::optional<T>> optional_text(TextReader& r) {
    auto null = r.take_null();
    if (!null) return std::unexpected(null.error());
    if (*null) return std::optional<T>{};
    auto v = C<T>::text(r);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
}

template <class T>
struct Codec<std::optional<T>> {
    [[gnu::noinline]] static ReadResult<std::optional<T>> text(TextReader& r) { return optional_text<Codec, T>(r); }
    [[gnu::noinline]] static ReadResult<std::optional<T>> value(const nlohmann::json& j) {
        if (j.is_null()) return std::optional<T>{};
        auto v = Codec<T>::value(j);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>(std::move(*v));
    }
    template <class W>
    [[gnu::noinline]] static void write(W& w, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(w, *v);
        else
            w.null();
    }
};

// Closing check of an array: "]" or the syntax fault found in its place.
inline ReadStatus end_seq(TextReader& r) {
    const int c = r.peek_ws();
    if (c == ']') {
        r.eat();
        return {};
    }
    if (c == ',') {
        r.eat();
        if (r.peek_ws() == ']') return std::unexpected(r.peek_error("trailing comma"));
        return std::unexpected(r.peek_error("trailing characters"));
    }
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a list"));
    return std::unexpected(r.peek_error("trailing characters"));
}

inline ReadStatus end_map(TextReader& r) {
    const int c = r.peek_ws();
    if (c == '}') {
        r.eat();
        return {};
    }
    if (c == ',') return std::unexpected(r.peek_error("trailing comma"));
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing an object"));
    return std::unexpected(r.peek_error("trailing characters"));
}

// Steps to the next array element: true when one follows, false at "]" (not consumed).
inline ReadResult<bool> next_element(TextReader& r, bool& first) {
    int c = r.peek_ws();
    if (c == ']') return false;
    if (c == ',' && !first) {
        r.eat();
        c = r.peek_ws();
    } else if (!first) {
        if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a list"));
        return std::unexpected(r.peek_error("expected `,` or `]`"));
    }
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a list"));
    first = false;
    if (c == ']') return std::unexpected(r.peek_error("trailing comma"));
    return true;
}

// Finishes a container read: runs the closing check even after a failed step, and
// gives a positionless error the position reached.
inline ReadStatus finish(TextReader& r, ReadStatus body, ReadStatus (*close)(TextReader&)) {
    ReadStatus closed = close(r);
    r.leave();
    if (!body) return std::unexpected(r.fix(std::move(body.error())));
    if (!closed) return closed;
    return {};
}

template <class T>
struct Codec<std::vector<T>> {
    [[gnu::noinline]] static ReadResult<std::vector<T>> text(TextReader& r) {
        const int c = r.peek_ws();
        if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
        if (c != '[') return std::unexpected(r.invalid_type_here("a sequence"));
        if (auto s = r.enter(); !s) return std::unexpected(s.error());
        r.eat();
        std::vector<T> out;
        auto body = [&]() -> ReadStatus {
            bool first = true;
            for (;;) {
                auto more = next_element(r, first);
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                auto v = Codec<T>::text(r);
                if (!v) return std::unexpected(v.error());
                out.push_back(std::move(*v));
            }
        };
        if (auto s = finish(r, body(), &end_seq); !s) return std::unexpected(s.error());
        return out;
    }
    [[gnu::noinline]] static ReadResult<std::vector<T>> value(const nlohmann::json& j) {
        if (!j.is_array()) return std::unexpected(ReadError(invalid_type(describe_value(j), "a sequence")));
        std::vector<T> out;
        out.reserve(j.size());
        for (const auto& e : j) {
            auto v = Codec<T>::value(e);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }
    template <class W>
    [[gnu::noinline]] static void write(W& w, const std::vector<T>& list) {
        w.begin_array();
        for (const auto& e : list) Codec<T>::write(w, e);
        w.end_array();
    }
};

// ---- records ------------------------------------------------------------------------------

template <class R>
bool required_of(const FieldDesc<R>& f, const R& rec) {
    return f.presence == Presence::Required && !(f.omitted && f.omitted(rec));
}

template <class R>
ReadStatus settle_object(const RecordDesc<R>& d, const std::bitset<64>& seen, const R& rec) {
    for (std::size_t i = 0; i < d.fields.size(); ++i)
        if (!seen[i] && required_of(d.fields[i], rec))
            return std::unexpected(ReadError(missing_field(d.fields[i].key)));
    return {};
}

template <class R>
ReadStatus settle_array(const RecordDesc<R>& d, std::size_t from) {
    for (std::size_t i = from; i < d.fields.size(); ++i)
        if (d.fields[i].presence != Presence::Defaulted)
            return std::unexpected(ReadError(invalid_length(i, d.length_text)));
    return {};
}

template <class R>
[[gnu::noinline]] ReadResult<R> read_record_text(TextReader& r, const RecordDesc<R>& d) {
    const int c = r.peek_ws();
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (c != '{' && (c != '[' || d.forms != Forms::ObjectOrArray)) return std::unexpected(r.invalid_type_here(d.expecting));
    if (auto s = r.enter(); !s) return std::unexpected(s.error());
    r.eat();
    R rec = d.make_default();
    if (c == '[') {
        auto body = [&]() -> ReadStatus {
            bool first = true;
            for (std::size_t i = 0; i < d.fields.size(); ++i) {
                auto more = next_element(r, first);
                if (!more) return std::unexpected(more.error());
                if (!*more) return settle_array(d, i);
                if (auto s = d.fields[i].text(r, rec); !s) return s;
            }
            return {};
        };
        if (auto s = finish(r, body(), &end_seq); !s) return std::unexpected(s.error());
        return rec;
    }
    auto body = [&]() -> ReadStatus {
        std::bitset<64> seen;
        std::string key;
        bool first = true;
        for (;;) {
            auto more = r.next_key(first, key);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            const auto idx = match_field(d, key);
            if (idx && seen[*idx]) return std::unexpected(ReadError(duplicate_field(d.fields[*idx].key)));
            if (auto s = r.expect_colon(); !s) return s;
            if (!idx) {
                if (d.others) {
                    auto other = Codec<nlohmann::json>::text(r);
                    if (!other) return std::unexpected(std::move(other.error()));
                    keep_other(d, rec, key, std::move(*other));
                    continue;
                }
                if (auto s = r.ignore_value(); !s) return s;
                continue;
            }
            if (auto s = d.fields[*idx].text(r, rec); !s) return s;
            seen[*idx] = true;
        }
        return settle_object(d, seen, rec);
    };
    if (auto s = finish(r, body(), &end_map); !s) return std::unexpected(s.error());
    return rec;
}

template <class R>
[[gnu::noinline]] ReadResult<R> read_record_value(const nlohmann::json& v, const RecordDesc<R>& d) {
    if (d.forms == Forms::ObjectOnly) {
        if (!v.is_object()) return std::unexpected(ReadError(invalid_type(describe_value(v), d.expecting)));
        R rec = d.make_default();
        for (const auto& f : d.fields) {
            const auto it = v.find(f.key);
            if (it == v.end()) {
                if (required_of(f, rec)) return std::unexpected(ReadError(missing_field(f.key)));
                continue;
            }
            if (auto s = f.value(*it, rec); !s) return std::unexpected(s.error());
        }
        if (d.others)
            for (auto it = v.begin(); it != v.end(); ++it)
                if (!match_field(d, it.key())) keep_other(d, rec, it.key(), it.value());
        return rec;
    }
    if (v.is_object()) {
        R rec = d.make_default();
        std::bitset<64> seen;
        for (auto it = v.begin(); it != v.end(); ++it) {
            const auto idx = match_field(d, it.key());
            if (!idx) {
                if (d.others) keep_other(d, rec, it.key(), it.value());
                continue;
            }
            if (auto s = d.fields[*idx].value(it.value(), rec); !s) return std::unexpected(s.error());
            seen[*idx] = true;
        }
        if (auto s = settle_object(d, seen, rec); !s) return std::unexpected(s.error());
        return rec;
    }
    if (v.is_array() && d.forms == Forms::ObjectOrArray) {
        R rec = d.make_default();
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < d.fields.size(); ++i) {
            if (i >= n) {
                if (auto s = settle_array(d, i); !s) return std::unexpected(s.error());
                break;
            }
            if (auto s = d.fields[i].value(v[i], rec); !s) return std::unexpected(s.error());
        }
        if (n > d.fields.size()) return std::unexpected(ReadError(invalid_length(n, "fewer elements in array")));
        return rec;
    }
    return std::unexpected(ReadError(invalid_type(describe_value(v), d.expecting)));
}

// The fields' positions in byte order of their keys, made once for a record type's own
// descriptor: what a writer of a tree's text writes them in, so that it need not reorder.
template <class R>
const std::vector<std::size_t>& fields_in_key_order(const RecordDesc<R>& d) {
    static const std::vector<std::size_t> order = [&d] {
        std::vector<std::size_t> o(d.fields.size());
        for (std::size_t i = 0; i < o.size(); ++i) o[i] = i;
        std::stable_sort(o.begin(), o.end(), [&d](std::size_t a, std::size_t b) { return d.fields[a].key < d.fields[b].key; });
        return o;
    }();
    return order;
}

// The record as an object: every written field, in descriptor order (in key order for a
// writer of a tree's text).
template <class R>
[[gnu::noinline]] void write_record(Writer& w, const RecordDesc<R>& d, const R& rec) {
    w.begin_object();
    const auto field = [&](const FieldDesc<R>& f) {
        if (!f.write || (f.omitted && f.omitted(rec))) return;
        w.key(f.key);
        f.write(w, rec);
    };
    bool written = false;
    if constexpr (Described<R>) {
        if (w.tree_order() && &d == &descriptor_of<R>()) {
            for (const std::size_t i : fields_in_key_order(d)) field(d.fields[i]);
            written = true;
        }
    }
    if (!written)
        for (const auto& f : d.fields) field(f);
    write_others(w, d, rec);
    w.end_object();
}

template <class R>
[[gnu::noinline]] void write_record(TreeWriter& w, const RecordDesc<R>& d, const R& rec) {
    w.begin_object();
    for (const auto& f : d.fields) {
        if (!f.tree || (f.omitted && f.omitted(rec))) continue;
        w.key(f.key);
        f.tree(w, rec);
    }
    write_others(w, d, rec);
    w.end_object();
}

template <Described R>
struct Codec<R> {
    [[gnu::noinline]] static ReadResult<R> text(TextReader& r) { return read_record_text(r, descriptor_of<R>()); }
    [[gnu::noinline]] static ReadResult<R> value(const nlohmann::json& v) { return read_record_value(v, descriptor_of<R>()); }
    template <class W>
    [[gnu::noinline]] static void write(W& w, const R& rec) { write_record(w, descriptor_of<R>(), rec); }
};

// ---- field helpers ------------------------------------------------------------------------

template <class M>
struct member_traits;
template <class R, class F>
struct member_traits<F R::*> {
    using record = R;
    using type = F;
};

// Reads the member M of a record from the text through the codec family C.
template <auto M, template <class> class C = Codec>
ReadStatus read_member_text(TextReader& r, typename member_traits<decltype(M)>::record& rec) {
    using F = typename member_traits<decltype(M)>::type;
    auto v = C<F>::text(r);
    if (!v) return std::unexpected(std::move(v.error()));
    rec.*M = std::move(*v);
    return {};
}

template <auto M, template <class> class C = Codec>
ReadStatus read_member_value(const nlohmann::json& j, typename member_traits<decltype(M)>::record& rec) {
    using F = typename member_traits<decltype(M)>::type;
    auto v = C<F>::value(j);
    if (!v) return std::unexpected(std::move(v.error()));
    rec.*M = std::move(*v);
    return {};
}

template <auto M, class W, template <class> class C = Codec>
void write_member(W& w, const typename member_traits<decltype(M)>::record& rec) {
    C<typename member_traits<decltype(M)>::type>::write(w, rec.*M);
}

template <auto M>
bool member_is_none(const typename member_traits<decltype(M)>::record& rec) {
    return !(rec.*M).has_value();
}

template <auto M>
bool member_is_empty(const typename member_traits<decltype(M)>::record& rec) {
    return (rec.*M).empty();
}

// A field read and written by the codec family C (a member's own rule where the type's
// default codec does not fit).
template <auto M, template <class> class C = Codec>
constexpr FieldDesc<typename member_traits<decltype(M)>::record> field(std::string_view key, Presence p,
                                                                       Omit omit = Omit::Never) {
    using F = typename member_traits<decltype(M)>::type;
    bool (*omitted)(const typename member_traits<decltype(M)>::record&) = nullptr;
    if constexpr (requires(const F& f) { f.has_value(); }) {
        if (omit == Omit::WhenNone) omitted = &member_is_none<M>;
    }
    if constexpr (requires(const F& f) { f.empty(); }) {
        if (omit == Omit::WhenEmpty) omitted = &member_is_empty<M>;
    }
    return {key, p, &read_member_text<M, C>, &read_member_value<M, C>, &write_member<M, Writer, C>,
            &write_member<M, TreeWriter, C>, omitted};
}

// A field that is read but never written (kept from older files, or filled by hand).
template <auto M>
constexpr FieldDesc<typename member_traits<decltype(M)>::record> read_only_field(std::string_view key, Presence p) {
    return {key, p, &read_member_text<M>, &read_member_value<M>};
}

// The record's keys in descriptor order, written or not: the start-up check of the files
// learns each file's top-level members from them.
template <class R>
std::vector<std::string> field_keys(const RecordDesc<R>& d) {
    std::vector<std::string> keys;
    keys.reserve(d.fields.size());
    for (const FieldDesc<R>& f : d.fields) keys.emplace_back(f.key);
    return keys;
}

// The record's text in a layout, and its value tree, from a descriptor (by default the
// record's own).
template <class R>
std::string record_text(const RecordDesc<R>& d, const R& rec, Layout layout, std::size_t reserve = 128) {
    Writer w(layout, reserve);
    write_record(w, d, rec);
    return w.take();
}

template <Described R>
std::string record_text(const R& rec, Layout layout, std::size_t reserve = 128) {
    return record_text(descriptor_of<R>(), rec, layout, reserve);
}

template <class R>
nlohmann::json record_tree(const RecordDesc<R>& d, const R& rec) {
    TreeWriter w;
    write_record(w, d, rec);
    return w.take();
}

template <Described R>
nlohmann::json record_tree(const R& rec) {
    return record_tree(descriptor_of<R>(), rec);
}

// Reads one whole document: the value, then nothing but white space.
template <class T, class F>
ReadResult<T> read_text_document(std::string_view text, F&& read) {
    TextReader r(text);
    ReadResult<T> v = read(r);
    if (!v) return v;
    if (auto s = r.end_document(); !s) return std::unexpected(s.error());
    return v;
}

}  // namespace bnk::json
