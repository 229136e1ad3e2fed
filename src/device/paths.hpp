#pragma once
// Turning one dotted microphone path and a JSON value into the BEACN messages that set
// it, with one error text for a bad path or value. Nothing is sent here.
#include <nlohmann/json_fwd.hpp>

#include <string_view>
#include <vector>

#include "beacn/audio/messages/mod.hpp"
#include "device/mic_state.hpp"
#include "result.hpp"

namespace bnk::device {

// `state` gives the firmware text and the cached colours (for one colour component).
Result<std::vector<beacn::Message>> device_messages_for_path(const MicState& state, std::string_view path,
                                                             const nlohmann::json& value);

// A 32-bit float as the range texts write it: "150.0", "0.1", "1e20", "inf".
std::string range_float_text(float v);

}  // namespace bnk::device
