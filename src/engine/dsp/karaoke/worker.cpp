/*
 * Runs karaoke on a thread of its own: blocks arrive on a bus, pass through separator and shifter,
 * and go back as finished blocks. run() repeats pass(), which gives each block to handle(); a
 * changed run id makes rebuild() set up a new Pipeline, then file_path() or feed() fills the
 * output queue and emit() cuts it into blocks. WorkerLink carries what other threads exchange with
 * the worker, with a separate mutex for parameters, model, report, melody and wake. The Pipeline
 * is the worker's own and has no lock. WorkerThread stops the loop through the link.
 */
#include "engine/dsp/karaoke/worker.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "log/threads.hpp"
#include "engine/dsp/karaoke/center.hpp"
#include "engine/dsp/karaoke/separator.hpp"
#include "engine/dsp/karaoke/shift.hpp"
#include "engine/dsp/pitch_tracker.hpp"
#include "platform/clock.hpp"

namespace bnk::engine::dsp::karaoke {

using output::kKaraokeBlockSamples;
using output::KaraokeBlock;

namespace {
constexpr std::size_t kOutRoom = 23552;
constexpr std::size_t kChunkFrames = 1024;
constexpr std::size_t kVoiceChunk = 2048;
constexpr std::size_t kPitchBlock = 480;
// While karaoke is off nothing arrives on the bus; a start wakes the worker, and this
// bounds a missed wake.
constexpr auto kOffWait = std::chrono::seconds(5);
}  // namespace

// ---- melody ----

void MelodyHistory::push(std::uint32_t generation, MelodyPoint p) {
    if (generation != generation_) {
        generation_ = generation;
        head_ = 0;
        count_ = 0;
    } else if (count_ == kMelodyEntries) {
        // Full: the oldest entry is given up and its slot reused. With 4 slots, head 0 and count 4
        // become head 1 and count 3, and the write goes to slot 0.
        head_ = (head_ + 1) % kMelodyEntries;
        --count_;
    }
    ring_[(head_ + count_) % kMelodyEntries] = p;
    ++count_;
}

std::vector<MelodyPoint> MelodyHistory::points() const {
    std::vector<MelodyPoint> out;
    out.reserve(count_);
    for (std::size_t i = 0; i < count_; ++i) out.push_back(at(i));
    return out;
}

// ---- link ----

WorkerParams WorkerLink::params() const {
    std::lock_guard g(params_m_);
    return params_;
}
void WorkerLink::set_params(const WorkerParams& p) {
    std::lock_guard g(params_m_);
    params_ = p;
}
void WorkerLink::put_model(std::unique_ptr<StemModel> model) {
    // Declared before the guard, so the replaced model is destroyed after the mutex is released
    // and take_model() does not wait for it.
    std::unique_ptr<StemModel> old;
    std::lock_guard g(model_m_);
    old = std::exchange(model_, std::move(model));
}
std::unique_ptr<StemModel> WorkerLink::take_model() {
    std::lock_guard g(model_m_);
    // Leaves null behind: a model is handed out once, and the next call gets null until
    // put_model() brings another.
    return std::move(model_);
}
WorkerReport WorkerLink::report() const {
    std::lock_guard g(report_m_);
    return report_;
}
void WorkerLink::write_report(const WorkerReport& r) {
    std::lock_guard g(report_m_);
    report_.model = r.model;
    report_.error = r.error;
    report_.model_calls = r.model_calls;
    report_.separator_delay = r.separator_delay;
    report_.shifter_delay = r.shifter_delay;
    report_.generation = r.generation;
    report_.busy = r.busy;
    report_.fall_back = r.fall_back;
}
MelodyHistory WorkerLink::melody() const {
    std::lock_guard g(melody_m_);
    return melody_;
}
void WorkerLink::push_melody(std::uint32_t generation, MelodyPoint p) {
    std::lock_guard g(melody_m_);
    melody_.push(generation, p);
}

void WorkerLink::wake() {
    {
        // Set under the mutex, so a waiter that has just tested the condition cannot miss the
        // notification.
        std::lock_guard g(wake_m_);
        woken_ = true;
    }
    wake_cv_.notify_all();
}

void WorkerLink::wait_for_wake(platform::Clock& clock, platform::Nanos limit) {
    std::unique_lock lk(wake_m_);
    clock.wait_for(lk, wake_cv_, limit, [this] { return woken_ || stop.load(std::memory_order_acquire); });
    // The wake is used up here; one sent before the wait began ends that wait at once.
    woken_ = false;
}

std::optional<WorkerLink::BusEnds> WorkerLink::take_bus_ends() {
    auto& slots = output::karaoke_bus_slots();
    std::lock_guard g(slots.ends_m);
    if (!slots.ends || !slots.ends->sent || !slots.ends->returned) return std::nullopt;
    return BusEnds{std::move(slots.ends->sent), std::move(slots.ends->returned)};
}

std::shared_ptr<output::KaraokeBusShared> WorkerLink::bus_shared() {
    auto& slots = output::karaoke_bus_slots();
    std::lock_guard g(slots.shared_m);
    return slots.shared;
}

// ---- pipeline ----

struct KaraokeWorker::Pipeline {
    // The run id this pipeline was built for; a block with another one replaces the whole
    // pipeline.
    std::uint32_t generation = 0;
    std::uint8_t kind = 0;
    std::int32_t transpose = 0;
    float tempo = 1.0f;
    std::uint64_t delay = 0;
    std::unique_ptr<StftSeparator> separator;
    std::string model = "none";
    std::uint64_t separator_delay = 0;
    PitchShifter shifter;
    PitchTracker tracker;
    std::vector<float> voice;
    std::uint64_t voice_count = 0;
    std::vector<float> out;
    std::vector<float> chunk;
    WorkerReport report;
    // Timing.
    platform::Nanos processing{0};
    double audio = 0.0;
    platform::SteadyTime window_start{};
};

KaraokeWorker::KaraokeWorker(std::shared_ptr<WorkerLink> link) : link_(std::move(link)) {}
KaraokeWorker::~KaraokeWorker() = default;

bool KaraokeWorker::has_pipeline() const { return pipe_ != nullptr; }
std::uint32_t KaraokeWorker::pipeline_generation() const { return pipe_ ? pipe_->generation : 0; }

void KaraokeWorker::run() {
    platform::Clock& clock = platform::clock();
    while (!link_->stop.load(std::memory_order_acquire)) {
        switch (pass()) {
            case Pass::Idle: {
                const auto bus = shared_ ? shared_ : WorkerLink::bus_shared();
                if (bus && bus->mode.load(std::memory_order_acquire) != 0)
                    clock.sleep_for(std::chrono::milliseconds(20));
                else
                    link_->wait_for_wake(clock, kOffWait);
                break;
            }
            case Pass::Empty: clock.sleep_for(std::chrono::milliseconds(2)); break;
            case Pass::Worked: break;
        }
    }
    pipe_.reset();
    ends_.reset();
    shared_.reset();
}

KaraokeWorker::Pass KaraokeWorker::pass() {
    if (auto fresh = WorkerLink::take_bus_ends()) {
        ends_ = std::move(fresh);
        shared_ = WorkerLink::bus_shared();
    }
    if (!ends_) return Pass::Idle;
    bool worked = false;
    while (ends_->sent.try_pop(in_)) {
        handle(in_);
        worked = true;
    }
    if (worked) return Pass::Worked;
    // A bus the chain does not use (karaoke off) or has let go of (the chain stopped) is
    // polled at the idle pace.
    if (ends_->sent.sole_owner() || (shared_ && shared_->mode.load(std::memory_order_acquire) == 0))
        return Pass::Idle;
    return Pass::Empty;
}

void KaraokeWorker::handle(const KaraokeBlock& block) {
    // One snapshot serves the whole block. Source kind, delay and vocal removal are used only in
    // rebuild(), so a change to them waits for the next run id.
    const WorkerParams p = link_->params();
    if (!pipe_ || block.run_id != pipe_->generation) rebuild(block.run_id, p);
    Pipeline& pl = *pipe_;
    if (pl.separator) {
        pl.separator->set_bleed(p.bleed);
        pl.separator->set_keep_stem(p.acapella);
    }
    const float tempo = pl.kind == 2 ? p.tempo : 1.0f;
    if (p.transpose != pl.transpose || tempo != pl.tempo) {
        pl.transpose = p.transpose;
        pl.tempo = tempo;
        pl.shifter.set_ratios(pitch_ratio_for(p.transpose), tempo_ratio_for(tempo));
    }
    platform::Clock& clock = platform::clock();
    const platform::SteadyTime t0 = clock.steady_now();
    // For the player's music the incoming block only sets the pace: its samples are ignored and
    // one block goes back.
    if (pl.kind == 2) file_path();
    else feed(block.samples);
    emit(pl.kind == 2);

    // Timing.
    const platform::SteadyTime now = clock.steady_now();
    pl.processing += now - t0;
    pl.audio += 0.01;
    // Load is work time over audio time: 1.0 s spent on 200 blocks (2.0 s) gives 0.5. More than
    // 0.5 s of audio is required, so a nearly idle window gives no figure.
    if (now - pl.window_start >= std::chrono::seconds(2) && pl.audio > 0.5) {
        pl.report.busy = static_cast<float>(std::chrono::duration<double>(pl.processing).count() / pl.audio);
        pl.report.fall_back = pl.separator && pl.model != "center" && pl.report.busy > 0.95f;
        pl.processing = platform::Nanos{0};
        pl.audio = 0.0;
        pl.window_start = now;
    }
    // Report.
    if (pl.separator) {
        // Checked after the load, so that an error's fall_back is not overwritten by the load
        // figure of the same block.
        if (auto e = pl.separator->take_last_error()) {
            pl.report.error = std::move(e);
            pl.report.fall_back = pl.model != "center";
        }
        pl.report.model_calls = pl.separator->model_calls();
    }
    link_->write_report(pl.report);
}

void KaraokeWorker::rebuild(std::uint32_t generation, const WorkerParams& p) {
    std::unique_ptr<StemModel> model = link_->take_model();
    if (pipe_) {
        // A model newly put wins, then the previous pipeline's. That one must be released before
        // its pipeline is destroyed, or it would go with the separator.
        if (pipe_->separator && !model) model = pipe_->separator->release_model();
        pipe_.reset();
    }
    auto pl = std::make_unique<Pipeline>();
    pl->generation = generation;
    pl->kind = p.source_kind;
    pl->delay = p.delay;
    pl->transpose = p.transpose;
    pl->tempo = p.source_kind == 2 ? p.tempo : 1.0f;
    const bool needed = !(p.source_kind == 2 && !p.remove_vocals);
    std::size_t batch = 0;  // frames one model call releases at once
    if (!needed) {
        // Drops the model for good; a later run that needs one starts from CentreModel unless
        // another has been put.
        model.reset();
    } else {
        if (!model) model = std::make_unique<CentreModel>();
        // Geometry, batch and name are read before the model moves into the separator.
        const StemGeometry geo = model->geometry();
        batch = model->frames_per_call() * geo.hop;
        pl->model = model->name();
        pl->separator = std::make_unique<StftSeparator>(geo.n, geo.hop, std::move(model));
        pl->separator_delay = pl->separator->delay();
    }
    pl->shifter.set_ratios(pitch_ratio_for(pl->transpose), tempo_ratio_for(pl->tempo));
    // Room for the largest batch a model call releases (stereo, stretched up to twice its
    // length at the slowest tempo), so blocks never allocate.
    pl->voice.reserve(batch + 4 * kVoiceChunk);
    // A batch of 2230 frames, for example, needs 4 · (2230 + 4096 + 4096) = 41688 floats, more
    // than kOutRoom.
    pl->out.reserve(std::max(kOutRoom, 2 * 2 * (batch + 2 * kVoiceChunk + PitchShifter::kFrame)));
    pl->chunk.assign(2 * kChunkFrames, 0.0f);
    pl->report.model = pl->model;
    pl->report.separator_delay = pl->separator_delay;
    pl->report.shifter_delay = PitchShifter::kDelay;
    pl->report.generation = generation;
    pl->window_start = platform::clock().steady_now();
    pipe_ = std::move(pl);
    // The delay, once, as silent blocks ahead of the first processed one.
    if (p.delay >= 480 && ends_) {
        out_.samples.fill(0.0f);
        out_.run_id = generation;
        for (std::uint64_t i = 0; i < p.delay / 480; ++i) (void)ends_->returned.try_push(out_);
    }
}

// Music through the separator (and the voice step) or straight into the shifter; what
// the shifter produced joins the output queue.
void KaraokeWorker::feed(std::span<const float> music) {
    Pipeline& pl = *pipe_;
    if (pl.separator) {
        pl.separator->push_samples(music);
        voice_step();
    } else {
        pl.shifter.process(music);
    }
    std::vector<float>& produced = pl.shifter.output();
    pl.out.insert(pl.out.end(), produced.begin(), produced.end());
    // clear() keeps the capacity, so the shifter can append again without allocating.
    produced.clear();
}

void KaraokeWorker::voice_step() {
    Pipeline& pl = *pipe_;
    StftSeparator& sep = *pl.separator;
    while (sep.frames_ready() > 0) {
        const std::size_t k = std::min(kVoiceChunk, sep.frames_ready());
        pl.shifter.process(sep.stereo_out().first(2 * k));
        const auto mono = sep.mono_out().first(k);
        pl.voice.insert(pl.voice.end(), mono.begin(), mono.end());
        // Comes last, as both spans above view the separator's queue.
        sep.consume(k);
    }
    std::size_t used = 0;
    while (pl.voice.size() - used >= kPitchBlock) {
        pl.tracker.push(std::span<const float>(pl.voice).subspan(used, kPitchBlock));
        const PitchEstimate est = pl.tracker.detect();
        used += kPitchBlock;
        const std::uint64_t k = pl.voice_count;
        pl.voice_count += kPitchBlock;
        // MIDI note number, 69 being A at 440 Hz, moved by the transposition to match the shifted
        // music: 220 Hz at +2 gives 59. 0 stands for no voice.
        const float note =
            est.voiced ? static_cast<float>(pl.transpose) + 69.0f + 12.0f * std::log2(std::max(est.hz, 0.001f) / 440.0f)
                       : 0.0f;
        // Output position of this block in frames; dividing by tempo turns music time into playing
        // time. k = 4800 with no delay gives 4800 - 288 + 3584 = 8096 at tempo 1 and 16192 at 0.5.
        const double pos = static_cast<double>(pl.delay) +
                           (std::max(static_cast<double>(k) - 288.0, 0.0) + 3584.0) / static_cast<double>(pl.tempo);
        link_->push_melody(pl.generation, {pos > 0.0 ? static_cast<std::uint64_t>(pos) : 0, note});
    }
    pl.voice.erase(pl.voice.begin(), pl.voice.begin() + static_cast<std::ptrdiff_t>(used));
}

void KaraokeWorker::file_path() {
    Pipeline& pl = *pipe_;
    if (pl.out.size() >= kKaraokeBlockSamples) return;
    KaraokePlayer& player = *link_->player();
    // One read may yield nothing while separator and shifter fill, so it repeats; 64 rounds bound
    // the work to 65536 frames.
    for (int round = 0; round < 64 && pl.out.size() < kKaraokeBlockSamples; ++round) {
        // A short read leaves silence in the rest of the chunk, which is fed whole.
        std::fill(pl.chunk.begin(), pl.chunk.end(), 0.0f);
        const KaraokePlayer::Read r = player.read(pl.chunk);
        if (r.frames == 0 && !r.playing) {
            // Stopped with nothing read: the queue is padded to one block, so emit() still has one
            // to return.
            pl.out.resize(std::max(pl.out.size(), kKaraokeBlockSamples), 0.0f);
            break;
        }
        feed(pl.chunk);
    }
}

void KaraokeWorker::emit(bool one) {
    Pipeline& pl = *pipe_;
    std::size_t taken = 0;
    while (pl.out.size() - taken >= kKaraokeBlockSamples) {
        std::copy_n(pl.out.begin() + static_cast<std::ptrdiff_t>(taken), kKaraokeBlockSamples, out_.samples.begin());
        out_.run_id = pl.generation;
        taken += kKaraokeBlockSamples;
        if (ends_) (void)ends_->returned.try_push(out_);  // full: dropped, the chain counts its underruns
        if (one) break;
    }
    pl.out.erase(pl.out.begin(), pl.out.begin() + static_cast<std::ptrdiff_t>(taken));
}

// ---- thread ----

WorkerThread& WorkerThread::operator=(WorkerThread&& o) noexcept {
    if (this != &o) {
        // Stops and joins this object's own thread before its handle is overwritten; the
        // moved-from object has no link left, so its halt() does nothing.
        halt();
        link_ = std::move(o.link_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

WorkerThread::~WorkerThread() { halt(); }

void WorkerThread::halt() {
    if (link_) {
        // stop is set before the wake, so the woken worker sees it and leaves its loop. A second
        // call finds nothing to join.
        link_->stop.store(true, std::memory_order_release);
        link_->wake();
    }
    if (thread_.joinable()) thread_.join();
}

Result<WorkerThread> start_karaoke_worker(std::shared_ptr<WorkerLink> link) {
    WorkerThread t;
    t.link_ = link;
    // A link used before still has stop set from its last halt(), and run() would return at once.
    link->stop.store(false, std::memory_order_release);
    try {
        // The thread holds its own share of the link, so the link outlives the worker.
        t.thread_ = crash::start_thread("bnk-karaoke-ctl", [link] {
            KaraokeWorker worker(link);
            worker.run();
        });
    } catch (const std::system_error& e) {
        t.link_.reset();
        return fail(e.code().message());
    }
    return t;
}

}  // namespace bnk::engine::dsp::karaoke
