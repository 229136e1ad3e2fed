#pragma once
// Field forms some files need beside the common ones of reader_record.hpp, and the rule
// for written text that is not UTF-8. Needs the full <nlohmann/json.hpp>.
#include <string>

#include "json/reader_record.hpp"

namespace bnk::json {

// A field written but never read back: the file's reader wants only the other members,
// and a value of any kind there must not cost it the record.
template <auto M, template <class> class C = Codec>
constexpr FieldDesc<typename member_traits<decltype(M)>::record> write_only_field(std::string_view key) {
    using R = typename member_traits<decltype(M)>::record;
    return {key,
            Presence::Defaulted,
            [](TextReader& r, R&) { return r.ignore_value(); },
            [](const nlohmann::json&, R&) { return ReadStatus{}; },
            &write_member<M, Writer, C>,
            &write_member<M, TreeWriter, C>};
}

template <auto M, template <class> class C>
ReadStatus read_passing_value(const nlohmann::json& j, typename member_traits<decltype(M)>::record& rec) {
    if (auto v = C<typename member_traits<decltype(M)>::type>::value(j)) rec.*M = std::move(*v);
    return {};
}

template <auto M, template <class> class C>
ReadStatus read_passing_text(TextReader& r, typename member_traits<decltype(M)>::record& rec) {
    auto tree = Codec<nlohmann::json>::text(r);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read_passing_value<M, C>(*tree, rec);
}

// A field of a file the user writes and the program only reads: a value that does not
// read as the member passes over, leaving the default, and costs the record nothing.
template <auto M, template <class> class C = Codec>
constexpr FieldDesc<typename member_traits<decltype(M)>::record> passing_field(std::string_view key) {
    return {key, Presence::Defaulted, &read_passing_text<M, C>, &read_passing_value<M, C>};
}

// A 32-bit float written as the 64-bit float of exactly its value (0.1f as
// 0.10000000149011612, non-finite as null), the text a value tree of the widened float
// gives; read as any float.
template <class>
struct WideF32 : Codec<float> {
    template <class W>
    static void write(W& w, float v) {
        w.f64(v);
    }
};

// Text written by the Writer with every ill-formed UTF-8 piece as U+FFFD, byte for byte
// as nlohmann's replacing dump writes it (one U+FFFD per ill-formed sequence): for files
// that have always been written that way. The Writer's own text keeps such bytes.
std::string replace_bad_utf8(std::string text);

}  // namespace bnk::json
