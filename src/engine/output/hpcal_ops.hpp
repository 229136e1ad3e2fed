#pragma once
// Headphone calibration operations: importing AutoEq's "ParametricEQ.txt" as a profile
// for an output device, the status with its correction curve, removing a profile,
// switching calibration on and off, and putting stored settings back. Each change is
// saved, reaches a live chain as a new real-time block and is announced.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/output/hpcal.hpp"
#include "result.hpp"

namespace bnk::engine::output {

class OutputEngine;

inline constexpr std::string_view kAutoEqUrl = "https://github.com/jaakkopasanen/AutoEq";
// A pasted profile longer than this is refused before it is read.
inline constexpr std::size_t kMaxProfileTextBytes = 64 * 1024;

struct HpProfileSummary {
    std::string device;
    std::string name;
    std::uint32_t filters = 0;
};

struct HpCalStatus {
    bool enabled = false;
    bool active = false;
    std::optional<std::string> device;
    std::optional<HpProfile> profile;
    std::optional<float> preampDb;
    std::vector<std::pair<float, float>> curve;  // [Hz, dB]
    std::vector<HpProfileSummary> profiles;
    bool running = false;
    std::string autoeqUrl = std::string(kAutoEqUrl);
};
std::string hp_cal_status_json(const HpCalStatus& s);

// A number of the profile text: trailing letters dropped ("100Hz"), a decimal comma
// read as a point; none for anything unreadable or not finite.
std::optional<float> parse_eq_number(std::string_view token);

// What a "ParametricEQ.txt" text says: the preamp (when given) and the filters.
struct ParsedEqProfile {
    std::optional<float> preampDb;
    std::vector<HpFilter> filters;
};
Result<ParsedEqProfile> parse_parametric_eq(std::string_view text);

HpCalStatus headphone_calibration_state(OutputEngine& engine);
Result<HpCalStatus> import_autoeq_profile(OutputEngine& engine, std::string_view text,
                                          const std::optional<std::string>& name, const std::optional<std::string>& device);
Result<HpCalStatus> remove_hp_profile(OutputEngine& engine, std::string_view device);
HpCalStatus set_hp_cal_enabled(OutputEngine& engine, std::optional<bool> on);
// The whole settings from a stored value (A/B snapshots): "Headphone calibration: {}".
Status replace_hp_cal_settings(OutputEngine& engine, const nlohmann::json& value);

}  // namespace bnk::engine::output
