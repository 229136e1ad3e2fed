#pragma once
// The guided gain calibration: a read sentence and the loudest line recorded before the
// chain, a plan that puts the loudest line at -12 dBFS split between the mic's own gain
// and the software trim, and applying it with auto gain on. `peak_envelope_db` and
// `gaincal_advice_text` also serve the sing-along recorder's level check.
#include <span>
#include <vector>

#include "assistant/mod.hpp"

namespace bnk::assistant {

// One value per block of 480 samples (the last may be shorter): the block's peak in dBFS,
// floored at -200; samples that are not numbers are skipped.
std::vector<float> peak_envelope_db(std::span<const float> samples);

GainCalResult gaincal_advice_text(float readRmsDb, float readPeakDb, float loudPeakDb, bool clipped,
                                  const MicGainInfo& mic, float trimBeforeDb);

// The plan from the two recordings, or the reason it cannot be made.
Result<GainCalResult> plan_gain_calibration(std::span<const float> read, std::span<const float> loud,
                                            const MicGainInfo& mic, float trimBeforeDb);

Result<AssistantState> gaincal_start_action(AssistantShared& a);
AssistantState gaincal_cancel_action(AssistantShared& a);
Result<AssistantState> gaincal_apply_action(AssistantShared& a);

}  // namespace bnk::assistant
