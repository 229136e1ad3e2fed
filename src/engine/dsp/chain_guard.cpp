#include "engine/dsp/chain_guard.hpp"

#include <algorithm>

#include "engine/dsp/mod.hpp"

namespace bnk::engine::dsp {

namespace {

// Silence the chain makes on purpose, or that the user asked for: mute and bypass, typed
// speech ducking the microphone, a gate closed on an input below its threshold, a stage
// that silences by design.
bool silence_explained(const MicChain& chain, const ChainReport& r, const SpeechInsert* speech) {
    const engine::ChainParams& p = chain.params().chain;
    if (p.muted || p.bypass) return true;
    if (speech && speech->duck_gain() < 1.0f) return true;
    if (p.gate_on && r.gateOpen == 0 && r.peakInDb < p.gate_threshold) return true;
    return chain.silences_by_design();
}

}  // namespace

std::size_t replace_non_finite(std::span<float> block) {
    std::size_t bad = 0;
    for (float& v : block) {
        // (v - v) is 0 for every finite v and not a number otherwise.
        if ((v - v) == 0.0f) continue;
        v = 0.0f;
        ++bad;
    }
    return bad;
}

bool ChainGuard::after_block(MicChain& chain, std::span<float> output, const ChainReport& report,
                             const SpeechInsert* speech, EchoLink* echo) {
    since_reset_ = std::min(since_reset_ + 1, kSilentBlocks);
    bool sound = false, broken = false;
    for (const float v : output) {
        sound = sound || v != 0.0f;
        broken = broken || (v - v) != 0.0f;  // true for NaN and the infinities only
    }
    if (broken) {
        // Nothing that is not a number goes on to the outputs or the recordings.
        std::fill(output.begin(), output.end(), 0.0f);
        sound = false;
        if (since_reset_ >= kSilentBlocks) {
            CHAIN_GUARD_RESETS.broken.fetch_add(1, std::memory_order_relaxed);
            reset(chain, echo);
            return true;
        }
    }
    if (sound) {
        silent_ = live_ = 0;
        return false;
    }
    // A block whose silence has its reason (a pause under the gate, a moment of mute)
    // neither counts nor ends the count.
    if (silence_explained(chain, report, speech)) return false;
    ++silent_;
    if (report.rmsInDb > kLiveDb) ++live_;
    // Two seconds of silence without a reason, at least one of them with the mic live.
    if (silent_ < kSilentBlocks || live_ < kSilentBlocks / 2) return false;
    CHAIN_GUARD_RESETS.silent.fetch_add(1, std::memory_order_relaxed);
    reset(chain, echo);
    return true;
}

void ChainGuard::reset(MicChain& chain, EchoLink* echo) {
    chain.reset_state();
    if (echo && echo->stats) echo->stats->reset_requested.store(true, std::memory_order_relaxed);
    silent_ = live_ = 0;
    since_reset_ = 0;
}

}  // namespace bnk::engine::dsp
