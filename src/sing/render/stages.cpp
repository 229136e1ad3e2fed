/*
 * Wraps the render steps as the four stage functions of the render driver and installs them at
 * start-up. Each stage runs its step and returns sentences, detail lines and a JSON object of
 * results; the first three also return samples. The vocal stage decides the most: it starts from
 * automatic settings, lets an advisor or the singer's note change them, and only then runs the
 * chain. The space settings it arrives at leave through its JSON members.
 */
#include "sing/render/stages.hpp"

#include <nlohmann/json.hpp>

#include "engine/params/params.hpp"
#include "producer/producer.hpp"
#include "shell/app.hpp"
#include "sing/render/advice.hpp"
#include "sing/render/mix.hpp"
#include "sing/render/shape.hpp"
#include "sing/render/space.hpp"
#include "sing/render/tune.hpp"

namespace bnk::sing::render {

namespace {

using nlohmann::json;

Result<StageOutput> tune_stage(const TuneInput& in) {
    std::optional<SongKey> key = in.key;
    // A key found from the voice leaves its track for the tuning.
    PitchTrack track;
    if (!key) key = detect_song_key(in.samples, in.backing, &track);
    if (in.ctx) in.ctx->report(0.2f, "");
    // These values hold when no key is known; a key replaces tonic and scale below. The tonic is
    // wrapped to 0..11.
    TuneParams params{in.strength, 0, kChromatic, in.mode};
    if (key) {
        params.tonic = static_cast<std::uint8_t>(key->tonic % 12);
        const std::uint8_t scale = engine::parse_music_scale(key->scale);
        // A scale index of 12 or more falls back to 0, so the tuning is never handed an index
        // outside 0..11.
        params.scale = scale < 12 ? scale : 0;
    }
    // The track is empty when the key was given or was found in the backing, and the step then
    // tracks the pitch itself. Once the search has reached the voice, its track is reused even if
    // no key came out of it, which saves a second pass over the take.
    TuneResult r = render_tune_step(in.samples, params, track.empty() ? nullptr : &track);
    if (in.ctx) in.ctx->report(0.9f, "");
    StageOutput out;
    out.samples = std::move(r.samples);
    tune_texts(key, tune_mode_name(in.mode), in.strength,
               TuneFigures{static_cast<std::uint32_t>(r.notes.size()), r.averageCents, r.largestCents}, out.words,
               out.details);
    out.members = json{{"key", key ? key->to_value() : json()}};
    return out;
}

Result<StageOutput> vocal_stage(const VocalInput& in) {
    const StylePreset& preset = in.preset ? *in.preset : style_preset("auto");
    const auto analysis = analyse_take_voice(in.samples);
    AutomaticVocal automatic = automatic_vocal_settings(preset, analysis);
    VocalSettings vocal = automatic.settings;
    SpaceSettings space = preset.space;
    StageOutput out;
    out.words = std::move(automatic.words);
    std::vector<std::string> advice_lines;
    std::string engine = "automatic";
    std::optional<std::string> explanation, note;
    const std::string note_trimmed = trimmed(in.note);
    // An advisor takes precedence: the keyword search runs only when there is none, not when the
    // advisor fails. A failed reply leaves vocal and space at their automatic values and is
    // reported in the note.
    if (in.advisor) {
        if (in.ctx) in.ctx->report(0.2f, "");
        auto reply = in.advisor->ask(AdviceContext{std::string(preset.label), in.note, in.tempo, space, analysis, vocal});
        if (reply) {
            AppliedAdvice applied = apply_render_advice(vocal, space, reply->changes);
            vocal = applied.vocal;
            space = applied.space;
            engine = "ai";
            if (auto e = trimmed(reply->explanation); !e.empty()) explanation = std::move(e);
            for (const auto& a : applied.applied)
                advice_lines.push_back("AI producer: " + a.knob + " " + a.before.dump() + " \u2192 " + a.after.dump());
            for (const auto& r : applied.refused) advice_lines.push_back("AI producer's change not used: " + r);
        } else {
            note = "The AI producer could not be reached (" + reply.error() +
                   "), so the automatic settings were used.";
        }
        // A job cancelled during the request stops here, before the chain runs over the whole
        // take.
        if (in.ctx)
            if (auto c = in.ctx->check_cancelled(); !c) return fail(c.error());
    } else if (!note_trimmed.empty()) {
        // Vocal and space are passed by reference, so the search edits the settings used below;
        // the returned phrases only feed the sentence shown to the singer.
        const auto phrases = apply_note_keywords(note_trimmed, space, vocal);
        if (phrases.empty()) {
            note = "Your note needs the AI producer, which uses your own Anthropic key (Producer page); without one "
                   "it was not used.";
        } else {
            std::string joined;
            for (const auto& p : phrases) joined += (joined.empty() ? "" : ", ") + p;
            out.words.push_back("Read your note for: " + joined + ".");
        }
    }
    out.words.push_back(vocal_style_sentence(preset.id, preset.label));
    if (analysis)
        out.details.push_back("Voice: tilt " + fixed(analysis->tilt, 1) + " dB/oct, low mids " +
                              signed_fixed(analysis->lowMids, 1) + " dB, sibilance " + fixed(analysis->sibilance, 1) +
                              " dB, crest " + fixed(analysis->crest, 1) + " dB");
    out.details.insert(out.details.end(), advice_lines.begin(), advice_lines.end());
    // Built after the advice or note has been applied, so the figures are the ones the chain runs
    // with. The amounts are fractions: 0.35 is shown as 35 %.
    out.details.push_back("Tone: tilt " + signed_fixed(vocal.tiltDb, 1) + ", presence " +
                          signed_fixed(vocal.presenceDb, 1) + ", warmth " + signed_fixed(vocal.warmthDb, 1) +
                          " dB; evening out " + fixed(vocal.compRatio, 0) + ":1 from " +
                          fixed(vocal.compThresholdDb, 0) + " dB; 's' softening " +
                          fixed(vocal.deessAmount * 100.0f, 0) + " %; sparkle " +
                          fixed(vocal.exciterAmount * 100.0f, 0) + " %");
    if (in.ctx) in.ctx->report(0.5f, "");
    out.samples.assign(in.samples.begin(), in.samples.end());
    // The chain works in place, so it gets the copy made above and the caller's samples stay as
    // they were.
    run_vocal_chain(out.samples, vocal);
    // A missing explanation or note is written as null, so the keys are present in each result.
    out.members = json{{"engine", engine},
                       {"explanation", explanation ? json(*explanation) : json()},
                       {"note", note ? json(*note) : json()},
                       {"space", space.to_value()},
                       {"voice", vocal.to_value()}};
    return out;
}

Result<StageOutput> space_stage(const SpaceInput& in) {
    SpaceResult r = render_space_step(in.samples, in.settings, in.tempo);
    StageOutput out;
    out.samples = std::move(r.samples);
    space_texts(r.reverbMix, r.reverbDecayS, r.echoMix, in.settings.echoDivision, in.tempo.has_value(), out.words,
                out.details);
    out.members = json::object();
    return out;
}

Result<StageOutput> mix_stage(const MixInput& in) {
    // The step takes its context by reference, so a call without one borrows this shared empty
    // context.
    static const takes::JobContext kNone;
    auto r = render_mix_step(in.processed, in.unprocessed, in.backing, in.options, in.mix_partial, in.before_partial,
                             in.ctx ? *in.ctx : kNone, in.readings);
    if (!r) return fail(r.error());
    StageOutput out;
    mix_texts(MixFigures{r->withBacking, r->doubler, r->achievedLu, r->targetLu, r->vocalGainDb, r->carveDb,
                         in.nudgeMs, r->seconds},
              out.words, out.details);
    out.members = json{{"mix", r->to_value()}};
    return out;
}

}  // namespace

RenderStages song_render_stages() { return RenderStages{tune_stage, vocal_stage, space_stage, mix_stage}; }

// The endpoint is set only when a Producer is registered; the stages are installed either way.
void start_module(shell::App& app) {
    if (auto p = app.try_state<producer::Producer>()) set_render_llm_endpoint(p->deps.llm);
    install_render_stages(song_render_stages());
}

}  // namespace bnk::sing::render
