/*
 * Turns the microphone's blocks into the meter record and sends it to the app as JSON. Each block
 * pair updates the analysers' histories and the running detectors; a tick then smooths what they
 * gathered, adds the chain's own figures and the loudness readings, and fills one record that is
 * reused from tick to tick. The emitter writes that record as text and emits it, and on the way
 * sends the engine status when a latency figure has moved enough. It holds only weak references to
 * the engine and the app, so once either is gone a delivery does nothing.
 */
#include "engine/metering/meter_events.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "engine/capture_loop.hpp"
#include "engine/engine_shared.hpp"
#include "json/writer.hpp"
#include "shell/app.hpp"

namespace bnk::engine {

// Indexed by pitch class, counted up from C.
const std::array<std::string_view, 12> NOTE_NAMES{"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Both divisions round towards minus infinity, which plain integer division does not do below
// zero. 69 gives class 9 and octave 5 - 1, "A4"; -1 gives class 11 and octave -1 - 1, "B-2". The
// 64-bit copy lets the smallest 32-bit value be negated without overflow.
std::string note_name(std::int32_t midi) {
    const std::int64_t n = midi;
    const std::int64_t pc = ((n % 12) + 12) % 12;
    const std::int64_t octave = (n >= 0 ? n / 12 : -((-n + 11) / 12)) - 1;
    return std::string(NOTE_NAMES[static_cast<std::size_t>(pc)]) + std::to_string(octave);
}

namespace {

// The divisor of every block level below, whatever the span's own size, so the detectors' levels
// are right only for blocks of 480 samples.
constexpr std::size_t N = 480;
const float kLowCoef = static_cast<float>(1.0 - std::exp(-942.47784 / 48000.0));

// RMS level of a block from its sum of squares. A full-scale sine sums to about 240, giving an RMS
// of 0.707 and -3 dB; digital silence gives -200 instead of the logarithm of zero.
float level_db(double sum_sq) {
    const double rms = std::sqrt(sum_sq / N);
    return rms <= 1e-10 ? -200.0f : static_cast<float>(20.0 * std::log10(rms));
}

// The falling peak: 1 dB lower than before, or the new value when it is higher; a NaN
// leaves the decayed value.
float fall(float prev, float fresh) {
    const float decayed = prev - 1.0f;
    return fresh > decayed ? fresh : decayed;
}

// The clamp comes before the cast because converting a double outside the integer's range is
// undefined. Halves round away from zero, so 60.5 gives 61.
std::int32_t nearest_note(float midi) {
    if (std::isnan(midi)) return 0;
    const double r = std::round(static_cast<double>(midi));
    return static_cast<std::int32_t>(std::clamp(r, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace

MeterAnalysis::MeterAnalysis() = default;

// The raw block feeds the voice analyser and the detectors of clips, speech and pops; the
// processed one feeds the displayed spectrum and a second pop detector, so pops can be compared
// before and after the chain.
void MeterAnalysis::push_blocks(std::span<const float> raw, std::span<const float> processed) {
    spectrum_.push(processed);
    voice_.push(raw);
    detect(raw);
    (void)pops_out_.block(processed);
}

// Looks for a burst in which low frequencies carry nearly all the power. The filter state, the
// running average and the hold carry over between blocks, so a detector must see one stream, in
// order.
PopDetector::Levels PopDetector::block(std::span<const float> x) {
    double full_sq = 0.0, low_sq = 0.0;
    float peak = 0.0f;
    for (float v : x) {
        low_y_ += (v - low_y_) * kLowCoef;
        full_sq += static_cast<double>(v) * v;
        low_sq += static_cast<double>(low_y_) * low_y_;
        peak = std::max(peak, std::fabs(v));
    }
    const float full = level_db(full_sq), low = level_db(low_sq);
    // With the block at -20 dB, its low part at -22 and the running low average at -40, all three
    // tests pass (above -23, -40 and -28). At -24 the low part would fail the first.
    const bool candidate = low > full - 3.0f && low > -40.0f && low > low_avg_ + 12.0f;
    std::uint8_t flag = 0;
    // One burst counts once: after a flag the next 15 blocks, 150 ms, only count the hold down,
    // even if they are candidates too.
    if (candidate && hold_ == 0) {
        flag = 1;
        hold_ = 15;
    } else if (hold_ > 0) {
        --hold_;
    }
    // Written for every block, flagged or not, so an old onset is overwritten once the ring has
    // gone round.
    onsets_[onset_pos_] = flag;
    onset_pos_ = (onset_pos_ + 1) % onsets_.size();
    // A candidate moves the average five times more slowly, so a burst hardly raises the reference
    // it is judged by: 20 dB above it adds 0.04 dB instead of 0.2. Near-silent blocks are left
    // out, or they would pull the reference down.
    if (low > -100.0f) low_avg_ += (low - low_avg_) * (candidate ? 0.002f : 0.01f);
    return {full, low, peak};
}

// The plain count of onsets in the ring, with no division, so the ring's length sets the period it
// covers.
float PopDetector::per_second() const {
    return static_cast<float>(std::count(onsets_.begin(), onsets_.end(), std::uint8_t{1}));
}

void MeterAnalysis::detect(std::span<const float> x) {
    const auto lv = pops_.block(x);
    // Counts blocks, not samples: several clipped samples in one block add one. 0.966 is about
    // -0.3 dB.
    if (lv.peak >= 0.966f) ++clips_;
    // With a noise reference of -60 dB speech must exceed -48; with -75 the fixed limit of -55
    // decides.
    if (lv.full > -55.0f && lv.full > noise_ref_ + 12.0f) {
        ++speech_blocks_;
        // The first speech block sets the level outright, as a slow climb from the unmeasured
        // value would read far too low; later ones move it by a hundredth.
        speech_level_ = speech_level_ <= -99.0f ? lv.full : speech_level_ + (lv.full - speech_level_) * 0.01f;
    }
}

namespace {
// The share of a signal's power between 4 and 9 kHz, from an analyser just recomputed.
std::optional<double> sibilant_share(const BandAnalyser& a) {
    // The means are per bin, so each is multiplied by its range's width in Hz to compare total
    // power. Equal means give 5000 / 9900, about 0.51.
    const double S = a.band_mean(4000, 9000), T = a.band_mean(100, 10000);
    const double PT = std::pow(10.0, T / 10.0) * 9900.0;
    // Written as a negation so that a NaN is turned away as well as zero.
    if (!(PT > 0.0)) return std::nullopt;
    return std::clamp(std::pow(10.0, S / 10.0) * 5000.0 / PT, 0.0, 1.0);
}
}  // namespace

// Call it after the blocks of the period have been pushed. The reference it returns is to the
// member record, which the next tick overwrites.
const Meters& MeterAnalysis::tick(const MeterBlock& block, std::uint64_t xruns, const RowReading& mic_out) {
    const auto& c = block.chain;
    const std::array<std::uint32_t, kStages> stages{c.hpfUs,    c.denoiseUs, c.gateUs,  c.gainUs,       c.eqUs,
                                                    c.compressorUs, c.deesserUs, c.limiterUs, c.voiceUs, c.aecUs,
                                                    c.cohostUs, c.tuneUs,    c.monitorFxUs, c.toneUs,    c.enhancerUs};
    // Each tick closes 30% of the gap: a stage going from 0 to a steady 100 reads 30, 51, then
    // 65.7.
    for (std::size_t i = 0; i < kStages; ++i) stage_us_[i] += (static_cast<float>(stages[i]) - stage_us_[i]) * 0.3f;
    total_us_ += (static_cast<float>(c.totalUs) - total_us_) * 0.3f;

    // An unmeasured floor keeps the last finite one, which the speech test goes on using.
    if (std::isfinite(c.noiseFloorDb)) noise_ref_ = c.noiseFloorDb;

    // Voice figures move only on ticks that had a speech block since the previous one; in pauses
    // they hold, so room noise does not drift them.
    const bool speech_tick = speech_blocks_ > 0;
    if (speech_tick) {
        speech_blocks_ = 0;
        voice_.recompute();
        static constexpr std::array<double, 7> edges{100, 200, 400, 800, 1600, 3200, 4000};
        // The base-2 logarithm of each band's geometric centre: the first is that of the square
        // root of 100 * 200. The slope's constants below follow from these, so the edges cannot
        // change alone.
        static constexpr std::array<double, 6> xs{7.143856, 8.143856, 9.143856, 10.143856, 11.143856, 11.80482};
        double sxl = 0.0, sl = 0.0;
        for (std::size_t k = 0; k < 6; ++k) {
            const double l = voice_.band_mean(edges[k], edges[k + 1]);
            sxl += xs[k] * l;
            sl += l;
        }
        // Least-squares slope in dB per octave over the six bands: 57.5241 is the sum of xs and
        // 95.403564 is six times the sum of their squares less that sum squared. Levels falling 6
        // dB an octave give -6.
        const double slope = std::clamp((6.0 * sxl - 57.5241 * sl) / 95.403564, -24.0, 24.0);
        tilt_ += (static_cast<float>(slope) - tilt_) * 0.2f;

        if (const auto share = sibilant_share(voice_)) sibilance_ += (static_cast<float>(*share) - sibilance_) * 0.2f;

        const float d = voice_.band_mean(100, 300) - voice_.band_mean(1000, 3000);
        // Stops at the maximum, since wrapping to zero would divide by zero below and report no
        // reading.
        if (prox_count_ < std::numeric_limits<std::uint32_t>::max()) ++prox_count_;
        if (prox_count_ == 1) {
            prox_fast_ = prox_slow_ = d;
        } else {
            prox_fast_ += (d - prox_fast_) * 0.1f;
            // The rate 1/count makes this the plain mean of the readings so far: the second weighs
            // a half, the third a third. From 1200 readings on the rate stays at 1/1200, so the
            // average can still follow a changed voice.
            prox_slow_ += (d - prox_slow_) * std::max(1.0f / static_cast<float>(prox_count_), 0.00083333335f);
        }
    }

    // One dB is lost per tick, so peaks fall 20 dB a second at the 50 ms tick and 4 at the 250 ms
    // one.
    peak_in_ = fall(peak_in_, c.peakInDb);
    peak_out_ = fall(peak_out_, c.peakOutDb);
    true_peak_out_ = fall(true_peak_out_, mic_out.true_peak_db);

    // Must precede the share below, which reads this analyser's bin powers. While the levels rest
    // on the floor no transform is made, and those powers are the last transform's.
    spectrum_.recompute_levels();
    // The same share after the chain, where the de-esser acts.
    if (speech_tick)
        if (const auto share = sibilant_share(spectrum_)) sibilance_out_ += (static_cast<float>(*share) - sibilance_out_) * 0.2f;

    Meters& m = record_;
    m.peakIn = peak_in_;
    m.rmsIn = c.rmsInDb;
    m.peakOut = peak_out_;
    m.rmsOut = c.rmsOutDb;
    m.lufsShort = mic_out.short_term;
    m.lufsIntegrated = mic_out.integrated;
    m.truePeakOut = true_peak_out_;
    m.gateOpen = c.gateOpen != 0;
    m.gainDb = c.gainDb;
    m.gainReductionDb = c.totalReductionDb;
    // A floor the chain has not measured (none before its first block, or while the mic
    // gives only digital silence) goes out as -100, the record's "nothing measured", as
    // the loudness and speech levels do; a null there would fail every reader's record.
    m.noiseFloorDb = std::isfinite(c.noiseFloorDb) ? c.noiseFloorDb : kUnmeasuredDb;
    m.cpuPercent = block.cpuPercent;
    m.xruns = xruns;
    m.spectrum.assign(spectrum_.levels().begin(), spectrum_.levels().end());
    m.spectralTilt = tilt_;
    m.sibilance = sibilance_;
    m.plosivesPerS = pops_.per_second();
    m.sibilanceOut = sibilance_out_;
    m.plosivesOutPerS = pops_out_.per_second();
    m.proximityDb = prox_count_ == 0 ? 0.0f : std::clamp(prox_fast_ - prox_slow_, -30.0f, 30.0f);
    m.clipCount = clips_;
    m.speechActive = c.speechActive != 0;
    m.speechRmsDb = speech_level_;
    m.stageUs.assign(stage_us_.begin(), stage_us_.end());
    m.totalUs = total_us_;
    m.abMatchDb = block.abMatchDb;
    m.monitorRaw = block.monitorRaw;
    m.aecOn = c.aecInPath != 0;
    m.aecRef = c.aecOk != 0;
    const auto& t = c.tuneStatus;
    if (t.valid) {
        TunerMeter tm;
        tm.voiced = t.voiced;
        tm.hz = t.hz;
        tm.midi = t.midi;
        tm.clarity = t.clarity;
        const std::int32_t n = nearest_note(t.midi);
        // An unvoiced reading has no note or cents. A voiced 69.25 gives "A4" and 25 cents.
        if (t.voiced) {
            tm.note = note_name(n);
            tm.cents = (t.midi - static_cast<float>(n)) * 100.0f;
        }
        if (t.target) {
            tm.target = note_name(*t.target);
            tm.targetMidi = *t.target;
        }
        tm.correctionCents = t.correction_cents;
        // With one harmony note set, every slot gets an entry, null where empty, so positions
        // still tell the voices apart; with none set the list stays empty.
        if (std::any_of(t.harmony.begin(), t.harmony.end(), [](const auto& h) { return h.has_value(); }))
            for (const auto& h : t.harmony) tm.harmony.push_back(h ? std::optional<std::string>(note_name(*h)) : std::nullopt);
        m.tuner = std::move(tm);
    } else {
        // The record is reused, so without this the last tuner reading would go on being sent.
        m.tuner.reset();
    }
    m.gr = GainReduction{c.gateReductionDb, c.compressorReductionDb, c.deesserReductionDb, c.limiterReductionDb};
    m.compareTrimDb = block.compareTrimDb;
    return m;
}

namespace {

// The record's text written member by member, each key's quoted text with its comma and
// colon a constant: the descriptor walk quoted every key afresh twenty times a second.
// The same bytes as json::record_text gives (a test holds the two equal).
class MetersText {
public:
    MetersText() { out_.reserve(1024); }
    std::string take() { return std::move(out_); }

    MetersText& f32(std::string_view key, float v) {
        out_ += key;
        json::append_f32(out_, v);
        return *this;
    }
    MetersText& boolean(std::string_view key, bool v) {
        out_ += key;
        out_ += v ? "true" : "false";
        return *this;
    }
    MetersText& i64(std::string_view key, std::int64_t v) {
        out_ += key;
        // The longest 64-bit integer, sign included, takes 20 characters, so the conversion always
        // fits.
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return *this;
    }
    MetersText& u64(std::string_view key, std::uint64_t v) {
        out_ += key;
        char buf[24];
        out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return *this;
    }
    MetersText& list(std::string_view key, const std::vector<float>& values) {
        out_ += key;
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out_ += ',';
            json::append_f32(out_, values[i]);
        }
        out_ += ']';
        return *this;
    }
    MetersText& text(std::string_view key, const std::optional<std::string>& v) {
        out_ += key;
        put(v);
        return *this;
    }
    MetersText& texts(std::string_view key, const std::vector<std::optional<std::string>>& values) {
        out_ += key;
        out_ += '[';
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out_ += ',';
            put(values[i]);
        }
        out_ += ']';
        return *this;
    }
    // For punctuation and literals; the piece goes out as it is, unquoted and unescaped.
    MetersText& raw(std::string_view piece) {
        out_ += piece;
        return *this;
    }

private:
    void put(const std::optional<std::string>& v) {
        if (v) json::append_quoted(out_, *v);
        else out_ += "null";
    }
    std::string out_;
};

}  // namespace

// The key constants carry the structure too: each but the first starts with its comma, and some
// open or close a nested object, as the brace before compareTrimDb ends gr. Moving a line means
// checking the braces.
std::string meters_to_json(const Meters& m) {
    MetersText w;
    w.f32("{\"peakIn\":", m.peakIn)
        .f32(",\"rmsIn\":", m.rmsIn)
        .f32(",\"peakOut\":", m.peakOut)
        .f32(",\"rmsOut\":", m.rmsOut)
        .f32(",\"lufsShort\":", m.lufsShort)
        .f32(",\"lufsIntegrated\":", m.lufsIntegrated)
        .f32(",\"truePeakOut\":", m.truePeakOut)
        .boolean(",\"gateOpen\":", m.gateOpen)
        .f32(",\"gainDb\":", m.gainDb)
        .f32(",\"gainReductionDb\":", m.gainReductionDb)
        .f32(",\"noiseFloorDb\":", m.noiseFloorDb)
        .f32(",\"cpuPercent\":", m.cpuPercent)
        .u64(",\"xruns\":", m.xruns)
        .list(",\"spectrum\":", m.spectrum)
        .f32(",\"spectralTilt\":", m.spectralTilt)
        .f32(",\"sibilance\":", m.sibilance)
        .f32(",\"plosivesPerS\":", m.plosivesPerS)
        .f32(",\"proximityDb\":", m.proximityDb)
        .u64(",\"clipCount\":", m.clipCount)
        .boolean(",\"speechActive\":", m.speechActive)
        .f32(",\"speechRmsDb\":", m.speechRmsDb)
        .list(",\"stageUs\":", m.stageUs)
        .f32(",\"totalUs\":", m.totalUs)
        .f32(",\"abMatchDb\":", m.abMatchDb)
        .boolean(",\"monitorRaw\":", m.monitorRaw)
        .boolean(",\"aecOn\":", m.aecOn)
        .boolean(",\"aecRef\":", m.aecRef);
    if (const auto& t = m.tuner) {
        w.boolean(",\"tuner\":{\"voiced\":", t->voiced)
            .f32(",\"hz\":", t->hz)
            .text(",\"note\":", t->note)
            .f32(",\"midi\":", t->midi)
            .f32(",\"cents\":", t->cents)
            .f32(",\"clarity\":", t->clarity)
            .text(",\"target\":", t->target);
        if (t->targetMidi) w.i64(",\"targetMidi\":", *t->targetMidi);
        else w.raw(",\"targetMidi\":null");
        w.f32(",\"correctionCents\":", t->correctionCents).texts(",\"harmony\":", t->harmony).raw("}");
    } else {
        w.raw(",\"tuner\":null");
    }
    w.f32(",\"gr\":{\"gate\":", m.gr.gate)
        .f32(",\"compressor\":", m.gr.compressor)
        .f32(",\"deesser\":", m.gr.deesser)
        .f32(",\"limiter\":", m.gr.limiter)
        .f32("},\"compareTrimDb\":", m.compareTrimDb)
        .raw("}");
    return w.take();
}

void MeterEmitter::send_figures(EngineShared& engine) {
    const auto now = std::chrono::steady_clock::now();
    if (now - figures_at_ < std::chrono::milliseconds(500)) return;
    // Set before the comparison, so the status is built at most once per 500 ms even when nothing
    // is sent.
    figures_at_ = now;
    const EngineStatus s = engine_build_status(engine);
    const std::array<float, 3> f{s.latencyMs, s.sidetone ? s.sidetone->latencyMs : 0.0f,
                                 s.sidetone ? s.sidetone->pathMs : 0.0f};
    // Known or not known (0) now, or a millisecond or more off what was sent: a figure that
    // moves a frame at a time, or wavers on a server that keeps a level, is not sent each look.
    bool changed = false;
    for (std::size_t i = 0; i < f.size(); ++i)
        changed = changed || (f[i] > 0.0f) != (figures_[i] > 0.0f) || std::fabs(f[i] - figures_[i]) >= 1.0f;
    if (!changed) return;
    // Kept only when sent, so slow drift adds up against the last sent figure: after 10.0, a 10.6
    // is held back and 11.0 goes out.
    figures_ = f;
    emit_engine_status(engine, s);
}

void MeterEmitter::deliver(const Meters& record) {
    auto engine = engine_.lock();
    if (!engine) return;
    send_figures(*engine);
    std::shared_ptr<shell::App> app;
    {
        std::lock_guard g(engine->app_m);
        app = engine->app.lock();
    }
    // The event goes out after the slot's lock is released.
    if (!app) return;
    // The analysis loop catches nothing, so an exception let through here would end its thread's
    // function.
    try {
        // The text moves into the event whole (its characters stay where they are), so
        // the listeners can be told the record it came from.
        std::string text = meters_to_json(record);
        const MetersDelivery delivery(record, text);
        app->emit("engine:meters", std::move(text));
    } catch (const std::exception&) {
        // Dropped without a message.
    }
}

void MeterEmitter::deliver_failure(const std::string& text) {
    auto engine = engine_.lock();
    if (!engine) return;
    {
        // Both fields change under one lock, so no holder of it sees the engine stopped without
        // the reason.
        std::lock_guard g(engine->lock);
        engine->core.running = false;
        engine->core.error = text;
    }
    emit_engine_status(*engine);
}

}  // namespace bnk::engine
