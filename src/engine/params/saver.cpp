/*
 * Passes engine.json saves to the gathered saver as callbacks that make the text.
 */
#include "engine/params/saver.hpp"

namespace bnk::engine {

ParamsSaver::ParamsSaver(std::optional<std::filesystem::path> path, WriteFn write,
                         std::shared_ptr<platform::Clock> clock, platform::Nanos gather)
    : saver_("bnk-engine-save", std::move(path), {}, std::move(write), std::move(clock), gather) {}

void ParamsSaver::request(const EngineParams& params) {
    // The record is captured by value, so the caller's later changes cannot reach a queued save.
    saver_.request([params]() -> Result<std::string> { return params.to_json_pretty(); });
}

}  // namespace bnk::engine
