#pragma once
// The karaoke worker (thread "bnk-karaoke-ctl"): takes the music the speakers chain sends
// over the karaoke bus, removes the voice with a separator (or plays the backing track,
// using the chain's blocks as its clock), shifts key and tempo, keeps the separated
// voice's melody, and returns blocks tagged with their generation. Idle while no bus is
// there; allocates only when it builds a pipeline for a new generation.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/dsp/karaoke/player.hpp"
#include "engine/dsp/karaoke/stem_model.hpp"
#include "engine/output/karaoke.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::engine::dsp::karaoke {

inline constexpr std::size_t kMelodyEntries = 2000;

struct WorkerParams {
    float bleed = 0.0f;  // fraction
    bool acapella = false;
    std::uint64_t delay = 0;  // samples, a multiple of 480
    std::int32_t transpose = 0;
    float tempo = 1.0f;  // ratio
    bool remove_vocals = true;
    std::uint8_t source_kind = 0;  // 1 app, 2 file
};

struct WorkerReport {
    std::string model;
    std::optional<std::string> error;
    std::uint64_t model_calls = 0;
    std::uint64_t separator_delay = 0;
    std::uint64_t shifter_delay = 0;
    std::uint32_t generation = 0;
    float busy = 0.0f;
    bool fall_back = false;
};

struct MelodyPoint {
    std::uint64_t position = 0;  // samples of the output stream
    float note = 0.0f;           // MIDI note, 0 without pitch
};

// At most 2000 points of one generation, oldest first; a fixed ring, so the worker's
// appends never allocate.
class MelodyHistory {
public:
    MelodyHistory() : ring_(kMelodyEntries) {}
    std::uint32_t generation() const { return generation_; }
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const MelodyPoint& at(std::size_t i) const { return ring_[(head_ + i) % kMelodyEntries]; }
    // A point of another generation first clears the history.
    void push(std::uint32_t generation, MelodyPoint p);
    std::vector<MelodyPoint> points() const;

private:
    std::vector<MelodyPoint> ring_;
    std::size_t head_ = 0, count_ = 0;
    std::uint32_t generation_ = 0;
};

// Shared by the karaoke module (which writes the parameters, leaves models, drives the
// player and reads the report and melody) and the worker. Each part has its own lock,
// held only to copy fields.
class WorkerLink {
public:
    explicit WorkerLink(std::shared_ptr<KaraokePlayer> player = std::make_shared<KaraokePlayer>())
        : player_(std::move(player)) {}

    WorkerParams params() const;
    void set_params(const WorkerParams& p);
    // Replaces (and drops) a model still waiting.
    void put_model(std::unique_ptr<StemModel> model);
    std::unique_ptr<StemModel> take_model();
    WorkerReport report() const;
    void write_report(const WorkerReport& r);
    MelodyHistory melody() const;
    template <class F>
    auto with_melody(F&& f) const {
        std::lock_guard g(melody_m_);
        return f(melody_);
    }
    void push_melody(std::uint32_t generation, MelodyPoint p);
    const std::shared_ptr<KaraokePlayer>& player() const { return player_; }

    // The bus: the worker takes the chain's send and return ends from
    // `karaoke_bus_slots().ends` (the feed-tap ends stay there for their own users), and
    // keeps a handle on the bus's shared counters.
    struct BusEnds {
        rt::SpscConsumer<output::KaraokeBlock> sent;
        rt::SpscProducer<output::KaraokeBlock> returned;
    };
    static std::optional<BusEnds> take_bus_ends();
    static std::shared_ptr<output::KaraokeBusShared> bus_shared();

    std::atomic<bool> stop{false};
    // Rouses the worker from its wait while karaoke is off: a start that switched the bus
    // on, or the stop flag raised.
    void wake();
    // Waits until woken or `limit` passed; the wake is used up.
    void wait_for_wake(platform::Clock& clock, platform::Nanos limit);

private:
    std::shared_ptr<KaraokePlayer> player_;
    std::mutex wake_m_;
    std::condition_variable wake_cv_;
    bool woken_ = false;
    mutable std::mutex params_m_;
    WorkerParams params_;
    mutable std::mutex model_m_;
    std::unique_ptr<StemModel> model_;
    mutable std::mutex report_m_;
    WorkerReport report_;
    mutable std::mutex melody_m_;
    MelodyHistory melody_;
};

class KaraokeWorker {
public:
    explicit KaraokeWorker(std::shared_ptr<WorkerLink> link);
    ~KaraokeWorker();
    KaraokeWorker(const KaraokeWorker&) = delete;
    KaraokeWorker& operator=(const KaraokeWorker&) = delete;

    // The thread body; returns once the link's stop flag is set.
    void run();

    // One pass: take a waiting ring pair, drain the send ring. Idle (no bus, or a bus
    // karaoke does not use) waits 20 ms while karaoke is on and until woken (at most a
    // few seconds) while it is off; an empty send ring 2 ms.
    enum class Pass { Idle, Empty, Worked };
    Pass pass();

    // Sizes of the current pipeline (tests and benchmarks).
    bool has_pipeline() const;
    std::uint32_t pipeline_generation() const;

private:
    struct Pipeline;
    void handle(const output::KaraokeBlock& block);
    void rebuild(std::uint32_t generation, const WorkerParams& p);
    void feed(std::span<const float> music);
    void file_path();
    void voice_step();
    void emit(bool one);

    std::shared_ptr<WorkerLink> link_;
    std::optional<WorkerLink::BusEnds> ends_;
    std::shared_ptr<output::KaraokeBusShared> shared_;
    std::unique_ptr<Pipeline> pipe_;
    output::KaraokeBlock in_{}, out_{};
};

// A running worker thread; dropping it raises the stop flag and joins.
class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&& o) noexcept;
    ~WorkerThread();
    explicit operator bool() const { return thread_.joinable(); }

private:
    friend Result<WorkerThread> start_karaoke_worker(std::shared_ptr<WorkerLink> link);
    // Raises the stop flag, wakes the worker and joins it.
    void halt();
    std::shared_ptr<WorkerLink> link_;
    std::thread thread_;
};

// Starts "bnk-karaoke-ctl"; the system's error text when no thread can be made.
Result<WorkerThread> start_karaoke_worker(std::shared_ptr<WorkerLink> link);

}  // namespace bnk::engine::dsp::karaoke
