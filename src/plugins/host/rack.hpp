#pragma once
// The rack records of the host: the command side's HostSlots inside the HostRack, the
// audio thread's AudioSlots, the two shared cells that link them, and the two channels
// over which the AudioSlots move whole between the main thread and the audio thread.
#include "plugins/host/mapping.hpp"
#include "plugins/host/unit.hpp"

#include "platform/editor_windows.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore.h>
#include <string>
#include <vector>

namespace bnk::plugins::host {

inline constexpr std::size_t kMaxSlots = 8;
inline constexpr std::size_t kBypassLineLength = 48001;
inline constexpr std::uint32_t kMaxBypassDelay = 48000;

// A bounded single-producer single-consumer ring of small records. Never blocks, never
// allocates after construction; a push into a full ring fails.
template <class T, std::size_t N>
class SpscRing {
public:
    bool push(const T& v) {
        std::size_t head = head_.load(std::memory_order_relaxed);
        std::size_t next = (head + 1) % N;
        if (next == tail_.load(std::memory_order_acquire)) return false;
        items_[head] = v;
        head_.store(next, std::memory_order_release);
        return true;
    }
    bool pop(T& out) {
        if (!peek(out)) return false;
        drop_front();
        return true;
    }
    // The consumer's look at the oldest entry, which stays until drop_front.
    bool peek(T& out) const {
        std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        out = items_[tail];
        return true;
    }
    void drop_front() {
        std::size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return;
        tail_.store((tail + 1) % N, std::memory_order_release);
    }

private:
    std::array<T, N> items_{};
    std::atomic<std::size_t> head_{0};
    std::atomic<std::size_t> tail_{0};
};

// A plug-in's parameter changes between the command side and the audio thread:
// (parameter id, value), 256 entries (the ring keeps one place free).
using ParamRing = SpscRing<std::pair<std::uint32_t, double>, 257>;

// The changes on their way into a plug-in, counted as they go in and once the plug-in's
// call that took them has returned, so that its state is read only after it holds every
// change already acknowledged.
struct ParamQueue {
    ParamRing ring;
    std::atomic<std::uint64_t> queued{0};   // by the command side
    std::atomic<std::uint64_t> applied{0};  // by the audio thread

    // Command side (one producer at a time); a full ring drops the change.
    bool push(std::uint32_t id, double value) {
        // Counted first, so that `applied` never runs ahead of it.
        queued.fetch_add(1, std::memory_order_acq_rel);
        if (ring.push({id, value})) return true;
        queued.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    // Audio side: `n` entries taken from the ring are now in the plug-in.
    void taken(std::uint64_t n) noexcept {
        if (n != 0) applied.fetch_add(n, std::memory_order_release);
    }
    bool settled() const { return applied.load(std::memory_order_acquire) >= queued.load(std::memory_order_acquire); }
};

// Shared by a slot's two records: relaxed atomics suffice.
struct SlotCells {
    std::atomic<bool> bypass{false};
    std::atomic<std::uint32_t> latency{0};
};

struct DelayLine {
    std::vector<float> samples;
    std::size_t pos = 0;
    std::uint32_t delay = 0;
};

// The audio thread's record of one slot. Everything it needs per block is allocated here.
struct AudioSlot {
    AudioSlot(std::unique_ptr<PluginProcessor> processor, std::shared_ptr<SlotCells> cells, std::uint32_t key,
              std::uint64_t plugin_inputs, std::uint64_t plugin_outputs, unsigned rack_channels, bool left_only);
    ~AudioSlot();
    AudioSlot(const AudioSlot&) = delete;
    AudioSlot& operator=(const AudioSlot&) = delete;

    std::vector<std::vector<float>> inputs;
    std::vector<std::vector<float>> outputs;
    std::vector<const float*> input_ptrs;
    std::vector<float*> output_ptrs;
    std::vector<DelayLine> lines;
    std::unique_ptr<PluginProcessor> processor;
    std::shared_ptr<SlotCells> cells;
    std::uint32_t key = 0;
    bool left_only = false;
    bool processing = false;
};

using SlotList = std::vector<std::unique_ptr<AudioSlot>>;

struct AudioCommand {
    enum class Kind : std::uint8_t { TakeBack, Install, Quit };
    Kind kind = Kind::TakeBack;
    std::uint64_t token = 0;    // TakeBack and Quit: echoed in the answer
    SlotList* list = nullptr;   // Install: the new rack (ownership moves)
};

struct AudioReturn {
    std::uint64_t token = 0;    // 0: slots the audio thread discarded, for the main thread to free
    SlotList* list = nullptr;   // ownership moves; may be null for "no slots"
};

// The two channels between the command side and the audio thread. The audio side only
// pushes and pops lock-free and posts a semaphore; only the main thread waits.
class AudioLink {
public:
    AudioLink();
    ~AudioLink();
    AudioLink(const AudioLink&) = delete;
    AudioLink& operator=(const AudioLink&) = delete;

    // Command side.
    bool send(const AudioCommand& c) { return commands_.push(c); }
    // Waits until an answer is available or the time-out passes.
    bool receive(AudioReturn& out, std::chrono::milliseconds timeout);
    bool try_receive(AudioReturn& out) { return returns_.pop(out); }

    // Audio side.
    bool try_command(AudioCommand& out) { return commands_.pop(out); }
    bool answer(const AudioReturn& r);

private:
    SpscRing<AudioCommand, 64> commands_;
    SpscRing<AudioReturn, 64> returns_;
    sem_t ready_;
};

struct HostSlot {
    bool editor_open = false;
    std::uint64_t window = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string kind;
    std::string path;
    std::string uid;
    std::string fold;
    std::uint32_t key = 0;
    bool bypass = false;
    std::string name;
    std::string vendor;
    std::unique_ptr<PluginUnit> unit;
    std::shared_ptr<SlotCells> cells;
    std::uint64_t inputs = 0;
    std::uint64_t outputs = 0;
    std::uint32_t param_count = 0;
    bool has_editor = false;
};

using EmitLine = std::function<void(const nlohmann::json&)>;

class HostRack {
public:
    HostRack(std::shared_ptr<AudioLink> link, std::shared_ptr<PluginAudioMapping> mapping, unsigned channels,
             EmitLine emit);
    ~HostRack();
    HostRack(const HostRack&) = delete;
    HostRack& operator=(const HostRack&) = delete;

    Status take_back_rack();
    void hand_back_rack();
    void sum_latency();
    // Frees what the audio thread discarded, and re-installs slots whose take-back
    // answer arrived only after its wait had given up (so they are not lost).
    void collect_returns();

    HostSlot* find(std::uint32_t key);
    Result<std::vector<std::uint8_t>> slot_save_state(std::uint32_t key);
    // Gives the audio thread a moment to hand the changes queued so far to the plug-ins of
    // the rack (or of slot `key` alone), so a state read next holds them: a bypassed slot
    // and a rack without blocks get them between blocks.
    void await_params(std::optional<std::uint32_t> key = std::nullopt);
    Result<ParamInfo> slot_set_param(std::uint32_t key, std::uint32_t id, double value);
    // The control-call marker: which slot's plug-in the main thread is calling.
    void mark(std::uint32_t key) { mapping_->i32(layout::kSlotControlOff).store(static_cast<std::int32_t>(key)); }
    void unmark() { mapping_->i32(layout::kSlotControlOff).store(-1); }

    // Sends Quit and waits up to `timeout` for the slots; true when they came back.
    bool quit_audio(std::chrono::milliseconds timeout);

    void emit(const nlohmann::json& line) const { emit_(line); }
    unsigned channels() const { return channels_; }
    PluginAudioMapping& mapping() const { return *mapping_; }

    // Destroys a removed slot: closes its editor without an event.
    void drop_host_slot(std::unique_ptr<HostSlot> slot);
    // Destroys the held AudioSlot of a slot (the one sharing its cells).
    void drop_held(const std::shared_ptr<SlotCells>& cells);

    std::vector<std::unique_ptr<AudioSlot>> held;
    std::vector<std::unique_ptr<HostSlot>> slots;
    std::chrono::milliseconds take_back_timeout{5000};
    // The editors' windows, opened at the first editor request.
    std::unique_ptr<platform::EditorWindows> windows;

private:
    bool wait_for_answer(std::uint64_t token, std::chrono::milliseconds timeout);

    std::shared_ptr<AudioLink> link_;
    std::shared_ptr<PluginAudioMapping> mapping_;
    unsigned channels_;
    EmitLine emit_;
    std::uint64_t next_token_ = 1;
};

std::string describe_adaptation(unsigned rack_channels, const HostSlot& slot);

}  // namespace bnk::plugins::host
