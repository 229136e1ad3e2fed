#pragma once
// What the background pollers look at outside the program (endpoints, defaults, audio
// sessions, processes) and the program's own chains starting and stopping, as one
// generation number. A poller sleeps until the number moves, its own stop flag is set
// or a long backstop passes, instead of looking again every second or two.
//
// The audio backends bump it: the simulated machine on every scripted device, default,
// session and process change, PulseAudio on every change its subscription reports from
// other programs. The program bumps it when a chain starts or stops.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>
#include <atomic>

#include "platform/clock.hpp"

namespace bnk::platform {

// How long a poller sleeps when nothing tells it of a change: it covers what no
// notification reaches (a setting read on each pass, a lost notification).
inline constexpr Nanos kChangeBackstop = std::chrono::seconds(10);

class ChangeWatch {
public:
    // Keeps a waiter's mutex and condition variable registered; dropping it unregisters.
    // Never create or drop one while holding the waiter's own mutex.
    class Attachment {
    public:
        Attachment() = default;
        Attachment(Attachment&& o) noexcept : watch_(o.watch_), id_(o.id_) { o.watch_ = nullptr; }
        Attachment& operator=(Attachment&& o) noexcept;
        Attachment(const Attachment&) = delete;
        Attachment& operator=(const Attachment&) = delete;
        ~Attachment() { reset(); }
        void reset();

    private:
        friend class ChangeWatch;
        Attachment(ChangeWatch* w, std::uint64_t id) : watch_(w), id_(id) {}
        ChangeWatch* watch_ = nullptr;
        std::uint64_t id_ = 0;
    };

    std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Moves the generation and wakes every attached waiter. The waiter's mutex is taken
    // for a moment, so a wait that has just read the old number cannot miss the wake-up.
    void bump();
    // bump() wakes `cv` (waited on with `m`) from now on.
    [[nodiscard]] Attachment attach(std::mutex& m, std::condition_variable& cv);

    // Bumps when the scope ends: declared before a lock, the bump runs after it is released.
    struct BumpOnExit {
        ChangeWatch& watch;
        ~BumpOnExit() { watch.bump(); }
    };

private:
    struct Waiter {
        std::uint64_t id;
        std::mutex* m;
        std::condition_variable* cv;
    };
    void detach(std::uint64_t id);

    std::atomic<std::uint64_t> generation_{0};
    std::mutex waiters_m_;
    std::vector<Waiter> waiters_;
    std::uint64_t next_id_ = 1;
};

// The process-wide watch of the audio state.
ChangeWatch& audio_changes();

// Waits on `lock` and `cv` (attached to `watch`) until `done()` holds, the watch's
// generation differs from `seen`, or `deadline` passes; `seen` then holds the generation
// the caller is about to act on. True when `done()` held.
bool wait_for_change(Clock& clock, ChangeWatch& watch, std::unique_lock<std::mutex>& lock,
                     std::condition_variable& cv, std::uint64_t& seen, SteadyTime deadline,
                     const std::function<bool()>& done);

}  // namespace bnk::platform
