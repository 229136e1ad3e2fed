#pragma once
// The one JSON form of the mixer's published state: the "mixer:state" payload and the
// command answers as compact text, the control API's state as a value tree (members in
// byte order). Both writers walk the record in its declaration order.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <vector>

#include "mixer/ducking/ducking.hpp"
#include "mixer/scenes/snapshot.hpp"

namespace bnk::mixer {

std::string write_mixer_state(const MixerSnapshot& s);
nlohmann::json serialize_mixer_status(const MixerSnapshot& s);

// {"enabled", "rules"}: the answer of the ducking commands.
std::string ducking_answer_text(bool enabled, const std::vector<DuckRule>& rules);
nlohmann::json ducking_answer_value(bool enabled, const std::vector<DuckRule>& rules);

}  // namespace bnk::mixer
