#pragma once
// The microphone chain: owns every stage of the voice path and runs them in a fixed order,
// in place, on 480-frame blocks on the capture thread. Built from a parameter block, kept
// up to date field by field, never allocating, locking or logging while it processes.
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "engine/params/dsp_params.hpp"
#include "engine/dsp/aec.hpp"
#include "engine/dsp/biquad.hpp"
#include "engine/dsp/cohost_node.hpp"
#include "engine/dsp/denoise.hpp"
#include "engine/dsp/dynamics.hpp"
#include "engine/dsp/enhance.hpp"
#include "engine/dsp/gate.hpp"
#include "engine/dsp/limiter.hpp"
#include "engine/dsp/monitor_fx.hpp"
#include "engine/dsp/rack_node.hpp"
#include "engine/dsp/speech_insert.hpp"
#include "engine/dsp/tone.hpp"
#include "engine/dsp/tune.hpp"
#include "engine/dsp/voice/mod.hpp"


namespace bnk::engine::dsp {

// The stage settings a parameter block carries, in the stages' own terms.
ToneSettings tone_settings(const engine::ToneParams& p);
EnhanceSettings enhance_settings(const engine::EnhanceParams& p);
CompressorSettings compressor_settings(const engine::ChainParams& p);
DeEsserSettings deesser_settings(const engine::ChainParams& p);

// Per-block report; cleared at the start of every block. Times in microseconds.
struct ChainReport {
    TuneStatus tuneStatus{};  // zero when neither the tune block nor its tracker ran
    std::uint32_t hpfUs = 0, denoiseUs = 0, gateUs = 0, gainUs = 0, eqUs = 0, compressorUs = 0, deesserUs = 0,
                  limiterUs = 0;
    std::uint64_t blockIndex = 0;
    float peakInDb = 0.0f;
    float rmsInDb = 0.0f;
    float peakOutDb = 0.0f;
    float rmsOutDb = 0.0f;
    float gainDb = 0.0f;
    float totalReductionDb = 0.0f;
    float noiseFloorDb = std::numeric_limits<float>::quiet_NaN();  // none until the floor is measured
    float speechProbability = 0.0f;
    std::uint32_t voiceUs = 0;
    VoiceTimings voiceTimings{};
    std::uint32_t totalUs = 0;
    std::uint32_t aecUs = 0;
    std::uint32_t cohostUs = 0, tuneUs = 0, racksUs = 0;
    float gateReductionDb = 0.0f, compressorReductionDb = 0.0f, deesserReductionDb = 0.0f, limiterReductionDb = 0.0f;
    std::uint32_t monitorFxUs = 0, toneUs = 0, enhancerUs = 0;
    std::uint8_t gateOpen = 0;
    std::uint8_t speechActive = 0;
    std::uint8_t neuralSupplied = 0;
    std::uint8_t aecInPath = 0;
    std::uint8_t aecOk = 0;
};

class MicChain {
public:
    // Builds every stage from the block (its gain.maxDb at least -12 dB; a lower maximum
    // acts as -12 dB). Allocates; not for the middle of a block.
    explicit MicChain(const engine::DspParams& block);

    // Brings the chain up to a new block, recomputing only what changed (everything under
    // force); signal state survives. Runs between blocks on the audio thread.
    void apply_params(const engine::DspParams& block, bool force = false);

    // One block: input copied to output, then every stage in place on the output.
    // Input and output have the same length (480 from the audio loop). `echo`: the echo
    // canceller's link while echo cancelling runs (the main chain only). `speech`: the
    // typed speech insert unless typed speech is unavailable; `muted` is what it ducks by.
    void process(ChainReport& report, std::span<const float> input, std::span<float> output,
                 EchoLink* echo = nullptr, SpeechInsert* speech = nullptr, bool muted = false);

    // The plug-in racks before the voice and after the chain (either may be null); the
    // audio loop owns them and installs them between blocks.
    void set_racks(MicRackNode* before_voice, MicRackNode* after_chain) {
        rack_pre_.set(before_voice);
        rack_post_.set(after_chain);
    }

    // The co-host stage (null while no guest strip is installed); the audio loop sets it
    // between blocks.
    void set_cohost(CohostNode* stage) { cohost_ = stage; }

    // Every stage's signal state back to where a new build starts it (filters, envelopes,
    // gains, delay lines, the tune and voice blocks, the denoiser's suppressor), its
    // settings kept: what a restart of the engine would give, without allocating. For the
    // guard, between blocks on the audio thread.
    void reset_state();
    // Whether silence out of the chain may be a stage's own doing: a plug-in rack that
    // takes the block, or the vocoder playing an application's sound (silent while the
    // app is).
    bool silences_by_design() const;

    // The voice-free tap: when on, filled on every block with the chain's signal.
    void set_tap(bool on) { tap_on_ = on; }
    std::span<const float> tap() const { return voice_free_tap_; }

    const engine::DspParams& params() const { return params_; }
    float noise_floor_db() const { return noise_floor_.db; }
    std::uint64_t block_count() const { return block_counter_; }
    const GateState& gate() const { return gate_; }
    const AutoGain& auto_gain() const { return auto_gain_; }
    const std::array<Biquad, 4>& eq() const { return eq_; }
    const std::array<Biquad, 2>& highpass() const { return hpf_; }
    const Denoiser& denoiser() const { return denoiser_; }
    const Compressor& compressor() const { return compressor_; }
    const ChainLimiter& limiter() const { return limiter_; }
    // The denoiser's hand-over of suppressor states (see Denoiser): a fresh one made on a
    // control thread comes in, used ones go out to be freed there.
    Suppressor* offer_denoise_spare(Suppressor* fresh) noexcept { return denoiser_.offer_spare(fresh); }
    Suppressor* take_retired_suppressor() noexcept { return denoiser_.take_retired(); }
    const TuneBlock& tune() const { return tune_; }
    // The voice block, for the objects the audio loop installs between blocks.
    VoiceFx& voice() { return voice_; }
    const VoiceFx& voice() const { return voice_; }
    // Typed speech through the voice: forces the voice effects on while it plays.
    void set_speech_voice_override(bool on);
    // The monitor effects' wet signal of the last block, for the feeds that wetTo names;
    // valid only when monitor_wet_ready().
    std::span<const float> monitor_wet() const { return monitor_wet_; }
    bool monitor_wet_ready() const { return monitor_wet_ready_; }
    const MonitorFxBlock& monitor_fx() const { return monitor_fx_; }

private:
    // The voice part the voice block should run: the block's own, or with the effects
    // forced on while typed speech goes through the voice.
    engine::VoiceParams voice_part(const engine::VoiceParams& v) const;

    Enhancer enhancer_;
    TuneBlock tune_;
    VoiceFx voice_;
    // This block's typed speech, rendered by the insert.
    std::vector<float> speech_buf_;
    CohostNode* cohost_ = nullptr;
    std::vector<float> cohost_bus_;
    RackSlot rack_pre_;
    RackSlot rack_post_;
    std::vector<float> voice_free_tap_;
    MonitorFxBlock monitor_fx_;
    std::vector<float> monitor_wet_;
    ChainStrip tone_;
    Denoiser denoiser_;
    std::array<Biquad, 2> hpf_{};
    AutoGain auto_gain_{};
    std::array<Biquad, 4> eq_{};
    Compressor compressor_;
    ChainLimiter limiter_;
    ChainLimiter tap_limiter_;
    std::uint64_t block_counter_ = 0;
    engine::DspParams params_{};
    GateState gate_{};
    float filter_rate_ = kSampleRate;
    float prev_gain_ = 1.0f;
    float prev_trim_ = 1.0f;
    DbGain trim_gain_, chain_gain_;
    DeEsser deesser_;
    NoiseFloor noise_floor_{};
    bool tap_on_ = false;
    bool speech_voice_override_ = false;
    bool monitor_wet_ready_ = false;
};

}  // namespace bnk::engine::dsp
