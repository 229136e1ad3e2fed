/*
 * Converts a Sample to a JSON value and back, and plugs both directions into the settings code
 * through a JsonRecord specialization. sample_value writes all four members; read_sample asks for
 * all four and returns at the first that is absent or of the wrong type, so a caller gets either a
 * whole record or one message.
 */
#pragma once
// A small record with the shapes module records have (texts, optional text, floats,
// a nested record, a list) and a strict value reader, for the loader's tests.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "settings_files/lenient.hpp"

namespace bnk::settings::test {

struct SampleLimiter {
    bool enabled = true;
    float ceiling = -1.0f;
    bool operator==(const SampleLimiter&) const = default;
};

struct Sample {
    std::optional<std::string> listen_device;
    float volume = 0.8f;
    SampleLimiter limiter;
    std::vector<std::uint32_t> presets{1, 2};
    bool operator==(const Sample&) const = default;
};

inline nlohmann::json sample_value(const Sample& s) {
    // An absent device becomes an explicit null, since read_sample demands the key even when there
    // is no value.
    return {{"listenDevice", s.listen_device ? nlohmann::json(*s.listen_device) : nlohmann::json(nullptr)},
            {"volume", static_cast<double>(s.volume)},
            {"limiter", {{"enabled", s.limiter.enabled}, {"ceiling", static_cast<double>(s.limiter.ceiling)}}},
            {"presets", s.presets}};
}

inline Result<Sample> read_sample(const nlohmann::json& v) {
    if (!v.is_object()) return fail("invalid type, expected struct Sample");
    Sample s;
    // Runs before the lookups below because operator[] on a const json is undefined for an absent
    // key. An empty object fails with "missing field `listenDevice`".
    for (const char* key : {"listenDevice", "volume", "limiter", "presets"}) {
        if (!v.contains(key)) return fail(std::string("missing field `") + key + "`");
    }
    const auto& dev = v["listenDevice"];
    if (!dev.is_null() && !dev.is_string()) return fail("invalid type, expected a string");
    if (dev.is_string()) s.listen_device = dev.get<std::string>();
    if (!v["volume"].is_number()) return fail("invalid type, expected f32");
    s.volume = v["volume"].get<float>();
    const auto& lim = v["limiter"];
    if (!lim.is_object()) return fail("invalid type, expected struct SampleLimiter");
    if (!lim.contains("enabled") || !lim["enabled"].is_boolean()) return fail("bad `enabled`");
    if (!lim.contains("ceiling") || !lim["ceiling"].is_number()) return fail("bad `ceiling`");
    s.limiter = {lim["enabled"].get<bool>(), lim["ceiling"].get<float>()};
    if (!v["presets"].is_array()) return fail("invalid type, expected a sequence");
    // A new Sample starts with presets {1, 2}; without the clear, reading [3] would give {1, 2,
    // 3}.
    s.presets.clear();
    for (const auto& p : v["presets"]) {
        // Parsed text such as 3 is stored as unsigned; -1 and 3.0 are not and are refused.
        if (!p.is_number_unsigned()) return fail("invalid type, expected u32");
        s.presets.push_back(p.get<std::uint32_t>());
    }
    return s;
}

}  // namespace bnk::settings::test

template <>
struct bnk::settings::JsonRecord<bnk::settings::test::Sample> {
    static test::Sample defaults() { return {}; }
    static nlohmann::json to_value(const test::Sample& s) { return test::sample_value(s); }
    static Result<test::Sample> read_value(const nlohmann::json& v) { return test::read_sample(v); }
};
