// The calibration's analysis: from the frames of silence, passage and clap to the
// measurements of room and voice, the proposed chain settings, the mic gain and the
// warnings. Pure computation on copies, all in single precision.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "engine/metering/meters_reader.hpp"
#include "engine/params/params.hpp"
#include "json/reader.hpp"
#include "producer/calibration/calibration.hpp"
#include "producer/settings.hpp"

namespace bnk::producer {

namespace {

using ojson = nlohmann::ordered_json;
using nlohmann::json;

// One frame lasts 50 ms, which is 20 frames a second. The speech-seconds calculation divides by 20
// directly, so both must change together.
constexpr float kFrameSeconds = 0.05f;

float nearest(float x) { return std::round(x); }  // halves away from zero

ojson f32(float v) {
    const json j = bnk::json::f32_number(v);
    return j.is_null() ? ojson(nullptr) : ojson(j.get<double>());
}
ojson f32(const std::optional<float>& v) { return v ? f32(*v) : ojson(nullptr); }
// Converts through text. The replace handler substitutes invalid UTF-8, where the default handler
// would make dump throw.
ojson ordered(const json& v) { return ojson::parse(v.dump(-1, ' ', false, json::error_handler_t::replace)); }

// Mean of the finite values; the fallback when none.
template <class Get>
float mean_finite(std::size_t n, Get get, float fallback) {
    // Non-finite readings are left out of both the sum and the count, because a single NaN or
    // infinity would otherwise spoil the whole mean.
    float sum = 0.0f;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float v = get(i);
        if (!std::isfinite(v)) continue;
        sum += v;
        ++k;
    }
    return k ? sum / static_cast<float>(k) : fallback;
}

// Mean of the finite band levels whose centres lie in [lo, hi).
std::optional<float> band_range_mean(const std::array<float, kBands>& levels, float lo, float hi) {
    float sum = 0.0f;
    std::size_t k = 0;
    for (std::size_t b = 0; b < kBands; ++b) {
        const float f = calibration_band_centre(b);
        if (f < lo || f >= hi || !std::isfinite(levels[b])) continue;
        sum += levels[b];
        ++k;
    }
    // An empty result means no band could be used, which is different from a mean of 0 dB; callers
    // choose their own fallback.
    if (!k) return std::nullopt;
    return sum / static_cast<float>(k);
}

// Collects references to the band levels instead of copying them, so the frames must outlive this
// call.
std::array<float, kBands> mean_bands(const std::vector<std::reference_wrapper<const CalibrationFrame>>& frames) {
    std::vector<std::reference_wrapper<const BandFrame>> bands;
    bands.reserve(frames.size());
    for (const auto& f : frames) bands.emplace_back(f.get().bandLevels);
    return mean_band_levels(bands);
}

}  // namespace

// Takes the median of the finite input levels, so a short cough or knock during the silence hardly
// moves the floor. Dropping non-finite values also matters for the sort, which needs an ordering
// that NaN does not give. With an even count the upper middle value is used: index 2 of 4.
std::optional<float> calibration_floor(const std::vector<CalibrationFrame>& frames) {
    std::vector<float> v;
    v.reserve(frames.size());
    for (const auto& f : frames)
        if (std::isfinite(f.rmsIn)) v.push_back(f.rmsIn);
    if (v.empty()) return std::nullopt;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

namespace {

// One row of the target voice curve. lo and hi bound the band centres that are averaged, and
// reference is the wanted level in dB relative to the region around 1 kHz. The remaining fields
// are the EQ band to propose: its index, shape, frequency and Q.
struct ReferenceRow {
    std::size_t band;
    float lo, hi;
    float reference;
    const char* kind;
    float frequency;
    float q;
};
// Row order matters: bandLevelsDb is filled and read by row index, and the loops over this table
// run to 4.
constexpr ReferenceRow kReferenceCurve[] = {
    {0, 80.0f, 180.0f, -3.0f, "lowShelf", 120.0f, 0.7f},
    {1, 280.0f, 560.0f, 1.5f, "bell", 400.0f, 1.0f},
    {2, 1800.0f, 3500.0f, -3.0f, "bell", 2500.0f, 1.0f},
    {3, 5600.0f, 11000.0f, -12.0f, "highShelf", 8000.0f, 0.7f},
};

// A JSON value of the engine tree by dotted path: numbers that are not finite as null.
json current_value(const json& tree, std::string_view dotted) {
    // Turns a dotted path into a JSON pointer, so "eq.0.gain" becomes "/eq/0/gain" and a numeric
    // part selects an array element.
    std::string ptr = "/";
    for (char c : dotted) ptr.push_back(c == '.' ? '/' : c);
    try {
        const json::json_pointer jp(ptr);
        if (!tree.contains(jp)) return nullptr;
        const json& v = tree.at(jp);
        if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
        return v;
    } catch (const std::exception&) {
        // A path that cannot be parsed or resolved gives null, like a missing key, so one bad path
        // does not end the analysis.
        return nullptr;
    }
}

// JSON has no NaN or infinity, so such a value is proposed as null.
json number(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

}  // namespace

// Geometric centre of band k when 50 Hz to 20 kHz is split into 32 equal steps on a log scale.
// Band 0 centres near 54.9 Hz, and each next centre is about 1.21 times higher.
float calibration_band_centre(std::size_t k) {
    return 50.0f * std::pow(400.0f, (static_cast<float>(k) + 0.5f) / 32.0f);
}

// Looks for a low band that stands well above the background of the silence. The result is the
// centre of that band, not an exact mains frequency, so a tone near 50 Hz is reported as about 55
// Hz.
std::optional<float> calibration_hum(const std::vector<CalibrationFrame>& silence) {
    std::vector<std::reference_wrapper<const CalibrationFrame>> all(silence.begin(), silence.end());
    const auto levels = mean_bands(all);
    const auto reference = band_range_mean(levels, 200.0f, 800.0f);
    if (!reference) return std::nullopt;
    std::optional<float> hum;
    float best = 0.0f;
    for (std::size_t b = 0; b < kBands; ++b) {
        const float f = calibration_band_centre(b);
        if (f < 45.0f || f >= 130.0f) continue;
        const float excess = levels[b] - *reference;
        // At least 10 dB above the 200 to 800 Hz mean is needed: with a background of -70 dB, a
        // band at -58 dB counts and one at -61 dB does not. The negated test also rejects NaN.
        if (!(excess >= 10.0f)) continue;
        // The strongest band wins; on a tie the lower one stays, because a later band must be
        // strictly greater.
        if (!hum || excess > best) {
            hum = f;
            best = excess;
        }
    }
    return hum;
}

// Measures first, then proposes. The noise floor comes before everything else because the choice
// of speech frames, the clap test and the gate threshold depend on it. The speech frames then feed
// the voice and band measurements. The parameters are only read, to give each change its current
// value.
CalibrationResult analyse_calibration(const std::vector<CalibrationFrame>& silence,
                                      const std::vector<CalibrationFrame>& passage,
                                      const std::vector<CalibrationFrame>& clap, const engine::EngineParams& params,
                                      const MicFactsForCalibration& mic, const ProducerSettings& settings) {
    CalibrationResult r;
    CalibrationMeasurement& m = r.measured;
    // With no finite silence reading, -60 dB stands in, so the later comparisons still have a
    // floor.
    m.floorDb = calibration_floor(silence).value_or(-60.0f);
    m.humHz = calibration_hum(silence);

    std::vector<std::reference_wrapper<const CalibrationFrame>> speech;
    // A frame is speech only if the detector says so and its level is more than 10 dB above the
    // floor. A NaN level fails the comparison, which keeps the sort below valid.
    for (const auto& f : passage)
        if (f.speechActive && f.rmsIn > m.floorDb + 10.0f) speech.emplace_back(f);
    m.speechSeconds = static_cast<float>(speech.size()) / 20.0f;
    if (!speech.empty()) {
        std::vector<float> levels;
        levels.reserve(speech.size());
        for (const auto& f : speech) levels.push_back(f.get().rmsIn);
        std::sort(levels.begin(), levels.end());
        const float last = static_cast<float>(levels.size() - 1);
        // Picks a percentile by nearest rank, without interpolation; q must lie between 0 and 1.
        // With 41 levels, p10 is index 4, the median index 20 and p90 index 36.
        auto at = [&](float q) { return levels[static_cast<std::size_t>(nearest(q * last))]; };
        m.speechP10Db = at(0.1f);
        m.speechRmsDb = at(0.5f);
        m.speechP90Db = at(0.9f);
    }
    m.dynamicRangeDb = std::max(m.speechP90Db - m.speechP10Db, 0.0f);
    {
        float sum = 0.0f;
        std::size_t k = 0;
        for (const auto& f : speech) {
            const float v = f.get().lufsShort;
            // Loudness at or below -60 is left out as not being a real speech reading. A result of
            // -100 means that no frame qualified.
            if (!std::isfinite(v) || !(v > -60.0f)) continue;
            sum += v;
            ++k;
        }
        m.lufsShort = k ? sum / static_cast<float>(k) : -100.0f;
    }
    m.tilt = mean_finite(speech.size(), [&](std::size_t i) { return speech[i].get().tilt; }, 0.0f);
    m.sibilance = mean_finite(speech.size(), [&](std::size_t i) { return speech[i].get().sibilance; }, 0.0f);
    // Plosives and the peak are taken over the whole passage, not just the frames chosen as
    // speech.
    m.plosivesPerS = mean_finite(passage.size(), [&](std::size_t i) { return passage[i].plosivesPerS; }, 0.0f);
    for (const auto& f : passage)
        if (!std::isnan(f.peakIn)) m.peakDb = std::max(m.peakDb, f.peakIn);

    // Room, from the clap's decay.
    std::optional<std::size_t> loudest;
    // With equal peaks the last one wins, so the decay is timed from the end of a flat top.
    for (std::size_t i = 0; i < clap.size(); ++i)
        if (!std::isnan(clap[i].rmsIn) && (!loudest || clap[i].rmsIn >= clap[*loudest].rmsIn)) loudest = i;
    // The loudest frame must reach 25 dB above the floor to count as a clap. This leaves room to
    // follow a 20 dB fall without reaching the noise.
    if (!loudest || clap[*loudest].rmsIn < m.floorDb + 25.0f) {
        m.room = "no clap detected";
    } else {
        const float peak = clap[*loudest].rmsIn;
        // The decay is timed to 20 dB below the peak, which the test above keeps at least 5 dB
        // over the floor. With a floor of -60 and a peak of -15, the target is -35.
        const float target = std::max(peak - 20.0f, m.floorDb + 3.0f);
        std::optional<std::size_t> n;
        for (std::size_t i = *loudest + 1; i < clap.size(); ++i)
            if (clap[i].rmsIn <= target) {
                n = i - *loudest;
                break;
            }
        if (!n) {
            m.room = "clap did not decay inside the window";
        } else {
            const float drop = std::clamp(peak - clap[*loudest + *n].rmsIn, 1.0f, 20.0f);
            // Stretches the measured decay to a 60 dB one, three times the time of a 20 dB fall.
            // If the target is reached 3 frames after the peak, that is 0.15 s and gives 0.45 s,
            // an average room. The resolution is one frame, so each frame adds 0.15 s.
            const float rt = std::clamp(3.0f * (static_cast<float>(*n) * kFrameSeconds) * 20.0f / drop, 0.05f, 3.0f);
            m.rt60S = rt;
            m.room = rt < 0.3f   ? "dry (treated or small room)"
                     : rt < 0.6f ? "average room"
                                 : "live / echoey: consider soft furnishings or a closer mic";
        }
    }

    // Band balance of the speech against its level around 1 kHz.
    const auto speech_levels = mean_bands(speech);
    // Levels are taken relative to the 700 to 1400 Hz mean, so the balance does not depend on how
    // loud the person spoke. A row with no usable band counts as 0 dB.
    if (const auto ref = band_range_mean(speech_levels, 700.0f, 1400.0f)) {
        for (std::size_t i = 0; i < 4; ++i) {
            const auto v = band_range_mean(speech_levels, kReferenceCurve[i].lo, kReferenceCurve[i].hi);
            m.bandLevelsDb[i] = v ? *v - *ref : 0.0f;
        }
    }

    // The warnings do not stop the analysis; the proposal below is still built from whatever was
    // measured.
    if (m.speechSeconds < 3.0f)
        r.warnings.push_back(fmt::format("Only {:.1f} s of speech was detected in the passage; the voice numbers are rough",
                                         m.speechSeconds));
    if (!m.rt60S) r.warnings.push_back("No clap was detected, so the room estimate is missing");
    if (m.humHz)
        r.warnings.push_back(
            fmt::format("Mains hum around {:.0f} Hz in the silence; the high-pass corner is raised to help", *m.humHz));

    // The proposal.
    const json tree = params.to_value();
    auto& changes = r.changes;
    // Pairs each proposed value with the current one from the parameter snapshot, so a change can
    // be shown as from and to. A path missing from the snapshot gets null as its from value.
    auto add = [&](std::string path, json to, std::string reason) {
        push_calibration_change(changes, path, current_value(tree, path), to, std::move(reason));
    };
    const float target = settings.targetSpeechRmsDb;
    {
        // The gate should sit 10 dB above the noise but also at least 6 dB below the quiet speech,
        // so the lower of the two wins. With a floor of -62 and p10 of -50, the candidates are -52
        // and -56, giving -56. Without speech only the floor counts.
        float gate = nearest(m.floorDb + 10.0f);
        if (!speech.empty()) gate = std::min(gate, nearest(m.speechP10Db - 6.0f));
        gate = std::clamp(gate, -90.0f, -20.0f);
        add("gate.threshold", number(gate),
            fmt::format("noise floor {:.0f} dBFS, quietest speech {:.0f} dBFS", m.floorDb, m.speechP10Db));
    }
    add("gate.enabled", true, "gate on");
    add("hpf.enabled", true, "high-pass on");
    {
        // More plosives mean a higher corner, and hum can only raise it further. With 0.5 plosives
        // per second the corner is 80 Hz; hum at 55 Hz lifts it to 100, hum at 116 Hz to 120.
        float hpf = m.plosivesPerS < 1.0f ? 80.0f : m.plosivesPerS < 2.0f ? 100.0f : 120.0f;
        if (m.humHz) hpf = std::max(hpf, *m.humHz < 100.0f ? 100.0f : 120.0f);
        add("hpf.frequency", number(hpf),
            fmt::format("{:.1f} plosives/s{}", m.plosivesPerS,
                        m.humHz ? fmt::format(", hum at {:.0f} Hz", *m.humHz) : std::string()));
    }
    add("gain.mode", "auto", "auto gain holds the speech level");
    add("gain.targetDb", number(target), fmt::format("speech RMS target {:.0f} dBFS", target));
    add("compressor.enabled", true, "compressor on");
    {
        // The wider the speech range, the further the threshold goes below the target; doubling
        // before rounding gives half-dB steps. Target -18 and range 14 give -23.6, rounded to
        // -23.5.
        const float th = nearest(2.0f * std::clamp(target - 0.4f * m.dynamicRangeDb, -40.0f, -10.0f)) / 2.0f;
        add("compressor.threshold", number(th),
            fmt::format("speech dynamic range {:.0f} dB (p10 {:.0f}, p90 {:.0f} dBFS)", m.dynamicRangeDb, m.speechP10Db,
                        m.speechP90Db));
        // Grows from 2:1 by one for each 8 dB of range, in steps of 0.1, and stops at 4:1 from 16
        // dB on. A range of 14 dB gives 3.75, rounded to 3.8.
        const float ratio = nearest(10.0f * std::clamp(2.0f + m.dynamicRangeDb / 8.0f, 2.0f, 4.0f)) / 10.0f;
        add("compressor.ratio", number(ratio), fmt::format("dynamic range {:.0f} dB", m.dynamicRangeDb));
    }
    add("compressor.attack", number(8.0), "voice default");
    add("compressor.release", number(120.0), "voice default");
    add("compressor.knee", number(6.0), "soft knee");
    add("deesser.enabled", true, "de-esser on");
    {
        // A sibilance index of 0.1 gives an amount of 0.2 and an index of 0.2 gives 0.6. The
        // result is held between 0.1 and 0.8 and rounded to steps of 0.05.
        const float amount = nearest(20.0f * std::clamp(0.2f + 4.0f * (m.sibilance - 0.1f), 0.1f, 0.8f)) / 20.0f;
        add("deesser.amount", number(amount), fmt::format("sibilance index {:.2f}", m.sibilance));
        // A tilt above -3 dB/oct means a brighter voice, and the de-esser is then placed higher.
        add("deesser.frequency", number(m.tilt > -3.0f ? 7000.0 : 6500.0), fmt::format("spectral tilt {:+.1f} dB/oct", m.tilt));
    }
    // Without speech there is no band balance to match, so no EQ change is proposed.
    if (!speech.empty()) {
        for (std::size_t i = 0; i < 4; ++i) {
            const ReferenceRow& row = kReferenceCurve[i];
            // Skips rows whose band the engine does not have, so no path points past its EQ array.
            if (row.band >= params.eq.size()) continue;
            const float measured = m.bandLevelsDb[i];
            // Corrects half of the difference, in half-dB steps and by at most 6 dB. In the second
            // row, a measured +4 against +1.5 gives -1.25, rounded to -1.5.
            const float gain = nearest(2.0f * std::clamp((row.reference - measured) / 2.0f, -6.0f, 6.0f)) / 2.0f;
            const std::string base = fmt::format("eq.{}.", row.band);
            add(base + "kind", row.kind, "reference curve shape");
            add(base + "frequency", number(row.frequency), "reference curve shape");
            add(base + "q", number(row.q), "reference curve shape");
            add(base + "gain", number(gain),
                fmt::format("band sits {:+.1f} dB vs 1 kHz, reference {:+.1f} dB (half-strength match)", measured,
                            row.reference));
            // The gain is already a multiple of 0.5, so this switches off exactly the bands
            // rounded to 0. The off state is proposed too, so a band left on earlier does not stay
            // on without need.
            const bool on = std::fabs(gain) >= 0.5f;
            add(base + "enabled", on, on ? "match needs this band" : "band within 0.5 dB of the reference");
        }
    }
    add("limiter.enabled", true, "limiter on");
    add("limiter.ceiling", number(-1.0), "-1 dBTP broadcast ceiling");

    if (!speech.empty() && mic.connected) {
        MicGainProposal g;
        // The gain arrives unsigned; capping it first keeps the cast to a signed 32-bit value from
        // overflowing.
        g.current = static_cast<std::int32_t>(std::min<std::uint32_t>(mic.micGain, 0x7fffffff));
        // Counts 3 dB per gain step towards -24 dBFS: speech at -33 asks for 3 steps up. A peak
        // above -6 dBFS overrides this with at least one step down, however quiet the median
        // speech is.
        float steps = nearest((-24.0f - m.speechRmsDb) / 3.0f);
        if (m.peakDb > -6.0f) steps = std::min(steps, -1.0f);
        // The limits apply to the result, not to the step, so a current gain outside 3 to 20 is
        // moved inside even when no step is needed: 25 with no step gives 20.
        const float proposed = std::clamp(static_cast<float>(g.current) + steps, 3.0f, 20.0f);
        g.proposed = static_cast<std::int32_t>(proposed);
        g.note = g.proposed == g.current
                     ? fmt::format("speech {:.0f} dBFS at the capture is fine; keep micGain {}", m.speechRmsDb, g.current)
                     : fmt::format("raw speech {:.0f} dBFS (peak {:.0f}); want ~{:.0f} dBFS, assuming ~{:.0f} dB per step",
                                   m.speechRmsDb, m.peakDb, -24.0f, 3.0f);
        r.micGain = std::move(g);
    }
    return r;
}

// ---- the JSON forms ----

ojson CalibrationMeasurement::to_ordered() const {
    // An ordered JSON object keeps its keys in insertion order, so the order of these assignments
    // is the order in the written text.
    ojson o;
    o["floorDb"] = f32(floorDb);
    o["humHz"] = f32(humHz);
    o["speechSeconds"] = f32(speechSeconds);
    o["speechRmsDb"] = f32(speechRmsDb);
    o["speechP10Db"] = f32(speechP10Db);
    o["speechP90Db"] = f32(speechP90Db);
    o["dynamicRangeDb"] = f32(dynamicRangeDb);
    o["lufsShort"] = f32(lufsShort);
    o["tilt"] = f32(tilt);
    o["sibilance"] = f32(sibilance);
    o["plosivesPerS"] = f32(plosivesPerS);
    o["peakDb"] = f32(peakDb);
    o["rt60S"] = f32(rt60S);
    o["room"] = room;
    ojson bands = ojson::array();
    for (float b : bandLevelsDb) bands.push_back(f32(b));
    o["bandLevelsDb"] = std::move(bands);
    return o;
}

json CalibrationMeasurement::to_value() const { return json::parse(to_ordered().dump()); }

ojson CalibrationResult::to_ordered() const {
    ojson o;
    o["measured"] = measured.to_ordered();
    ojson list = ojson::array();
    for (const auto& c : changes) {
        ojson e;
        e["param"] = c.param;
        e["from"] = ordered(c.from);
        e["to"] = ordered(c.to);
        e["reason"] = c.reason;
        list.push_back(std::move(e));
    }
    o["changes"] = std::move(list);
    // The micGain key is written either way; null tells the reader that no gain was proposed, as
    // when the mic was not connected or no speech was found.
    if (micGain) {
        ojson g;
        g["current"] = micGain->current;
        g["proposed"] = micGain->proposed;
        g["note"] = micGain->note;
        o["micGain"] = std::move(g);
    } else {
        o["micGain"] = nullptr;
    }
    o["warnings"] = warnings;
    o["summary"] = summary ? ojson(*summary) : ojson(nullptr);
    o["applied"] = applied;
    o["savedAt"] = savedAt ? ojson(*savedAt) : ojson(nullptr);
    return o;
}

// The switch has no default, so a compiler can warn when a new step lacks a text. A value outside
// the enum falls through to "cancelled".
std::string_view calibration_step_text(CalibrationStep s) {
    switch (s) {
        case CalibrationStep::Silence: return "silence";
        case CalibrationStep::Passage: return "passage";
        case CalibrationStep::Clap: return "clap";
        case CalibrationStep::Analysing: return "analysing";
        case CalibrationStep::Done: return "done";
        case CalibrationStep::Cancelled: return "cancelled";
    }
    return "cancelled";
}

namespace {

// Builds the one tree behind both public forms, so the text and the value cannot drift apart. The
// result is null until the status carries one.
ojson status_ordered(const CalibrationStatus& s) {
    ojson o;
    o["step"] = calibration_step_text(s.step);
    o["progress"] = f32(s.progress);
    o["secondsLeft"] = f32(s.secondsLeft);
    o["message"] = s.message;
    ojson live;
    live["floorDb"] = f32(s.live.floorDb);
    live["rmsDb"] = f32(s.live.rmsDb);
    live["peakDb"] = f32(s.live.peakDb);
    live["lufsShort"] = f32(s.live.lufsShort);
    live["tilt"] = f32(s.live.tilt);
    live["sibilance"] = f32(s.live.sibilance);
    live["plosivesPerS"] = f32(s.live.plosivesPerS);
    live["speechActive"] = s.live.speechActive;
    live["humHz"] = f32(s.live.humHz);
    live["clapDetected"] = s.live.clapDetected;
    o["live"] = std::move(live);
    o["result"] = s.result ? s.result->to_ordered() : ojson(nullptr);
    return o;
}

}  // namespace

std::string CalibrationStatus::write_json() const {
    return status_ordered(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Parses the written text again, so this form holds the same content, but nlohmann::json sorts the
// keys instead of keeping their order.
json CalibrationStatus::to_value() const { return json::parse(write_json()); }

// Copies the readings the analysis needs out of the meters, so a recorded frame does not change
// when the meters move on. A new measurement must be copied here before the analysis can use it.
CalibrationFrame calibration_frame(const engine::Meters& m) {
    CalibrationFrame f;
    f.bandLevels.bands = m.spectrum;
    f.rmsIn = m.rmsIn;
    f.peakIn = m.peakIn;
    f.lufsShort = m.lufsShort;
    f.tilt = m.spectralTilt;
    f.sibilance = m.sibilance;
    f.plosivesPerS = m.plosivesPerS;
    f.speechActive = m.speechActive;
    return f;
}

}  // namespace bnk::producer
