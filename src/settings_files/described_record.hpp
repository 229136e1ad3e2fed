#pragma once
// The loader's view of a record described once for the JSON reader and writer
// (json/reader_record.hpp): its default, its object form, its strict value reader and
// its file text, all from the descriptor.
//
//     template <> struct bnk::settings::JsonRecord<MyRecord> : DescribedRecord<MyRecord> {};
//
// Needs the full <nlohmann/json.hpp>; include it only in .cpp files.
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "result.hpp"

namespace bnk::settings {

template <bnk::json::Described T>
struct DescribedRecord {
    static T defaults() { return bnk::json::descriptor_of<T>().make_default(); }
    static nlohmann::json to_value(const T& r) { return bnk::json::record_tree(r); }
    static Result<T> read_value(const nlohmann::json& v) {
        auto r = bnk::json::Codec<T>::value(v);
        if (!r) return fail(r.error().text());
        return std::move(*r);
    }
    static std::string file_text(const T& r) { return bnk::json::record_text(r, bnk::json::Layout::Pretty, 1024); }
};

}  // namespace bnk::settings
