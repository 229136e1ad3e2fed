/*
 * Scripts the engine side of the A/B for tests: a test fills the value and loudness maps, and the
 * code under test reads and writes through them. Engine sections are stored one per key, so a
 * block spanning several sections shares its entries with any block holding one of them. A write
 * is therefore seen by the next read, and a speakers trim by the next speakers loudness.
 */
#pragma once
// A scripted host: block values in a map, loudness per meter source, trims recorded.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "compare/mod.hpp"

namespace bnk::test {

struct FakeHost : compare::CompareHost {
    std::map<std::string, nlohmann::json> values;  // by block id; "chain" is also every mic section
    std::map<compare::MeterSource, float> loudness;
    std::vector<std::pair<compare::Side, float>> trims;
    std::vector<std::string> writes;
    std::optional<std::string> refuse_write;
    // The latest trim, index 0 for the mic and 1 for the speakers.
    float trim[2] = {0.0f, 0.0f};

    Result<nlohmann::json> read_block(const compare::CompareBlock& b) override {
        if (b.kind == compare::BlockKind::EngineSections) {
            nlohmann::json out = nlohmann::json::object();
            // A section without a value is left out instead of failing the read.
            for (auto s : b.sections)
                if (auto it = values.find(std::string(s)); it != values.end()) out[std::string(s)] = it->second;
            return out;
        }
        auto it = values.find(std::string(b.id));
        if (it == values.end()) return fail("Plugins are not available");
        return it->second;
    }
    Status write_block(const compare::CompareBlock& b, const nlohmann::json& v) override {
        // Refused before anything is recorded, so values and writes stay untouched.
        if (refuse_write) return fail(*refuse_write);
        writes.push_back(std::string(b.id));
        if (b.kind == compare::BlockKind::EngineSections) {
            // Sections absent from v keep their old value.
            for (auto s : b.sections)
                if (v.contains(std::string(s))) values[std::string(s)] = v[std::string(s)];
        } else {
            values[std::string(b.id)] = v;
        }
        return {};
    }
    std::optional<float> read_loudness(compare::MeterSource s) override {
        auto it = loudness.find(s);
        if (it == loudness.end()) return std::nullopt;
        // The speakers trim plays before the speakers chain's output meter.
        return it->second + (s == compare::MeterSource::Speakers ? trim[1] : 0.0f);
    }
    void set_trim(compare::Side side, float db) override {
        trims.emplace_back(side, db);
        trim[side == compare::Side::Mic ? 0 : 1] = db;
    }
};

}  // namespace bnk::test
