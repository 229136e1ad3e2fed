#include "platform/clock.hpp"

#include <atomic>
#include <thread>

namespace bnk::platform {

SteadyTime SystemClock::steady_now() const {
    return std::chrono::time_point_cast<Nanos>(std::chrono::steady_clock::now());
}

SystemTime SystemClock::system_now() const {
    return std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now());
}

void SystemClock::sleep_for(Nanos d) { std::this_thread::sleep_for(d); }

bool SystemClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             SteadyTime deadline, const std::function<bool()>& pred) {
    // The latest time stands for "no deadline": an idle thread sleeps until notified.
    if (deadline == SteadyTime::max()) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_until(lock, deadline, pred);
}

namespace {
std::shared_ptr<Clock>& slot() {
    static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
    return c;
}
std::mutex& slot_mutex() {
    static std::mutex m;
    return m;
}
// Fast path for clock(): the raw pointer of the current slot value. The slot keeps
// every clock it ever held alive (tests swap clocks), so the pointer never dangles.
std::atomic<Clock*>& fast() {
    static std::atomic<Clock*> p{slot().get()};
    return p;
}
}  // namespace

Clock& clock() { return *fast().load(std::memory_order_acquire); }

std::shared_ptr<Clock> clock_ptr() {
    std::lock_guard g(slot_mutex());
    return slot();
}

void set_clock(std::shared_ptr<Clock> c) {
    static std::vector<std::shared_ptr<Clock>> retired;
    std::lock_guard g(slot_mutex());
    retired.push_back(slot());
    slot() = std::move(c);
    fast().store(slot().get(), std::memory_order_release);
}

}  // namespace bnk::platform
