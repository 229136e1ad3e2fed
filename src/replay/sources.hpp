#pragma once
// Loopback capture sources: what the machine plays (everything but this program, one
// application's process tree, or the default output) captured on a thread of its own
// into a lock-free ring of stereo 48 kHz floats, and the process table that turns an
// executable name into the processes to capture.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/rectap.hpp"
#include "platform/clock.hpp"
#include "result.hpp"
#include "rt/spsc_ring.hpp"

namespace bnk::platform {
class AudioSystem;
class AudioEvent;
}  // namespace bnk::platform

namespace bnk::replay {

// Pids to their parent and lower-case executable name, from one snapshot.
struct ProcessTable {
    struct Entry {
        std::uint32_t parent = 0;
        std::string exe;
    };
    std::unordered_map<std::uint32_t, Entry> map;

    // Pids whose name equals `exe` (ASCII letters compared without case).
    std::vector<std::uint32_t> pids_of_exe(std::string_view exe) const;
    // The topmost process of the same executable for each pid; sorted, unique, 0 skipped.
    std::vector<std::uint32_t> root_pids(const std::vector<std::uint32_t>& pids) const;
};

// Empty when the snapshot cannot be taken.
ProcessTable snapshot_processes(platform::AudioSystem& audio);

enum class LoopbackTarget : std::uint32_t { Desktop = 0, App = 1, DefaultOutput = 2 };

inline constexpr std::size_t kLoopbackRingSamples = 192000;  // 2 s of stereo

// Rung by a capture thread when a packet arrives, so that a worker that sleeps while
// nothing plays wakes for it. Only the first packet after arming calls `ring`.
struct PacketBell {
    std::atomic<bool> armed{false};
    std::function<void()> ring;  // set before any capture is started
    void packet() {
        if (armed.load(std::memory_order_relaxed) && armed.exchange(false, std::memory_order_acq_rel) && ring) ring();
    }
};
// How long a start waits for the capture thread's report before giving up.
inline constexpr std::chrono::seconds kLoopbackOpenLimit{5};

// A running capture. Dropping it stops the thread.
class LoopbackSource final : public engine::LoopbackCapture {
public:
    struct Control {
        std::atomic<bool> stop{false};
        std::atomic<bool> ended{false};
        std::atomic<std::uint64_t> dropped{0};
        mutable std::mutex m;
        std::optional<std::string> error;
        // The stream's event, signalled by stop() so the thread need not wait out its time-out.
        std::shared_ptr<platform::AudioEvent> wake;
        // Told of every packet (may be null).
        std::shared_ptr<PacketBell> bell;
        // Frames the ring was given in all and when the newest reached the program, written
        // by the capture thread after each wake's packets (`seq` odd while it writes).
        std::atomic<std::uint64_t> seq{0};
        std::atomic<std::uint64_t> pushed{0};
        std::atomic<std::int64_t> pushed_ns{0};
    };

    LoopbackSource(LoopbackTarget target, std::uint32_t pid, rt::SampleReader ring, std::shared_ptr<Control> control,
                   std::thread thread);
    ~LoopbackSource() override;
    LoopbackSource(const LoopbackSource&) = delete;
    LoopbackSource& operator=(const LoopbackSource&) = delete;

    rt::SampleReader& reader() override { return ring_; }
    void stop() override;
    bool ended() const override { return control_->ended.load(std::memory_order_acquire); }
    std::optional<std::string> error() const override;
    std::uint32_t target() const override { return static_cast<std::uint32_t>(target_); }
    std::uint64_t dropped() const override { return control_->dropped.load(std::memory_order_relaxed); }
    std::optional<Stamp> newest() const override;
    std::uint32_t pid() const { return pid_; }

private:
    LoopbackTarget target_;
    std::uint32_t pid_;
    rt::SampleReader ring_;
    std::shared_ptr<Control> control_;
    std::thread thread_;
};

// Starts "bnk-loop-{name}" and returns once the stream runs, or with the error that
// kept it from opening. A thread that has not reported within `open_limit` is told to
// stop and left to end by itself. A capture with a bell is one a worker reads at its own
// pace: it is handed on in 40 ms rounds, not 20.
Result<std::unique_ptr<LoopbackSource>> start_loopback_capture(std::shared_ptr<platform::AudioSystem> audio,
                                                               std::uint32_t target, std::uint32_t pid,
                                                               const std::string& name,
                                                               platform::Nanos open_limit = kLoopbackOpenLimit,
                                                               std::shared_ptr<PacketBell> bell = nullptr);

}  // namespace bnk::replay
