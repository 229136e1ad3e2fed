#pragma once
// producer-base.json: the chain as it stood right after the last applied calibration,
// with that calibration's measurements.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace bnk::producer {

struct BaseProfile {
    std::string savedAt;
    nlohmann::json params;       // the engine parameters in their file form
    nlohmann::json calibration;  // the measurement, or null
};

std::optional<std::filesystem::path> base_profile_path();
// None when the file is missing, unreadable or not exactly the three members.
std::optional<BaseProfile> read_base_profile();
std::optional<BaseProfile> read_base_profile_text(std::string_view text);

}  // namespace bnk::producer
