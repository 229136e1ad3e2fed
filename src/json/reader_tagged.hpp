#pragma once
// Records of several kinds, told apart by a member read before the others ("type": "cc"
// holds a "number", "pitchBend" none), and values stored by a name.
//
// A held field is read, required and written only for records whose kind holds it; any
// other record ignores it. Its kind must be read first: give the record
// Forms::ObjectOnly, whose value form reads in descriptor order (the text form reads in
// the document's order, so there the kind must come first in the text).
// Needs the full <nlohmann/json.hpp>; include it only in .cpp files.
#include "json/reader_record.hpp"

namespace bnk::json {

template <auto M>
using record_of = typename member_traits<decltype(M)>::record;

// A value read through its value tree; the record reader gives the error its position.
template <class T, auto Value>
ReadResult<T> text_by_value(TextReader& r) {
    auto tree = Codec<nlohmann::json>::text(r);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return Value(*tree);
}

// A codec for a value stored as a name: Read gives the value or the refusal's text,
// Name the stored name.
template <class T, auto Read, auto Name>
struct NameCodec {
    static ReadResult<T> value(const nlohmann::json& v) {
        auto r = Read(v);
        if (!r) return std::unexpected(ReadError(std::move(r.error())));
        return std::move(*r);
    }
    static ReadResult<T> text(TextReader& r) { return text_by_value<T, &NameCodec::value>(r); }
    template <class W>
    static void write(W& w, const T& v) {
        w.str(Name(v));
    }
};

template <auto Holds, class R>
bool not_held(const R& rec) {
    return !Holds(rec);
}

template <auto M, auto Holds, template <class> class C>
ReadStatus read_held_text(TextReader& r, record_of<M>& rec) {
    if (!Holds(rec)) return r.ignore_value();
    return read_member_text<M, C>(r, rec);
}

template <auto M, auto Holds, template <class> class C>
ReadStatus read_held_value(const nlohmann::json& j, record_of<M>& rec) {
    if (!Holds(rec)) return {};
    return read_member_value<M, C>(j, rec);
}

// The member M, held by the records for which Holds is true.
template <auto M, auto Holds, template <class> class C = Codec>
constexpr FieldDesc<record_of<M>> held_field(std::string_view key) {
    return {key,
            Presence::Required,
            &read_held_text<M, Holds, C>,
            &read_held_value<M, Holds, C>,
            &write_member<M, Writer, C>,
            &write_member<M, TreeWriter, C>,
            &not_held<Holds, record_of<M>>};
}

}  // namespace bnk::json
