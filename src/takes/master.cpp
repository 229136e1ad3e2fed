#include "takes/master.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "assistant/analysis.hpp"
#include "assistant/curves.hpp"
#include "assistant/library.hpp"
#include "assistant/tone_match.hpp"
#include "json/excerpt.hpp"
#include "log/threads.hpp"
#include "engine/dsp/tone.hpp"
#include "json/reader.hpp"
#include "platform/free_space.hpp"
#include "replay/wav.hpp"
#include "settings_files/files.hpp"
#include "soundboard/library.hpp"
#include "takes/audio.hpp"
#include "takes/limiter.hpp"
#include "takes/output_files.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kMeasuring = "Measuring the take…";
constexpr std::string_view kAnalysing = "Analysing the tonal balance…";
constexpr std::string_view kMeasuringEq = "Measuring after the EQ…";
constexpr std::string_view kLimiting = "Normalising and limiting…";
constexpr std::uint64_t kExcerptFrames = 240'000;
constexpr std::uint64_t kMaxExcerpts = 24;
constexpr float kPassShare = 0.175f;
constexpr std::size_t kMasterPieceFrames = 4096;

const char* const kMemberNames[] = {"target", "lufs", "ceiling", "mono", "tonal", "tonalAmount", "source"};

std::string type_error(std::string_view key, const json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {} for `{}`", bnk::json::describe_value(v), expected, key);
}

// One member of the request by its place (0..6).
std::optional<std::string> read_member(std::size_t i, const json& v, MasterRequest& r) {
    const std::string_view key = kMemberNames[i];
    if (i == 0) {
        if (!v.is_string()) return type_error(key, v, "a string");
        r.target = v.get<std::string>();
        return std::nullopt;
    }
    if (v.is_null()) return std::nullopt;
    switch (i) {
        case 1:
        case 2:
        case 5: {
            if (!v.is_number()) return type_error(key, v, "a number");
            const float f = static_cast<float>(v.get<double>());
            (i == 1 ? r.lufs : i == 2 ? r.ceiling : r.tonalAmount) = f;
            return std::nullopt;
        }
        case 3:
            if (!v.is_boolean()) return type_error(key, v, "a boolean");
            r.mono = v.get<bool>();
            return std::nullopt;
        default:
            if (!v.is_string()) return type_error(key, v, "a string");
            (i == 4 ? r.tonal : r.source) = v.get<std::string>();
            return std::nullopt;
    }
}

float db_of(float peak) { return peak <= 1e-10f ? -100.0f : 20.0f * std::log10(peak); }

float round1(float v) { return static_cast<float>(std::round(static_cast<double>(v) * 10.0) / 10.0); }

json opt_f32(const std::optional<float>& v) { return v && std::isfinite(*v) ? bnk::json::f32_number(*v) : json(nullptr); }

std::optional<std::array<float, kMasterBands>> no_gains() { return std::nullopt; }

// The 13 EQ gains that move the take's tonal balance toward the curve, times the amount.
Result<std::array<float, kMasterBands>> tonal_gains(TakeAudio& audio, const assistant::ReferenceProfile& curve,
                                                    float amount, const JobContext& ctx) {
    if (auto r = audio.rewind(); !r) return fail(r.error());
    const std::uint64_t total = audio.total_frames;
    const std::uint64_t excerpts = total < kExcerptFrames ? 1 : std::min(total / kExcerptFrames, kMaxExcerpts);
    const std::uint64_t spacing = std::max(total / excerpts, kExcerptFrames);
    std::vector<float> mono;
    mono.reserve(static_cast<std::size_t>(std::min(total, excerpts * kExcerptFrames)));
    std::vector<float> block;
    std::uint64_t read = 0;
    const std::size_t ch = audio.channels;
    bool ended = false;
    for (std::uint64_t k = 0; k < excerpts && !ended; ++k) {
        while (read < k * spacing) {
            if (auto c = ctx.check_cancelled(); !c) return fail(c.error());
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kMasterBlockFrames, k * spacing - read));
            if (auto r = read_take_frames(audio, want, block); !r) return fail(r.error());
            if (block.empty()) {
                ended = true;
                break;
            }
            read += block.size() / ch;
        }
        std::uint64_t taken = 0;
        while (!ended && taken < kExcerptFrames) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kMasterBlockFrames, kExcerptFrames - taken));
            if (auto r = read_take_frames(audio, want, block); !r) return fail(r.error());
            if (block.empty()) {
                ended = true;
                break;
            }
            const std::size_t frames = block.size() / ch;
            append_mono(block, ch, mono);
            taken += frames;
            read += frames;
        }
    }
    auto analysis = assistant::analyse_reference_clip(mono, assistant::AnalysisParts::Spectrum);
    if (!analysis) return fail(analysis.error());
    const std::vector<float> reference(curve.analysis.bandsDb.size(), 0.0f);
    auto match = assistant::analyse_tone_match(curve.analysis.bandsDb, analysis->bandsDb, reference);
    if (!match) return fail(match.error());
    const float a = std::clamp(amount, 0.0f, 1.0f);
    std::array<float, kMasterBands> gains{};
    for (std::size_t i = 0; i < kMasterBands && i < match->gains.size(); ++i) gains[i] = match->gains[i] * a;
    return gains;
}

std::string missing_curve_text(std::string_view name) {
    return fmt::format("There is no target curve called \"{}\" (the built-in ones: Warm broadcast, Bright YouTube, Neutral podcast)",
                       name);
}

}  // namespace

// ---- the request ----

Result<MasterRequest> read_master_request(const json& v) {
    MasterRequest r;
    if (v.is_array()) {
        if (v.size() > std::size(kMemberNames))
            return fail(fmt::format("invalid length {}, expected at most {} values", v.size(), std::size(kMemberNames)));
        for (std::size_t i = 0; i < v.size(); ++i)
            if (auto err = read_member(i, v[i], r)) return fail(*err);
        return r;
    }
    if (!v.is_object()) return fail(fmt::format("invalid type: {}, expected struct MasterRequest", bnk::json::describe_value(v)));
    for (std::size_t i = 0; i < std::size(kMemberNames); ++i) {
        const auto it = v.find(kMemberNames[i]);
        if (it == v.end()) continue;
        if (auto err = read_member(i, *it, r)) return fail(*err);
    }
    return r;
}

const MasterTarget* find_master_target(std::string_view id) {
    for (const auto& t : MASTER_TARGETS)
        if (assistant::names_equal(t.id, id)) return &t;
    return nullptr;
}

Result<MasterSettings> check_master_request(std::string_view target, std::optional<float> lufs,
                                            std::optional<float> ceiling, std::optional<bool> mono,
                                            std::optional<std::string> tonal, std::optional<float> amount) {
    MasterSettings s;
    if (assistant::names_equal(target, "custom")) {
        if (!lufs) return fail("A custom target needs its loudness (lufs, -30..-6)");
        s.target = "custom";
        s.lufs = *lufs;
        s.ceiling = ceiling.value_or(-1.0f);
        s.mono = mono.value_or(false);
    } else {
        const MasterTarget* row = find_master_target(target);
        if (!row)
            return fail(fmt::format("Unknown target \"{}\" (spotify, apple, youtube, podcastMono, custom)",
                                    bnk::json::excerpt(target)));
        s.target = std::string(row->id);
        s.lufs = row->lufs;
        if (lufs && *lufs != row->lufs) s.ignored_lufs = *lufs;
        s.ceiling = ceiling.value_or(row->ceiling);
        s.mono = mono.value_or(row->mono);
    }
    if (!(s.lufs >= -30.0f && s.lufs <= -6.0f))
        return fail(fmt::format("A loudness target of {} LUFS is outside -30..-6", s.lufs));
    if (!(s.ceiling >= -9.0f && s.ceiling <= -0.1f))
        return fail(fmt::format("A true-peak ceiling of {} dBTP is outside -9..-0.1", s.ceiling));
    s.amount = amount.value_or(0.5f);
    if (!(s.amount >= 0.0f && s.amount <= 1.0f)) return fail("The tonal balance amount is 0..100 %");
    if (tonal && !soundboard::trim_unicode(*tonal).empty()) s.tonal = std::move(*tonal);
    return s;
}

std::string master_target_label(const MasterSettings& s) {
    const MasterTarget* row = s.target == "custom" ? nullptr : find_master_target(s.target);
    return fmt::format("{} {}", row ? row->label : std::string_view("custom"), std::lround(s.lufs));
}

Result<std::uint64_t> start_master_job(const std::shared_ptr<JobQueue>& queue, std::string_view take,
                                       const MasterRequest& req, platform::Desktop* desktop) {
    const bool vod = req.source && *req.source == "vod";
    auto resolved = resolve_take(take, vod);
    if (!resolved) return fail(resolved.error());
    if (auto busy = check_take_not_busy(*resolved); !busy) return fail(busy.error());
    if (queue->is_active("master", take)) return fail("A master job for this take is already queued or running");
    if (auto room = platform::check_free_space(desktop, resolved->output_folder); !room) return fail(room.error());
    const std::string target = req.target.empty() ? std::string("spotify") : req.target;
    std::optional<float> amount;
    if (req.tonalAmount) amount = *req.tonalAmount / 100.0f;
    auto settings = check_master_request(target, req.lufs, req.ceiling, req.mono, req.tonal, amount);
    if (!settings) return fail(settings.error());
    if (settings->tonal) {
        const auto library = assistant::load_assistant_library();
        if (!assistant::find_target_curve(library.profiles, *settings->tonal))
            return fail(fmt::format("There is no target curve called \"{}\"", bnk::json::excerpt(*settings->tonal)));
    }
    std::string label = fmt::format("Master {} ({})", resolved->name, master_target_label(*settings));
    return queue->submit("master", std::string(take), std::move(label),
                         [t = std::move(*resolved), s = std::move(*settings)](JobContext ctx) {
                             return run_master_job(t, s, ctx);
                         });
}

// ---- measuring and processing ----

std::string take_file_stem(const ResolvedTake& take) {
    if (!take.audio_file.has_filename()) return take.name;
    const std::string name = settings::path_text(take.audio_file.filename());
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

MasterEq::MasterEq(std::span<const float> gains) {
    engine::dsp::ToneSettings s;
    s.match_on = true;
    for (std::size_t i = 0; i < kMasterBands && i < gains.size(); ++i) s.match_gains[i] = gains[i];
    for (auto& strip : strips_) strip = std::make_unique<engine::dsp::ChainStrip>(s);
}
MasterEq::~MasterEq() = default;
MasterEq::MasterEq(MasterEq&&) noexcept = default;
MasterEq& MasterEq::operator=(MasterEq&&) noexcept = default;

void MasterEq::process_channel(std::size_t channel, std::span<float> samples) {
    if (channel < strips_.size()) strips_[channel]->process(samples);
}

LoudnessMeter::LoudnessMeter(unsigned channels, bool true_peak)
    : loudness_(std::max(1u, channels), kMasterMeterModes),
      peaks_(std::max(1u, channels)),
      true_peak_(true_peak) {}

void LoudnessMeter::add(std::span<const float> interleaved) {
    const std::size_t frames = interleaved.size() / channels();
    if (frames == 0) return;
    loudness_.add(interleaved.first(frames * channels()));
    if (true_peak_) peaks_.add(interleaved.first(frames * channels()));
}

// The meter's true peak covers every sample it was given, so it also stands for the
// per-channel sample peaks.
LoudnessReading read_loudness(const LoudnessMeter& meter, float sample_peak) {
    return read_loudness(meter.loudness(), meter.true_peak(), sample_peak);
}

LoudnessReading read_loudness(const R128Meter& loudness, double true_peak, float sample_peak) {
    LoudnessReading r;
    const double global = loudness.integrated();
    if (std::isfinite(global) && global > -70.0) r.lufs = static_cast<float>(global);
    const double lra = loudness.range();
    if (r.lufs && std::isfinite(lra)) r.lra = static_cast<float>(lra);
    double peak = sample_peak;
    if (std::isfinite(true_peak)) peak = std::max(peak, true_peak);
    r.truePeakDb = peak <= 1e-10 ? -100.0f : static_cast<float>(20.0 * std::log10(peak));
    r.samplePeakDb = db_of(sample_peak);
    return r;
}

void MasterEq::process_interleaved(std::size_t channel, std::size_t channels, std::span<float> frames) {
    if (channel >= strips_.size()) return;
    const std::size_t n = frames.size() / channels;
    lane_.resize(n);
    for (std::size_t f = 0; f < n; ++f) lane_[f] = frames[f * channels + channel];
    process_channel(channel, lane_);
    for (std::size_t f = 0; f < n; ++f) frames[f * channels + channel] = lane_[f];
}

void process_master_block(std::span<const float> interleaved, std::size_t& channels, bool mono, MasterEq* eq,
                          std::vector<float>& out) {
    out.clear();
    const std::size_t ch = std::max<std::size_t>(1, channels);
    if (mono && ch > 1) {
        append_mono(interleaved, ch, out);
        channels = 1;
    } else {
        out.assign(interleaved.begin(), interleaved.end());
    }
    if (eq)
        for (std::size_t c = 0; c < std::min<std::size_t>(channels, 2); ++c) eq->process_interleaved(c, channels, out);
}

Result<LoudnessReading> measure_take(TakeAudio& audio, bool mono, const std::optional<std::array<float, kMasterBands>>& gains,
                                     const JobContext& ctx, float start, float end, std::string_view step,
                                     bool true_peak) {
    if (auto r = audio.rewind(); !r) return fail(r.error());
    std::optional<MasterEq> eq;
    if (gains) eq.emplace(*gains);
    LoudnessMeter meter(mono ? 1u : audio.channels, true_peak);
    float peak = 0.0f;
    std::uint64_t read = 0;
    std::vector<float> block, processed;
    const bool changes = eq || (mono && audio.channels > 1);
    const float total = static_cast<float>(std::max<std::uint64_t>(audio.total_frames, 1));
    for (;;) {
        if (auto c = ctx.check_cancelled(); !c) return fail(c.error());
        if (auto r = read_take_frames(audio, kMasterBlockFrames, block); !r) return fail(r.error());
        if (block.empty()) break;
        std::size_t ch = audio.channels;
        read += block.size() / ch;
        // The take as it is needs no copy.
        if (changes) process_master_block(block, ch, mono, eq ? &*eq : nullptr, processed);
        const std::span<const float> out = changes ? std::span<const float>(processed) : std::span<const float>(block);
        peak = std::max(peak, sample_peak(out));
        meter.add(out);
        ctx.report(start + static_cast<float>(read) * (end - start) / total, step);
    }
    return read_loudness(meter, peak);
}

// ---- mastering ----

namespace {

// A pass's gain and the loudness it gave; `weight` scales how far the loudness is from the
// target where the search between two passes reads it.
struct GainReading {
    float gain = 0.0f;
    float lufs = 0.0f;
    float weight = 1.0f;
};

// A mastering's plan, worked out before its passes, and its report as it grows.
struct MasterJob {
    TakeAudio* audio = nullptr;
    const MasterSettings* settings = nullptr;
    JobContext ctx;
    fs::path output, partial;
    MasterReport report;
    std::optional<std::array<float, kMasterBands>> gains;
    float gain = 0.0f;          // the next pass's
    float applied_gain = 0.0f;  // the last pass's, the one its file has
    // The pass before the last.
    std::optional<GainReading> previous;
    // The latest gains that left the take short of its target and past it: once there
    // are both, the target lies between them.
    std::optional<GainReading> short_of, past;
    int last_side = 0;  // -1 when the last pass fell short, 1 when it went past
    // The limiter held the take back at the gain bound and it still fell short.
    bool out_of_reach = false;
    std::optional<GainReading> loudest;  // the pass that gave the most loudness
    float limiter_ceiling = 0.0f;
    std::size_t out_channels = 1;
    int passes = 0;
};

// The first measurement, the tonal match and the measurement after it, and the first
// pass's gain.
Status plan_master(MasterJob& job, const std::optional<LoudnessReading>& known_before) {
    TakeAudio& audio = *job.audio;
    const MasterSettings& settings = *job.settings;
    const JobContext& ctx = job.ctx;
    MasterReport& report = job.report;
    report.target = settings.target;
    report.targetLufs = settings.lufs;
    report.ceilingDb = settings.ceiling;
    report.mono = settings.mono;
    report.output = settings::path_text(job.output);

    ctx.report(0.0f, kMeasuring);
    Result<LoudnessReading> before = known_before ? Result<LoudnessReading>(*known_before)
                                              : measure_take(audio, false, no_gains(), ctx, 0.0f, 0.15f, kMeasuring,
                                                             settings.input_true_peak);
    if (!before) return fail(before.error());
    if (known_before) {
        if (auto c = ctx.check_cancelled(); !c) return fail(c.error());
        ctx.report(0.15f, kMeasuring);
    }
    report.before = *before;
    if (!before->lufs) return fail("The take is silent (or too short to measure): nothing to normalise");

    if (settings.tonal) {
        ctx.report(0.15f, kAnalysing);
        const auto library = assistant::load_assistant_library();
        const auto curve = assistant::find_target_curve(library.profiles, *settings.tonal);
        if (!curve) return fail(missing_curve_text(*settings.tonal));
        auto g = tonal_gains(audio, *curve, settings.amount, ctx);
        if (!g) return fail(g.error());
        job.gains = *g;
        TonalMatch tm;
        tm.curve = *settings.tonal;
        tm.amount = settings.amount;
        for (std::size_t i = 0; i < kMasterBands; ++i) tm.gains[i] = round1((*g)[i]);
        report.tonal = tm;
    }
    float measured = *before->lufs;
    if (settings.tonal || settings.mono) {
        auto m = measure_take(audio, settings.mono, job.gains, ctx, 0.15f, 0.3f, kMeasuringEq);
        if (!m) return fail(m.error());
        if (!m->lufs) return fail("The take is silent after the downmix: nothing to normalise");
        measured = *m->lufs;
    }

    job.gain = std::min(settings.lufs - measured, kMaxMasterGainDb);
    job.limiter_ceiling = settings.ceiling - 0.1f;
    job.partial = partial_output_path(job.output);
    job.out_channels = settings.mono ? 1 : audio.channels;
    return {};
}

// One pass over the take: gain, limiter and the partial file, a piece at a time. The
// caller meters each piece (so two passes can meter side by side) and hands it on.
class MasterPass {
public:
    explicit MasterPass(MasterJob& job)
        : meter(static_cast<unsigned>(job.out_channels), kMasterMeterModes),
          job_(job),
          limiter_(job.out_channels, std::pow(10.0f, job.limiter_ceiling / 20.0f)),
          linear_(std::pow(10.0f, job.gain / 20.0f)),
          out_peaks_(static_cast<unsigned>(job.out_channels)),
          total_(static_cast<float>(std::max<std::uint64_t>(job.audio->total_frames, 1))) {
        ++job_.passes;
        job_.report.passes = job_.passes;
        p0_ = 0.3f + kPassShare * static_cast<float>(job_.passes - 1);
        if (job_.gains) eq_.emplace(*job_.gains);
    }

    Status start() {
        if (auto r = job_.audio->rewind(); !r) return fail(r.error());
        std::error_code ec;
        fs::remove(job_.partial, ec);
        auto writer = replay::wav_create(job_.partial, static_cast<std::uint16_t>(job_.out_channels));
        if (!writer) return fail(writer.error());
        writer_.emplace(std::move(*writer));
        replay::wav_reserve(*writer_, job_.audio->total_frames);
        return {};
    }

    // The next piece of the output in `limited`; false once the pass has given all of it.
    Result<bool> next() {
        if (block_ended_) {
            block_ended_ = false;
            if (!quiet) job_.ctx.report(p0_ + static_cast<float>(read_) * kPassShare / total_, kLimiting);
            if (cancelled()) return fail(std::string(kCancelled));
        }
        while (at_ >= in_.size()) {
            if (input_over_) {
                if (flushed_) return false;
                limiter_.finish();
                limited = limiter_.process(limiter_.received());
                flushed_ = true;
                return true;
            }
            if (cancelled()) return fail(std::string(kCancelled));
            if (auto r = read_take_frames(*job_.audio, kMasterBlockFrames, block_); !r) return fail(r.error());
            if (block_.empty()) {
                input_over_ = true;
                continue;
            }
            ch_ = job_.audio->channels;
            read_ += block_.size() / ch_;
            const bool changes = eq_ || (job_.settings->mono && ch_ > 1);
            if (changes) process_master_block(block_, ch_, job_.settings->mono, eq_ ? &*eq_ : nullptr, gained_);
            // The block goes through gain, limiter, meters and file a piece at a time, so
            // each piece stays in the cache on its way.
            in_ = changes ? std::span<const float>(gained_) : std::span<const float>(block_);
            at_ = 0;
        }
        const std::size_t n = std::min(kMasterPieceFrames * ch_, in_.size() - at_);
        limiter_.add_input(in_.subspan(at_, n), linear_);
        at_ += n;
        if (at_ >= in_.size()) block_ended_ = true;
        const std::uint64_t got = limiter_.received();
        limited = limiter_.process(got > MasterLimiter::kLatency ? got - MasterLimiter::kLatency : 0);
        return true;
    }

    // The piece in `limited` into the peaks and the file (the meter is the caller's).
    // While the limiter leaves every frame at unity gain the output is its input and the
    // output's true peak is the limiter's input peak. From the piece where it first lowers
    // the gain the output is metered, taking up after the frames before it; the values
    // before those are the limiter's input peaks.
    Status take() {
        constexpr std::size_t kTail = 11;
        peak_ = std::max(peak_, sample_peak(limited));
        if (!metering_peaks_ && !limiter_.untouched()) {
            metering_peaks_ = true;
            out_peaks_.seed(tail_);
        }
        if (metering_peaks_) {
            out_peaks_.add(limited);
        } else {
            // Frames up to six before the newest have all their neighbours in the output.
            peak_before_ = limiter_.peak_before(static_cast<std::int64_t>(limiter_.done()) - 6);
            tail_.insert(tail_.end(), limited.begin(), limited.end());
            const std::size_t keep = kTail * job_.out_channels;
            if (tail_.size() > keep) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(keep));
        }
        return replay::wav_write_samples(*writer_, limited);
    }

    // Closes the file and puts the pass's readings into the report.
    Status finish() {
        if (auto f = replay::wav_finish(std::move(*writer_)); !f) return fail(f.error());
        writer_.reset();
        const double true_peak =
            metering_peaks_ ? std::max<double>(peak_before_, out_peaks_.peak()) : limiter_.input_peak();
        job_.report.after = read_loudness(meter, true_peak, peak_);
        job_.report.limiterDb = limiter_.reduction();
        return {};
    }

    // A pass left unfinished (cancelled or failed) leaves no partial file.
    ~MasterPass() {
        if (writer_) drop_partial();
    }
    MasterPass(const MasterPass&) = delete;
    MasterPass& operator=(const MasterPass&) = delete;

    R128Meter meter;
    std::span<const float> limited;
    // Progress is not reported while another pass reports for both.
    bool quiet = false;

private:
    void drop_partial() {
        writer_.reset();
        std::error_code e;
        fs::remove(job_.partial, e);
    }

    bool cancelled() {
        if (!job_.ctx.cancelled()) return false;
        drop_partial();
        return true;
    }

    MasterJob& job_;
    std::optional<MasterEq> eq_;
    MasterLimiter limiter_;
    float linear_;
    TruePeakMeter out_peaks_;
    bool metering_peaks_ = false;
    float peak_before_ = 0.0f;
    std::vector<float> tail_;  // the last eleven output frames while not metering
    float peak_ = 0.0f;
    std::optional<replay::FloatWavFile> writer_;
    std::vector<float> block_, gained_;
    std::span<const float> in_;
    std::size_t at_ = 0, ch_ = 1;
    std::uint64_t read_ = 0;
    float total_, p0_ = 0.3f;
    bool block_ended_ = false, input_over_ = false, flushed_ = false;
};

// One whole pass, metered on its own.
Status run_pass(MasterJob& job) {
    MasterPass pass(job);
    if (auto s = pass.start(); !s) return s;
    for (;;) {
        auto more = pass.next();
        if (!more) return fail(more.error());
        if (!*more) break;
        pass.meter.add(pass.limited);
        if (auto t = pass.take(); !t) return t;
    }
    return pass.finish();
}

// More gain that buys less loudness than this per decibel is a flat stretch: the limiter
// takes the peaks while the quieter parts are still below the loudness gate. Past it the
// loudness may rise again, so a flat stretch sends the next pass to the gain bound.
constexpr float kLeastSlope = 0.05f;

// More gain reduction than this at the loudest moment is heavy limiting.
constexpr float kHeavyLimitingDb = 6.0f;

// The next gain between a pass that fell short and one that went past: where the line
// through their readings meets the target. An end kept for a second pass running counts
// half as far from the target (the Illinois rule), so the stretch closes in from both
// sides instead of creeping up on one.
float between(const GainReading& a, const GainReading& b, float target) {
    const float fa = (a.lufs - target) * a.weight, fb = (b.lufs - target) * b.weight;
    const float g = a.gain - fa * (b.gain - a.gain) / (fb - fa);
    return std::isfinite(g) ? g : 0.5f * (a.gain + b.gain);
}

// After a pass: true when the job is done, else the next pass's gain and ceiling are set.
// A target is given up only once the gain bound itself falls short of it.
bool settle_pass(MasterJob& job) {
    MasterReport& report = job.report;
    const MasterSettings& settings = *job.settings;
    job.applied_gain = job.gain;
    if (!report.after.lufs) {
        report.note = "The target was not reached exactly (see the numbers)";
        return true;
    }
    // The pass after giving up was the loudest one again.
    if (job.out_of_reach) return true;
    const float reached = *report.after.lufs;
    if (!job.loudest || reached > job.loudest->lufs) job.loudest = GainReading{job.gain, reached};
    const float d = settings.lufs - reached;
    const float over = report.after.truePeakDb - settings.ceiling;
    if (std::fabs(d) <= 0.2f && over <= 0.0f) return true;
    if (std::fabs(d) > 0.2f) {
        const int side = d > 0.0f ? -1 : 1;
        auto& kept = side < 0 ? job.past : job.short_of;
        if (kept && side == job.last_side) kept->weight *= 0.5f;
        (side < 0 ? job.short_of : job.past) = GainReading{job.gain, reached};
        job.last_side = side;
        // The loudness a decibel of gain bought between this pass and the one before (a
        // decibel for a decibel until the limiter works).
        float slope = 1.0f;
        if (job.previous && std::fabs(job.gain - job.previous->gain) > 0.01f)
            slope = (reached - job.previous->lufs) / (job.gain - job.previous->gain);
        job.previous = GainReading{job.gain, reached};
        if (job.short_of && job.past) {
            job.gain = between(*job.short_of, *job.past, settings.lufs);
        } else if (d > 0.0f && job.gain >= kMaxMasterGainDb) {
            // Out of reach. A take the limiter left alone needed more gain than the bound;
            // one it held back is too dynamic, and is made as loud as a pass got it (below
            // the bound when its loudness stalled and fell on the way up).
            if (report.limiterDb <= 0.0f) {
                report.note = "The take needs more than +30 dB to reach the target; it stopped there";
                return true;
            }
            job.out_of_reach = true;
            if (job.loudest->lufs <= reached + 0.05f) return true;
            job.gain = job.loudest->gain;
        } else if (d > 0.0f && slope < kLeastSlope) {
            job.gain = kMaxMasterGainDb;
        } else {
            if (slope < kLeastSlope) slope = 1.0f;
            job.gain = std::min(job.gain + d / std::min(slope, 1.0f), kMaxMasterGainDb);
        }
    }
    if (over > 0.0f) job.limiter_ceiling -= over + 0.05f;
    return job.passes == kMaxMasterPasses;
}

// The passes still to run after `done`, then the report's last figures and the file
// moved into place.
Result<MasterReport> finish_master(MasterJob& job, bool done) {
    while (!done) {
        if (auto p = run_pass(job); !p) return fail(p.error());
        done = settle_pass(job);
    }
    MasterReport& report = job.report;
    const MasterSettings& settings = *job.settings;
    report.gainDb = round1(job.applied_gain);
    report.limiterDb = round1(report.limiterDb);
    report.onTarget = report.after.lufs && std::fabs(*report.after.lufs - settings.lufs) <= 0.2f &&
                      report.after.truePeakDb <= settings.ceiling;
    if (!report.onTarget && !report.note) {
        // "Without heavy limiting" is only true while the limiter worked lightly; past
        // that the note says how hard it worked.
        if (job.out_of_reach && report.limiterDb > kHeavyLimitingDb)
            report.note = fmt::format(
                "The take is too dynamic to reach {:.0f} LUFS under {:.1f} dBTP, even with up to {:.1f} dB of limiting; "
                "it got to {:.1f}",
                settings.lufs, settings.ceiling, report.limiterDb, *report.after.lufs);
        else if (job.out_of_reach)
            report.note = fmt::format(
                "The take is too dynamic to reach {:.0f} LUFS under {:.1f} dBTP without heavy limiting; it got to {:.1f}",
                settings.lufs, settings.ceiling, *report.after.lufs);
        else
            report.note = "The target was not reached exactly (see the numbers)";
    }
    if (settings.ignored_lufs) {
        const MasterTarget* row = find_master_target(settings.target);
        std::string said = fmt::format("The loudness given ({} LUFS) is not used: {} masters to {} LUFS; choose custom for another loudness.",
                                       *settings.ignored_lufs, row ? row->label : std::string_view(settings.target),
                                       settings.lufs);
        report.note = report.note ? said + " " + *report.note : said;
    }
    if (auto m = move_output_into_place(job.partial, job.output); !m) return fail(m.error());
    job.ctx.report(1.0f, "Done");
    return report;
}

MasterJob make_job(TakeAudio& audio, const fs::path& output, const MasterSettings& settings, const JobContext& ctx) {
    MasterJob job;
    job.audio = &audio;
    job.settings = &settings;
    job.ctx = ctx;
    job.output = output;
    return job;
}

// Both jobs planned, their first passes run together, then each finished alone; the
// partial files left on a failure are the caller's.
Result<std::pair<MasterReport, MasterReport>> master_side_by_side(MasterJob& a, const std::optional<LoudnessReading>& a_known,
                                                                  MasterJob& b, const std::optional<LoudnessReading>& b_known) {
    const JobContext b_ctx = b.ctx;
    if (auto p = plan_master(a, a_known); !p) return fail(p.error());
    // The second take reports nothing until its own passes run alone: its plan and the
    // first pass of both go under the first take's progress.
    b.ctx.queue = nullptr;
    if (auto p = plan_master(b, b_known); !p) return fail(p.error());
    {
        // The same pieces side by side, so the two loudness meters run together.
        MasterPass pa(a), pb(b);
        pb.quiet = true;
        if (auto s = pa.start(); !s) return fail(s.error());
        if (auto s = pb.start(); !s) return fail(s.error());
        bool more_a = true, more_b = true;
        while (more_a || more_b) {
            if (more_a) {
                auto m = pa.next();
                if (!m) return fail(m.error());
                more_a = *m;
            }
            if (more_b) {
                auto m = pb.next();
                if (!m) return fail(m.error());
                more_b = *m;
            }
            if (more_a && more_b) R128Meter::add_pair(pa.meter, pa.limited, pb.meter, pb.limited);
            else if (more_a) pa.meter.add(pa.limited);
            else if (more_b) pb.meter.add(pb.limited);
            if (more_a)
                if (auto t = pa.take(); !t) return fail(t.error());
            if (more_b)
                if (auto t = pb.take(); !t) return fail(t.error());
        }
        if (auto f = pa.finish(); !f) return fail(f.error());
        if (auto f = pb.finish(); !f) return fail(f.error());
    }
    const bool a_done = settle_pass(a), b_done = settle_pass(b);
    auto ra = finish_master(a, a_done);
    if (!ra) return fail(ra.error());
    b.ctx = b_ctx;
    auto rb = finish_master(b, b_done);
    if (!rb) return fail(rb.error());
    return std::pair{std::move(*ra), std::move(*rb)};
}

}  // namespace

Result<MasterReport> master_take(TakeAudio& audio, const fs::path& output, const MasterSettings& settings,
                                 const JobContext& ctx, const std::optional<LoudnessReading>& known_before) {
    const bnk::settings::PartialFilesNote note({partial_output_path(output)});
    MasterJob job = make_job(audio, output, settings, ctx);
    if (auto p = plan_master(job, known_before); !p) return fail(p.error());
    return finish_master(job, false);
}

Result<std::pair<MasterReport, MasterReport>> master_takes(const MasterTake& first, const MasterTake& second,
                                                           const MasterSettings& settings) {
    const bool together = first.audio->total_frames == second.audio->total_frames &&
                          (settings.mono || first.audio->channels == second.audio->channels);
    if (!together) {
        auto ra = master_take(*first.audio, first.output, settings, first.ctx, first.known_before);
        if (!ra) return fail(ra.error());
        auto rb = master_take(*second.audio, second.output, settings, second.ctx, second.known_before);
        if (!rb) return fail(rb.error());
        return std::pair{std::move(*ra), std::move(*rb)};
    }
    const bnk::settings::PartialFilesNote note({partial_output_path(first.output), partial_output_path(second.output)});
    MasterJob a = make_job(*first.audio, first.output, settings, first.ctx);
    MasterJob b = make_job(*second.audio, second.output, settings, second.ctx);
    auto both = master_side_by_side(a, first.known_before, b, second.known_before);
    if (!both) {
        std::error_code ec;
        fs::remove(a.partial, ec);
        fs::remove(b.partial, ec);
    }
    return both;
}

Result<json> run_master_job(const ResolvedTake& take, const MasterSettings& settings, const JobContext& ctx) {
    std::error_code ec;
    fs::create_directories(take.output_folder, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(take.output_folder), ec.message()));
    auto output = job_output_path(take.output_folder, take_file_stem(take), "master " + master_target_label(settings),
                                  "wav", take.audio_file);
    if (!output) return fail(output.error());
    auto audio = open_take_audio(take.audio_file);
    if (!audio) return fail(audio.error());
    auto report = master_take(*audio, *output, settings, ctx);
    if (!report) return fail(report.error());
    return master_report_value(*report);
}

// ---- the report ----

json loudness_value(const LoudnessReading& r) {
    json v = json::object();
    v["lufs"] = opt_f32(r.lufs);
    v["truePeakDb"] = opt_f32(r.truePeakDb);
    v["lra"] = opt_f32(r.lra);
    v["samplePeakDb"] = opt_f32(r.samplePeakDb);
    return v;
}

json master_report_value(const MasterReport& r) {
    json v = json::object();
    v["target"] = r.target;
    v["targetLufs"] = bnk::json::f32_number(r.targetLufs);
    v["ceilingDb"] = bnk::json::f32_number(r.ceilingDb);
    v["mono"] = r.mono;
    v["before"] = loudness_value(r.before);
    v["after"] = loudness_value(r.after);
    v["gainDb"] = bnk::json::f32_number(r.gainDb);
    v["limiterDb"] = bnk::json::f32_number(r.limiterDb);
    v["passes"] = r.passes;
    v["onTarget"] = r.onTarget;
    if (r.tonal) {
        json gains = json::array();
        for (float g : r.tonal->gains) gains.push_back(bnk::json::f32_number(g));
        v["tonal"] = {{"curve", r.tonal->curve}, {"amount", bnk::json::f32_number(r.tonal->amount)}, {"gains", gains}};
    } else {
        v["tonal"] = nullptr;
    }
    v["output"] = r.output;
    v["note"] = r.note ? json(*r.note) : json(nullptr);
    return v;
}

}  // namespace bnk::takes
