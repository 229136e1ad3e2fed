/*
 * Turns each hop of the dry voice into pitch-shifted copies added to the caller's wet buffer. A
 * change of settings goes through update, which compares old and new parameters before storing
 * them; hop then works from the stored copy alone. For every sounding voice it picks a note,
 * derives a shift, runs the shifter, ramps the level and passes the result through the voice's
 * delay ring. The fade belongs to the caller and is moved here; once it is zero with harmony off
 * and no level left, all voices are reset.
 */
#include "engine/dsp/harmony.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace bnk::engine::dsp {

namespace {

struct ScaleDef {
    std::string_view name;
    std::uint16_t mask;  // bit k set: pitch class k above the key
};

// Sets one bit per pitch class: {0, 4, 7} gives 1 + 16 + 128 = 145. Classes must lie in 0..11, the
// bits note_in_scale tests.
constexpr std::uint16_t pcs(std::initializer_list<int> classes) {
    std::uint16_t m = 0;
    for (int c : classes) m = static_cast<std::uint16_t>(m | (1u << c));
    return m;
}

// The position in this table is the scale index, so reordering it changes what an index means;
// entry 0 is also the fallback. Every scale contains class 0, so a search in either direction
// finds a note within 12 semitones.
constexpr std::array<ScaleDef, kScaleCount> kScales{{
    {"major", pcs({0, 2, 4, 5, 7, 9, 11})},
    {"minor", pcs({0, 2, 3, 5, 7, 8, 10})},
    {"harmonicMinor", pcs({0, 2, 3, 5, 7, 8, 11})},
    {"chromatic", pcs({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
    {"dorian", pcs({0, 2, 3, 5, 7, 9, 10})},
    {"phrygian", pcs({0, 1, 3, 5, 7, 8, 10})},
    {"lydian", pcs({0, 2, 4, 6, 7, 9, 11})},
    {"mixolydian", pcs({0, 2, 4, 5, 7, 9, 10})},
    {"locrian", pcs({0, 1, 3, 5, 6, 8, 10})},
    {"majorPentatonic", pcs({0, 2, 4, 7, 9})},
    {"minorPentatonic", pcs({0, 3, 5, 7, 10})},
    {"blues", pcs({0, 3, 5, 6, 7, 10})},
}};

// Humanize delay: 5 ms plus this many ms at full humanize, per voice.
constexpr std::array<float, HarmonyBank::kVoices> kDelaySpanMs{11.25f, 20.0f, 6.25f, 25.0f};
// Two slow drift sines per voice.
constexpr std::array<std::array<float, 2>, HarmonyBank::kVoices> kDriftHz{{
    {0.21f, 0.53f}, {0.17f, 0.41f}, {0.29f, 0.67f}, {0.13f, 0.37f}}};

constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

}  // namespace

std::uint8_t scale_index(std::string_view name) {
    for (std::size_t i = 0; i < kScales.size(); ++i) {
        if (kScales[i].name == name) return static_cast<std::uint8_t>(i);
    }
    return 0;
}

bool note_in_scale(int n, std::uint8_t key, std::uint8_t scale) {
    const std::uint16_t mask = kScales[scale < kScaleCount ? scale : 0].mask;
    // C++ remainders keep the sign of the dividend, hence the second wrap: n = -1 in key 0 gives
    // -1, then 11.
    const int pc = ((n - static_cast<int>(key)) % 12 + 12) % 12;
    return (mask >> pc) & 1u;
}

// In key 0, major, 60 moved by 2 passes 61 to reach 62, then 63 to reach 64. A start outside the
// scale counts its first scale note as a step, so 61 moved by 1 is 62; zero steps return the note
// unchanged.
int move_scale_steps(int note, int steps, std::uint8_t key, std::uint8_t scale) {
    const int dir = steps < 0 ? -1 : 1;
    const int count = steps < 0 ? -steps : steps;
    for (int s = 0; s < count; ++s) {
        for (int k = 0; k < 13; ++k) {
            note += dir;
            if (note_in_scale(note, key, scale)) break;
        }
    }
    return note;
}

HarmonyParams harmony_params(const TuneParams& p) {
    HarmonyParams h;
    h.midi_levels = p.midi_levels;
    h.midi_notes = p.midi_notes;
    h.voices = p.voices;
    h.harmony_active = p.harmony_active;
    h.notes_midi = p.notes_midi;
    return h;
}

bool harmony_params_equal(const TuneParams& a, const TuneParams& b) {
    return a.midi_levels == b.midi_levels && a.midi_notes == b.midi_notes && a.voices == b.voices &&
           a.harmony_active == b.harmony_active && a.notes_midi == b.notes_midi;
}

std::size_t harmony_delay_samples(std::size_t voice, float humanize) {
    // Written as a negation so that NaN also gives no delay.
    if (!(humanize > 0.0f)) return 0;
    const float h = std::min(humanize, 1.0f);
    // Voice 0 at full humanize gets 5 + 11.25 = 16.25 ms, or 780 samples; voice 3 gets 30 ms, or
    // 1440. The smallest positive humanize already gives about 240.
    const float ms = 5.0f + kDelaySpanMs[voice % HarmonyBank::kVoices] * h;
    const long samples = std::lround(ms * 48.0f);
    return std::min<std::size_t>(static_cast<std::size_t>(std::max(samples, 0L)), HarmonyBank::kMaxDelay);
}

HarmonyBank::HarmonyBank(const HarmonyParams& params) : work_(kHop, 0.0f), params_(params) {
    for (Voice& v : voices_) v.delay.assign(kDelayRing, 0.0f);
    for (std::size_t i = 0; i < kVoices; ++i) {
        voices_[i].delay_len = harmony_delay_samples(i, params_.voices[i].humanize);
    }
}

// With MIDI notes a held key alone decides, and the voice's enabled flag is ignored.
bool HarmonyBank::active(std::size_t i, const HarmonyParams& p) const {
    return p.notes_midi ? p.midi_notes[i] >= 0 : p.voices[i].enabled;
}

// The partial reset keeps drift phase, level and shift. Neither form touches delay_len, which
// follows the parameters.
void HarmonyBank::reset_voice(Voice& v, bool full) {
    v.shifter.reset();
    std::fill(v.delay.begin(), v.delay.end(), 0.0f);
    v.write = 0;
    v.note.reset();
    if (full) {
        v.phase = {0.0f, 0.0f};
        v.level = 0.0f;
        v.shift = 0.0f;
    }
}

void HarmonyBank::reset_all() {
    for (Voice& v : voices_) reset_voice(v, true);
    history_ = {false, false, false};
    history_index_ = 0;
}

void HarmonyBank::update_delays() {
    for (std::size_t i = 0; i < kVoices; ++i) {
        Voice& v = voices_[i];
        const std::size_t len = harmony_delay_samples(i, params_.voices[i].humanize);
        // A new length would read old samples at the wrong distance, so the ring is emptied; an
        // unchanged length keeps its content.
        if (len != v.delay_len) {
            std::fill(v.delay.begin(), v.delay.end(), 0.0f);
            v.write = 0;
            v.delay_len = len;
        }
    }
}

void HarmonyBank::update(const HarmonyParams& params) {
    for (std::size_t i = 0; i < kVoices; ++i) {
        // This needs the old params_, so it runs before they are replaced. A voice that is still
        // fading out is not reset, which would cut off its sound.
        if (active(i, params) && !active(i, params_) && voices_[i].level <= 0.0f) {
            reset_voice(voices_[i], false);
        }
    }
    params_ = params;
    update_delays();
}

bool HarmonyBank::any_level() const {
    for (const Voice& v : voices_) {
        if (v.level > 0.0f) return true;
    }
    return false;
}

std::array<std::optional<std::int32_t>, HarmonyBank::kVoices> HarmonyBank::notes() const {
    std::array<std::optional<std::int32_t>, kVoices> out;
    for (std::size_t i = 0; i < kVoices; ++i) out[i] = voices_[i].note;
    return out;
}

void HarmonyBank::hop(const HarmonyHop& hp, float& fade) {
    const std::size_t h = std::min(hp.h, kHop);
    // A full hop moves the fade by 240 / 1440, so a complete fade takes six hops, 30 ms at 48 kHz.
    const float dh = static_cast<float>(h) / 1440.0f;
    fade = params_.harmony_active ? std::min(fade + dh, 1.0f) : std::max(fade - dh, 0.0f);
    fade_ = std::clamp(fade, 0.0f, 1.0f);

    const float midi = hp.voiced ? hp.midi : 0.0f;
    const bool has_base = hp.target.has_value();
    const int base = has_base ? *hp.target + hp.pattern_offset : 0;
    const float lead_shift = hp.tuning_enabled ? static_cast<float>(hp.pattern_offset) + hp.correction : 0.0f;

    // The hop that left the shifter's latency ago decides whether the voices are heard.
    const bool voiced_then = history_[history_index_];
    history_[history_index_] = hp.voiced;
    history_index_ = (history_index_ + 1) % history_.size();

    for (std::size_t i = 0; i < kVoices; ++i) {
        Voice& v = voices_[i];
        const HarmonyVoiceParams& vp = params_.voices[i];
        const bool is_active = active(i, params_);
        // A voice switched off keeps running until its level has reached zero.
        if (!is_active && !(v.level > 0.0f)) continue;

        // Note and shift.
        std::optional<std::int32_t> note;
        float shift = 0.0f;
        float scale = 1.0f;
        if (params_.notes_midi) {
            if (hp.voiced && params_.midi_notes[i] >= 0) {
                note = params_.midi_notes[i];
                // The shift is measured from the detected pitch: a held 67 over a detected 64.3
                // gives 2.7 semitones plus vibrato.
                shift = static_cast<float>(*note) - midi + hp.vibrato;
            }
            scale = std::clamp(params_.midi_levels[i], 0.0f, 1.0f);
        } else if (hp.voiced && has_base) {
            // With base 60 in key 0, major, an interval of 2 gives 64 in scale steps but 62 in
            // semitones. With tuning off, lead_shift is 0 and the voice keeps its interval from
            // the sung pitch.
            const int n = vp.semitones ? base + vp.interval : move_scale_steps(base, vp.interval, hp.key, hp.scale);
            note = n;
            shift = static_cast<float>(n - base) + lead_shift + hp.vibrato;
        }
        // An unvoiced hop changes neither note nor shift, so the sound still inside the shifter's
        // latency keeps its pitch. A voiced hop without a note clears the note, and the level then
        // falls.
        if (note) {
            v.note = note;
            v.shift = shift;
        } else if (hp.voiced) {
            v.note.reset();
        }

        const float g = std::clamp(vp.gain, 0.0f, 4.0f) * scale;
        float level_target = (voiced_then && is_active && v.note) ? g * fade_ : 0.0f;

        // Slow drift of at most ±12 cents.
        for (std::size_t k = 0; k < 2; ++k) {
            // Wrapping at a full turn keeps the phase small enough for float precision.
            v.phase[k] = std::fmod(v.phase[k] + kTwoPi * kDriftHz[i][k] * static_cast<float>(h) / 48000.0f, kTwoPi);
        }
        const float hum = std::clamp(vp.humanize, 0.0f, 1.0f);
        const float drift = (std::sin(v.phase[0]) + std::sin(v.phase[1])) * hum * 12.0f * 0.5f / 100.0f;

        const float pitch_ratio = std::exp2((v.shift + drift) / 12.0f);
        const float formant_ratio = std::exp2(std::clamp(vp.formant, -12.0f, 12.0f) / 12.0f);
        // Each voice shifts its own copy in place, because the dry hop is read again by the next
        // voice.
        std::copy_n(hp.dry, h, work_.data());
        v.shifter.process(work_.data(), h, hp.voiced, hp.period, pitch_ratio, formant_ratio);

        // A voice falls by at most a sixth of its gain per hop.
        if (level_target <= v.level) level_target = std::max(level_target, v.level - std::max(g, 0.05f) / 6.0f);
        const float l0 = v.level;
        const float dl = level_target - l0;
        const float inv_h = 1.0f / static_cast<float>(std::max<std::size_t>(h, 1));
        for (std::size_t k = 0; k < h; ++k) {
            float s = work_[k] * (l0 + dl * static_cast<float>(static_cast<std::int32_t>(k + 1)) * inv_h);
            if (v.delay_len > 0) {
                v.delay[v.write % kDelayRing] = s;
                // The sample is stored before the read. The ring is one longer than the largest
                // delay, so the slot read has not been overwritten, and adding kDelayRing first
                // keeps the unsigned difference from wrapping.
                s = v.delay[(v.write + kDelayRing - v.delay_len) % kDelayRing];
                ++v.write;
            }
            hp.wet[k] += s;
        }
        v.level = level_target;
        // An active voice keeps its note during voiced hops even at level zero, since the level
        // can rise only when a note is set.
        if (v.level <= 0.0f && !(is_active && hp.voiced)) v.note.reset();
    }

    if (!params_.harmony_active && fade <= 0.0f && !any_level()) reset_all();
}

}  // namespace bnk::engine::dsp
