#include "platform/sim/sim_events.hpp"

#include <chrono>

namespace bnk::platform::sim {

void EventHub::wake_expired() {
    std::lock_guard g(m);
    const auto t = now();
    for (auto* e : events) e->wake_if_expired(t);
}

std::optional<std::int64_t> EventHub::earliest_deadline() {
    std::lock_guard g(m);
    const auto t = now();
    std::optional<std::int64_t> best;
    for (auto* e : events)
        if (auto d = e->deadline_after(t); d && (!best || *d < *best)) best = d;
    return best;
}

void EventHub::settle() {
    if (!sim) return;
    // A stream thread that never comes back (stuck in a callback) must not hang a
    // test for ever; 5 s of real time is far beyond any block's work.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        {
            std::lock_guard g(m);
            // An owed event is settled once the thread that serves it waits on it again
            // or sleeps on the simulated clock; the thread driving the time serves none.
            // Counting sleepers instead would let an unrelated thread's sleep pass for it.
            // A thread that serves several events waits on one of them: blocked on any
            // of the machine's events, it has settled them all.
            const auto self = std::this_thread::get_id();
            std::vector<std::thread::id> blocked;
            const auto t = now();
            for (SimEvent* e : events)
                if (e->idle(t)) blocked.push_back(e->server());
            const bool busy = std::any_of(events.begin(), events.end(), [&](SimEvent* e) {
                if (!e->pending()) return false;
                const auto id = e->server();
                return id != self && !sim->is_sleeping(id) && std::find(blocked.begin(), blocked.end(), id) == blocked.end();
            });
            if (!busy) return;
        }
        if (std::chrono::steady_clock::now() > give_up) return;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

}  // namespace bnk::platform::sim
