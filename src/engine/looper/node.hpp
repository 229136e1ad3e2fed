#pragma once
// The looper's place in the engine: the command port that the looper module sends
// through (with the objects parked while no audio thread runs), the meters the audio
// thread publishes, and the per-run real-time node that polls the commands, feeds the
// player and leaves the looper, instrument and click blocks for the mixes.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "engine/instrument/mod.hpp"
#include "engine/looper/player.hpp"
#include "result.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::engine::instrument {
class AmpModel;
class Convolver;
class InstrumentChain;
}  // namespace bnk::engine::instrument

namespace bnk::engine::looper {

inline constexpr std::size_t kCommandSlots = 128;
inline constexpr std::size_t kReturnSlots = 32;
inline constexpr std::string_view kBusy = "The looper is busy; try again.";

// The instrument side's objects travel through the same rings; the instrument input
// module derives its input, amp model and cabinet from this.
class LooperObject {
public:
    virtual ~LooperObject() = default;
};

// The instrument capture as the node pulls it: one block per call, false when no audio
// arrived; `latency` in samples.
class InstrumentInputNode : public LooperObject {
public:
    virtual bool pull(std::span<float> block) noexcept = 0;
    virtual std::uint32_t latency() const noexcept = 0;
};

using InstrumentParams = engine::instrument::InstrumentParamBlock;

// An amp model or a convolver (none: take the playing one out) in the holder it travels
// in. The audio thread hands the object it replaces back in the holder that brought that
// one, so it never allocates; the holder in use is handed back, parked, at a run's end.
struct AmpModelObject final : LooperObject {
    std::unique_ptr<engine::instrument::AmpModel> model;
    AmpModelObject();
    ~AmpModelObject() override;
};

struct CabinetObject final : LooperObject {
    std::unique_ptr<engine::instrument::Convolver> convolver;
    CabinetObject();
    ~CabinetObject() override;
};

struct Routing {
    std::uint64_t compensation = 0;  // extra samples
    float looper_gain = 0.0f;
    float instrument_gain = 0.0f;
    std::uint8_t input = 0;  // 0 voice, 1 voice before effects, 2 instrument, 3 voice and instrument
    bool looper_enabled = false;
    bool instrument_on = false;
    bool operator==(const Routing&) const = default;
};

enum class ObjectKind : std::uint8_t { Player = 0, Instrument = 1, AmpModel = 2, Cabinet = 3 };

struct LooperCommand {
    enum class Kind : std::uint8_t {
        Config, TrackOp, StopAll, PlayAll, UndoAll, RedoAll, ClearAll,
        InstallLooper, InstallInstrument, SetAmpModel, SetCab, InstrumentParams, Routing
    };
    Kind kind = Kind::StopAll;
    LoopSettings config{};
    LooperOp op = LooperOp::Cycle;
    std::uint8_t track = 0;
    std::unique_ptr<LoopPlayer> player;
    std::unique_ptr<LooperObject> object;
    looper::InstrumentParams instrument{};
    looper::Routing routing{};
};

// One object handed back by the audio thread, to be parked (it survives a restart).
struct LooperReturn {
    ObjectKind kind = ObjectKind::Player;
    std::unique_ptr<LoopPlayer> player;
    std::unique_ptr<LooperObject> object;
    bool park = false;  // handed back at the end of a run, not replaced
};

// What the audio thread publishes each block, one aligned word per field.
struct LooperMeters {
    std::atomic<bool> running{false};  // an audio thread holds the node
    std::atomic<std::uint64_t> clock{0};
    std::atomic<std::uint32_t> compensation{0};
    std::atomic<std::uint32_t> cost_us{0};
    // The instrument chain's peaks, cost, capture fill (as its latency) and whether audio came.
    engine::instrument::InstrumentFigures instrument;
    // The capture clock pair: the player's clock at a block's start and the monotonic
    // time in µs at which that block was captured. Read with capture_pair().
    std::atomic<std::uint32_t> pair_seq{0};
    std::atomic<std::uint64_t> pair_frames{0};
    std::atomic<std::uint64_t> pair_us{0};

    void publish_pair(std::uint64_t frames, std::uint64_t us) noexcept;
    // None until the audio thread has stamped one.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> capture_pair() const noexcept;
};

class EngineLooper;

// The engine's looper port, under its own lock (the port lock).
class LooperPort {
public:
    LooperPort();

    // Sends one command (caller holds lock()): to the running audio thread, or applied
    // at once to the parked objects. Refused with kBusy when the ring is full.
    Status send(LooperCommand cmd);
    // Drops or parks what the audio side handed back (caller holds lock()).
    void drain_looper_returns();
    // Whether an audio thread holds the ring (caller holds lock()).
    bool engine_attached();

    // Engine start: a fresh ring primed with the stored settings and parked objects,
    // and the run's node. Engine stop (after the audio thread has ended): drain and let go.
    std::unique_ptr<EngineLooper> attach();
    void detach();

    std::mutex& lock() { return m_; }
    const std::shared_ptr<LooperMeters>& meters() const { return meters_; }
    // The parked player (tests and the looper's status handle).
    LoopPlayer* parked_player() { return parked_player_.get(); }

private:
    void apply_parked(LooperCommand& cmd);
    static LooperCommand keep_copy(const LooperCommand& c);

    std::mutex m_;
    rt::SpscProducer<LooperCommand> commands_;
    rt::SpscConsumer<LooperReturn> returns_;
    std::optional<LooperCommand> last_config_, last_instrument_, last_routing_;
    std::unique_ptr<LoopPlayer> parked_player_;
    std::unique_ptr<LooperObject> parked_instrument_, parked_amp_, parked_cab_;
    std::shared_ptr<LooperMeters> meters_ = std::make_shared<LooperMeters>();
};

// The run's real-time node, owned by the capture loop.
class EngineLooper {
public:
    EngineLooper(rt::SpscConsumer<LooperCommand> commands, rt::SpscProducer<LooperReturn> returns,
                 std::shared_ptr<LooperMeters> meters);
    ~EngineLooper();
    EngineLooper(const EngineLooper&) = delete;
    EngineLooper& operator=(const EngineLooper&) = delete;

    void poll_commands() noexcept;
    // Whether this block's recording needs the voice before its effects.
    bool wants_pre_fx() const noexcept;
    // One block: `voice` the processed voice, `pre_fx` the voice before its effects (may
    // be empty); latencies in samples; `tempo` the music tempo; `now_us` the capture time.
    void process_block(std::span<const float> voice, std::span<const float> pre_fx, std::uint32_t voice_latency,
                       std::uint32_t pre_fx_latency, float tempo, std::uint64_t now_us) noexcept;

    bool ran() const noexcept { return ran_; }
    bool instrument_produced() const noexcept { return instrument_produced_; }
    bool click_present() const noexcept { return click_present_; }
    const float* output() const noexcept { return out_.data(); }
    const float* click() const noexcept { return click_.data(); }
    const float* instrument() const noexcept { return instrument_.data(); }
    float looper_gain() const noexcept { return routing_.looper_gain; }
    float instrument_gain() const noexcept { return routing_.instrument_gain; }
    LoopPlayer* player() noexcept { return player_.get(); }

private:
    void apply(LooperCommand& cmd) noexcept;
    void retire(ObjectKind kind, std::unique_ptr<LoopPlayer> player, std::unique_ptr<LooperObject> object) noexcept;

    rt::SpscConsumer<LooperCommand> commands_;
    rt::SpscProducer<LooperReturn> returns_;
    std::shared_ptr<LooperMeters> meters_;
    std::unique_ptr<LoopPlayer> player_;
    // amp_ and cab_ are the holders whose objects the chain now runs (empty meanwhile).
    std::unique_ptr<LooperObject> instrument_input_, amp_, cab_;
    std::unique_ptr<engine::instrument::InstrumentChain> chain_;
    InstrumentParams instrument_params_{};
    Routing routing_{};
    std::array<float, kBlock> in_{}, out_{}, click_{}, instrument_{};
    bool parking_ = false;
    bool ran_ = false, instrument_produced_ = false, click_present_ = false, forced_mute_ = false;
};

}  // namespace bnk::engine::looper
