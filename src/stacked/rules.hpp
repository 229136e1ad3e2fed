#pragma once
// The rule set of the double-processing check: what one set of inputs means for the
// user, as findings with advice, most severe first. Pure: no system access.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stacked/report.hpp"

namespace bnk::stacked {

inline constexpr std::string_view kTwoSuppressors =
    "Two noise suppressors in a row each take a little of your voice; together they chop consonants, and that is "
    "what makes S sounds disappear.";

// Another app with its own noise suppression.
struct SuppressorApp {
    std::string_view key;
    std::string_view name;
    std::vector<std::string_view> exes;
    std::vector<std::string_view> micNames;
    std::string_view feature;
    std::string_view advice;
    bool callApp = false;
};
const std::vector<SuppressorApp>& SUPPRESSOR_APPS();

// A device reference ("communications", "default" or "", or an endpoint id, or on Linux
// the sound server's device name) against an endpoint.
bool stacked_device_matches(std::string_view reference, const std::optional<Endpoint>& endpoint,
                            const StackedInputs& in);

std::vector<Detection> stacked_build_detections(const StackedInputs& in);
// Stable by severity: "high", "medium", "low", then the rest.
void stacked_sort_detections(std::vector<Detection>& list);

// The executable names the check looks for among running processes, in their order.
std::vector<std::string> stacked_candidate_exes();

}  // namespace bnk::stacked
