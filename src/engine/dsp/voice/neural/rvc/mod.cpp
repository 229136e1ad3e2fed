/*
 * Loads an RVC voice and converts audio with it, chunk by chunk. load_pipeline finds and checks
 * the shared encoder and pitch graphs, derives the window sizes and hands the open sessions to a
 * Pipeline, whose load sizes the buffers, probes the synthesiser's rate, reads the index and warms
 * up; process relies on all of that having succeeded. Each process call slides a chunk into the
 * scheduler's window, runs encoder, index, pitch and synthesiser over it, and splices the end of
 * the result onto the previous chunk. The window, the splice tail and the noise state carry over,
 * so chunks must arrive in order.
 */
#include "engine/dsp/voice/neural/rvc/mod.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <thread>

#include <fmt/format.h>

#include "log/log.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "engine/dsp/voice/neural/rvc/signal.hpp"

namespace bnk::engine::voice::neural::rvc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kRvcLog = "brannock_lib::engine::dsp::voice::neural::rvc";
constexpr std::string_view kModelLog = "brannock_lib::engine::dsp::voice::neural::rvc::model";
// Width of one feature row. The encoder's output, the synthesiser's phone input and the index
// vectors must agree on it, since rows are addressed as row * kDim in flat buffers.
constexpr std::size_t kDim = 768;

using Dims = std::vector<std::optional<std::int64_t>>;

// The prefix goes in front of either error, a missing port or a wrong shape, so the message says
// which graph was refused.
Status check_port(const Session& s, const std::string& name, PortSide side, const Dims& expected, const char* prefix) {
    auto dims = find_graph_port(s, name, side);
    if (!dims) return fail(prefix + dims.error());
    if (auto r = check_graph_shape(name, *dims, expected); !r) return fail(prefix + r.error());
    return {};
}

// Saturates to 32 bits: a zero or negative span gives 0, and anything past 4294967295 µs, about
// 71.6 minutes, stays at the maximum instead of wrapping.
std::uint32_t us_since(Clock::time_point t0) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    return us <= 0 ? 0u : us >= 4294967295LL ? 4294967295u : static_cast<std::uint32_t>(us);
}

// Rounds to whole cents: 12 semitones give 1200, -0.5 gives -50. NaN is caught and the value
// clamped before the cast, because converting a NaN or out-of-range double to an integer is
// undefined.
std::int32_t cents_of(float semitones) {
    if (std::isnan(semitones)) return 0;
    const double c = std::round(static_cast<double>(semitones) * 100.0);
    return static_cast<std::int32_t>(std::clamp(c, -2147483648.0, 2147483647.0));
}

// The constructor sets only what the layout already decides. Sessions, upsampler and buffer sizes
// come from load, so process must not be called before load has succeeded.
class Pipeline final : public VoiceModel {
public:
    Pipeline(std::string name, const RvcSettings& s, RvcLayout layout, SolaScheduler sched)
        : name_(std::move(name)), settings_(s), layout_(layout), sched_(std::move(sched)), down_(48000, 16000),
          mel_(layout.window16) {}

    std::string name() const override { return name_; }
    std::size_t frame() const override { return layout_.chunk; }
    std::string provider() const override { return settings_.gpu ? "directml" : "cpu"; }
    // The largest lag the splice can cause. It emits a chunk that ends crossfade + search - offset
    // samples before the newest one, with the offset between 0 and search; a 50 ms crossfade gives
    // 2400 + 480 = 2880 samples, or 60 ms.
    std::size_t output_delay() const override { return layout_.crossfade + layout_.search; }
    std::optional<std::size_t> primed_hint() const override { return slack_; }
    std::string detail() const override {
        return fmt::format("encoder window {} ms{}, synth window {} ms ({} ms history) at {} kHz, chunk {} ms + crossfade "
                           "{} ms, index {}",
                           layout_.encoderMs, encoder_fixed_ ? " (fixed by the graph)" : "", layout_.windowMs,
                           layout_.historyMs, rate_ / 1000, settings_.chunkMs, settings_.crossfadeMs,
                           index_ ? fmt::format("{} vectors", index_->ntotal) : std::string("none"));
    }
    // Overwrites the controls with the loaded settings. From then on process reads pitch and index
    // rate from the controls, so changes to them take effect at the next chunk. NaN is tested
    // separately because std::clamp would pass it through.
    void attach(std::shared_ptr<VoiceModelStats> stats, std::shared_ptr<VoiceModelControls> controls) override {
        stats_ = std::move(stats);
        controls_ = std::move(controls);
        if (controls_) {
            controls_->pitch_cents.store(cents_of(settings_.pitch), std::memory_order_relaxed);
            const float r = std::isnan(settings_.indexRate) ? 0.0f : std::clamp(settings_.indexRate, 0.0f, 1.0f);
            controls_->index_rate.store(r, std::memory_order_relaxed);
        }
    }
    Status process(std::span<const float> input, std::span<float> output) override;

    Status load(std::unique_ptr<Session> synth, const std::optional<fs::path>& index, const fs::path& hubert,
                std::unique_ptr<Session> encoder, bool enc3, bool fixed, std::unique_ptr<Session> f0,
                Clock::time_point opened_from);

private:
    // Keeps a running average that gives each new sample one eighth of the weight: 8000 followed
    // by 16000 gives 7000 + 2000 = 9000. A stored 0 counts as no value yet, so the first sample is
    // taken whole. The timer restarts even without stats, as the next stage measures from it.
    void stage(std::size_t i, Clock::time_point& t) {
        if (stats_) {
            const std::uint32_t sample = us_since(t);
            auto& slot = stats_->stage_us[i];
            const std::uint32_t old = slot.load(std::memory_order_relaxed);
            slot.store(old == 0 ? sample : ((old * 7u) >> 3) + (sample >> 3), std::memory_order_relaxed);
        }
        t = Clock::now();
    }
    Result<std::size_t> run_synthesiser(std::span<float> out);
    void warm_up();

    std::string name_;
    RvcSettings settings_;
    RvcLayout layout_;
    SolaScheduler sched_;
    Resampler down_;
    std::unique_ptr<Resampler> up_;
    MelFrontEnd mel_;
    std::unique_ptr<Session> encoder_, f0_, synth_;
    std::string enc_in_, enc_out_, f0_in_, f0_out_, synth_out_;
    bool encoder3_ = false, encoder_fixed_ = false;
    // These are placeholders until load has probed the synthesiser; rate_ is then hop_ * 100,
    // since one frame lasts 10 ms.
    std::uint32_t rate_ = 40000;
    std::size_t hop_ = 400, F_ = 0, tpad_ = 32;
    std::optional<RetrievalIndex> index_;
    // Working buffers, given their sizes once in load. process copies into them by index without
    // growing them, so a change to the layout, F_ or tpad_ has to be matched there.
    std::vector<float> enc16_, content_, scratch_, acc_, phone_, mel_buf_, salience_, pitchf_, noise_, synth_buf_, out48_;
    std::vector<std::int64_t> pitch_;
    Noise noise_gen_;
    std::size_t slack_ = 2;
    std::shared_ptr<VoiceModelStats> stats_;
    std::shared_ptr<VoiceModelControls> controls_;
};

// Runs the synthesiser on the current phone_, pitch_, pitchf_ and noise_. The return value is the
// number of samples the graph produced, which may exceed what was copied into out; both callers
// depend on the true count, load to find the hop and process to detect a wrong length.
Result<std::size_t> Pipeline::run_synthesiser(std::span<float> out) {
    const std::int64_t T = static_cast<std::int64_t>(layout_.frames);
    const std::int64_t phone_shape[] = {1, T, static_cast<std::int64_t>(kDim)};
    const std::int64_t one[] = {1};
    const std::int64_t row[] = {1, T};
    const std::int64_t rnd_shape[] = {1, 192, T};
    const std::int64_t lengths[] = {T};
    const std::int64_t ds[] = {0};
    const TensorIn in[] = {
        {"phone", Element::Float, phone_.data(), phone_shape}, {"phone_lengths", Element::Int64, lengths, one},
        {"pitch", Element::Int64, pitch_.data(), row},         {"pitchf", Element::Float, pitchf_.data(), row},
        {"ds", Element::Int64, ds, one},                       {"rnd", Element::Float, noise_.data(), rnd_shape},
    };
    if (synth_out_.empty()) return fail("synthesiser produced nothing");
    const char* names[] = {synth_out_.c_str()};
    auto r = synth_->run(in, names);
    if (!r) return fail(r.error());
    if (r->empty() || !(*r)[0]) return fail("synthesiser produced nothing");
    const auto got = (*r)[0].floats();
    const std::size_t n = std::min(got.size(), out.size());
    std::copy_n(got.begin(), n, out.begin());
    return got.size();
}

// Both spans must hold at least frame() samples. Every error return comes before the splice, so a
// failed call leaves output and the splice tail untouched, though the input window has already
// moved on by one chunk.
Status Pipeline::process(std::span<const float> input, std::span<float> output) {
    auto t = Clock::now();
    const std::size_t T = layout_.frames;
    // 1. Resample the newest encoder window to 16 kHz.
    sched_.push(input);
    const auto window = sched_.input();
    down_.process(window.subspan(window.size() - layout_.encoder48), enc16_);
    stage(0, t);
    // 2. Content encoder.
    const std::int64_t W16 = static_cast<std::int64_t>(enc16_.size());
    const std::int64_t shape3[] = {1, 1, W16}, shape2[] = {1, W16};
    const TensorIn ein{enc_in_.c_str(), Element::Float, enc16_.data(),
                       encoder3_ ? std::span<const std::int64_t>(shape3) : std::span<const std::int64_t>(shape2)};
    const char* enames[] = {enc_out_.c_str()};
    auto er = encoder_->run(std::span<const TensorIn>(&ein, 1), enames);
    if (!er) return fail("content encoder failed: " + er.error());
    const TensorOut& eo = (*er)[0];
    // The shape is tested again on the real result because the copy below steps through it in rows
    // of kDim.
    if (!eo || eo.shape().size() != 3 || eo.shape()[2] != static_cast<std::int64_t>(kDim))
        return fail("content encoder returned shape " + dims_text(eo ? eo.shape() : std::vector<std::int64_t>{}));
    // Limited by both sides: content_ has room for F_ rows, and the encoder may have returned
    // fewer.
    const std::size_t fv = std::min<std::size_t>(F_, eo.floats().size() / kDim);
    if (fv == 0) return fail("content encoder returned no frames");
    std::copy_n(eo.floats().begin(), fv * kDim, content_.begin());
    stage(1, t);
    // 3. Features per 10 ms frame, each 20 ms frame serving two; blended with the index.
    const float rate = controls_ ? controls_->index_rate.load(std::memory_order_relaxed) : settings_.indexRate;
    // The encoder window can start earlier than the synthesis window, and both end at the newest
    // sample. The surplus is skipped in encoder frames of 320 samples: a 32000-sample encoder
    // window and a 5760-sample synthesis window give 26240 / 320 = 82.
    const std::size_t skip = (enc16_.size() - layout_.window16) / 320;
    for (std::size_t s = 0; s < (T + 1) / 2; ++s) {
        // The encoder yields one frame fewer than the window has 20 ms steps, so the last step
        // reuses the final frame. With 5760 samples there are 17 frames for 18 steps, and step 17
        // reads frame 16.
        const std::size_t src = std::min(fv - 1, skip + s);
        std::copy_n(content_.begin() + static_cast<std::ptrdiff_t>(src * kDim), kDim, scratch_.begin());
        // Blending works on the copy in scratch_, once per encoder frame, before it is written to
        // both rows. content_ stays unblended, so a frame that is reused at the end is not blended
        // twice.
        if (index_ && rate > 0.0f) index_->blend(scratch_, rate, acc_);
        for (std::size_t r : {2 * s, 2 * s + 1})
            if (r < T) std::copy(scratch_.begin(), scratch_.end(), phone_.begin() + static_cast<std::ptrdiff_t>(r * kDim));
    }
    stage(2, t);
    // 4. Pitch of the synthesis window.
    const auto tail = std::span<const float>(enc16_).subspan(enc16_.size() - layout_.window16);
    if (auto m = mel_.compute(tail, mel_buf_); !m) return m;
    const std::int64_t mel_shape[] = {1, 128, static_cast<std::int64_t>(tpad_)};
    const TensorIn fin{f0_in_.c_str(), Element::Float, mel_buf_.data(), mel_shape};
    const char* fnames[] = {f0_out_.c_str()};
    auto fr = f0_->run(std::span<const TensorIn>(&fin, 1), fnames);
    if (!fr) return fail("pitch extractor failed: " + fr.error());
    const TensorOut& fo = (*fr)[0];
    // The frame count must equal tpad_, because row i of the salience is read below as the pitch
    // of synthesis frame i.
    if (!fo || fo.shape().size() != 3 || fo.shape()[2] != 360 || fo.shape()[1] != static_cast<std::int64_t>(tpad_))
        return fail(fmt::format("pitch extractor returned shape {} for {} frames",
                                dims_text(fo ? fo.shape() : std::vector<std::int64_t>{}), tpad_));
    const std::size_t sn = std::min(fo.floats().size(), salience_.size());
    std::copy_n(fo.floats().begin(), sn, salience_.begin());
    const float shift = controls_ ? static_cast<float>(controls_->pitch_cents.load(std::memory_order_relaxed)) / 100.0f
                                  : settings_.pitch;
    // Twelve semitones double the frequency: 1200 cents give a shift of 12 and a factor of 2.
    const float factor = shift != 0.0f ? std::pow(2.0f, shift / 12.0f) : 1.0f;
    for (std::size_t i = 0; i < T; ++i) {
        float f0 = decode_f0(std::span<const float>(salience_).subspan(i * 360, 360));
        // An f0 of 0 marks an unvoiced frame. It stays 0 in pitchf_, and coarse_pitch turns it
        // into 1.
        if (f0 > 0.0f) f0 *= factor;
        pitchf_[i] = f0;
        pitch_[i] = coarse_pitch(f0);
    }
    stage(3, t);
    // 5. Synthesiser.
    noise_gen_.fill(noise_);
    auto n = run_synthesiser(synth_buf_);
    if (!n) return fail(n.error());
    // The upsampler takes the whole of synth_buf_ as one window, so a short or long result would
    // shift the timing of the samples that reach the splice.
    if (*n != T * hop_) return fail(fmt::format("synthesiser returned {} samples, expected {}", *n, T * hop_));
    stage(4, t);
    // 6. Back to 48 kHz and spliced onto the previous chunk.
    up_->process(synth_buf_, out48_);
    sched_.splice(out48_, output);
    stage(5, t);
    return {};
}

// Runs four silent chunks to learn how far ahead the voice has to work. The first is only logged,
// since it may include one-time setup cost; the other three set slack_, which primed_hint reports.
void Pipeline::warm_up() {
    std::vector<float> in(layout_.chunk, 0.0f), out(layout_.chunk, 0.0f);
    auto stats = std::move(stats_);  // warm-up times are not the voice's
    const auto pace = std::chrono::milliseconds(settings_.chunkMs);
    auto convert = [&] {
        const auto t0 = Clock::now();
        (void)process(in, out);
        const auto took = Clock::now() - t0;
        // Sleeping out the rest of the chunk time spaces the runs as live audio would, instead of
        // timing them back to back.
        if (took < pace) std::this_thread::sleep_for(pace - took);
        return std::chrono::duration<double, std::milli>(took).count();
    };
    const double first = convert();
    const double a = convert(), b = convert(), c = convert();
    const double worst = std::max({a, b, c, 0.0}), avg = (a + b + c) / 3.0;
    // The slack is counted in 10 ms blocks. Runs of 20, 22 and 30 ms average 24, so max(72, 45) /
    // 10 rounds up to 8, plus 1 makes 9. The 1.5 * worst term wins only when the worst run is more
    // than twice the average.
    const double need = std::ceil(std::max(3.0 * avg, 1.5 * worst) / 10.0) + 1.0;
    slack_ = static_cast<std::size_t>(std::clamp(need, 2.0, 100.0));
    // Clears the window and the splice tail, so the first real chunk does not crossfade with
    // warm-up output.
    sched_.reset();
    stats_ = std::move(stats);
    log::info(kRvcLog, "rvc \"{}\" on {}: first chunk {:.0f} ms, then {:.1f} ms avg / {:.1f} ms worst paced at {} ms \u2192 slack {} blocks; {}",
              name_, provider(), first, avg, worst, settings_.chunkMs, slack_, detail());
}

// Takes ownership of the three sessions. The order matters: names and buffers must be in place
// before the synthesiser is probed, the probe gives the rate the upsampler is built for, and
// warm_up comes last because it calls process. The encoder and pitch sessions must have at least
// one input and one output, which load_pipeline has checked.
Status Pipeline::load(std::unique_ptr<Session> synth, const std::optional<fs::path>& index, const fs::path& hubert,
                      std::unique_ptr<Session> encoder, bool enc3, bool fixed, std::unique_ptr<Session> f0,
                      Clock::time_point opened_from) {
    (void)hubert;
    (void)opened_from;
    encoder_ = std::move(encoder);
    f0_ = std::move(f0);
    synth_ = std::move(synth);
    encoder3_ = enc3;
    encoder_fixed_ = fixed;
    enc_in_ = encoder_->inputs().front().name;
    enc_out_ = encoder_->outputs().front().name;
    f0_in_ = f0_->inputs().front().name;
    f0_out_ = f0_->outputs().front().name;
    // Takes the first output that has a name. If none has one, synth_out_ stays empty and the
    // probe below fails with a message.
    for (const auto& o : synth_->outputs())
        if (!o.name.empty()) {
            synth_out_ = o.name;
            break;
        }
    const std::size_t T = layout_.frames;
    // One frame needs 400 samples and each further one 320 more, so 32000 samples give 99. The
    // subtraction is unsigned and would wrap below 400; load_pipeline refuses such windows.
    F_ = (layout_.encoder16 - 400) / 320 + 1;
    // Rounds the mel frame count up to a multiple of 32. A window of 5760 samples has 37 mel
    // frames and gets 64 columns; at exactly 5120 there are 33 frames, which is why the + 1 is
    // needed.
    tpad_ = 32 * (layout_.window16 / 5120 + 1);
    enc16_.assign(layout_.encoder16, 0.0f);
    content_.assign(F_ * kDim, 0.0f);
    scratch_.assign(kDim, 0.0f);
    acc_.assign(kDim, 0.0f);
    phone_.assign(T * kDim, 0.0f);
    mel_buf_.assign(128 * tpad_, 0.0f);
    salience_.assign(tpad_ * 360, 0.0f);
    pitchf_.assign(T, 0.0f);
    pitch_.assign(T, 0);
    noise_.assign(192 * T, 0.0f);
    out48_.assign(layout_.window48, 0.0f);
    // Probe the synthesiser's rate on silence.
    synth_buf_.assign(T * 960, 0.0f);
    // The probe runs on zeroed features, pitch and noise, as only the length of the result matters
    // here.
    auto n = run_synthesiser(synth_buf_);
    if (!n) return fail(n.error());
    if (*n == 0 || *n % T != 0)
        return fail(fmt::format("synthesiser returned {} samples for {} frames; expected a whole number per frame", *n, T));
    hop_ = *n / T;
    // For example, 14400 samples for 36 frames make a hop of 400, hence 40 kHz.
    if (hop_ != 320 && hop_ != 400 && hop_ != 480)
        return fail(fmt::format("synthesiser hop of {} samples per 10 ms frame is not a 32/40/48 kHz RVC model", hop_));
    rate_ = static_cast<std::uint32_t>(hop_ * 100);
    // Cut down to the exact length, because process passes the whole buffer to the upsampler.
    synth_buf_.assign(T * hop_, 0.0f);
    up_ = std::make_unique<Resampler>(rate_, 48000);
    if (index) {
        const auto t0 = Clock::now();
        auto idx = RetrievalIndex::load(*index);
        if (!idx) return fail(idx.error());
        // blend is handed rows and scratch space of kDim values, so an index of another width
        // cannot be used.
        if (idx->d != kDim)
            return fail(fmt::format("{}: index vectors have {} dimensions, this pipeline uses {} (RVC v2)", index->string(),
                                    idx->d, kDim));
        log::info(kRvcLog, "rvc: index {} ({} vectors, {} lists) in {} ms", index->string(), idx->ntotal, idx->nlist,
                  std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
        index_ = std::move(*idx);
    }
    warm_up();
    return {};
}

}  // namespace

// Keeps the top 24 bits of the draw and adds a half step, so the result is never 0 and the
// logarithm in fill stays finite; the smallest value is 2^-25. The state must not be 0, as the
// shifts would keep it there.
float Noise::uniform() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    const std::uint64_t draw = (state * 0x2545F4914F6CDD1Dull) >> 40;
    return static_cast<float>((static_cast<double>(draw) + 0.5) * (1.0 / 16777216.0));
}

// Each pair of uniforms yields two normal values. With an odd length the last sine is dropped,
// though both uniforms are still drawn. The state runs on between calls, so successive chunks get
// different noise.
void Noise::fill(std::span<float> out) {
    for (std::size_t i = 0; i < out.size(); i += 2) {
        const float u1 = uniform(), u2 = uniform();
        const float rho = std::sqrt(-2.0f * std::log(u1)), theta = 2.0f * std::numbers::pi_v<float> * u2;
        out[i] = rho * std::cos(theta);
        if (i + 1 < out.size()) out[i + 1] = rho * std::sin(theta);
    }
}

// Names and shapes mirror the tensors run_synthesiser passes, with nullopt where that call puts
// its frame count; the two must be changed together. The first mismatch is returned.
Status check_synthesiser_inputs(const Session& s) {
    const Dims any768 = {1, std::nullopt, 768}, one = {1}, row = {1, std::nullopt}, rnd = {1, 192, std::nullopt};
    const std::pair<const char*, const Dims*> table[] = {{"phone", &any768}, {"phone_lengths", &one}, {"pitch", &row},
                                                         {"pitchf", &row},   {"ds", &one},            {"rnd", &rnd}};
    for (const auto& [name, dims] : table)
        if (auto r = check_port(s, name, PortSide::Input, *dims, "synthesiser: "); !r) return r;
    if (s.outputs().empty()) return fail("synthesiser: no outputs");
    return {};
}

// A variable that is unset, empty or relative counts as absent, and the next source is tried.
// BRANNOCK_SHARED_MODELS is returned as it stands, while the other sources get the subfolders
// appended. Whether the folder exists is not checked here.
std::optional<fs::path> shared_models_dir() {
    // Only absolute folders: a relative one would be read from wherever the program was
    // started, and a model there would be loaded.
    auto absolute = [](const char* p) { return p && *p && fs::path(p).is_absolute(); };
    if (const char* p = std::getenv("BRANNOCK_SHARED_MODELS"); absolute(p)) return fs::path(p);
    fs::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); absolute(x)) base = x;
    else if (const char* h = std::getenv("HOME"); absolute(h)) base = fs::path(h) / ".local" / "share";
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && absolute(pw->pw_dir))
        base = fs::path(pw->pw_dir) / ".local" / "share";
    else return std::nullopt;
    return base / "Brannock" / "models" / "shared";
}

// A file named exactly after the role wins over any other match. The error_code overloads keep a
// missing or unreadable folder from throwing, so it ends in the same message as a missing model.
Result<fs::path> find_shared_model(const fs::path& folder, const char* role, const char* default_name,
                                   const char* role_text) {
    std::error_code ec;
    const fs::path exact = folder / (std::string(role) + ".onnx");
    if (fs::is_regular_file(exact, ec)) return exact;
    std::vector<fs::path> found;
    fs::directory_iterator it(folder, ec);
    if (!ec)
        while (auto p = find_model_file(it, role)) found.push_back(*p);
    // Directory order is unspecified; sorting makes the same file win on every run.
    std::sort(found.begin(), found.end());
    if (!found.empty()) return found.front();
    return fail(fmt::format("The shared {} model is missing: put {} (any {}*.onnx) in {}", role_text, default_name, role,
                            folder.string()));
}

// Tests files and settings before opening any session, so simple mistakes fail quickly. The
// synthesiser arrives already open and is moved into the Pipeline; on an error, whatever has been
// opened is released by its unique_ptr.
Result<std::unique_ptr<VoiceModel>> load_pipeline(std::string name, std::unique_ptr<Session> synth,
                                                  std::optional<fs::path> index, const RvcSettings& s) {
    const unsigned threads = onnx_threads();
    const auto shared = shared_models_dir();
    if (!shared) return fail("The shared models folder is unknown: no home folder is set");
    const fs::path& folder = *shared;
    auto hubert = find_shared_model(folder, "hubert", "hubert_base_layer12_nomask_32000.onnx", "content encoder (HuBERT)");
    if (!hubert) return fail(hubert.error());
    auto rmvpe = find_shared_model(folder, "rmvpe", "rmvpe.onnx", "pitch extractor (RMVPE)");
    if (!rmvpe) return fail(rmvpe.error());
    // A first layout without a fixed window. It validates the settings and supplies the encoder
    // length for a graph that leaves it open.
    auto first = RvcLayout::from_settings(s.chunkMs, s.extraMs, s.crossfadeMs, std::nullopt);
    if (!first) return fail(first.error());
    const auto t0 = Clock::now();
    auto enc = open_session_from_file(*hubert, s.gpu, threads);
    if (!enc) return fail(enc.error());
    if ((*enc)->inputs().empty()) return fail("content encoder: no inputs");
    if ((*enc)->outputs().empty()) return fail("content encoder: no outputs");
    const PortInfo& ein = (*enc)->inputs().front();
    auto edims = find_graph_port(**enc, ein.name, PortSide::Input);
    if (!edims) return fail("content encoder: " + edims.error());
    // The encoder may take [1, N] or [1, 1, N]; enc3 tells process which of the two shapes to
    // send.
    const bool enc3 = edims->size() == 3 && (*edims)[0] == 1 && (*edims)[1] == 1;
    const bool enc2 = edims->size() == 2 && (*edims)[0] == 1;
    if (!enc3 && !enc2)
        return fail(fmt::format("content encoder: input \"{}\" has shape {}, expected [1, N] or [1, 1, N]", ein.name,
                                dims_text(*edims)));
    // A last dimension of 1 or more is a length built into the graph; anything lower is treated as
    // open.
    std::int64_t N = edims->back();
    const bool fixed = N >= 1;
    if (!fixed) N = static_cast<std::int64_t>(first->encoder16);
    const PortInfo& eout = (*enc)->outputs().front();
    if (auto r = check_port(**enc, eout.name, PortSide::Output, Dims{1, std::nullopt, 768}, "content encoder: "); !r)
        return fail(r.error());
    if (N <= 399) return fail(fmt::format("content encoder: window of {} samples is too short", N));
    const std::int64_t F = (N - 400) / 320 + 1;
    if (eout.dims.size() == 3 && eout.dims[1] >= 1 && eout.dims[1] != F)
        return fail(fmt::format("content encoder: {} samples should give {} frames, the graph says {}", N, F, eout.dims[1]));
    // Computed again now that the encoder's length is known. A fixed length can widen the encoder
    // window or shorten the synthesis window, so the first layout must not be used past this
    // point.
    auto layout = RvcLayout::from_settings(s.chunkMs, s.extraMs, s.crossfadeMs,
                                           fixed ? std::optional<std::size_t>(static_cast<std::size_t>(N)) : std::nullopt);
    if (!layout) return fail(layout.error());
    if (layout->encoder16 != static_cast<std::size_t>(N))
        return fail(fmt::format("content encoder window {} does not match the layout's {}", N, layout->encoder16));
    auto f0 = open_session_from_file(*rmvpe, s.gpu, threads);
    if (!f0) return fail(f0.error());
    if ((*f0)->inputs().empty()) return fail("pitch extractor: no inputs");
    if ((*f0)->outputs().empty()) return fail("pitch extractor: no outputs");
    if (auto r = check_port(**f0, (*f0)->inputs().front().name, PortSide::Input, Dims{1, 128, std::nullopt},
                            "pitch extractor: ");
        !r)
        return fail(r.error());
    if (auto r = check_port(**f0, (*f0)->outputs().front().name, PortSide::Output, Dims{std::nullopt, std::nullopt, 360},
                            "pitch extractor: ");
        !r)
        return fail(r.error());
    log::info(kModelLog, "rvc: sessions open in {} ms ({} / {})",
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), hubert->string(),
              rmvpe->string());
    // create also refuses a fixed encoder window that is too short to hold chunk, crossfade and
    // search.
    auto sched = SolaScheduler::create(layout->input48, layout->chunk, layout->crossfade, layout->search);
    if (!sched) return fail(sched.error());
    auto p = std::make_unique<Pipeline>(std::move(name), s, *layout, std::move(*sched));
    if (auto r = p->load(std::move(synth), index, *hubert, std::move(*enc), enc3, fixed, std::move(*f0), t0); !r)
        return fail(r.error());
    return std::unique_ptr<VoiceModel>(std::move(p));
}

}  // namespace bnk::engine::voice::neural::rvc
