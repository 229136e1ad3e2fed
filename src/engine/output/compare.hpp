#pragma once
// Putting a stored A/B snapshot back into its target: mic-chain sections, a plug-in
// rack, the speakers chain or the headphone calibration.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace bnk::engine::output {

class OutputEngine;

struct CompareTarget {
    enum class Kind { MicSections, Rack, Speakers, HeadphoneCalibration } kind = Kind::Speakers;
    std::vector<std::string> sections;  // mic-chain sections, in their order
    int rack = 0;                       // 0 micPre, 1 micPost, 2 speakers
};

// What the A/B compare reaches through: the speakers chain, and the neighbours that are
// there in this run (each empty when its module is not).
struct CompareHost {
    std::shared_ptr<OutputEngine> speakers;
    // The mic engine's batch change by paths, all or nothing.
    std::function<Status(std::vector<std::pair<std::string, nlohmann::json>>)> mic_set_paths;
    // The plug-in manager's replacement of a rack's slots (the slots as stored, the
    // bypass or none to keep it); absent while plug-in hosting is not available.
    std::function<Status(int rack, const nlohmann::json& slots, std::optional<bool> bypass)> replace_rack_slots;
};

// An object holding only the listed members of `value` (empty for anything else).
nlohmann::json pick_json_keys(const nlohmann::json& value, const std::vector<std::string_view>& keys);

// One (dotted path, leaf value) pair per leaf; objects by key, arrays by index.
void flatten_json_paths(const std::string& prefix, const nlohmann::json& value,
                        std::vector<std::pair<std::string, nlohmann::json>>& out);

Status apply_compare_snapshot(CompareHost& host, const CompareTarget& target, const nlohmann::json& value);

}  // namespace bnk::engine::output
