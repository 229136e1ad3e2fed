/*
 * Chooses the vocal settings for a take and runs the vocal processing with them.
 * analyse_take_voice reduces the take to a few rounded figures, automatic_vocal_settings bends a
 * style's settings by them, and apply_note_keywords bends settings further from the words of a
 * note; both also return text that tells what they did. vocal_stage_settings translates the result
 * into the settings of the DSP classes, with limits where those need them. run_vocal_chain then
 * levels, filters, excites, compresses and de-esses the samples in place, in that order.
 */
#include "sing/render/shape.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "assistant/analysis.hpp"
#include "engine/dsp/biquad.hpp"
#include "engine/dsp/dynamics.hpp"
#include "engine/dsp/enhance.hpp"
#include "engine/dsp/tone.hpp"
#include "sing/render/report.hpp"

namespace bnk::sing::render {

namespace {

// The filters are designed for this rate, so the samples handed to run_vocal_chain must be at 48
// kHz; a block of 480 is then 10 ms.
constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 480;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// Averages the decibel values themselves, not their power, over the bands whose centre lies in the
// range, both ends included. A range that holds no band gives zero and avoids a division by zero.
float band_mean_db(std::span<const float> levels, float low_hz, float high_hz) {
    double sum = 0.0;
    std::size_t count = 0;
    // The levels are matched to the centre frequencies by index, so neither list may be read past
    // its end.
    const std::size_t n = std::min(levels.size(), assistant::kAnalysisBands);
    for (std::size_t i = 0; i < n; ++i) {
        const float c = assistant::ANALYSIS_BANDS_HZ[i];
        if (c < low_hz || c > high_hz) continue;
        sum += levels[i];
        ++count;
    }
    return count == 0 ? -0.0f : static_cast<float>(sum / static_cast<double>(count));
}

std::optional<VoiceAnalysis> analyse_take_voice(std::span<const float> samples) {
    // The voice's figures do not include its loudness.
    auto a = assistant::analyse_reference_clip(samples, assistant::AnalysisParts::Spectrum);
    if (!a) return std::nullopt;
    VoiceAnalysis v;
    // Least-squares slope of the 200 Hz..8 kHz bands against octaves from 1 kHz.
    double sx = 0.0, sy = 0.0;
    std::size_t count = 0;
    // Taking 1 from an empty list's size would wrap to a huge number, hence the test. With fewer
    // than seven bands the loops below do not run and the tilt keeps its default.
    const std::size_t last = std::min<std::size_t>(22, a->bandsDb.size() == 0 ? 0 : a->bandsDb.size() - 1);
    for (std::size_t i = 6; i <= last && i < a->bandsDb.size(); ++i, ++count) {
        sx += std::log2(assistant::ANALYSIS_BANDS_HZ[i] / 1000.0);
        sy += a->bandsDb[i];
    }
    // With both axes centred on their means, the slope is the sum of x times y over the sum of x
    // squared. Bands that fall evenly by 4.5 dB per octave give -4.5. A single band has no spread,
    // so den is 0 and the tilt keeps its default.
    if (count > 0) {
        const double mx = sx / static_cast<double>(count), my = sy / static_cast<double>(count);
        double num = 0.0, den = 0.0;
        for (std::size_t i = 6; i <= last && i < a->bandsDb.size(); ++i) {
            const double x = std::log2(assistant::ANALYSIS_BANDS_HZ[i] / 1000.0) - mx;
            num += x * (a->bandsDb[i] - my);
            den += x * x;
        }
        if (den > 0.0) v.tilt = round_tenth(static_cast<float>(num / den));
    }
    // Positive when 200 to 500 Hz is stronger than 1 to 2 kHz; automatic_vocal_settings acts above
    // 9.
    v.lowMids = round_tenth(band_mean_db(a->bandsDb, 200.0f, 500.0f) - band_mean_db(a->bandsDb, 1000.0f, 2000.0f));
    v.sibilance = round_tenth(a->sibilanceDb);
    v.crest = round_tenth(a->crestDb);
    v.seconds = a->seconds;
    return v;
}

// Works on a copy of the preset's voice, so the shared table stays as it is. The corrections add
// up, and the sentences come out in the order of the tests.
AutomaticVocal automatic_vocal_settings(const StylePreset& preset, const std::optional<VoiceAnalysis>& analysis) {
    AutomaticVocal out{preset.voice, {}};
    VocalSettings& s = out.settings;
    if (!analysis) {
        out.words.push_back("The take was too short to study, so the style's settings were used as they are.");
        return out;
    }
    // A difference within 1 dB per octave either way changes nothing. A tilt of -7.5 gives d = -3
    // and a = 2.4, so pop's tiltDb goes from 2 to 4.4 and its presenceDb from 3 to 4.2. The
    // correction stops at 2.5 dB, and the sums have limits of their own.
    const float d = analysis->tilt + 4.5f;  // a sung vocal sits near -4.5 dB per octave
    if (d < -1.0f) {
        const float a = std::min(-0.8f * d, 2.5f);
        s.tiltDb = std::min(s.tiltDb + a, 5.0f);
        s.presenceDb = std::min(s.presenceDb + 0.5f * a, 5.0f);
        out.words.push_back("Your voice came through a little dark, so it was brightened by about " + fixed(a, 1) +
                            " dB.");
    } else if (d > 1.0f) {
        const float a = std::min(0.8f * d, 2.5f);
        s.tiltDb = std::max(s.tiltDb - a, -4.0f);
        s.presenceDb = std::max(s.presenceDb - 0.5f * a, -2.0f);
        out.words.push_back("Your voice came through a little sharp and bright, so the top was softened by about " +
                            fixed(a, 1) + " dB.");
    }
    if (analysis->lowMids > 9.0f) {
        // The cut is 0.6 dB for each dB above 9, but at least 1 and at most 4: a reading of 14
        // gives 3 dB, and 9.1 gives 1 dB rather than 0.06.
        const float m = std::clamp((analysis->lowMids - 9.0f) * 0.6f, 1.0f, 4.0f);
        s.mudDb = -m;
        // Warmth above zero is dropped; a negative value is kept.
        s.warmthDb = std::min(s.warmthDb, 0.0f);
        out.words.push_back("There was a build-up in the low middle (a boxy, boomy sound), so " + fixed(m, 1) +
                            " dB was taken out around 300 Hz.");
    }
    if (analysis->sibilance > -10.0f) {
        // A reading of -6 adds 0.2 to the amount, so auto's 0.4 becomes 0.6. Just over the limit
        // the step is still 0.05.
        const float x = std::clamp((analysis->sibilance + 10.0f) * 0.05f, 0.05f, 0.3f);
        s.deessAmount = std::min(s.deessAmount + x, 0.85f);
        out.words.push_back("Your 's' and 't' sounds were on the sharp side, so they were softened a bit more.");
    }
    // A large crest means wide swings in level: auto's threshold of -24 dB becomes -26 and its
    // ratio of 3 becomes 4. The "well balanced" sentence further down needs a crest from 11 to 18
    // as well as no earlier sentence.
    if (analysis->crest > 18.0f) {
        s.compThresholdDb = std::max(s.compThresholdDb - 2.0f, -40.0f);
        s.compRatio = std::min(s.compRatio + 1.0f, 8.0f);
        out.words.push_back(
            "Your loud and quiet moments were far apart, so the level was evened out a little more firmly.");
    } else if (analysis->crest < 11.0f) {
        s.compRatio = std::max(s.compRatio - 0.5f, 1.5f);
        out.words.push_back("Your level was already steady, so it was evened out more gently.");
    } else if (out.words.empty()) {
        out.words.push_back("Your voice was already well balanced, so the style's settings were used as they are.");
    }
    return out;
}

std::vector<std::string> apply_note_keywords(std::string_view note, SpaceSettings& space, VocalSettings& vocal) {
    std::string lower(note);
    // Lowers ASCII letters alone, so the bytes of other UTF-8 characters stay intact.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto any = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(lower, w); });
    };
    // One direction is read for the whole note and governs echo and reverb. Words match anywhere
    // in the text, and the space in "no " keeps "now" and "note" from counting.
    const bool more = !any({"less", "lower", "no ", "drier", "dry"});
    std::vector<std::string> phrases;
    if (any({"echo", "delay"})) {
        // An echo of 0.1 becomes 0.18 for more or 0.05 for less. Scaling leaves a level of 0 at 0,
        // and the upper limit holds 0.4 at 0.6 instead of 0.72.
        space.echoMix = std::clamp(space.echoMix * (more ? 1.8f : 0.5f), 0.0f, 0.6f);
        phrases.emplace_back(more ? "more echo" : "less echo");
    }
    if (any({"reverb", "room", "space", "hall"})) {
        space.reverbMix = std::clamp(space.reverbMix * (more ? 1.6f : 0.5f), 0.0f, 0.5f);
        phrases.emplace_back(more ? "more reverb" : "less reverb");
    }
    if (any({"warm"})) {
        vocal.warmthDb = std::min(vocal.warmthDb + 1.5f, 5.0f);
        phrases.emplace_back("warmer");
    }
    if (any({"bright", "crisp", "clear"})) {
        vocal.presenceDb = std::min(vocal.presenceDb + 1.5f, 5.0f);
        phrases.emplace_back("brighter");
    }
    if (any({"dark", "soft", "mellow"})) {
        vocal.tiltDb = std::max(vocal.tiltDb - 1.5f, -4.0f);
        phrases.emplace_back("softer top");
    }
    return phrases;
}

VocalStageSettings vocal_stage_settings(const VocalSettings& s) {
    VocalStageSettings v;
    v.tone.tilt_db = s.tiltDb;
    v.tone.presence_db = s.presenceDb;
    v.tone.warmth_db = s.warmthDb;
    v.enhance.exciter_enabled = true;
    v.enhance.exciter_amount = s.exciterAmount;
    v.enhance.exciter_freq = s.exciterHz;
    v.enhance.bass_amount = 0.3f;
    v.enhance.bass_freq = 120.0f;
    v.comp.threshold = s.compThresholdDb;
    v.comp.ratio = std::max(s.compRatio, 1.0f);
    v.comp.knee = 6.0f;
    v.comp.makeup_gain = s.compMakeupDb;
    v.comp.attack = std::max(s.compAttackMs, 0.01f);
    v.comp.release = std::max(s.compReleaseMs, 0.01f);
    // 23952 Hz is 0.499 of the 48 kHz rate, just under the highest frequency it can carry. The
    // amount has a floor of 1/128, so a setting of 0 still reaches the de-esser as a tiny amount.
    v.deess = engine::dsp::DeEsserSettings{std::clamp(s.deessHz, 1.0f, 23952.0f), std::clamp(s.deessAmount, 1.0f / 128.0f, 1.0f)};
    return v;
}

void run_vocal_chain(std::span<float> samples, const VocalSettings& s) {
    using namespace engine::dsp;
    const std::size_t n = samples.size();
    // 1. Level: the singing (blocks above 5 % of the loudest) to -20 dBFS RMS. The gain is
    // applied block by block as the cascade takes each block.
    float gain = 1.0f;
    {
        // The count is rounded up so that a short last block has a place: 1000 samples make three
        // blocks, the last with 40 samples.
        std::vector<double> rms(n / kBlock + (n % kBlock != 0));
        // Each block's sum in order, four blocks side by side so their additions overlap.
        const std::size_t whole = n / kBlock;
        std::size_t b = 0;
        for (; b + 4 <= whole; b += 4) {
            const float* p = samples.data() + b * kBlock;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (std::size_t j = 0; j < kBlock; ++j) {
                const double v0 = p[j], v1 = p[j + kBlock], v2 = p[j + 2 * kBlock], v3 = p[j + 3 * kBlock];
                s0 += v0 * v0;
                s1 += v1 * v1;
                s2 += v2 * v2;
                s3 += v3 * v3;
            }
            rms[b] = std::sqrt(s0 / static_cast<double>(kBlock));
            rms[b + 1] = std::sqrt(s1 / static_cast<double>(kBlock));
            rms[b + 2] = std::sqrt(s2 / static_cast<double>(kBlock));
            rms[b + 3] = std::sqrt(s3 / static_cast<double>(kBlock));
        }
        // Takes the whole blocks left over from the groups of four and the short last one.
        // Dividing by the real length m keeps a short block from reading too quiet.
        for (; b < rms.size(); ++b) {
            const std::size_t i = b * kBlock, m = std::min(kBlock, n - i);
            double sq = 0.0;
            for (std::size_t j = 0; j < m; ++j) sq += static_cast<double>(samples[i + j]) * samples[i + j];
            rms[b] = std::sqrt(sq / static_cast<double>(m));
        }
        double loudest = 0.0;
        for (double r : rms) loudest = std::max(loudest, r);
        // A take this close to silence keeps a gain of 1, so its noise is not lifted by up to 30
        // dB.
        if (loudest >= 0.00001) {
            double sq = 0.0;
            std::size_t kept = 0;
            for (double r : rms) {
                // 5 % of the loudest is about 26 dB below it, so pauses do not pull the average
                // down and push the gain up.
                if (r > 0.05 * loudest) {
                    sq += r * r;
                    ++kept;
                }
            }
            const double r = kept == 0 ? 0.0 : std::sqrt(sq / static_cast<double>(kept));
            // A level of 0.05 is about -26 dBFS, so g is about 6 dB and the gain about 2. The
            // floor under r keeps the logarithm finite.
            const double g = std::clamp(-20.0 - 20.0 * std::log10(std::max(r, 1e-10)), -30.0, 30.0);
            gain = static_cast<float>(std::pow(10.0, g / 20.0));
        }
    }
    // 2.-3. Fourth-order high-pass, then the low-middle cut.
    const float hpf = std::clamp(s.hpfHz, 1.0f, 23952.0f);
    // Room for two high-pass sections, the low-middle cut and the tone sections; the cascade has
    // two more places for the exciter's input filters. It holds pointers, so the filters must stay
    // where they are while it runs.
    std::array<Biquad, 3 + kToneSections> filters{};
    std::array<Biquad*, 3 + kToneSections + 2> cascade{};
    std::size_t count = 0;
    // These two Q values are the pair that makes two second-order sections a fourth-order
    // Butterworth filter, flat up to its corner; equal values would give another curve.
    filters[0].set(design_biquad(static_cast<std::uint8_t>(BiquadKind::HighPass), hpf, 0.0f, 1.306563f, kRate));
    filters[1].set(design_biquad(static_cast<std::uint8_t>(BiquadKind::HighPass), hpf, 0.0f, 0.5411961f, kRate));
    cascade[count++] = &filters[0];
    cascade[count++] = &filters[1];
    if (s.mudDb < 0.0f) {
        filters[2].set(design_biquad(static_cast<std::uint8_t>(BiquadKind::Bell), s.mudHz, s.mudDb, 1.2f, kRate));
        cascade[count++] = &filters[2];
    }
    // 4. Tone, exciter, compressor, de-esser, block by block. The tone strip's sections that
    // do something, as the strip designs them.
    const VocalStageSettings stages = vocal_stage_settings(s);
    const ToneDesign design = ChainStrip::design(stages.tone, kRate);
    for (std::size_t i = 0; i < kToneSections; ++i) {
        if (design.gains[i] == 0.0f) continue;
        filters[3 + i].set(design.sections[i]);
        cascade[count++] = &filters[3 + i];
    }
    Enhancer exciter(stages.enhance);
    const bool excite = s.exciterAmount > 0.0f;
    // Every section in series runs in one cascade: the level's filters and the tone's on the
    // block, and on through the exciter's band-isolating filters, the block tapped off
    // before them.
    const std::size_t toned = count;
    if (excite) {
        cascade[count++] = &exciter.exciter_input()[0];
        cascade[count++] = &exciter.exciter_input()[1];
    }
    Compressor compressor(stages.comp);
    DeEsser deesser(stages.deess);
    // The exciter's output filters take each block's harmonics in the next block's bank.
    std::array<float, kBlock> band{}, wet{};
    std::array<Biquad*, 2> outputs{&exciter.exciter_output()[0], &exciter.exciter_output()[1]};
    // The harmonics in wet belong to the block of length waiting that starts at waiting_at; a
    // length of 0 means none are pending.
    std::size_t waiting = 0, waiting_at = 0;
    const auto finish_waiting = [&] {
        process_section_list(outputs.data(), outputs.size(), std::span<float>(wet.data(), waiting));
        exciter.add_exciter_wet(samples.subspan(waiting_at, waiting), wet.data());
    };
    for (std::size_t i = 0; i < n; i += kBlock) {
        const std::span<float> block = samples.subspan(i, std::min(kBlock, n - i));
        if (!excite) {
            if (gain != 1.0f)
                for (float& x : block) x *= gain;
            process_section_list(cascade.data(), count, block);
            continue;
        }
        // The cascade runs on a copy of the levelled block and writes the block only as its tap.
        const std::span<float> b(band.data(), block.size());
        for (std::size_t k = 0; k < block.size(); ++k) b[k] = block[k] * gain;
        // Pairing needs equal lengths. With 1000 samples the first block finds nothing waiting,
        // the second pairs with it, and the last, 40 long, makes the pending 480 finish alone.
        if (waiting == block.size()) {
            process_section_lists_paired(cascade.data(), count, b, toned, block.data(), outputs.data(), outputs.size(),
                                         wet.data());
            exciter.add_exciter_wet(samples.subspan(waiting_at, waiting), wet.data());
        } else {
            if (waiting) finish_waiting();
            process_section_list_tapped(cascade.data(), count, b, toned, block.data());
        }
        // Overwrites wet, so the previous block's harmonics must have been added by now. Here b
        // holds the band-limited signal, while the block already holds the toned one.
        exciter.exciter_wet(b, wet.data());
        waiting = block.size();
        waiting_at = i;
    }
    // The last block's harmonics have no next block to run with, so they are added here, before
    // the compressor sees the take.
    if (waiting) finish_waiting();
    // The compressor and the de-esser over the whole take in one go.
    compress_and_deess(compressor, deesser, samples);
}

}  // namespace bnk::sing::render
