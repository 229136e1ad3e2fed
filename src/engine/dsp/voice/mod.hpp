#pragma once
// The voice effects block: turns the processed voice into a character voice on the audio
// thread, after live tune and before the monitor effects and the limiter. Its stages run
// in a fixed order on a working copy (added tune voices, pitch and formant, robot,
// vocoder, megaphone, radio, echo, reverb, ambience), each fading in and out over 30 ms
// and cleared once faded out; the result is mixed against a latency-aligned dry voice,
// which is where the enable switch and push-to-voice act. Nothing here allocates, locks
// or decodes once built.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/dsp/delay_line.hpp"
#include "engine/dsp/reverb.hpp"
#include "engine/dsp/voice/megaphone.hpp"
#include "engine/dsp/voice/neural_feed.hpp"
#include "engine/dsp/voice/pitch.hpp"
#include "engine/dsp/voice/vocoder.hpp"
#include "engine/params/dsp_params.hpp"

namespace bnk::engine::dsp {

using engine::VoiceParams;

// A decoded ambience sound at 48 kHz mono, shared read-only with the audio thread.
struct AmbienceClip {
    std::string name;
    std::vector<float> samples;
};

// Stage times of one block in microseconds (0 when a stage did not run).
struct VoiceTimings {
    std::uint32_t neuralUs = 0;  // neural hand-over and the added voices
    std::uint32_t pitchUs = 0;
    std::uint32_t robotUs = 0;
    std::uint32_t radioUs = 0;
    std::uint32_t reverbUs = 0;
    std::uint32_t ambienceUs = 0;
    std::uint32_t vocoderUs = 0;
    std::uint32_t megaphoneUs = 0;
    std::uint32_t echoUs = 0;
};

// Field by field, floats as numbers (a NaN always counts as a change).
bool voice_params_equal(const VoiceParams& a, const VoiceParams& b);
// Echo delay in samples for the block's tempo and note value.
std::int64_t voice_echo_delay(const VoiceParams& p);

class VoiceFx {
public:
    static constexpr std::size_t kBlock = 480;
    static constexpr std::size_t kMaxDelay = 16384;
    static constexpr std::size_t kDelayRing = kMaxDelay + kBlock;  // 16 864
    static constexpr float kStageStep = 1.0f / 1440.0f;            // 30 ms stage fades

    // Allocates every buffer and builds the stages; not for the middle of a block.
    explicit VoiceFx(const VoiceParams& params);

    // Brings the stages up to date (everything on a first build).
    void apply_params(const VoiceParams& params, bool first = false);
    // Clears every stage and ring; the wet mix and stage ramps go to where the flags say.
    void reset();
    // One block in place (480 samples). `added`: the tune block's harmony voices and
    // doubler copies of the same length, or empty. `note` and `voiced` steer the
    // vocoder's "follow" carrier.
    void process(std::span<float> block, std::span<const float> added, float note, bool voiced,
                 VoiceTimings& timings);

    // Installed between blocks by the audio loop; both may be null. Not owned.
    void set_ambience(const AmbienceClip* clip);
    void set_app_feed(AppCarrierFeed* feed) { app_feed_ = feed; }
    // The running neural voice's feed (kind-1 resource), or null.
    void set_neural(NeuralFeed* feed) { neural_ = feed; }
    const NeuralFeed* neural() const { return neural_; }

    const VoiceParams& params() const { return params_; }
    // The vocoder is in the wet voice with an application's sound as its carrier: the
    // voice is as silent as that sound.
    bool plays_app_carrier() const {
        return mix_ > 0.0f && ramps_[VocoderStage] > 0.0f && params_.vocoderCarrier == 3;
    }
    // Whether the neural voice supplied the last block.
    bool neural_supplied() const { return neural_supplied_; }
    float wet_mix() const { return mix_; }
    float wet_mix_step() const { return mix_step_; }
    std::size_t dry_delay() const { return dry_delay_; }
    std::size_t added_delay() const { return added_delay_; }
    const VoicePitchShifter& pitch_shifter() const { return pitch_; }
    const Vocoder& vocoder() const { return vocoder_; }
    const DelayLine& echo() const { return echo_; }
    float robot_increment() const { return robot_inc_; }
    const LinearRamp& robot_mix() const { return robot_mix_; }
    float ambience_gain() const { return amb_gain_; }
    float ambience_target() const { return amb_target_; }
    const AmbienceClip* ambience() const { return clip_; }

    // Stage ramps, in the order robot, radio, reverb, vocoder, megaphone, echo.
    enum Stage : std::size_t { Robot, RadioStage, ReverbStage, VocoderStage, MegaphoneStage, Echo, kStages };
    float stage_ramp(Stage s) const { return ramps_[s]; }

private:
    bool mix_target_on() const { return params_.enabled && (!params_.pushToVoice || params_.held); }
    bool stage_on(Stage s) const;
    void clear_stage(Stage s);
    template <class F>
    void ramped(Stage s, F&& run);
    void update_delays();

    VoiceParams params_;
    VoicePitchShifter pitch_;
    Reverb reverb_;
    Megaphone megaphone_;
    Radio radio_;
    Vocoder vocoder_;
    DelayLine echo_;
    // Robot.
    LinearRamp robot_mix_;
    float robot_phase_ = 0.0f;
    float robot_inc_ = 0.0f;
    // Ambience.
    const AmbienceClip* clip_ = nullptr;
    std::size_t amb_index_ = 0;
    float amb_gain_ = 0.0f;
    float amb_target_ = 0.0f;
    AppCarrierFeed* app_feed_ = nullptr;
    NeuralFeed* neural_ = nullptr;
    // Delay compensation of the dry path and the added voices.
    std::vector<float> dry_ring_;
    std::size_t dry_delay_ = 0;
    std::size_t dry_index_ = 0;
    std::vector<float> added_ring_;
    std::size_t added_delay_ = 0;
    std::size_t added_index_ = 0;
    bool rings_dirty_ = false;
    // Working, scratch, before-the-stage and application-feed blocks.
    std::vector<float> work_, scratch_, before_, app_block_;
    float mix_ = 0.0f;
    float mix_step_ = 1.0f / 480.0f;
    std::array<float, kStages> ramps_{};
    bool neural_supplied_ = false;
};

}  // namespace bnk::engine::dsp
