#include "settings_files/routing_rules.hpp"

#include "json/reader.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include "json/writer.hpp"

namespace bnk::settings {

namespace {

using nlohmann::json;

std::unexpected<std::string> invalid_type(const json& found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", bnk::json::describe_value(found), expected));
}

std::unexpected<std::string> invalid_length(std::size_t count, std::string_view expected) {
    return fail(fmt::format("invalid length {}, expected {}", count, expected));
}

std::unexpected<std::string> missing_field(std::string_view key) { return fail(fmt::format("missing field `{}`", key)); }

Result<std::string> read_text(const json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<std::vector<AppRule>> read_app_list(const json& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<AppRule> out;
    out.reserve(v.size());
    for (const json& element : v) {
        auto rule = read_app_rule(element);
        if (!rule) return fail(std::move(rule.error()));
        out.push_back(std::move(*rule));
    }
    return out;
}

}  // namespace

Result<AppRule> read_app_rule(const json& value) {
    static constexpr const char* kKeys[3] = {"exe", "target", "addedAt"};
    AppRule rule;
    std::string* fields[3] = {&rule.exe, &rule.target, &rule.added_at};

    if (value.is_object()) {
        bool seen[3] = {false, false, false};
        for (auto it = value.begin(); it != value.end(); ++it) {  // keys in byte order
            for (int f = 0; f < 3; ++f) {
                if (it.key() != kKeys[f]) continue;
                auto text = read_text(it.value());
                if (!text) return fail(std::move(text.error()));
                *fields[f] = std::move(*text);
                seen[f] = true;
            }
        }
        for (int f = 0; f < 3; ++f) {
            if (!seen[f]) return missing_field(kKeys[f]);
        }
        return rule;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        for (std::size_t f = 0; f < 3 && f < n; ++f) {
            auto text = read_text(value[f]);
            if (!text) return fail(std::move(text.error()));
            *fields[f] = std::move(*text);
        }
        if (n < 3) return invalid_length(n, "struct AppRule with 3 elements");
        if (n > 3) return invalid_length(n, "fewer elements in array");
        return rule;
    }
    return invalid_type(value, "struct AppRule");
}

Result<Rules> read_rules(const json& value) {
    Rules rules;
    if (value.is_object()) {
        if (auto it = value.find("apps"); it != value.end()) {
            auto apps = read_app_list(*it);
            if (!apps) return fail(std::move(apps.error()));
            rules.apps = std::move(*apps);
        }
        return rules;
    }
    if (value.is_array()) {
        if (value.size() > 1) return invalid_length(value.size(), "fewer elements in array");
        if (value.size() == 1) {
            auto apps = read_app_list(value[0]);
            if (!apps) return fail(std::move(apps.error()));
            rules.apps = std::move(*apps);
        }
        return rules;
    }
    return invalid_type(value, "struct Rules");
}

json JsonRecord<Rules>::to_value(const Rules& rules) {
    bnk::json::TreeWriter w;
    write_json(w, rules);
    return w.take();
}

Rules lenient_load_routing(const std::filesystem::path& path) { return load_lenient<Rules>(path); }

// Written by hand, every member always: its written form names them.
RecordFile routing_record_file() {
    return {"routing.json", written_members(JsonRecord<Rules>::to_value(Rules{}))};
}

}  // namespace bnk::settings
