/*
 * Runs the voice effect chain on one block of kBlock samples at a time. process copies the block
 * into work_, sends that wet copy through the stages in a fixed order while block itself stays the
 * dry voice, delays the dry side to match the wet latency and crossfades the two by mix_.
 * apply_params passes on only the settings that changed, then refits the delays. Switching a
 * ramped stage fades it through ramps_, and a stage that has faded out is cleared so it later
 * starts without old sound. The stages share the scratch buffers, so they must run one after
 * another.
 */
#include "engine/dsp/voice/mod.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/dsp/common.hpp"

namespace bnk::engine::dsp {

namespace {

constexpr float kTau = 2.0f * std::numbers::pi_v<float>;

// Phase step per sample in radians. The carrier is held between 1 Hz and 0.45 of the sample rate,
// so a step is below half a turn and a single subtraction is enough to wrap the phase.
float robot_increment_for(float carrier_hz) {
    return kTau * std::clamp(carrier_hz, 1.0f, 0.45f * kSampleRate) / kSampleRate;
}

// Moves v toward target by step without passing it.
inline float approach(float v, float target, float step) {
    // Lands exactly on the target rather than near it; the tests for a finished fade against 1 and
    // 0 depend on that.
    if (v < target) return std::min(v + step, target);
    if (v > target) return std::max(v - step, target);
    return v;
}

}  // namespace

bool voice_params_equal(const VoiceParams& a, const VoiceParams& b) { return a == b; }

std::int64_t voice_echo_delay(const VoiceParams& p) { return echo_tempo_delay(p.tempoBpm, p.echoDivision); }

VoiceFx::VoiceFx(const VoiceParams& p)
    : params_(p),
      reverb_(p.reverbRoomSize, p.reverbDecay, p.reverbDamping, p.reverbWet),
      megaphone_(p.megaphoneDriveDb, p.megaphoneRoom, p.megaphoneMix),
      radio_(p.radioLowHz, p.radioHighHz, p.radioDriveDb, p.radioMix),
      vocoder_(vocoder_settings(p)),
      echo_(p.echoFeedback, p.echoToneHz, p.echoMix, p.tempoBpm, p.echoDivision),
      dry_ring_(kDelayRing, 0.0f),
      added_ring_(kDelayRing, 0.0f),
      work_(kBlock, 0.0f),
      scratch_(kBlock, 0.0f),
      before_(kBlock, 0.0f),
      app_block_(kBlock, 0.0f) {
    robot_inc_ = robot_increment_for(p.robotCarrierHz);
    robot_mix_.jump(std::clamp(p.robotMix, 0.0f, 1.0f));
    // params_ already equals p here, so the comparisons would find no change; first = true forces
    // the settings through, including the pitch ratios, which the initializer list does not set.
    apply_params(p, true);
    mix_ = mix_target_on() ? 1.0f : 0.0f;
    // Replaces the step that the call above chose. mix_ already sits at its target, so this
    // matters only once the target moves.
    mix_step_ = 1.0f / 480.0f;
    // Stages that are on from the start begin at full strength, without a fade-in.
    for (std::size_t s = 0; s < kStages; ++s) ramps_[s] = stage_on(static_cast<Stage>(s)) ? 1.0f : 0.0f;
}

bool VoiceFx::stage_on(Stage s) const {
    switch (s) {
        case Robot: return params_.robot;
        case RadioStage: return params_.radio;
        case ReverbStage: return params_.reverb;
        case VocoderStage: return params_.vocoder;
        case MegaphoneStage: return params_.megaphone;
        case Echo: return params_.echo;
        default: return false;
    }
}

// Forgets one stage's running state, not its settings. ramped calls this once the stage has faded
// out, when the jump can no longer be heard.
void VoiceFx::clear_stage(Stage s) {
    switch (s) {
        case Robot: robot_phase_ = 0.0f; break;
        case RadioStage: radio_.clear(); break;
        case ReverbStage: reverb_.clear(); break;
        case VocoderStage: vocoder_.reset(); break;
        case MegaphoneStage: megaphone_.clear(); break;
        case Echo: echo_.clear(); break;
        default: break;
    }
}

void VoiceFx::apply_params(const VoiceParams& p, bool first) {
    // A reference to params_, not a copy: it shows the old settings only until params_ is assigned
    // near the end, so each comparison with o must come before that.
    const VoiceParams& o = params_;
    bool reset_now = false;
    // A change of enabled takes precedence over a push-to-voice change in the same call, and picks
    // the speed of the wet/dry fade.
    if (first || p.enabled != o.enabled) {
        mix_step_ = kStageStep;
        // The dry path loses its delay at once, so a late wet path cannot fade against it.
        if (!first && o.enabled && !p.enabled &&
            (o.pitch || p.pitch || ((o.neural && o.neuralLatency != 0) || (p.neural && p.neuralLatency != 0))))
            reset_now = true;
    } else if (p.pushToVoice != o.pushToVoice || p.held != o.held) {
        // A full fade takes 480 samples.
        mix_step_ = 1.0f / 480.0f;
    }
    if (first || p.pitchSemitones != o.pitchSemitones || p.formantSemitones != o.formantSemitones)
        pitch_.set_ratios(voice_shift_ratio(p.pitchSemitones), voice_shift_ratio(p.formantSemitones));
    if (first || p.robotCarrierHz != o.robotCarrierHz || p.robotMix != o.robotMix) {
        robot_inc_ = robot_increment_for(p.robotCarrierHz);
        robot_mix_.set_target(std::clamp(p.robotMix, 0.0f, 1.0f));
    }
    if (first || p.radioLowHz != o.radioLowHz || p.radioHighHz != o.radioHighHz || p.radioDriveDb != o.radioDriveDb ||
        p.radioMix != o.radioMix)
        radio_.set_params(p.radioLowHz, p.radioHighHz, p.radioDriveDb, p.radioMix);
    if (first || p.reverbRoomSize != o.reverbRoomSize || p.reverbDecay != o.reverbDecay ||
        p.reverbDamping != o.reverbDamping || p.reverbWet != o.reverbWet)
        reverb_.set_params(p.reverbRoomSize, p.reverbDecay, p.reverbDamping, p.reverbWet);
    // The target is 0 when ambience is off or its gain is not above zero; process glides to it
    // over one block.
    if (first || p.ambienceGain != o.ambienceGain || p.ambience != o.ambience)
        amb_target_ = (p.ambience && p.ambienceGain > 0.0f) ? p.ambienceGain : 0.0f;
    if (first || p.megaphoneDriveDb != o.megaphoneDriveDb || p.megaphoneRoom != o.megaphoneRoom ||
        p.megaphoneMix != o.megaphoneMix)
        megaphone_.set_params(p.megaphoneDriveDb, p.megaphoneRoom, p.megaphoneMix);
    // Compares the derived vocoder settings instead of the raw fields, so a change that does not
    // reach them leaves the vocoder alone.
    if (first || !(vocoder_settings(p) == vocoder_settings(o))) vocoder_.set_params(vocoder_settings(p));
    if (first || p.echoFeedback != o.echoFeedback || p.echoToneHz != o.echoToneHz || p.echoMix != o.echoMix ||
        p.tempoBpm != o.tempoBpm || p.echoDivision != o.echoDivision)
        echo_.set_params(p.echoFeedback, p.echoToneHz, p.echoMix, voice_echo_delay(p));
    // The pitch shifter has no ramp and so never passes through clear_stage; its old audio has to
    // be dropped here.
    if (!first && o.pitch && !p.pitch) pitch_.clear();

    params_ = p;
    update_delays();
    // Comes last because reset reads the new params_ to choose where mix_ and the stage ramps
    // land.
    if (reset_now) reset();
}

void VoiceFx::update_delays() {
    const VoiceParams& p = params_;
    std::size_t dry = 0;
    if (p.enabled) {
        // The dry voice must wait as long as the wet one, so the latencies add up: a neural
        // latency of 1000 with pitch on gives 1000 + kLatency. The cap at kDelayRing - 1 keeps the
        // read position inside the ring.
        dry = (p.neural ? static_cast<std::size_t>(p.neuralLatency) : 0) + (p.pitch ? VoicePitchShifter::kLatency : 0);
        dry = std::min({dry, kMaxDelay, kDelayRing - 1});
    }
    if (dry != dry_delay_) {
        // Samples written for the old delay would come out at the wrong time, so a new delay
        // starts from silence.
        dry_delay_ = dry;
        std::fill(dry_ring_.begin(), dry_ring_.end(), 0.0f);
        dry_index_ = 0;
    }
    // Leaves out the pitch latency on purpose: the added voices join the wet path ahead of the
    // pitch shifter and pick up that delay there.
    std::size_t added = p.neural ? std::min<std::size_t>(p.neuralLatency, kMaxDelay) : 0;
    added = std::min(added, kDelayRing - 1);
    if (added != added_delay_) {
        added_delay_ = added;
        std::fill(added_ring_.begin(), added_ring_.end(), 0.0f);
        added_index_ = 0;
    }
}

void VoiceFx::reset() {
    // process calls reset for each block while the voice is off and faded out, so the idle check
    // here and rings_dirty_ below spare repeated clearing of the pitch shifter and the rings.
    if (!pitch_.idle()) pitch_.clear();
    reverb_.clear();
    radio_.clear();
    robot_phase_ = 0.0f;
    megaphone_.clear();
    vocoder_.reset();
    echo_.clear();
    amb_index_ = 0;
    amb_gain_ = 0.0f;
    if (rings_dirty_) {
        std::fill(dry_ring_.begin(), dry_ring_.end(), 0.0f);
        std::fill(added_ring_.begin(), added_ring_.end(), 0.0f);
        rings_dirty_ = false;
    }
    dry_index_ = 0;
    added_index_ = 0;
    // Mix and stage ramps jump to their end values, which ends any fade in progress.
    mix_ = mix_target_on() ? 1.0f : 0.0f;
    for (std::size_t s = 0; s < kStages; ++s) ramps_[s] = stage_on(static_cast<Stage>(s)) ? 1.0f : 0.0f;
}

void VoiceFx::set_ambience(const AmbienceClip* clip) {
    if (clip != clip_) amb_index_ = 0;  // a new sound starts from its beginning
    // Only the pointer is kept, and process reads the samples through it, so the clip must stay
    // alive until another clip or null is set. Null skips the ambience; setting the same clip
    // again keeps its position.
    clip_ = clip;
}

template <class F>
void VoiceFx::ramped(Stage s, F&& run) {
    const bool on = stage_on(s);
    float r = ramps_[s];
    const std::span<float> work(work_.data(), kBlock);
    if (on && r >= 1.0f) {
        run(work);
        return;
    }
    if (!on && r <= 0.0f) return;
    std::memcpy(before_.data(), work_.data(), kBlock * sizeof(float));
    run(work);
    const float target = on ? 1.0f : 0.0f;
    for (std::size_t i = 0; i < kBlock; ++i) {
        r = approach(r, target, kStageStep);
        work_[i] = before_[i] + (work_[i] - before_[i]) * r;
    }
    ramps_[s] = r;
    // The stage still ran during the fade, so its state is cleared only once the ramp reaches 0.
    if (!on && r <= 0.0f) clear_stage(s);
}

void VoiceFx::process(std::span<float> block, std::span<const float> added, float note, bool voiced,
                      VoiceTimings& timings) {
    timings = VoiceTimings{};
    if (block.size() != kBlock) return;  // caller error: the chain always passes whole blocks
    std::uint64_t t = monotonic_us();
    // Each lap measures from the previous one, and a stage that does not run keeps its zero.
    auto lap = [&t](std::uint32_t& into) {
        const std::uint64_t t2 = monotonic_us();
        into = elapsed_us(t, t2);
        t = t2;
    };
    const VoiceParams& p = params_;

    // 1.
    std::memcpy(work_.data(), block.data(), kBlock * sizeof(float));
    // 2. The neural voice converts the wet path; without a feed the block goes on as it is.
    neural_supplied_ = false;
    if (p.neural && neural_) {
        neural_supplied_ = run_neural_block(*neural_, std::span<float>(work_.data(), kBlock),
                                            std::span<float>(scratch_.data(), kBlock));
        lap(timings.neuralUs);
    }
    // 3. Added voices: delayed like the converted voice into the wet path, undelayed into
    //    the dry path (which the dry delay then lines up).
    if (added.size() == kBlock) {
        rings_dirty_ = true;
        const std::size_t d = added_delay_;
        for (std::size_t i = 0; i < kBlock; ++i) {
            // Written before it is read, so a delay of 0 returns the same sample. With index 2 and
            // delay 5 the read wraps to kDelayRing - 3.
            added_ring_[added_index_] = added[i];
            const std::size_t r = added_index_ >= d ? added_index_ - d : added_index_ + kDelayRing - d;
            work_[i] += added_ring_[r];
            block[i] += added[i];
            if (++added_index_ == kDelayRing) added_index_ = 0;
        }
        lap(timings.neuralUs);
    }
    const std::span<float> work(work_.data(), kBlock);
    // 4. Pitch and formant: no ramp, 1023 samples late.
    if (p.pitch) {
        pitch_.process(work);
        lap(timings.pitchUs);
    }
    // 5. Robot.
    if (p.robot || ramps_[Robot] > 0.0f) {
        // The check in front also lets a stage that was just switched off run until its ramp
        // reaches 0; the later ramped stages do the same.
        ramped(Robot, [this](std::span<float> w) {
            float ph = robot_phase_;
            const float inc = robot_inc_;
            for (float& x : w) {
                const float m = robot_mix_.next();
                // Multiplies the voice by a sine; at m = 0 the sample passes unchanged.
                x = std::sin(ph) * x * m + (1.0f - m) * x;
                ph += inc;
                if (ph >= kTau) ph -= kTau;
            }
            // Saved so that the sine continues without a jump in the next block.
            robot_phase_ = ph;
        });
        lap(timings.robotUs);
    }
    // 6. Vocoder; while it is off and faded out the application feed starts fresh.
    if (!p.vocoder && ramps_[VocoderStage] <= 0.0f) {
        if (app_feed_) app_feed_->empty();
    } else {
        ramped(VocoderStage, [this, note, voiced](std::span<float> w) {
            // Carrier 3 uses the application feed as the carrier, or silence when there is no
            // feed; the other values go through process with note and voiced.
            if (params_.vocoderCarrier == 3) {
                const std::span<float> carrier = vocoder_.carrier();
                const std::size_t n = std::min({app_block_.size(), w.size(), carrier.size()});
                if (app_feed_) app_feed_->read(std::span<float>(app_block_.data(), n));
                else std::fill_n(app_block_.begin(), n, 0.0f);
                std::copy_n(app_block_.begin(), n, carrier.begin());
                vocoder_.filter(w.first(n));
            } else {
                vocoder_.process(w, note, voiced);
            }
        });
        lap(timings.vocoderUs);
    }
    // 7. Megaphone.
    if (p.megaphone || ramps_[MegaphoneStage] > 0.0f) {
        ramped(MegaphoneStage, [this](std::span<float> w) { megaphone_.process(w); });
        lap(timings.megaphoneUs);
    }
    // 8. Radio.
    if (p.radio || ramps_[RadioStage] > 0.0f) {
        ramped(RadioStage, [this](std::span<float> w) { radio_.process(w); });
        lap(timings.radioUs);
    }
    // 9. Echo: the repeats on top of the voice.
    if (p.echo || ramps_[Echo] > 0.0f) {
        ramped(Echo, [this](std::span<float> w) {
            for (float& x : w) {
                const float e = echo_.process_sample(x);
                x += e * echo_.next_mix();
            }
        });
        lap(timings.echoUs);
    }
    // 10. Reverb: the tail on top of the voice.
    if (p.reverb || ramps_[ReverbStage] > 0.0f) {
        ramped(ReverbStage, [this](std::span<float> w) {
            // The tail goes into scratch_ so that the voice in work_ survives and the two can be
            // summed sample by sample.
            reverb_.process_block(w.data(), scratch_.data(), w.size());
            for (std::size_t i = 0; i < w.size(); ++i) w[i] += scratch_[i] * reverb_.next_wet();
        });
        lap(timings.reverbUs);
    }
    // 11. Ambience: the clip loops under the wet voice, its gain gliding across the block.
    if (p.ambience) {
        if (clip_ && !clip_->samples.empty()) {
            const std::vector<float>& s = clip_->samples;
            const float g0 = amb_gain_;
            const float dg = (amb_target_ - g0) / static_cast<float>(kBlock);
            std::size_t idx = amb_index_ < s.size() ? amb_index_ : 0;
            for (std::size_t j = 0; j < kBlock; ++j) {
                // j + 1 makes the last sample of the block reach the target gain: going from 0 to
                // 0.5, the halfway sample has 0.25.
                work_[j] += s[idx] * (g0 + dg * static_cast<float>(j + 1));
                if (++idx == s.size()) idx = 0;
            }
            amb_index_ = idx;
        }
        // Set to the target itself, so rounding in the glide does not carry over, and also when
        // there is no clip to play.
        amb_gain_ = amb_target_;
        lap(timings.ambienceUs);
    }
    // 12. Dry delay: the dry voice (and the added voices in it) lines up with the wet one.
    if (dry_delay_ > 0) {
        rings_dirty_ = true;
        const std::size_t d = dry_delay_;
        for (std::size_t i = 0; i < kBlock; ++i) {
            // The same write-then-read ring as for the added voices; block is overwritten with its
            // own delayed samples.
            dry_ring_[dry_index_] = block[i];
            const std::size_t r = dry_index_ >= d ? dry_index_ - d : dry_index_ + kDelayRing - d;
            block[i] = dry_ring_[r];
            if (++dry_index_ == kDelayRing) dry_index_ = 0;
        }
    }
    // 13. Wet against dry.
    const float target = mix_target_on() ? 1.0f : 0.0f;
    float m = mix_;
    for (std::size_t i = 0; i < kBlock; ++i) {
        m = approach(m, target, mix_step_);
        // Only here do the two paths meet: work_ holds the wet voice and block the delayed dry
        // one, so at m = 1 the output is purely wet.
        block[i] = work_[i] * m + (1.0f - m) * block[i];
    }
    mix_ = m;
    // 14. Faded out after being switched off: start clean next time.
    if (!p.enabled && mix_ <= 0.0f) reset();
}

}  // namespace bnk::engine::dsp
