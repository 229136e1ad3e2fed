#pragma once
// The slow loop's pieces that typed requests share: the reply scan, the telemetry window
// cut, the check of proposed changes, the hourly call queue, and one tick of the loop.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "producer/action_log.hpp"
#include "producer/measure.hpp"
#include "producer/prompt.hpp"
#include "producer/telemetry.hpp"
#include "result.hpp"

namespace bnk::compare {
class CompareShared;
struct CompareState;
}  // namespace bnk::compare

namespace bnk::producer {

class Producer;
struct GuardInputs;

inline constexpr std::string_view kSlowLog = "brannock_lib::producer::slow";
inline constexpr std::string_view kNoUsableJson = "Claude's reply contained no usable JSON object";
inline constexpr std::uint64_t kWatchSeconds = 30;

// The `Proposals` of a reply: the whole text, else the first balanced object that reads.
Result<Proposals> extract_reply_json(std::string_view text);
// The samples with from < t <= to, in order.
std::vector<TelemetrySample> telemetry_window_between(const std::vector<TelemetrySample>& samples, std::uint64_t from,
                                                      std::uint64_t to);

struct AcceptedChange {
    std::string param;
    nlohmann::json to;
    std::string reason;
    nlohmann::json current;
    WatchKind kind = WatchKind::Level;
};
struct CheckedProposals {
    std::vector<AcceptedChange> accepted;
    std::vector<std::string> notes;
};
// The first three changes checked in order against the catalogue, sameness and the guard.
CheckedProposals check_proposals(Producer& p, const std::vector<ProposalChange>& changes, const GuardInputs& guard);

// Drops call times more than an hour old and answers how many remain. Producer lock held.
std::size_t prune_call_times(Producer& p, std::chrono::nanoseconds now);
// Local time as RFC 3339 with whole seconds.
std::string rfc3339_local_seconds(const Producer& p);

// What the loop keeps between ticks.
struct SlowLoopMemory {
    std::chrono::nanoseconds last_emit{0};
};
// One tick after the sleep: reverts, gates, and the call when every gate is open.
void slow_tick(Producer& p, SlowLoopMemory& mem);

// ---- typed requests ----
struct AskResult {
    std::string reply;
    std::vector<ProducerAction> applied;
    std::vector<std::string> dropped;
    nlohmann::json requestPreview;  // null unless no key was found
    nlohmann::json to_value() const;
};
Result<AskResult> producer_ask_text(Producer& p, std::string_view text);
// Opens the A/B of the whole mic chain: A the values before, B the chain as it is now.
Result<compare::CompareState> open_chain_before_after(compare::CompareShared& ab, nlohmann::json before);

}  // namespace bnk::producer
