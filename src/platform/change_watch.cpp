#include "platform/change_watch.hpp"

#include <algorithm>

namespace bnk::platform {

ChangeWatch::Attachment& ChangeWatch::Attachment::operator=(Attachment&& o) noexcept {
    if (this != &o) {
        reset();
        watch_ = o.watch_;
        id_ = o.id_;
        o.watch_ = nullptr;
    }
    return *this;
}

void ChangeWatch::Attachment::reset() {
    if (watch_) watch_->detach(id_);
    watch_ = nullptr;
}

void ChangeWatch::bump() {
    generation_.fetch_add(1, std::memory_order_acq_rel);
    std::lock_guard g(waiters_m_);
    for (const auto& w : waiters_) {
        // Between a waiter's check of the generation and its sleep it holds its mutex:
        // taking it here orders this wake-up after that sleep has begun.
        { std::lock_guard l(*w.m); }
        w.cv->notify_all();
    }
}

ChangeWatch::Attachment ChangeWatch::attach(std::mutex& m, std::condition_variable& cv) {
    std::lock_guard g(waiters_m_);
    const std::uint64_t id = next_id_++;
    waiters_.push_back({id, &m, &cv});
    return Attachment(this, id);
}

void ChangeWatch::detach(std::uint64_t id) {
    std::lock_guard g(waiters_m_);
    std::erase_if(waiters_, [id](const Waiter& w) { return w.id == id; });
}

ChangeWatch& audio_changes() {
    // Never destroyed: detached threads may still hold attachments at exit.
    static auto* watch = new ChangeWatch;
    return *watch;
}

bool wait_for_change(Clock& clock, ChangeWatch& watch, std::unique_lock<std::mutex>& lock,
                     std::condition_variable& cv, std::uint64_t& seen, SteadyTime deadline,
                     const std::function<bool()>& done) {
    clock.wait_until(lock, cv, deadline, [&] { return done() || watch.generation() != seen; });
    seen = watch.generation();
    return done();
}

}  // namespace bnk::platform
