/*
 * Defines two plain structs, one nested in the other, the descriptors that tell the JSON codec how
 * to read and write them, and two helpers that read the outer struct from text or from a parsed
 * tree. A descriptor ties member pointers to key names and presence rules. Both helpers go through
 * the same codec and turn its error into a string, so a test can compare plain text.
 */
#pragma once
// A small record family for exercising the reader apart from any module's records.
#include "json/reader_record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sample {

struct Inner {
    bool on = false;
    float level = 0.5f;
    bool operator==(const Inner&) const = default;
};

struct Outer {
    bool flag = false;                // required
    std::optional<std::string> name;  // none when absent from an object; required in an array
    std::uint8_t count = 2;           // defaulted
    Inner inner;                      // defaulted
    std::vector<Inner> list;          // defaulted
    std::vector<float> values;        // defaulted
    std::int32_t offset = 0;          // defaulted
    bool operator==(const Outer&) const = default;
};

// The argument carries no data and just selects the overload; through its template argument, an
// unqualified call also looks in namespace sample.
inline const bnk::json::RecordDesc<Inner>& record_descriptor(std::type_identity<Inner>) {
    using bnk::json::field;
    static const bnk::json::FieldDesc<Inner> f[] = {
        field<&Inner::on>("on", bnk::json::Presence::Required),
        field<&Inner::level>("level", bnk::json::Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<Inner> d{"struct Inner", "struct Inner with 2 elements", [] { return Inner{}; }, f};
    // A reference is returned, so the descriptor has to be static.
    return d;
}

inline const bnk::json::RecordDesc<Outer>& record_descriptor(std::type_identity<Outer>) {
    using bnk::json::field;
    using P = bnk::json::Presence;
    // The order here is the order the keys are written in, so moving an entry changes the output.
    static const bnk::json::FieldDesc<Outer> f[] = {
        field<&Outer::flag>("flag", P::Required),     field<&Outer::name>("name", P::ObjectOptional),
        field<&Outer::count>("count", P::Defaulted),  field<&Outer::inner>("inner", P::Defaulted),
        field<&Outer::list>("list", P::Defaulted),    field<&Outer::values>("values", P::Defaulted),
        field<&Outer::offset>("offset", P::Defaulted),
    };
    static const bnk::json::RecordDesc<Outer> d{"struct Outer", "struct Outer with 7 elements", [] { return Outer{}; }, f};
    return d;
}

// Reads a whole text; the error text with its position.
inline std::expected<Outer, std::string> read_text(std::string_view text) {
    auto r = bnk::json::read_text_document<Outer>(
        text, [](bnk::json::TextReader& t) { return bnk::json::Codec<Outer>::text(t); });
    if (!r) return std::unexpected(r.error().text());
    return *r;
}

inline std::expected<Outer, std::string> read_value(const nlohmann::json& v) {
    auto r = bnk::json::Codec<Outer>::value(v);
    if (!r) return std::unexpected(r.error().text());
    return *r;
}

}  // namespace sample
