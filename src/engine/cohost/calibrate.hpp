#pragma once
// The level check: 3 s of room and 8 s of talk on one guest's mic, measured from the
// audio loop's check items (the co-host meters while none arrive), turned into seven
// strip settings applied through the parameter paths.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::engine {
class EngineShared;
}

namespace bnk::engine::cohost {

struct CohostCheckChange {
    std::string path;
    nlohmann::json value;
};

struct CohostCheckResult {
    double floorDb = -100.0;
    double speechDb = -100.0;
    std::vector<CohostCheckChange> changes;
    std::string message;
};

struct CohostCheckProgress {
    std::uint32_t mic = 1;
    std::string step;
    double secondsLeft = 0.0;
    std::string message;
    std::optional<CohostCheckResult> result;
};
nlohmann::json check_progress_to_value(const CohostCheckProgress& p);

// The p-quantile of the finite values (index p·(n−1) rounded), -100 with none.
double level_percentile(std::vector<double> values, double p);

// The proposal for the measured levels: seven changes and the summary, or the
// "could not hear" sentence when the speech is too low or too close to the room.
std::expected<CohostCheckResult, std::string> propose_check(const std::string& name, double floor, double speech);

// The command's checks and the start of "bnk-cohost-check"; answers the first record.
Result<CohostCheckProgress> start_cohost_check(const std::shared_ptr<EngineShared>& engine,
                                               const std::shared_ptr<shell::App>& app, std::int64_t mic);
// Shutdown: ends a running check early and joins its thread.
void join_cohost_check();

}  // namespace bnk::engine::cohost
