#pragma once
// The song records in the Sing state's compact text and as value trees, written from
// their descriptors (sing/project.hpp). W is bnk::json::Writer or bnk::json::TreeWriter.
#include <nlohmann/json.hpp>

#include "json/reader_record.hpp"
#include "sing/project.hpp"

namespace bnk::sing::detail {

template <class W, class T>
void write_record(W& w, const T& value) {
    bnk::json::Codec<T>::write(w, value);
}

template <class W>
void write_opt_f32(W& w, const std::optional<float>& v) {
    write_record(w, v);
}
template <class W>
void write_key(W& w, const std::optional<SongKey>& k) {
    write_record(w, k);
}
template <class W>
void write_takes(W& w, const std::vector<Take>& takes) {
    write_record(w, takes);
}
template <class W>
void write_strings(W& w, const std::vector<std::string>& list) {
    write_record(w, list);
}

template <class T>
nlohmann::json tree_of(const T& record) {
    return bnk::json::record_tree(record);
}

}  // namespace bnk::sing::detail
