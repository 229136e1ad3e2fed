/*
 * Converts the A/B records to and from JSON, both as text and as a parsed tree. Hand-written
 * codecs cover the slot name and the pair of strings, while the structs are described by field
 * tables that the shared JSON code walks for reading and writing. The public functions at the end
 * pick a codec and turn its read errors into the module's own result type. Text and tree readers
 * are separate code paths, so a change to an accepted form has to be made in both.
 */
#include "compare/records.hpp"
#include "json/excerpt.hpp"

#include <nlohmann/json.hpp>

#include "json/reader_record.hpp"
#include "json/writer.hpp"

namespace bnk::compare {

// Shared by the text and the tree reader through Codec::of, so a wrong name is worded alike in
// both.
std::string unknown_slot_text(std::string_view name) {
    return "unknown variant `" + bnk::json::excerpt(name) + "`, expected `a` or `b`";
}

}  // namespace bnk::compare

namespace bnk::json {

using compare::AbSlot;

// Reads a slot either as "a" or as {"a": null}, but writes the plain string form only.
template <>
struct Codec<AbSlot> {
    // The match is exact and case-sensitive: "A" is refused.
    static ReadResult<AbSlot> of(std::string_view name) {
        if (name == "a") return AbSlot::A;
        if (name == "b") return AbSlot::B;
        return std::unexpected(ReadError(compare::unknown_slot_text(name)));
    }
    static ReadResult<AbSlot> text(TextReader& r) {
        const int c = r.peek_ws();
        if (c == '"') {
            auto s = r.read_string();
            if (!s) return std::unexpected(s.error());
            auto v = of(*s);
            if (!v) return std::unexpected(r.fix(v.error()));
            return v;
        }
        if (c != '{') {
            // A negative peek means the input has ended, which gets its own message rather than a
            // type error.
            if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
            return std::unexpected(r.invalid_type_here("a string or map"));
        }
        // {"a": null} or {"b": null}: exactly one key.
        if (auto s = r.enter(); !s) return std::unexpected(s.error());
        r.eat();
        // Just a starting value: success is reported only after the body has replaced it with the
        // slot that was read.
        AbSlot slot = AbSlot::A;
        // The body is a lambda so that its early error returns all pass through finish below,
        // together with the handling of the object's end.
        auto body = [&]() -> ReadStatus {
            // An empty object stops here, since a closing brace is not the start of a name.
            if (r.peek_ws() != '"') return std::unexpected(r.peek_error("expected a slot name"));
            r.eat();
            std::string key;
            if (auto s = r.parse_string(key); !s) return s;
            auto v = of(key);
            if (!v) return std::unexpected(v.error());
            slot = *v;
            if (r.peek_ws() != ':') return std::unexpected(r.peek_error("expected `:`"));
            r.eat();
            auto null = r.take_null();
            if (!null) return std::unexpected(null.error());
            // Two checks are needed: the first catches a failed read, this one a value that is
            // well formed but not null, as in {"a": 1}.
            if (!*null) return std::unexpected(r.invalid_type_here("unit variant"));
            return {};
        };
        if (auto s = finish(r, body(), &end_map); !s) return std::unexpected(s.error());
        return slot;
    }
    static ReadResult<AbSlot> value(const nlohmann::json& v) {
        if (v.is_string()) return of(v.get_ref<const std::string&>());
        if (v.is_object()) {
            // Refuses both {} and an object with two keys, and so guarantees that begin() below
            // points at an entry.
            if (v.size() != 1) return std::unexpected(ReadError(invalid_value("map", "map with a single key")));
            auto it = v.begin();
            // The name is checked before its value, so {"c": 1} reports the unknown slot and not
            // the wrong value.
            auto slot = of(it.key());
            if (!slot) return slot;
            if (!it.value().is_null())
                return std::unexpected(ReadError(invalid_type(describe_value(it.value()), "unit variant")));
            return slot;
        }
        return std::unexpected(ReadError(invalid_type(describe_value(v), "a string or map")));
    }
    template <class W>
    static void write(W& w, AbSlot s) { w.str(compare::slot_name(s)); }
};

// An (id, label) pair: an array of exactly two strings.
template <>
struct Codec<std::pair<std::string, std::string>> {
    static constexpr std::string_view kExpected = "a pair of two strings";
    static ReadResult<std::pair<std::string, std::string>> text(TextReader& r) {
        const int c = r.peek_ws();
        if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value"));
        if (c != '[') return std::unexpected(r.invalid_type_here(kExpected));
        if (auto s = r.enter(); !s) return std::unexpected(s.error());
        r.eat();
        std::pair<std::string, std::string> out;
        auto body = [&]() -> ReadStatus {
            bool first = true;
            // Here i is also the number of strings read so far, so ["gate"] fails on the second
            // round with length 1.
            for (int i = 0; i < 2; ++i) {
                auto more = next_element(r, first);
                if (!more) return std::unexpected(more.error());
                if (!*more) return std::unexpected(ReadError(invalid_length(i, kExpected)));
                auto s = r.read_string();
                if (!s) return std::unexpected(s.error());
                (i == 0 ? out.first : out.second) = std::move(*s);
            }
            // The reader stops counting at the third element, so an array of five is reported as
            // length 3; the tree reader below knows the real size and reports 5.
            if (r.peek_ws() != ']') return std::unexpected(ReadError(invalid_length(3, kExpected)));
            return {};
        };
        if (auto s = finish(r, body(), &end_seq); !s) return std::unexpected(s.error());
        return out;
    }
    static ReadResult<std::pair<std::string, std::string>> value(const nlohmann::json& v) {
        if (!v.is_array()) return std::unexpected(ReadError(invalid_type(describe_value(v), kExpected)));
        // Checked before v[0] and v[1] are touched, because indexing a const array past its end is
        // undefined.
        if (v.size() != 2) return std::unexpected(ReadError(invalid_length(v.size(), kExpected)));
        auto a = value_string(v[0]);
        if (!a) return std::unexpected(a.error());
        auto b = value_string(v[1]);
        if (!b) return std::unexpected(b.error());
        return std::pair{std::move(*a), std::move(*b)};
    }
    template <class W>
    static void write(W& w, const std::pair<std::string, std::string>& p) {
        w.begin_array().str(p.first).str(p.second).end_array();
    }
};

}  // namespace bnk::json

namespace bnk::compare {

namespace bj = bnk::json;
using nlohmann::json;

// The type_identity argument carries no data; it lets overload resolution choose the table for a
// record type. The tables are built once, on first use, and the returned reference stays valid for
// the whole run.
const bj::RecordDesc<BlockState>& record_descriptor(std::type_identity<BlockState>) {
    static const bj::FieldDesc<BlockState> fields[] = {
        bj::field<&BlockState::id>("id", bj::Presence::Required),
        bj::field<&BlockState::label>("label", bj::Presence::Required),
        bj::field<&BlockState::side>("side", bj::Presence::Required),
        bj::field<&BlockState::open>("open", bj::Presence::Required),
        bj::field<&BlockState::active>("active", bj::Presence::Required),
        bj::field<&BlockState::differs>("differs", bj::Presence::Required),
        bj::field<&BlockState::gainA>("gainA", bj::Presence::ObjectOptional),
        bj::field<&BlockState::gainB>("gainB", bj::Presence::ObjectOptional),
        bj::field<&BlockState::trimDb>("trimDb", bj::Presence::Required),
        bj::field<&BlockState::settling>("settling", bj::Presence::Required),
    };
    // The number in the text is written by hand and has to follow the field list above, now 10
    // entries. The lambda supplies a default-built record.
    static const bj::RecordDesc<BlockState> desc{"struct BlockState", "struct BlockState with 10 elements",
                                                 [] { return BlockState{}; }, fields};
    return desc;
}

const bj::RecordDesc<SnapshotInfo>& record_descriptor(std::type_identity<SnapshotInfo>) {
    static const bj::FieldDesc<SnapshotInfo> fields[] = {
        bj::field<&SnapshotInfo::name>("name", bj::Presence::Required),
        bj::field<&SnapshotInfo::savedAt>("savedAt", bj::Presence::Required),
    };
    static const bj::RecordDesc<SnapshotInfo> desc{"struct SnapshotInfo", "struct SnapshotInfo with 2 elements",
                                                   [] { return SnapshotInfo{}; }, fields};
    return desc;
}

// focus may be absent, when no block is focused, while the three lists are required even if empty.
// The elements of available go through the pair codec above.
const bj::RecordDesc<CompareState>& record_descriptor(std::type_identity<CompareState>) {
    static const bj::FieldDesc<CompareState> fields[] = {
        bj::field<&CompareState::focus>("focus", bj::Presence::ObjectOptional),
        bj::field<&CompareState::blocks>("blocks", bj::Presence::Required),
        bj::field<&CompareState::available>("available", bj::Presence::Required),
        bj::field<&CompareState::snapshots>("snapshots", bj::Presence::Required),
    };
    static const bj::RecordDesc<CompareState> desc{"struct CompareState", "struct CompareState with 4 elements",
                                                   [] { return CompareState{}; }, fields};
    return desc;
}

namespace {

// Takes the result by value so that a large record can be moved out instead of copied. On failure
// just the error's text is kept.
template <class T>
Result<T> from_read(bj::ReadResult<T> r) {
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

}  // namespace

// Uses the same list codec as the readers, with a writer that builds a tree instead of text, so no
// string is produced and parsed on the way.
json SnapshotInfo::list_to_value(const std::vector<SnapshotInfo>& list) {
    bj::TreeWriter w;
    bj::Codec<std::vector<SnapshotInfo>>::write(w, list);
    return w.take();
}

// Text and tree output both start from the same field table, so they carry the same keys.
std::string CompareState::write_json() const { return bj::record_text(*this, bj::Layout::Compact); }

json CompareState::to_value() const { return bj::record_tree(*this); }

Result<CompareState> CompareState::read_json_value(const json& v) {
    return from_read(bj::Codec<CompareState>::value(v));
}

// The lambda reads the record itself, while read_text_document handles the document around it. The
// tree variant above needs no such step.
Result<CompareState> CompareState::read_json(std::string_view text) {
    return from_read(bj::read_text_document<CompareState>(
        text, [](bj::TextReader& r) { return bj::Codec<CompareState>::text(r); }));
}

// This and the next readers take one part of a state on its own, with the element rules that apply
// inside a full state.
Result<std::vector<BlockState>> read_block_states(const json& v) {
    return from_read(bj::Codec<std::vector<BlockState>>::value(v));
}
Result<std::vector<std::pair<std::string, std::string>>> read_available_blocks(const json& v) {
    return from_read(bj::Codec<std::vector<std::pair<std::string, std::string>>>::value(v));
}
Result<std::vector<SnapshotInfo>> read_snapshot_infos(const json& v) {
    return from_read(bj::Codec<std::vector<SnapshotInfo>>::value(v));
}
// Accepts the object form of a slot as well as the plain string.
Result<AbSlot> read_ab_slot(const json& v) { return from_read(bj::Codec<AbSlot>::value(v)); }

// Has no error path of its own: the Result returned here holds the text.
Result<std::string> compare_state_json(const CompareState& s) { return s.write_json(); }

}  // namespace bnk::compare
