#pragma once
// Turning the speakers settings into the real-time block: built on a control thread
// (the headphone filters and their preamp are designed here, never on the audio thread).
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/output/params.hpp"
#include "engine/output/rt_block.hpp"

namespace bnk::engine::output {

// 0 "bell", 1 "lowShelf", 2 "highShelf", 3 "lowPass", 4 "highPass", 5 "notch"; nothing
// for any other text.
std::optional<std::uint8_t> parse_eq_band_kind(std::string_view kind);

// The block for `params`, with the voices status's `live` flag and the level-match trim;
// reads the speakers rack's published latency.
OutputRtParams build_output_rt_params(const OutputParams& params, bool voices_live, float compare_trim_db);

}  // namespace bnk::engine::output
