#pragma once
// Lists read element by element, keeping what reads: an element that does not read is
// left out, a value that is no list reads as an empty list, and the record hears of each
// (a loader names them in its warning). The list itself never fails the record.
// Needs the full <nlohmann/json.hpp>; include it only in .cpp files.
#include <cstddef>

#include "json/reader_tagged.hpp"

namespace bnk::json {

// What `Skipped(record, index)` is told when the value is no list at all.
inline constexpr std::size_t kNotAList = static_cast<std::size_t>(-1);

template <auto M, auto Skipped, template <class> class C>
ReadStatus read_kept_value(const nlohmann::json& j, record_of<M>& rec) {
    using List = typename member_traits<decltype(M)>::type;
    List out;
    if (!j.is_array()) {
        Skipped(rec, kNotAList);
    } else {
        out.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            auto v = C<typename List::value_type>::value(j[i]);
            if (v) out.push_back(std::move(*v));
            else Skipped(rec, i);
        }
    }
    rec.*M = std::move(out);
    return {};
}

template <auto M, auto Skipped, template <class> class C>
ReadStatus read_kept_text(TextReader& r, record_of<M>& rec) {
    auto tree = Codec<nlohmann::json>::text(r);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return read_kept_value<M, Skipped, C>(*tree, rec);
}

template <auto M, class W, template <class> class C>
void write_kept(W& w, const record_of<M>& rec) {
    w.begin_array();
    for (const auto& e : rec.*M) C<typename member_traits<decltype(M)>::type::value_type>::write(w, e);
    w.end_array();
}

// The list member M, its elements read and written by the codec family C.
template <auto M, auto Skipped, template <class> class C = Codec>
constexpr FieldDesc<record_of<M>> kept_field(std::string_view key, Presence p, Omit omit = Omit::Never) {
    bool (*omitted)(const record_of<M>&) = nullptr;
    if (omit == Omit::WhenEmpty) omitted = &member_is_empty<M>;
    return {key, p, &read_kept_text<M, Skipped, C>, &read_kept_value<M, Skipped, C>, &write_kept<M, Writer, C>,
            &write_kept<M, TreeWriter, C>, omitted};
}

}  // namespace bnk::json
