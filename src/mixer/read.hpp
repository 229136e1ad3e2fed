#pragma once
// The mixer's strict readers share this step: a record read from a value tree by its
// descriptor, the reader's message as the error text. Include only in .cpp files.
#include "json/reader_record.hpp"
#include "result.hpp"

namespace bnk::mixer {

template <class T>
Result<T> from_read(bnk::json::ReadResult<T> r) {
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// A described record (its record_descriptor found by lookup) from a value tree.
template <class R>
Result<R> read_described(const nlohmann::json& v) {
    return from_read(bnk::json::read_record_value(v, bnk::json::descriptor_of<R>()));
}

}  // namespace bnk::mixer
