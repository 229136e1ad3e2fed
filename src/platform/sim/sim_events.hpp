#pragma once
// The simulated machine's stream events: auto-reset, waiting on the machine's time, and
// the hub that lets the machine wait until the threads it woke are blocked again.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::platform::sim {

class SimEvent;

// Registry of the machine's events: wakes time-outs when the simulated time moves
// and lets the machine wait until the threads it woke are blocked again.
struct EventHub {
    std::shared_ptr<Clock> clock;
    SimClock* sim = nullptr;
    std::mutex m;
    std::vector<SimEvent*> events;

    std::int64_t now() const { return clock->steady_now().time_since_epoch().count(); }
    void wake_expired();
    // Waits until every thread the machine woke is blocked again: in a wait on one of
    // its events, or asleep on the simulated clock.
    void settle();
    std::optional<std::int64_t> earliest_deadline();
};

// Lock order: hub.m before an event's own lock; an event's thread never takes hub.m
// while holding its own lock.
class SimEvent final : public AudioEvent {
public:
    explicit SimEvent(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {
        std::lock_guard g(hub_->m);
        hub_->events.push_back(this);
    }
    ~SimEvent() override {
        std::lock_guard g(hub_->m);
        std::erase(hub_->events, this);
    }

    void signal() override {
        std::lock_guard g(m_);
        signalled_ = true;
        // The thread that serves this event owes the machine a return to its wait.
        if (served_) owed_.store(true);
        cv_.notify_all();
    }

    bool wait(Nanos timeout) override {
        std::unique_lock lk(m_);
        if (signalled_) {
            signalled_ = false;
            return true;
        }
        // About to block: whatever the machine woke us for has been handled.
        owed_.store(false);
        server_ = std::this_thread::get_id();
        deadline_ = hub_->now() + timeout.count();
        waiting_ = true;
        served_ = true;
        if (hub_->sim) {
            cv_.wait(lk, [&] { return signalled_ || hub_->now() >= deadline_; });
        } else {
            cv_.wait_for(lk, timeout, [&] { return signalled_; });
        }
        waiting_ = false;
        const bool got = signalled_;
        signalled_ = false;
        return got;
    }

    // Hub lock held.
    void wake_if_expired(std::int64_t now) {
        std::lock_guard g(m_);
        if (waiting_ && now >= deadline_) {
            owed_.store(true);
            cv_.notify_all();
        }
    }
    std::optional<std::int64_t> deadline_after(std::int64_t now) {
        std::lock_guard g(m_);
        if (waiting_ && deadline_ > now) return deadline_;
        return std::nullopt;
    }
    // The thread starting a stream is the one that will wait on its event: from now on
    // it owes the machine a first wait, even if it is slow to get there.
    void expect_server() {
        std::lock_guard g(m_);
        if (waiting_) return;
        served_ = true;
        server_ = std::this_thread::get_id();
        owed_.store(true);
    }
    // The stream is lost: its thread finds out at its next read or period.
    void release_pending() { owed_.store(false); }
    // The owning stream stopped: nobody will come back to this event for the machine. A
    // wake sent after that (a stop's wake reaching a thread that already left) owes it
    // nothing either, until a thread waits here again or the stream starts again; else
    // every later step would wait for a thread that is gone.
    void stream_stopped() {
        std::lock_guard g(m_);
        served_ = false;
        owed_.store(false);
    }
    bool pending() const { return owed_.load(); }
    bool blocked() {
        std::lock_guard g(m_);
        return waiting_;
    }
    // Its thread waits here with nothing to wake it: not signalled, deadline ahead.
    bool idle(std::int64_t now) {
        std::lock_guard g(m_);
        return waiting_ && !signalled_ && now < deadline_;
    }
    std::thread::id server() {
        std::lock_guard g(m_);
        return server_;
    }

private:
    std::shared_ptr<EventHub> hub_;
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_ = false;
    bool waiting_ = false;
    bool served_ = false;
    std::thread::id server_;
    std::int64_t deadline_ = 0;
    std::atomic<bool> owed_{false};
};

}  // namespace bnk::platform::sim
