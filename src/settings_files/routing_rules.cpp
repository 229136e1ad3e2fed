/*
 * Describes the routing records once, as tables of fields, and derives the reading, the writing
 * and the list of top-level members from those tables. Reading goes from a parsed JSON value
 * through the descriptor to a record or an error text.
 */
#include "settings_files/routing_rules.hpp"

#include "json/reader_record.hpp"

#include <nlohmann/json.hpp>

namespace bnk::settings {

namespace bj = bnk::json;
using bj::Presence;

// The argument carries no data; its type picks the overload for the record. The tables are static
// because the descriptor is returned by reference and must outlive the call.
const bj::RecordDesc<AppRule>& record_descriptor(std::type_identity<AppRule>) {
    static const bj::FieldDesc<AppRule> fields[] = {
        bj::field<&AppRule::exe>("exe", Presence::Required),
        bj::field<&AppRule::target>("target", Presence::Required),
        bj::field<&AppRule::added_at>("addedAt", Presence::Required),
    };
    static const bj::RecordDesc<AppRule> desc{"struct AppRule", "struct AppRule with 3 elements",
                                              [] { return AppRule{}; }, fields};
    return desc;
}

const bj::RecordDesc<Rules>& record_descriptor(std::type_identity<Rules>) {
    static const bj::FieldDesc<Rules> fields[] = {
        bj::field<&Rules::apps>("apps", Presence::Defaulted),
    };
    static const bj::RecordDesc<Rules> desc{"struct Rules", "", [] { return Rules{}; }, fields};
    return desc;
}

namespace {

// Shared by both strict readers. The reader's structured error is flattened to its text here, so
// callers see only the project's own Result.
template <class R>
Result<R> read_described(const nlohmann::json& value) {
    auto r = bj::read_record_value(value, bj::descriptor_of<R>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

}  // namespace

void write_json(bj::Writer& w, const AppRule& rule) { bj::Codec<AppRule>::write(w, rule); }
void write_json(bj::Writer& w, const Rules& rules) { bj::Codec<Rules>::write(w, rules); }

Result<AppRule> read_app_rule(const nlohmann::json& value) { return read_described<AppRule>(value); }

// An array of two elements is refused here, while one of a single element goes on to the
// descriptor.
Result<Rules> read_rules(const nlohmann::json& value) {
    // A longer array is refused for its length before its list is read.
    if (value.is_array() && value.size() > 1)
        return fail(bj::invalid_length(value.size(), "fewer elements in array"));
    return read_described<Rules>(value);
}

nlohmann::json JsonRecord<Rules>::to_value(const Rules& rules) { return bj::record_tree(rules); }

Rules lenient_load_routing(const std::filesystem::path& path) { return load_lenient<Rules>(path); }

// The keys come from the same descriptor that reads the file, so a field added to Rules reaches
// the start-up check without a second list to keep in step.
RecordFile routing_record_file() {
    return {"routing.json", bj::field_keys(record_descriptor(std::type_identity<Rules>{}))};
}

}  // namespace bnk::settings
