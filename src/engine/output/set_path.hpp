#pragma once
// Changing the speakers chain's settings one value at a time by dotted path: the check,
// the save, the real-time block or a restart of the chain when a device changes, and the
// events that announce the change.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <span>
#include <string>
#include <utility>
#include <string_view>

#include "engine/output/mod.hpp"
#include "result.hpp"

namespace bnk::engine::output {

// Sets one member named by `path`; on an error `p` is unchanged.
Status apply_output_path(OutputParams& p, std::string_view path, const nlohmann::json& value);

// Applies, saves, publishes or restarts, announces; answers the settings after the change.
Result<OutputParams> set_output_setting(const std::shared_ptr<OutputEngine>& engine, std::string_view path,
                                        const nlohmann::json& value);
// The same for several members at once, in order, under one lock with one save and one
// "output:params": a refused member leaves every setting as it was.
Result<OutputParams> set_output_settings(const std::shared_ptr<OutputEngine>& engine,
                                         std::span<const std::pair<std::string, nlohmann::json>> changes);

}  // namespace bnk::engine::output
