#pragma once
// One chain stage's values back to their defaults, for the Chain page.
#include <string_view>

#include "engine/params/params.hpp"
#include "result.hpp"

namespace bnk::engine {

class EngineShared;

// The stage's values go back to their defaults in one change; its on/off stays. Unknown
// stages are refused.
Result<EngineParams> reset_engine_stage(EngineShared& engine, std::string_view stage);

}  // namespace bnk::engine
