#pragma once
// producer-base.json: the chain as it stood right after the last applied calibration,
// with that calibration's measurements.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/params/params.hpp"

namespace bnk::producer {

struct BaseProfile {
    std::string savedAt;
    engine::EngineParams params;  // read as engine.json is: members that do not read take defaults
    nlohmann::json calibration;   // the measurement, or null
};

// The three members as the file holds them.
std::string base_profile_text(std::string_view saved_at, const engine::EngineParams& params,
                              const nlohmann::json& calibration);

std::optional<std::filesystem::path> base_profile_path();
// None when the file is missing, unreadable or not exactly the three members.
std::optional<BaseProfile> read_base_profile();
std::optional<BaseProfile> read_base_profile_text(std::string_view text);

}  // namespace bnk::producer
