/*
 * Turns a copied picture of the voice, the chain and the neighbouring modules into
 * newline-separated text for the language model. producer_context_inputs gathers the producer's
 * own data, the overload that takes a Producer adds the module snapshots, and the other overload
 * formats both without touching live state. Lines are appended in a fixed order and the cap cuts
 * from the end, so that order decides what is lost first. Averages run over finite samples only
 * and name their own fallback for an empty set.
 */
#include "producer/context.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "device/manager.hpp"
#include "engine/engine.hpp"
#include "musicbus/state.hpp"
#include "producer/producer.hpp"
#include "producer/prompt.hpp"
#include "producer/text.hpp"

namespace bnk::producer {

namespace {

// Indexed by the key number modulo 12 and spelled with sharps only, so key 10 reads "A#".
constexpr std::array<const char*, 12> kNotes{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
// Parallel to kRackNames by rack index: the key goes into a parameter's path, the name into the
// readable text. Reordering one array without the other would label a plug-in with the wrong rack.
constexpr std::array<std::string_view, 3> kRackKeys{"micPre", "micPost", "speakers"};
constexpr std::array<std::string_view, 3> kRackNames{"Mic: before the voice", "Mic: after the chain", "Speakers"};
constexpr std::size_t kMaxLines = 20;

const char* sw(bool on) { return on ? "on" : "off"; }

// A metered value: one decimal, or "-inf" at -99 and below (a mean of nothing is -100).
std::string metered(float v) {
    // NaN needs its own test because it fails every comparison. It arrives here as the min or max
    // of a Stats that saw no usable sample.
    if (std::isnan(v) || v <= -99.0f) return "-inf";
    return fmt::format("{:.1f}", v);
}

// Running totals with two admission rules: the range skips only NaN, while the mean also skips
// infinities. Samples of -20, -inf and -30 therefore give a mean of -25 and a min of -inf.
struct Stats {
    double sum = 0;
    std::size_t n = 0;
    // NaN stands for "nothing seen yet", so the first real sample sets both ends whatever its
    // value.
    float min = std::numeric_limits<float>::quiet_NaN(), max = std::numeric_limits<float>::quiet_NaN();
    void add(float v) {
        if (!std::isnan(v)) {
            if (std::isnan(min) || v < min) min = v;
            if (std::isnan(max) || v > max) max = v;
        }
        // A single infinity in the sum would make the mean infinite for the whole window.
        if (std::isfinite(v)) {
            sum += v;
            ++n;
        }
    }
    // The mean of the finite values, or `none`.
    float mean(float none) const { return n ? static_cast<float>(sum / static_cast<double>(n)) : none; }
};

// Picks one field out of each sample through the given function, so that the same sample list
// serves every statistic below.
template <class F>
Stats stats_of(const std::vector<const TelemetrySample*>& samples, F field) {
    Stats s;
    for (const auto* t : samples) s.add(field(*t));
    return s;
}

// Spells out the compound scale names; a name not listed here passes through unchanged.
std::string scale_shown(const std::string& s) {
    if (s == "majorPentatonic") return "major pentatonic";
    if (s == "minorPentatonic") return "minor pentatonic";
    if (s == "harmonicMinor") return "harmonic minor";
    return s;
}

// Drops the decimal when the tempo lies less than 0.05 above a whole number: 120.04 reads "120",
// 92.5 reads "92.5".
std::string tempo_shown(float bpm) {
    if (std::fabs(bpm - std::trunc(bpm)) < 0.05f) return fmt::format("{:.0f}", bpm);
    return fmt::format("{:.1f}", bpm);
}

// An indent of -1 keeps the value on one line, which the line-based text depends on. The replace
// handler swaps invalid UTF-8 for a replacement character, where the default handler would throw.
std::string compact_text(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Builds one line for all racks, or an empty string when there is nothing to show, which the
// caller takes as "add no line". Both callables of the target may be unset, so each is tested
// before its call.
std::string plugins_line(const PluginTarget& racks) {
    if (!racks.slots) return {};
    const auto slots = racks.slots();
    if (slots.empty()) return {};
    std::vector<std::string> items;
    for (const auto& s : slots) {
        if (s.disabled) continue;
        std::string params;
        if (racks.params) {
            // A slot without a parameter list ends up with the same wording as a slot whose
            // parameters were all filtered out.
            if (auto list = racks.params(s.rack, s.key)) {
                std::size_t shown = 0;
                for (const auto& p : *list) {
                    if (!p.automatable || p.readOnly) continue;
                    // The counter rises only for parameters that passed the filter, so six are
                    // shown and the seventh eligible one ends the loop.
                    if (shown++ == 6) break;
                    if (!params.empty()) params += "; ";
                    // Written as a full path starting with "plugin.", the prefix
                    // guard_producer_change tests. The modulo keeps the rack index inside the
                    // three-entry arrays.
                    params += fmt::format("plugin.{}.{}.{} {} = {:.3f} ({})", kRackKeys[s.rack % 3], s.key, p.id,
                                          prompt_safe_name(p.name), p.value, prompt_safe_name(p.display));
                }
            }
        }
        if (params.empty()) params = "no exposed parameters";
        items.push_back(fmt::format("plugin {} ({}) in {}{}: {}", prompt_safe_name(s.name), prompt_safe_name(s.vendor),
                                    kRackNames[s.rack % 3], s.bypassed ? ", bypassed" : "", params));
    }
    if (items.empty()) return {};
    std::string line = "plugins: ";
    for (std::size_t i = 0; i < items.size(); ++i) line += (i ? " | " : "") + items[i];
    // The cut comes after joining, so the slots listed last are the first to go when the line is
    // too long.
    return cut_at_char_boundary(line, 900);
}

// Mixes two sources: macros, voice take and references come from the assistant, while tone,
// enhancement, trim and match come from the engine parameters. The second group is therefore real
// even when there is no assistant to ask.
std::string assistant_line(const engine::EngineParams& p, const AssistantTarget* a) {
    std::optional<AssistantFacts> facts;
    if (a && a->facts) facts = a->facts();
    std::string macros, take = "no voice take yet", refs;
    if (facts) {
        for (const auto& [id, v] : facts->macros)
            macros += fmt::format("{}{} {:+.2f}", macros.empty() ? "" : ", ", prompt_safe_name(id), v);
        if (facts->voice_take)
            take = fmt::format("voice take from {} {}", prompt_safe_name(facts->voice_take->first),
                               prompt_safe_name(facts->voice_take->second));
        for (const auto& n : facts->references) refs += (refs.empty() ? "" : " | ") + prompt_safe_name(n);
    } else {
        // Without facts the macros read as zero and the references fall back to the names that
        // target_curve_names gives for a null argument, so the line keeps its shape.
        macros = "shape +0.00, intensity +0.00, presence +0.00, warmth +0.00";
        for (const auto& n : target_curve_names(nullptr)) refs += (refs.empty() ? "" : " | ") + n;
    }
    const auto& t = p.tone;
    std::string line = fmt::format(
        "assistant: macros {}; tone tilt {:+.1f} presence {:+.1f} warmth {:+.1f} dB; exciter {} bass {}; trim {:+.1f} "
        "dB; match {} ({} at {:.0f} %); {}; references: {}",
        macros, t.tiltDb, t.presenceDb, t.warmthDb, sw(p.enhance.exciter.enabled), sw(p.enhance.bass.enabled),
        p.gain.trimDb, sw(t.match.enabled), t.match.reference ? prompt_safe_name(*t.match.reference) : "none",
        t.match.amount * 100.0f, take, refs);
    // The references stand at the end of the line, so they are what an overlong line loses first.
    return cut_at_char_boundary(line, 700);
}

// A missing snapshot and a disabled analyser both read "off". Status, key, tempo and capture come
// from the snapshot, but the key lock and the follow mode come from the engine parameters.
std::string music_analyser_text(const engine::EngineParams& p, const std::optional<automation::MusicState>& m) {
    if (!m || !m->enabled) return "off";
    return fmt::format("{} ({}, {}, from {}{}{})", m->status, m->key ? prompt_safe_name(m->key->name) : "key not known yet",
                       m->tempo ? fmt::format("{:.0f} BPM", m->tempo->bpm) : std::string("tempo not known yet"),
                       m->capturing ? prompt_safe_name(*m->capturing) : "nothing captured",
                       p.music.analyser.lockKey ? ", key locked" : "",
                       p.music.source == "followMusic" ? ", followed by the session" : "");
}

// Reports only the measuring point selected as the readout, and returns nothing when that point
// has no data.
std::optional<std::string> loudness_line(const std::optional<engine::LoudnessReadout>& r) {
    if (!r) return std::nullopt;
    for (const auto& pt : r->points) {
        // A point that is no longer live still counts while it holds an integrated value, so a
        // finished measurement stays visible.
        if (pt.point != r->readout || !(pt.live || pt.integrated)) continue;
        return fmt::format("loudness ({}): integrated {} LUFS, short-term {:.1f}, LRA {} LU, true peak max {:.1f} dBTP; "
                           "target {:.0f} LUFS / {:.1f} dBTP{}{}",
                           prompt_safe_name(pt.point), pt.integrated ? fmt::format("{:.1f}", *pt.integrated) : std::string("-"),
                           pt.shortTerm, pt.lra ? fmt::format("{:.1f}", *pt.lra) : std::string("-"), pt.truePeakMax,
                           r->target, r->truePeak, pt.delta ? fmt::format(", {:+.1f} LU off", *pt.delta) : std::string(),
                           pt.truePeakOver ? ", true peak over the ceiling" : "");
    }
    return std::nullopt;
}

// Summarises the newest 60 samples. Voice qualities are averaged over the samples with speech,
// while noise floor, gate, peak and clips use the whole window, pauses included. The working lists
// hold pointers into the caller's vector, which must stay unchanged during the call.
void telemetry_lines(std::vector<std::string>& lines, const std::vector<TelemetrySample>& all) {
    std::vector<const TelemetrySample*> w;
    // With 75 samples the window starts at index 15; with 60 or fewer it starts at 0.
    const std::size_t from = all.size() > 60 ? all.size() - 60 : 0;
    for (std::size_t i = from; i < all.size(); ++i) w.push_back(&all[i]);
    std::vector<const TelemetrySample*> speech;
    for (const auto* s : w)
        if (s->speechFraction >= 0.3f) speech.push_back(s);

    // The text counts one sample as one second, so 60 samples read as "last 60 s". The speech
    // share is the mean fraction over all of them, not the share of samples that passed the 0.3
    // threshold.
    const float speech_pct = stats_of(w, [](auto& s) { return s.speechFraction; }).mean(0.0f) * 100.0f;
    lines.push_back(fmt::format("window: last {} s, speech {:.0f}% of the time, {} s with speech", w.size(), speech_pct,
                                speech.size()));

    const Stats lufs = stats_of(speech, [](auto& s) { return s.lufsShort; });
    // Speech samples without one finite short-term reading take the other branch too, since there
    // would be no loudness to average.
    if (!speech.empty() && lufs.n > 0) {
        // The integrated value comes from the newest sample of the window and the speech RMS from
        // the newest sample with speech; neither is averaged. Reading back() is valid because a
        // non-empty speech list implies a non-empty window.
        lines.push_back(fmt::format("loudness (speech): LUFS-S mean {} (min {} max {}), integrated {}; speech RMS {} dBFS",
                                    metered(lufs.mean(-100.0f)), metered(lufs.min), metered(lufs.max),
                                    metered(w.back()->lufsIntegrated), metered(speech.back()->speechRmsDb)));
        const Stats gain = stats_of(speech, [](auto& s) { return s.gainDb; });
        std::uint64_t clips = 0;
        for (const auto* s : w) clips += s->clipCount;
        lines.push_back(fmt::format("software gain: mean {:+.1f} dB (range {:+.1f}..{:+.1f}); peak input {} dBFS; clips {}",
                                    gain.mean(0.0f), gain.min, gain.max,
                                    metered(stats_of(w, [](auto& s) { return s.peakIn; }).max), clips));
    } else {
        lines.push_back("loudness: no speech in the window");
    }

    // Pauses belong in this average, so it runs over the whole window and not over the speech
    // samples.
    const Stats floor = stats_of(w, [](auto& s) { return s.noiseFloorDb; });
    lines.push_back(fmt::format("noise floor: mean {} dBFS (min {}); gate open {:.0f}% of the time",
                                metered(floor.mean(-100.0f)), metered(floor.min),
                                stats_of(w, [](auto& s) { return s.gateOpenFraction; }).mean(0.0f) * 100.0f));

    if (!speech.empty())
        lines.push_back(fmt::format(
            "tone (speech): tilt {:+.1f} dB/oct, proximity {:+.1f} dB vs reference; sibilance {:.2f}; plosives {:.1f}/s",
            stats_of(speech, [](auto& s) { return s.spectralTilt; }).mean(0.0f),
            stats_of(speech, [](auto& s) { return s.proximityDb; }).mean(0.0f),
            stats_of(speech, [](auto& s) { return s.sibilance; }).mean(0.0f),
            stats_of(speech, [](auto& s) { return s.plosivesPerS; }).mean(0.0f)));

    // At 40 samples each half has at least 20 to average. An odd count gives the extra sample to
    // the second half: 41 splits into 20 and 21.
    if (w.size() >= 40) {
        const std::size_t half = w.size() / 2;
        std::vector<const TelemetrySample*> a(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(half));
        std::vector<const TelemetrySample*> b(w.begin() + static_cast<std::ptrdiff_t>(half), w.end());
        auto speech_of = [](const std::vector<const TelemetrySample*>& h) {
            std::vector<const TelemetrySample*> out;
            for (const auto* s : h)
                if (s->speechFraction >= 0.3f) out.push_back(s);
            return out;
        };
        // Loudness and sibilance compare the speech of each half, the floor compares everything in
        // it. A half without speech shows "-inf" for loudness and 0.00 for sibilance.
        const auto sa = speech_of(a), sb = speech_of(b);
        lines.push_back(fmt::format("trend first half \u2192 second half: LUFS-S {} \u2192 {}, floor {} \u2192 {}, "
                                    "sibilance {:.2f} \u2192 {:.2f}",
                                    metered(stats_of(sa, [](auto& s) { return s.lufsShort; }).mean(-100.0f)),
                                    metered(stats_of(sb, [](auto& s) { return s.lufsShort; }).mean(-100.0f)),
                                    metered(stats_of(a, [](auto& s) { return s.noiseFloorDb; }).mean(-100.0f)),
                                    metered(stats_of(b, [](auto& s) { return s.noiseFloorDb; }).mean(-100.0f)),
                                    stats_of(sa, [](auto& s) { return s.sibilance; }).mean(0.0f),
                                    stats_of(sb, [](auto& s) { return s.sibilance; }).mean(0.0f)));
    }
}

}  // namespace

// Works on its arguments alone, so the same inputs give the same text. A new line added early
// pushes the last ones past the cap, so its position matters as much as its content.
std::string build_slow_context(const ContextInputs& in, const ContextModules& mod) {
    const engine::EngineParams& p = in.params;
    std::vector<std::string> lines;
    lines.push_back(fmt::format(
        "chain: HPF {} {:.0f} Hz | denoise {} {} {:.0f}% | gate {} thr {:.0f} dB range {:.0f} dB | gain {} target {:.0f} "
        "dBFS max {:.0f} dB | comp {} thr {:.0f} dB {:.1f}:1 {:.0f}/{:.0f} ms knee {:.0f} makeup {:.0f} | de-ess {} {:.0f} "
        "Hz {:.2f} | limiter {} {:.1f} dBTP",
        sw(p.hpf.enabled), p.hpf.frequency, sw(p.denoise.enabled), prompt_safe_name(p.denoise.model),
        p.denoise.strength * 100.0f, sw(p.gate.enabled), p.gate.threshold, p.gate.range, prompt_safe_name(p.gain.mode),
        p.gain.targetDb, p.gain.maxDb, sw(p.compressor.enabled), p.compressor.threshold, p.compressor.ratio,
        p.compressor.attack, p.compressor.release, p.compressor.knee, p.compressor.makeupGain, sw(p.deesser.enabled),
        p.deesser.frequency, p.deesser.amount, sw(p.limiter.enabled), p.limiter.ceiling));

    // Bands are numbered from 0, matching the index in change paths such as eq.0.gain.
    std::string eq = "eq: ";
    for (std::size_t i = 0; i < p.eq.size(); ++i) {
        const auto& b = p.eq[i];
        eq += fmt::format("{}{} {} {:.0f} Hz {:+.1f} dB q {:.1f} {}", i ? " | " : "", i, prompt_safe_name(b.kind),
                          b.frequency, b.gain, b.q, sw(b.enabled));
    }
    lines.push_back(std::move(eq));

    // Loudness and speech RMS are the user's settings and the tilt is the constant kTiltGoal, but
    // the sibilance figure is part of the format string itself.
    lines.push_back(fmt::format("targets: {:.0f} LUFS integrated, speech RMS {:.0f} dBFS, tilt {:+.1f} dB/oct, sibilance 0.12",
                                in.settings.targetLufs, in.settings.targetSpeechRmsDb, kTiltGoal));

    // The key appears both as its number and as a note name: key 9 reads "9 (A ...".
    const auto& t = p.tune;
    lines.push_back(fmt::format("music: key {} ({} {}, {} BPM), {}; Live Tune {} speed {:.0f} ms humanize {:.0f}% mix "
                                "{:.0f}% formants {}",
                                p.music.key, kNotes[p.music.key % 12], prompt_safe_name(scale_shown(p.music.scale)),
                                tempo_shown(p.music.tempo), prompt_safe_name(p.music.source), sw(t.enabled), t.speedMs,
                                t.humanize * 100.0f, t.mix * 100.0f, t.formant ? "kept" : "follow"));

    // Counts the enabled voices only, so a preset with two of four voices on reads "2 voice(s)".
    std::size_t harmony_voices = 0;
    for (const auto& v : p.harmony.voices) harmony_voices += v.enabled ? 1 : 0;
    lines.push_back(fmt::format(
        "harmony {} (preset {}, {} voice(s)); doubler {}; pitch pattern {}; megaphone {}; vocoder {} ({})",
        sw(p.harmony.enabled), p.harmony.preset ? prompt_safe_name(*p.harmony.preset) : "custom", harmony_voices,
        sw(p.doubler.enabled),
        t.pattern.enabled ? fmt::format("{} {}", prompt_safe_name(t.pattern.kind), prompt_safe_name(t.pattern.rate))
                          : std::string("off"),
        sw(p.voice.megaphone.enabled), sw(p.voice.vocoder.enabled), prompt_safe_name(p.voice.vocoder.carrier)));

    // The echo has no tempo of its own in this line; the BPM shown next to its division is the
    // music tempo.
    lines.push_back(fmt::format("music analyser {}; key source {}; echo {} ({} at {} BPM, feedback {:.2f}, mix {:.2f})",
                                music_analyser_text(p, mod.music), prompt_safe_name(p.music.source),
                                sw(p.voice.echo.enabled), prompt_safe_name(p.voice.echo.division),
                                plain_number(p.music.tempo), p.voice.echo.feedback, p.voice.echo.mix));

    // No plug-in target and an empty result both leave the line out, which saves room under the
    // cap.
    if (mod.plugins)
        if (auto line = plugins_line(*mod.plugins); !line.empty()) lines.push_back(std::move(line));
    if (auto line = loudness_line(mod.loudness)) lines.push_back(std::move(*line));
    if (p.monitorFx.enabled)
        lines.push_back(fmt::format("wet monitor on (heard on {}; reverb {}, delay {})",
                                    prompt_safe_name(p.monitorFx.wetTo), sw(p.monitorFx.reverb.enabled),
                                    sw(p.monitorFx.delay.enabled)));
    // Added even with a null target, because the function supplies defaults for that case.
    lines.push_back(assistant_line(p, mod.assistant));

    // Without telemetry the text ends with this line: suppression, stacked processing, mic and
    // actions all belong to the other branch.
    if (in.telemetry.empty()) {
        lines.push_back("window: no telemetry yet");
    } else {
        telemetry_lines(lines, in.telemetry);
        lines.push_back(fmt::format("suppression: {} strength {:.0f}% ceiling {:.0f}%{}{}", sw(p.denoise.enabled),
                                    p.denoise.strength * 100.0f, p.denoise.ceiling * 100.0f,
                                    p.denoise.voiceProtect ? ", voice protection on" : "",
                                    p.denoise.lock ? ", locked by the user" : ""));
        // Names other software that already treats the voice and puts the instruction in the same
        // line, so the model reads the two together.
        if (!in.stacked.empty()) {
            std::string names;
            for (const auto& n : in.stacked) names += (names.empty() ? "" : "; ") + prompt_safe_name(n);
            lines.push_back(
                fmt::format("stacked processing: {} also process this voice; do not push suppression harder", names));
        }
        if (in.device.connected)
            lines.push_back(fmt::format("mic hardware: micGain {}/20, suppressor {} sensitivity {:.0f} dB (hardware writes {})",
                                        in.device.micGain, sw(in.device.suppressor.enabled),
                                        in.device.suppressor.sensitivity, in.hw_allowed ? "enabled" : "disabled"));
        else
            lines.push_back("mic hardware: not connected");
        if (in.actions.empty()) {
            lines.push_back("recent producer actions: none");
        } else {
            lines.push_back("recent producer actions (newest first):");
            // Relies on the actions arriving newest first; a longer list is cut to its first five.
            for (std::size_t i = 0; i < in.actions.size() && i < 5; ++i) {
                const auto& a = in.actions[i];
                // A change that did not take effect stays in the list but is marked, so the model
                // does not take it for the present state.
                lines.push_back(fmt::format("[{}] {} {} \u2192 {} ({}){}", source_text(a.source), prompt_safe_name(a.param),
                                            compact_text(a.from), compact_text(a.to), prompt_safe_name(a.reason), a.applied ? "" : " [not applied]"));
            }
        }
    }
    // Cuts from the end, so the oldest actions go first. With speech, a trend line and none of the
    // optional lines, 16 lines come before the actions, so four of five fit.
    if (lines.size() > kMaxLines) lines.resize(kMaxLines);
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += lines[i];
    }
    return out;
}

// ContextModules carries raw pointers, so the two handles stay in local variables until the text
// is built.
std::string build_slow_context(Producer& p, const ContextInputs& in) {
    ContextModules mod;
    const auto assistant = p.assistant();
    const auto plugins = p.plugins();
    mod.assistant = assistant.get();
    mod.plugins = plugins.get();
    // Without a music bus the snapshot stays empty and the analyser reads "off".
    if (auto bus = musicbus::music_bus_handle()) mod.music = musicbus::music_state_snapshot(*bus);
    mod.loudness = engine::last_loudness_readout();
    return build_slow_context(in, mod);
}

// Copies each source on its own, one after another, so the parts may be moments apart. Without an
// engine or a device the matching part keeps its default values.
ContextInputs producer_context_inputs(Producer& p) {
    ContextInputs in;
    in.telemetry = p.telemetry_snapshot();
    {
        // Held only for the two members read directly; the telemetry, the action log, the engine
        // and the mic are fetched outside this block.
        std::lock_guard g(p.lock);
        in.settings = p.settings;
        in.stacked = p.stacked_notes;
    }
    in.actions = p.tail(5);
    if (p.deps.engine) in.params = engine::engine_params_snapshot(*p.deps.engine);
    if (p.deps.device) in.device = device::device_state_snapshot(*p.deps.device);
    in.hw_allowed = hw_writes_allowed();
    return in;
}

}  // namespace bnk::producer
