#pragma once
// Member-by-member writing of the speakers chain's records, the same calls building JSON
// text (json::Writer) or a value tree (json::TreeWriter). A record takes part with a
// `write_fields(W&, const R&)` overload found by argument-dependent lookup.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/writer.hpp"

namespace bnk::engine::output {

template <class W>
void put_value(W& w, bool v) { w.boolean(v); }
template <class W>
void put_value(W& w, float v) { w.f32(v); }
template <class W>
void put_value(W& w, const std::string& v) { w.str(v); }
template <class W>
void put_value(W& w, const std::optional<std::string>& v) { w.opt_str(v); }
template <class W>
void put_value(W& w, const std::optional<float>& v) {
    if (v) w.f32(*v);
    else w.null();
}

template <class W, class R>
    requires std::is_class_v<R>
void put_value(W& w, const std::vector<R>& list);

template <class W, class R>
    requires requires(W& w, const R& r) { write_fields(w, r); }
void put_value(W& w, const R& r) {
    w.begin_object();
    write_fields(w, r);
    w.end_object();
}

template <class W, class R>
    requires std::is_class_v<R>
void put_value(W& w, const std::vector<R>& list) {
    w.begin_array();
    for (const auto& e : list) put_value(w, e);
    w.end_array();
}

template <class W, class T>
void put_field(W& w, std::string_view key, const T& v) {
    w.key(key);
    put_value(w, v);
}

}  // namespace bnk::engine::output
