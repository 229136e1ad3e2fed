/*
 * Turns the neural settings into a model and runs it on a worker thread beside the audio thread.
 * load_voice_model opens the model, and start_voice works out its timing and moves it into the
 * worker, which owns it from then on. make_feed creates two sample rings, queues the worker's ends
 * and returns the other ends. The worker takes whole frames from one ring, runs the model and
 * fills the other, while shared atomic counters record how it is doing.
 */
#include "engine/dsp/voice/neural/mod.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/dsp/voice/neural/builtin.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "engine/dsp/voice/neural/rvc/mod.hpp"
#include "engine/engine_shared.hpp"
#include "settings_files/paths.hpp"

namespace bnk::engine::voice::neural {

namespace fs = std::filesystem;

// Copies the shorter of the two lengths; output beyond the input is left as it was.
Status IdentityModel::process(std::span<const float> input, std::span<float> output) {
    const std::size_t n = std::min(input.size(), output.size());
    std::copy_n(input.begin(), n, output.begin());
    return {};
}

// ---- generic model -------------------------------------------------------------------

GenericOnnxModel::~GenericOnnxModel() = default;

// The session must have at least one input, which open_model checks before calling, because the
// first one is read unconditionally.
Result<std::unique_ptr<GenericOnnxModel>> GenericOnnxModel::create(std::unique_ptr<Session> session, std::string name,
                                                                   bool directml) {
    if (session->outputs().empty()) return fail("The model has no outputs");
    const PortInfo& in = session->inputs().front();
    if (!in.tensor) return fail("The model input is not a tensor (" + in.kind + ")");
    if (in.dims.empty()) return fail("The model input is a scalar");
    std::vector<std::int64_t> shape = in.dims;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool last = i + 1 == shape.size();
        // A negative size marks a dynamic dimension. The last one becomes the 480-sample frame and
        // the others become 1, so [-1, 1, -1] resolves to [1, 1, 480], while [1, 2, -1] is refused
        // below.
        if (shape[i] < 0) shape[i] = last ? 480 : 1;
        if (!last && shape[i] != 1)
            return fail(fmt::format("Unsupported input shape {}: dimension {} must be 1 or dynamic", dims_text(in.dims), i));
    }
    std::unique_ptr<GenericOnnxModel> m(new GenericOnnxModel());
    m->input_ = in.name;
    m->output_ = session->outputs().front().name;
    m->frame_ = static_cast<std::size_t>(std::max<std::int64_t>(shape.back(), 0));
    m->shape_ = std::move(shape);
    m->name_ = std::move(name);
    m->directml_ = directml;
    m->session_ = std::move(session);
    return m;
}

Status GenericOnnxModel::process(std::span<const float> input, std::span<float> output) {
    // The tensor only points at the caller's samples and at shape_, so both have to stay in place
    // until run returns.
    const TensorIn in{input_.c_str(), Element::Float, input.data(), shape_};
    if (input.size() != frame_) return fail(fmt::format("input holds {} samples, the model takes {}", input.size(), frame_));
    const char* names[] = {output_.c_str()};
    auto r = session_->run(std::span<const TensorIn>(&in, 1), names);
    if (!r) return fail(r.error());
    if (r->empty() || !(*r)[0]) return fail("the model produced no output");
    const auto got = (*r)[0].floats();
    // A model may return more or fewer samples than asked for: extra ones are cut off and a short
    // result is padded with silence, so 320 samples in a 480-sample frame leave 160 zeros.
    const std::size_t n = std::min(got.size(), output.size());
    std::copy_n(got.begin(), n, output.begin());
    std::fill(output.begin() + static_cast<std::ptrdiff_t>(n), output.end(), 0.0f);
    return {};
}

// ---- worker ----------------------------------------------------------------------------

namespace {

// The worker's ends of the two rings: it reads the voice from one and writes the model's result to
// the other.
struct Pair {
    rt::SampleReader in;
    rt::SampleWriter out;
};

// Clamps instead of wrapping: a negative duration gives 0, and anything past about 71 minutes
// stays at the 32-bit maximum.
std::uint32_t saturate_us(std::chrono::steady_clock::duration d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us <= 0 ? 0u : us >= 4294967295LL ? 4294967295u : static_cast<std::uint32_t>(us);
}

}  // namespace

// Shared by the running voice and its thread. The mutex guards jobs alone; the stop flag is
// atomic, and the parker is also handed to the feeds so that their side can wake the worker.
struct RunningVoice::Worker {
    std::mutex m;
    std::vector<Pair> jobs;  // the channel: the newest pair wins
    std::atomic<bool> stop{false};
    std::shared_ptr<rt::Parker> wake = std::make_shared<rt::Parker>();
};

namespace {

void run_worker(std::unique_ptr<VoiceModel> model, std::shared_ptr<RunningVoice::Worker> w,
                std::shared_ptr<VoiceModelStats> stats, std::size_t frame, std::uint32_t budget_us);

}  // namespace

Result<std::shared_ptr<RunningVoice>> start_voice(std::unique_ptr<VoiceModel> model) {
    const std::size_t frame = std::max<std::size_t>(model->frame(), 1);
    const std::size_t hint = model->primed_hint().value_or(1);
    // The frame is rounded up to whole 480-sample blocks and added to the hint. A 480-sample frame
    // without a hint gives 1 + 1 = 2 blocks, and a 481-sample frame gives 1 + 2 = 3.
    const std::size_t primed = hint + (frame + 479) / 480;
    const std::size_t delay = model->output_delay();
    // Latency is reported in whole blocks, so a delay that falls between two blocks could not be
    // expressed.
    if (delay % 480 != 0)
        return fail(fmt::format("voice model \"{}\": output delay {} is not a multiple of 480 samples", model->name(), delay));
    std::shared_ptr<RunningVoice> v(new RunningVoice());
    v->name_ = model->name();
    v->provider_ = model->provider();
    v->detail_ = model->detail();
    v->frame_ = frame;
    v->primed_blocks_ = primed;
    v->latency_blocks_ = delay / 480 + primed;
    // A block lasts 10 ms at 48 kHz, so a hint of 1 allows 20000 microseconds. Exceeding the
    // budget only raises the late counter; the call is not cut short.
    const auto budget = static_cast<std::uint32_t>((hint + 1) * 10000);
    v->stats_ = std::make_shared<VoiceModelStats>();
    v->stats_->budget_us.store(budget);
    // This has to happen before the thread starts, because the model is moved into it. For the
    // same reason the log line below uses the copied name, provider and detail.
    model->attach(v->stats_, v->control);
    v->worker_ = std::make_shared<RunningVoice::Worker>();
    try {
        v->thread_ = crash::start_thread("bnk-voice-model", [m = std::move(model), w = v->worker_, s = v->stats_, frame,
                                                             budget]() mutable {
            run_worker(std::move(m), std::move(w), std::move(s), frame, budget);
        });
    } catch (const std::system_error& e) {
        return fail(std::string("Could not start the voice model thread: ") + e.what());
    }
    log::info(kNeuralLog, "voice model \"{}\" on {} loaded: frame {} samples, latency {} blocks (primed {}, budget {} ms){}",
              v->name_, v->provider_, frame, v->latency_blocks_, primed, budget / 1000,
              v->detail_.empty() ? std::string() : "; " + v->detail_);
    return v;
}

namespace {

void run_worker(std::unique_ptr<VoiceModel> model, std::shared_ptr<RunningVoice::Worker> w,
                std::shared_ptr<VoiceModelStats> stats, std::size_t frame, std::uint32_t budget_us) {
    // Both buffers are allocated once and reused for each frame.
    std::vector<float> in(frame, 0.0f), out(frame, 0.0f);
    std::optional<Pair> pair;
    while (true) {
        {
            // The newest pair replaces the current one and older queued pairs are dropped with it,
            // so samples still waiting in an abandoned ring are not processed.
            std::lock_guard g(w->m);
            if (!w->jobs.empty()) {
                pair = std::move(w->jobs.back());
                w->jobs.clear();
            }
        }
        if (!pair) {
            // The timeout limits the wait to about 50 ms if no wake-up comes, after which the
            // queue and the stop flag are looked at again.
            w->wake->park_timeout(std::chrono::milliseconds(50));
        } else if (pair->in.size() < frame) {
            // With less than a frame waiting, a ring that has no other owner can never fill up, so
            // the pair is released. Otherwise the worker waits briefly for more samples.
            if (pair->in.sole_owner()) pair.reset();  // the feed was dropped
            else w->wake->park_timeout(std::chrono::milliseconds(2));
        } else {
            pair->in.pop(std::span<float>(in));
            const auto t0 = std::chrono::steady_clock::now();
            const Status r = model->process(in, out);
            if (!r) {
                // Only the first three failures are logged, so a model that fails on each frame
                // does not flood the log; the counter keeps rising.
                const auto n = stats->errors.fetch_add(1) + 1;
                if (n <= 3) log::warn(kNeuralLog, "voice model: {}", r.error());
            }
            const std::uint32_t elapsed = saturate_us(std::chrono::steady_clock::now() - t0);
            stats->frames.fetch_add(1);
            const std::uint32_t avg = stats->avg_us.load();
            // A moving average in which a new time weighs one sixteenth: 1600 followed by 3200
            // gives 1500 + 200 = 1700. The first time is taken as it is, and the 64-bit factor
            // keeps the product from overflowing.
            stats->avg_us.store(avg == 0 ? elapsed : (avg * 15ull) / 16 + elapsed / 16);
            std::uint32_t mx = stats->max_us.load();
            // A failed exchange reloads mx, so the loop ends once the stored maximum is at least
            // this time.
            while (elapsed > mx && !stats->max_us.compare_exchange_weak(mx, elapsed)) {
            }
            if (elapsed > budget_us) stats->late.fetch_add(1);
            // A failed call passes the unprocessed input on, so the stream keeps its length. The
            // frame is pushed whole or not at all: with too little room it is dropped.
            if (pair->out.free_space() >= frame) pair->out.push(std::span<const float>(r ? out : in));
        }
        // Checked at the end of a pass, so a model call in progress finishes before the thread
        // exits.
        if (w->stop.load()) break;
    }
}

}  // namespace

// The flag is set before the wake-up, so a parked worker sees it at once. The join then waits for
// the current model call, which means destroying the voice can block for that long.
RunningVoice::~RunningVoice() {
    if (worker_) {
        worker_->stop.store(true);
        worker_->wake->unpark();
    }
    if (thread_.joinable()) thread_.join();
}

NeuralFeed RunningVoice::make_feed() {
    // Room for one frame, the priming silence and eight more blocks: 480 + 960 + 3840 = 5280
    // samples for a 480-sample frame primed with two blocks.
    const std::size_t capacity = frame_ + primed_blocks_ * 480 + 3840;
    auto in = rt::make_sample_ring(capacity);
    auto out = rt::make_sample_ring(capacity);
    // The silence gives the reader something to play while the worker collects and computes its
    // first frame. It must go in before the producer is moved into the queue, since the worker
    // owns that end afterwards.
    const std::vector<float> silence(primed_blocks_ * 480, 0.0f);
    out.producer.push(std::span<const float>(silence));
    {
        std::lock_guard g(worker_->m);
        worker_->jobs.push_back(Pair{std::move(in.consumer), std::move(out.producer)});
    }
    worker_->wake->unpark();
    return NeuralFeed{std::move(in.producer), std::move(out.consumer), stats_, worker_->wake, primed_blocks_};
}

ResourceItem RunningVoice::make_stage() {
    // The feed travels as an untyped pointer, so the item carries a function that restores the
    // type before deleting it.
    auto* feed = new NeuralFeed(make_feed());
    return ResourceItem{1, feed, [](void* o) { delete static_cast<NeuralFeed*>(o); }};
}

// The counters are read one by one while the worker may be running, so the values can come from
// slightly different moments.
VoiceView RunningVoice::view() const {
    VoiceView v;
    v.name = name_;
    v.provider = provider_;
    v.detail = detail_;
    v.frame = frame_;
    v.latency_blocks = latency_blocks_;
    v.frames = stats_->frames.load();
    v.late = stats_->late.load();
    v.misses = stats_->misses.load();
    v.errors = stats_->errors.load();
    for (std::size_t i = 0; i < 6; ++i) v.stage_us[i] = stats_->stage_us[i].load(std::memory_order_relaxed);
    v.avg_us = stats_->avg_us.load();
    v.max_us = stats_->max_us.load();
    v.budget_us = stats_->budget_us.load();
    return v;
}

// ---- loading ---------------------------------------------------------------------------

Result<fs::path> models_dir() {
    auto dir = settings::app_data_dir();
    if (!dir) return fail(dir.error());
    return *dir / "models";
}

namespace {

rvc::RvcSettings rvc_settings(const NeuralVoiceConfig& c) {
    // The values are passed by position, so their order must match what RvcSettings expects.
    return rvc::RvcSettings{c.chunkMs, c.extraMs, c.crossfadeMs, c.pitch, c.indexRate, provider_is_directml(c.provider)};
}

// Drops the folder and the last extension: "voice.onnx" gives "voice".
std::string stem_or(const fs::path& p, const char* fallback) {
    const std::string s = p.stem().string();
    return s.empty() ? fallback : s;
}

// A null model in a successful result means that no voice is chosen, which is distinct from an
// error. The built-in synthesiser takes precedence over a configured model name.
Result<std::unique_ptr<VoiceModel>> open_model(const NeuralVoiceConfig& config) {
    const bool directml = provider_is_directml(config.provider);
    const unsigned threads = onnx_threads();
    if (config.standin) {
        auto builder = make_session_builder(directml, threads);
        if (!builder) return fail("Could not load the in-memory model: " + builder.error());
        const auto bytes = build_standin_synthesiser();
        auto session = builder->from_bytes(bytes);
        if (!session) return fail("Could not load the in-memory model: " + session.error());
        if (auto r = rvc::check_synthesiser_inputs(**session); !r) return fail(r.error());
        return rvc::load_pipeline("standin", std::move(*session), std::nullopt, rvc_settings(config));
    }
    if (!config.model) return std::unique_ptr<VoiceModel>();
    const std::string& name = *config.model;
    // This name is taken before the folder is searched, so a file called exactly "identity" is not
    // reachable.
    if (name == "identity") return std::unique_ptr<VoiceModel>(new IdentityModel());
    auto dir = models_dir();
    if (!dir) return fail(dir.error());
    const std::string refusal = fmt::format("Model \"{}\" is not in the models folder", name);
    // The name has to be a single path component. Separators, drive colons and dot names could
    // lead out of the models folder, and they get the same message as a file that does not exist.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos ||
        name.find('\0') != std::string::npos)
        return fail(refusal);
    const fs::path path = *dir / name;
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // missing.
    if (!fs::is_regular_file(path, ec)) return fail(refusal);
    auto session = open_session_from_file(path, directml, threads);
    if (!session) return fail(session.error());
    const auto& inputs = (*session)->inputs();
    if (inputs.empty()) return fail("The model has no inputs");
    const auto has = [&](const char* n) {
        return std::any_of(inputs.begin(), inputs.end(), [&](const PortInfo& p) { return p.name == n; });
    };
    // The input names decide the kind of model: "phone" together with "pitchf" marks a
    // synthesiser, whose inputs are then checked in full before the pipeline is built. Other
    // models are run as a plain tensor-in, tensor-out voice.
    if (has("phone") && has("pitchf")) {
        if (auto r = rvc::check_synthesiser_inputs(**session); !r) return fail(r.error());
        return rvc::load_pipeline(stem_or(path, "rvc"), std::move(*session), rvc::find_index_file(path),
                                  rvc_settings(config));
    }
    auto generic = GenericOnnxModel::create(std::move(*session), stem_or(path, "model"), directml);
    if (!generic) return fail(generic.error());
    return std::unique_ptr<VoiceModel>(std::move(*generic));
}

}  // namespace

// There are three outcomes: an error, a null pointer when no voice is configured, or a voice whose
// worker is already running but has no rings until make_feed or make_stage is called.
Result<std::shared_ptr<engine::NeuralVoice>> load_voice_model(const NeuralVoiceConfig& config) {
    auto model = open_model(config);
    if (!model) return fail(model.error());
    if (!*model) return std::shared_ptr<engine::NeuralVoice>();
    auto voice = start_voice(std::move(*model));
    if (!voice) return fail(voice.error());
    return std::shared_ptr<engine::NeuralVoice>(std::move(*voice));
}

}  // namespace bnk::engine::voice::neural
