/*
 * Turns the nested parameter record into the flat block: texts become small codes, decibel levels
 * become linear gains where the block wants them, and optional names become flags. Unknown texts
 * never fail the build; they fall back to a fixed code. The builder resets the whole block first
 * and then fills it part by part, and the order matters where one part feeds another. Key, scale
 * and tempo are worked out once for several parts, and the voice part's carrier code and neural
 * flag are read again for the tune part and the sidetone.
 */
#include "engine/params/dsp_params.hpp"

#include "engine/params/params_names.hpp"
#include "engine/params/params_targets.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace bnk::engine {

namespace {

// The code is the name's position in the table, so reordering a table changes the meaning of every
// code read from it. The position is cut to 8 bits, so a table must not exceed 256 entries.
template <std::size_t N>
std::uint8_t code_of(std::string_view name, const std::string_view (&names)[N], std::uint8_t fallback) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<std::uint8_t>(i);
    return fallback;
}

// parse_music_scale answers 255 for an unknown name. That is no scale, so it is turned into 0, the
// first one, before it can reach the block.
std::uint8_t scale_code(std::string_view scale) {
    const std::uint8_t c = parse_music_scale(scale);
    return c == 255 ? 0 : c;
}

}  // namespace

// Lengths are counted in quarter notes. A triplet is two thirds of the plain value and a dotted
// one is one and a half times it, so "1/8" is 0.5, "1/8t" a third and "1/8d" 0.75.
float sync_beats(std::string_view sync) {
    struct Entry {
        std::string_view name;
        double beats;
    };
    static constexpr Entry table[] = {
        {"free", 0.0}, {"4/1", 16.0},       {"2/1", 8.0},        {"1/1", 4.0},        {"1/2", 2.0},  {"1/4", 1.0},
        {"1/8", 0.5},  {"1/16", 0.25},      {"1/2t", 4.0 / 3.0}, {"1/4t", 2.0 / 3.0}, {"1/8t", 1.0 / 3.0},
        {"1/8d", 0.75},
    };
    for (const Entry& e : table)
        if (e.name == sync) return static_cast<float>(e.beats);
    return 0.0f;
}

// The order of the branches is the precedence: off and raw win over skipSlow, and skipSlow wins
// over the neural "approx" choice. Any other mode text counts as processed.
SidetoneParams resolve_sidetone(const Sidetone& sidetone, bool voice_effects_enabled, bool neural_on,
                                float neural_pitch) {
    SidetoneParams out;
    if (sidetone.mode == "off") {
        out.mode = 0;
    } else if (sidetone.mode == "raw") {
        out.mode = 1;
    } else if (sidetone.skipSlow) {
        out.mode = 3;
        // With skipSlow set, the approximation depends only on a neural voice being in use; the
        // sidetone's own neural setting is not consulted here.
        out.approx = voice_effects_enabled && neural_on;
    } else if (voice_effects_enabled && neural_on && sidetone.neural == "approx") {
        out.mode = 3;
        out.approx = true;
    } else {
        out.mode = 2;
    }
    // A NaN level passes through the clamp unchanged, which is why it is tested afterwards and
    // replaced by 0 dB, a gain of 1. Infinite levels end at the limits, -60 or 12 dB.
    const float level = std::clamp(sidetone.levelDb, -60.0f, 12.0f);
    out.gain = db_to_gain(std::isnan(level) ? 0.0f : level);
    out.neural_pitch = neural_pitch;
    return out;
}

void build_dsp_params(const EngineParams& p, DspParams& out) {
    // The reset is needed because the loops below write only as many entries as the record has;
    // without it a reused block would keep old bands, voices or steps. It also clears the
    // engine-owned values, so those have to be filled after each build.
    out = DspParams{};

    // Chain part.
    ChainParams& c = out.chain;
    c.denoise_strength = p.denoise.strength;
    c.hpf_frequency = p.hpf.frequency;
    c.gate_threshold = p.gate.threshold;
    c.gate_attack = p.gate.attack;
    c.gate_release = p.gate.release;
    c.gate_range = p.gate.range;
    c.gain_db = p.gain.db;
    c.gain_target_db = p.gain.targetDb;
    c.gain_max_db = p.gain.maxDb;
    c.comp_threshold = p.compressor.threshold;
    c.comp_ratio = p.compressor.ratio;
    c.comp_attack = p.compressor.attack;
    c.comp_release = p.compressor.release;
    c.comp_makeup = p.compressor.makeupGain;
    c.comp_knee = p.compressor.knee;
    c.deesser_frequency = p.deesser.frequency;
    c.deesser_amount = p.deesser.amount;
    c.limiter_ceiling = p.limiter.ceiling;
    c.limiter_release = p.limiter.release;
    c.mic_volume = std::clamp(p.soundboard.micVolume, 0.0f, 4.0f);
    c.me_volume = std::clamp(p.soundboard.meVolume, 0.0f, 4.0f);
    c.trim_db = p.gain.trimDb;
    c.muted = p.muted;
    c.bypass = p.bypass;
    c.denoise_on = p.denoise.enabled;
    // Only the exact model name selects the deep model. denoise_light is not set from the record
    // and stays false from the reset.
    c.denoise_deep = p.denoise.model == "deepfilter";
    c.voice_protect = p.denoise.voiceProtect;
    c.monitor_raw = p.monitorRaw;
    c.hpf_on = p.hpf.enabled;
    c.gate_on = p.gate.enabled;
    c.auto_gain = p.gain.mode == "auto";
    c.comp_on = p.compressor.enabled;
    c.deesser_on = p.deesser.enabled;
    c.limiter_on = p.limiter.enabled;

    // EQ: the first four bands; the rest keep the missing-band values.
    for (std::size_t i = 0; i < DSP_EQ_BANDS && i < p.eq.size(); ++i) {
        // An unknown kind text makes the band a bell (0) instead of dropping it.
        const EqBand& b = p.eq[i];
        out.eq[i] = EqBandParams{b.frequency, b.gain, b.q, parse_eq_band_kind(b.kind).value_or(0), b.enabled};
    }

    out.enhance = EnhanceParams{p.enhance.exciter.amount, p.enhance.exciter.freqHz, p.enhance.bass.amount,
                                p.enhance.bass.freqHz,    p.enhance.exciter.enabled, p.enhance.bass.enabled};

    ToneParams& t = out.tone;
    t.tilt_db = p.tone.tiltDb;
    t.presence_db = p.tone.presenceDb;
    t.warmth_db = p.tone.warmthDb;
    // The amount is multiplied in here, so the block carries finished values: a gain of 6 dB at an
    // amount of 0.5 is stored as 3 dB. Bands missing from the record stay at 0 dB.
    for (std::size_t i = 0; i < TONE_MATCH_BANDS && i < p.tone.match.gains.size(); ++i)
        t.match_gains[i] = p.tone.match.gains[i] * p.tone.match.amount;
    // An amount of zero would make every gain 0 dB, so matching is then reported as off.
    t.match_on = p.tone.match.enabled && p.tone.match.amount > 0.0f;

    // Music values shared by several parts.
    const std::uint8_t key = static_cast<std::uint8_t>(p.music.key % 12);
    const std::uint8_t scale = scale_code(p.music.scale);
    const float tempo = p.music.tempo;

    // Voice part.
    const Voice& v = p.voice;
    VoiceParams& vp = out.voice;
    vp.radioLowHz = v.radio.lowHz;
    vp.radioHighHz = v.radio.highHz;
    vp.radioDriveDb = v.radio.driveDb;
    vp.radioMix = v.radio.mix;
    vp.reverbRoomSize = v.reverb.roomSize;
    vp.reverbDecay = v.reverb.decay;
    vp.reverbDamping = v.reverb.damping;
    vp.reverbWet = v.reverb.wet;
    vp.robotCarrierHz = v.robot.carrierHz;
    vp.robotMix = v.robot.mix;
    vp.neuralLatency = 0;
    vp.pitchSemitones = v.pitch.semitones;
    vp.formantSemitones = v.pitch.formant;
    vp.ambienceGain = db_to_gain(v.ambience.levelDb);
    vp.megaphoneDriveDb = v.megaphone.driveDb;
    vp.megaphoneRoom = v.megaphone.room;
    vp.megaphoneMix = v.megaphone.mix;
    vp.echoFeedback = v.echo.feedback;
    vp.echoToneHz = v.echo.toneHz;
    vp.echoMix = v.echo.mix;
    vp.tempoBpm = tempo;
    // A text that is no note division falls back to 1, an eighth.
    vp.echoDivision = parse_note_division(v.echo.division).value_or(1);
    vp.vocoderOctave = v.vocoder.octave;
    vp.vocoderNoise = v.vocoder.noise;
    vp.vocoderMix = v.vocoder.mix;
    vp.key = key;
    vp.scale = scale;
    vp.vocoderCarrier = code_of(v.vocoder.carrier, names::kCarriers, 0);
    vp.vocoderWave = v.vocoder.wave == "saw" ? 0 : 1;
    vp.enabled = v.enabled;
    vp.pushToVoice = v.pushToVoice;
    vp.held = v.held;
    // A neural voice that is enabled but names no model counts as off. The sidetone below uses
    // this flag, not the raw setting.
    vp.neural = v.neural.enabled && v.neural.model.has_value();
    vp.pitch = v.pitch.enabled;
    vp.robot = v.robot.enabled;
    vp.radio = v.radio.enabled;
    vp.reverb = v.reverb.enabled;
    vp.ambience = v.ambience.enabled && v.ambience.file.has_value();
    vp.megaphone = v.megaphone.enabled;
    vp.vocoder = v.vocoder.enabled;
    vp.echo = v.echo.enabled;
    vp.neuralPitch = v.neural.pitch;
    // Carrier code 0 is also the fallback for an unknown carrier name, so such a name counts as
    // following too. Push-to-voice plays no part in this flag.
    const bool follows_voice = v.enabled && v.vocoder.enabled && vp.vocoderCarrier == 0;

    // Tune part with harmony and doubler.
    TuneParams& tp = out.tune;
    tp.speed_ms = p.tune.speedMs;
    tp.humanize = p.tune.humanize;
    tp.mix = p.tune.mix;
    tp.tempo = tempo;
    tp.vibrato_cents = p.tune.vibratoCents;
    tp.midi_levels = p.harmony.midiLevels;
    tp.midi_notes = p.harmony.midiNotes;
    for (std::size_t i = 0; i < DSP_HARMONY_VOICES && i < p.harmony.voices.size(); ++i) {
        const HarmonyVoice& h = p.harmony.voices[i];
        tp.voices[i] = HarmonyVoiceParams{h.interval, h.formant,  h.pan, db_to_gain(h.levelDb),
                                          h.humanize, h.enabled, h.unit == "semitones"};
    }
    // Holding harmony activates it even while its own switch is off.
    tp.harmony_active = p.harmony.enabled || p.harmony.held;
    tp.notes_midi = p.harmony.notes == "midi";
    tp.doubler = DoublerParams{p.doubler.delayMs, p.doubler.detuneCents, p.doubler.width,
                               p.doubler.mix,     p.doubler.copies,      p.doubler.enabled};
    tp.midi_target = p.tune.midiTarget;
    tp.key = key;
    tp.scale = scale;
    tp.pattern_enabled = p.tune.pattern.enabled;
    // An unknown rate becomes 1, an eighth, whereas an unknown kind on the next line becomes 0.
    tp.pattern_rate = code_of(p.tune.pattern.rate, names::kPatternRates, 1);
    tp.pattern_kind = code_of(p.tune.pattern.kind, names::kPatternKinds, 0);
    tp.enabled = p.tune.enabled;
    tp.tuner = p.tune.tuner;
    tp.formant = p.tune.formant;
    tp.hard = p.tune.hard;
    tp.vocoder_follow = follows_voice;

    // Monitor effects part: the wet monitor reverb and delay step aside while the voice
    // effects are heard with their own reverb or echo.
    const bool voice_active = v.enabled && (!v.pushToVoice || v.held);
    const MonitorFx& m = p.monitorFx;
    MonitorFxParams& mp = out.monitor;
    mp.free = m.delay.division == "free";
    mp.time_ms = m.delay.timeMs;
    mp.feedback = m.delay.feedback;
    mp.tone_hz = m.delay.toneHz;
    mp.delay_mix = m.delay.mix;
    mp.tempo = tempo;
    // A free delay is recognised by the flag set above, not by this code, which is 1 whenever the
    // text is no note division.
    mp.division = parse_note_division(m.delay.division).value_or(1);
    mp.size = m.reverb.size;
    mp.decay = m.reverb.decay;
    mp.damping = m.reverb.damping;
    mp.reverb_mix = m.reverb.mix;
    mp.pre_delay_ms = m.reverb.preDelayMs;
    mp.low_cut_hz = m.reverb.lowCutHz;
    mp.enabled = m.enabled;
    // Reverb and delay are decided separately. With push-to-voice on and the voice reverb enabled,
    // the monitor reverb sounds while the key is up and goes off once held becomes true; the delay
    // changes only if the voice echo is enabled too.
    mp.reverb_on = m.reverb.enabled && !(voice_active && v.reverb.enabled);
    mp.delay_on = m.delay.enabled && !(voice_active && v.echo.enabled);
    mp.wet_to = code_of(m.wetTo, names::kWetTo, 0);

    out.sidetone = resolve_sidetone(p.sidetone, v.enabled, vp.neural, v.neural.pitch);

    // Modulator plan: one per slot of the record, cut at eight.
    out.modulators.enabled = p.modulators.enabled;
    for (std::size_t i = 0; i < MODULATOR_SLOTS && i < p.modulators.slots.size(); ++i) {
        const ModSlot& s = p.modulators.slots[i];
        ModSlotPlan& plan = out.modulators.slots[i];
        const std::size_t n = std::min(s.steps.size(), MOD_PLAN_STEPS);
        for (std::size_t k = 0; k < n; ++k) plan.steps[k] = std::clamp(s.steps[k], 0.0f, 1.0f);
        // An empty step list is reported as one step, whose value is 0 from the reset, so the
        // count is never zero.
        plan.stepCount = static_cast<std::uint8_t>(n == 0 ? 1 : n);
        plan.rateHz = s.rateHz;
        plan.beats = sync_beats(s.sync);
        plan.depth = s.depth;
        plan.glide = s.glide;
        plan.attackMs = s.attackMs;
        plan.releaseMs = s.releaseMs;
        plan.shape = code_of(s.shape, names::kShapes, 0);
        plan.kind = code_of(s.kind, names::kSlotKinds, 0);
        // Index 0 is a real row, not a sign for "none", so targetIndex means something only when
        // targetFound is true. A missing target and an unknown one look the same in the plan.
        plan.targetFound = false;
        plan.targetIndex = 0;
        if (s.target) {
            if (auto row = modulation_target_index(*s.target)) {
                plan.targetFound = true;
                plan.targetIndex = static_cast<std::uint8_t>(*row);
            }
        }
        plan.enabled = s.enabled;
    }
}

DspParams build_dsp_params(const EngineParams& params) {
    DspParams out;
    build_dsp_params(params, out);
    return out;
}

}  // namespace bnk::engine
