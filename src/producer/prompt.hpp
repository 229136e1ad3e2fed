#pragma once
// What the producer asks the language model with and how it reads the answer: the
// system text with the parameter catalogue, the two user messages, the reply schema,
// the reply reader, and the check of one proposed change against the catalogue.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "producer/measure.hpp"
#include "result.hpp"

namespace bnk::assistant {
struct ChainParam;
}

namespace bnk::producer {

struct AssistantTarget;

// The tilt goal the system text, the context and the tone measure share.
inline constexpr float kTiltGoal = -4.5f;

// Every row of the chain catalogue, the assistant's rows and the two plug-in lines.
std::string parameter_catalogue_text();
// The fixed instructions with the catalogue appended.
std::string producer_system_text();
std::string slow_user_message(std::string_view context);
// `request` as the user typed it: trimmed, double quotes made apostrophes here.
std::string typed_user_message(std::string_view request, std::string_view context);
nlohmann::json proposal_schema();

struct Proposals {
    std::vector<ProposalChange> changes;
    float confidence = 0.0f;
    std::optional<std::string> summary;
    std::optional<bool> compare;
};
// One JSON value; a member given twice, at any depth, throws like a syntax error.
nlohmann::json parse_unique(std::string_view text);
// One JSON value (object, or array in member order) and nothing but white space.
Result<Proposals> read_proposals(std::string_view text);
Result<std::vector<ProposalChange>> read_proposal_changes(const nlohmann::json& changes);

// The names of the target curves: the assistant's list while it runs, else the built-ins.
std::vector<std::string> target_curve_names(const AssistantTarget* assistant);

struct CheckedChange {
    const assistant::ChainParam* row = nullptr;
    WatchKind watch = WatchKind::Music;
};
// The catalogue row of an acceptable change, or the refusal text. `curve_names` is read
// only for "reference.profile".
Result<CheckedChange> validate_producer_change(std::string_view path, const nlohmann::json& current,
                                               const nlohmann::json& proposed,
                                               const std::vector<std::string>& curve_names);
Result<CheckedChange> validate_producer_change(std::string_view path, const nlohmann::json& current,
                                               const nlohmann::json& proposed, const AssistantTarget* assistant);

}  // namespace bnk::producer
