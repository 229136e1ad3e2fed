// The program's main loop for the sound library (see pulse_loop.hpp).
#include "platform/linux/pulse_loop.hpp"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "log/threads.hpp"
#include "platform/lateness.hpp"

namespace bnk::platform::pulse {

namespace {

// The library marks a timeval on the monotonic clock with this bit in tv_usec; one
// without it is on the wall clock.
constexpr suseconds_t kMonotonicMark = static_cast<suseconds_t>(1) << 30;

std::int64_t nsec_of(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t usec_of(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// A timeval as a monotonic time in microseconds.
std::int64_t deadline_of(const timeval& tv) {
    // The mark is bit 30, worth 1,073,741,824, and a normal tv_usec stays below 1,000,000, so the
    // two never overlap: the bit can be tested and masked off without touching the microseconds.
    const bool monotonic = (tv.tv_usec & kMonotonicMark) != 0;
    const std::int64_t at = static_cast<std::int64_t>(tv.tv_sec) * 1'000'000 + (tv.tv_usec & ~kMonotonicMark);
    if (monotonic) return at;
    // The distance from the wall clock's now is laid onto the monotonic clock: a time 5 s ahead
    // becomes monotonic now plus 5 s. It is worked out once, when the timer is armed, so a later
    // step of the wall clock does not move the deadline.
    return usec_of(CLOCK_MONOTONIC) + (at - usec_of(CLOCK_REALTIME));
}

short poll_events_of(pa_io_event_flags_t f) {
    return static_cast<short>((f & PA_IO_EVENT_INPUT ? POLLIN : 0) | (f & PA_IO_EVENT_OUTPUT ? POLLOUT : 0) |
                              (f & PA_IO_EVENT_ERROR ? POLLERR : 0) | (f & PA_IO_EVENT_HANGUP ? POLLHUP : 0));
}

// POLLNVAL counts as an error, so the callback hears of a descriptor that is not open; poll
// reports it, like POLLERR and POLLHUP, whether or not it was asked for.
pa_io_event_flags_t io_flags_of(short revents) {
    return static_cast<pa_io_event_flags_t>(
        (revents & POLLIN ? PA_IO_EVENT_INPUT : 0) | (revents & POLLOUT ? PA_IO_EVENT_OUTPUT : 0) |
        (revents & (POLLERR | POLLNVAL) ? PA_IO_EVENT_ERROR : 0) | (revents & POLLHUP ? PA_IO_EVENT_HANGUP : 0));
}

}  // namespace

// Owned by the loop's io_ list. Freeing only sets dead; the memory stays until reap(), so a
// callback may free its own event or another while dispatch() is still walking the list.
struct Loop::IoEvent {
    Loop* loop;
    int fd;
    pa_io_event_flags_t events;
    pa_io_event_cb_t cb;
    void* ud;
    pa_io_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
    int slot = -1;  // its place in the poll set, none until the set is made again
};

struct Loop::TimeEvent {
    Loop* loop;
    bool enabled = false;
    timeval tv{};  // as given, handed back to the callback
    std::int64_t deadline = 0;
    // The round in which the timer was last armed; dispatch_timers() runs it only in a later one.
    std::uint64_t armed = 0;
    pa_time_event_cb_t cb;
    void* ud;
    pa_time_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

struct Loop::DeferEvent {
    Loop* loop;
    // Enabled from the start, and counted in enabled_defers_ for as long as it is both enabled and
    // alive.
    bool enabled = true;
    pa_defer_event_cb_t cb;
    void* ud;
    pa_defer_event_destroy_cb_t destroy = nullptr;
    bool dead = false;
};

// The library's view of the loop. Its event types are opaque to it: ours stand behind them.
struct Api {
    static Loop& loop(pa_mainloop_api* a) { return *static_cast<Loop*>(a->userdata); }
    static Loop::IoEvent* io(pa_io_event* e) { return reinterpret_cast<Loop::IoEvent*>(e); }
    static Loop::TimeEvent* time(pa_time_event* e) { return reinterpret_cast<Loop::TimeEvent*>(e); }
    static Loop::DeferEvent* defer(pa_defer_event* e) { return reinterpret_cast<Loop::DeferEvent*>(e); }

    static pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events, pa_io_event_cb_t cb,
                               void* ud) {
        Loop& l = loop(a);
        auto* e = new Loop::IoEvent{&l, fd, events, cb, ud};
        l.io_.push_back(e);
        l.rebuild_ = true;
        l.changed();
        return reinterpret_cast<pa_io_event*>(e);
    }
    static void io_enable(pa_io_event* pe, pa_io_event_flags_t events) {
        auto* e = io(pe);
        // An unchanged mask returns before changed(), so repeating the same request does not wake
        // a sleeping loop.
        if (e->dead || e->events == events) return;
        e->events = events;
        // The kernel only writes back what it saw, so the poll set can change in place.
        if (e->slot >= 0) e->loop->fds_[static_cast<std::size_t>(e->slot)].events = poll_events_of(events);
        else e->loop->rebuild_ = true;
        e->loop->changed();
    }
    static void io_free(pa_io_event* pe) {
        auto* e = io(pe);
        if (e->dead) return;
        // Marked now, deleted by reap(). The rebuild takes the descriptor out of the poll set
        // before the next poll.
        e->dead = true;
        ++e->loop->dead_;
        e->loop->rebuild_ = true;
        e->loop->changed();
    }
    static void io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb) { io(e)->destroy = cb; }

    // A null time disarms the timer and leaves the old deadline unused. Armed from a callback, the
    // timer carries the current round's number and waits; armed between rounds, it is ready for
    // the next, as dispatch() raises round_ first.
    static void arm(Loop::TimeEvent& e, const timeval* tv) {
        e.enabled = tv != nullptr;
        if (!tv) return;
        e.tv = *tv;
        e.deadline = deadline_of(*tv);
        e.armed = e.loop->round_;
    }
    static pa_time_event* time_new(pa_mainloop_api* a, const timeval* tv, pa_time_event_cb_t cb, void* ud) {
        Loop& l = loop(a);
        auto* e = new Loop::TimeEvent{&l};
        e->cb = cb;
        e->ud = ud;
        arm(*e, tv);
        l.timers_.push_back(e);
        if (e->enabled) l.changed();
        return reinterpret_cast<pa_time_event*>(e);
    }
    static void time_restart(pa_time_event* pe, const timeval* tv) {
        auto* e = time(pe);
        if (e->dead) return;
        arm(*e, tv);
        // Disarming wakes nobody: at worst the loop wakes at the old deadline, finds nothing due
        // and sleeps again.
        if (e->enabled) e->loop->changed();
    }
    static void time_free(pa_time_event* pe) {
        auto* e = time(pe);
        if (e->dead) return;
        e->dead = true;
        // timeout_ms() and dispatch_timers() test enabled but not dead, so a freed timer must be
        // disabled here as well.
        e->enabled = false;
        ++e->loop->dead_;
    }
    static void time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb) { time(e)->destroy = cb; }

    static pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* ud) {
        Loop& l = loop(a);
        auto* e = new Loop::DeferEvent{&l};
        e->cb = cb;
        e->ud = ud;
        l.defers_.push_back(e);
        ++l.enabled_defers_;
        l.changed();
        return reinterpret_cast<pa_defer_event*>(e);
    }
    static void defer_enable(pa_defer_event* pe, int b) {
        auto* e = defer(pe);
        if (e->dead || e->enabled == (b != 0)) return;
        e->enabled = b != 0;
        // The count must match the enabled events exactly: while it is above zero, iterate() does
        // not poll and dispatch() runs neither timers nor io.
        e->loop->enabled_defers_ += e->enabled ? 1 : -1;
        if (e->enabled) e->loop->changed();
    }
    static void defer_free(pa_defer_event* pe) {
        auto* e = defer(pe);
        if (e->dead) return;
        // A freed event leaves the count at once; otherwise the loop would go on skipping its poll
        // for work that can no longer run.
        if (e->enabled) --e->loop->enabled_defers_;
        e->enabled = false;
        e->dead = true;
        ++e->loop->dead_;
    }
    static void defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb) { defer(e)->destroy = cb; }

    static void quit(pa_mainloop_api* a, int value) { loop(a).quit(value); }
};

Loop::Loop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    api_.userdata = this;
    api_.io_new = &Api::io_new;
    api_.io_enable = &Api::io_enable;
    api_.io_free = &Api::io_free;
    api_.io_set_destroy = &Api::io_set_destroy;
    api_.time_new = &Api::time_new;
    api_.time_restart = &Api::time_restart;
    api_.time_free = &Api::time_free;
    api_.time_set_destroy = &Api::time_set_destroy;
    api_.defer_new = &Api::defer_new;
    api_.defer_enable = &Api::defer_enable;
    api_.defer_free = &Api::defer_free;
    api_.defer_set_destroy = &Api::defer_set_destroy;
    api_.quit = &Api::quit;
}

Loop::~Loop() {
    clear();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Needs a loop that is not running, since it deletes events that iterate() would be using;
// ThreadedLoop joins its thread before calling it.
void Loop::clear() {
    // A destroy callback may free another event: everything is marked first, then reaped.
    for (auto* e : io_)
        if (!e->dead) Api::io_free(reinterpret_cast<pa_io_event*>(e));
    for (auto* e : timers_)
        if (!e->dead) Api::time_free(reinterpret_cast<pa_time_event*>(e));
    for (auto* e : defers_)
        if (!e->dead) Api::defer_free(reinterpret_cast<pa_defer_event*>(e));
    reap();
}

// A loop that is awake needs no poke, because it works out its poll set and timeout again before
// it sleeps. Under ThreadedLoop the lock is held from that work until the poll hook lets go, so a
// change made with the lock held falls either before it or during the sleep.
void Loop::changed() {
    if (!sleeping_.load() || owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    poked_.store(true);
    wakeup();
}

// An eventfd adds up what is written, so several wakeups before the loop looks are cleared by one
// read.
void Loop::wakeup() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_fd_, &one, sizeof one);
}

void Loop::quit(int value) {
    // Stored before the flag, so that run() finds the value once it sees the loop quitting.
    retval_ = value;
    quit_.store(true);
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) wakeup();
}

// Also ends when the poll fails with anything but EINTR; the result is then whatever retval_ held.
int Loop::run() {
    while (iterate() >= 0) {
    }
    return retval_;
}

void Loop::rebuild() {
    fds_.clear();
    // The wake descriptor is always entry 0, where iterate() looks for it; events therefore have
    // slots from 1 up.
    fds_.push_back(pollfd{wake_fd_, POLLIN, 0});
    for (auto* e : io_) {
        if (e->dead) {
            e->slot = -1;
            continue;
        }
        e->slot = static_cast<int>(fds_.size());
        fds_.push_back(pollfd{e->fd, poll_events_of(e->events), 0});
    }
    rebuild_ = false;
}

// Gives poll's timeout: -1 with no timer enabled, 0 when one is already due, else the time left in
// whole milliseconds. With 1,500 us left, (1500 + 999) / 1000 gives 2; with exactly 1,000 it gives
// 1.
int Loop::timeout_ms() const {
    std::int64_t nearest = std::numeric_limits<std::int64_t>::max();
    for (const auto* t : timers_)
        if (t->enabled) nearest = std::min(nearest, t->deadline);
    if (nearest == std::numeric_limits<std::int64_t>::max()) return -1;
    const std::int64_t left = nearest - usec_of(CLOCK_MONOTONIC);
    if (left <= 0) return 0;
    // Rounded up: a timer never runs early.
    return static_cast<int>(std::min<std::int64_t>((left + 999) / 1000, std::numeric_limits<int>::max()));
}

int Loop::iterate() {
    // Lets changed() and quit() recognise calls made from callbacks on this thread, which need no
    // write to the eventfd.
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (quit_.load()) return -1;
    // Deferred work runs without a poll (and without letting go of the lock), as the
    // library's loop runs it: every message sent is deferred work.
    polled_ = 0;
    if (enabled_defers_ == 0) {
        if (rebuild_) rebuild();
        int timeout = timeout_ms();
        // A change made elsewhere after the set was made, and before the loop was seen asleep.
        sleeping_.store(true);
        if (poked_.exchange(false)) timeout = 0;
        polled_ =
            hook_ ? hook_(fds_.data(), fds_.size(), timeout, hook_ud_) : ::poll(fds_.data(), fds_.size(), timeout);
        sleeping_.store(false);
        poked_.store(false);
        if (polled_ < 0) {
            // A signal only cuts the sleep short: the round goes on with no io to report, and
            // timers that are due still run.
            if (errno != EINTR) return -1;
            polled_ = 0;
        }
        if (fds_[0].revents) {
            std::uint64_t v;
            // Empties the counter; left readable, it would make each following poll return at
            // once.
            [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
            fds_[0].revents = 0;
            // From here polled_ counts io events alone, so a mere wakeup gives 0 and dispatch()
            // skips the io list.
            --polled_;
        }
    }
    dispatch();
    reap();
    return quit_.load() ? -1 : 0;
}

void Loop::dispatch() {
    ++round_;
    // Deferred work runs alone, as the library's loop runs it (newest first, as io events
    // below); the next round polls.
    if (enabled_defers_ > 0) {
        // Walking down by index stands up to callbacks that change the list: new events are
        // appended behind the index and wait for the next round, and freed ones keep their place
        // until reap().
        for (std::size_t i = defers_.size(); i-- > 0 && !quit_.load();) {
            auto* e = defers_[i];
            if (!e->dead && e->enabled) e->cb(&api_, reinterpret_cast<pa_defer_event*>(e), e->ud);
        }
        return;
    }
    dispatch_timers();
    if (polled_ <= 0) return;
    for (std::size_t i = io_.size(); i-- > 0 && !quit_.load();) {
        auto* e = io_[i];
        // An event made by a timer callback in this same round has no slot yet, and so no poll
        // result to read.
        if (e->dead || e->slot < 0) continue;
        auto& p = fds_[static_cast<std::size_t>(e->slot)];
        if (!p.revents) continue;
        const auto flags = io_flags_of(p.revents);
        p.revents = 0;
        e->cb(&api_, reinterpret_cast<pa_io_event*>(e), e->fd, flags, e->ud);
    }
}

void Loop::dispatch_timers() {
    // Read once for the round, so timers that fall due while a slow callback runs wait for the
    // next one. The list is searched afresh after each callback, since it may have freed,
    // restarted or added timers.
    const std::int64_t now = usec_of(CLOCK_MONOTONIC);
    // Those due, earliest first; one restarted from a callback waits for the next round.
    while (!quit_.load()) {
        TimeEvent* next = nullptr;
        for (auto* t : timers_)
            if (t->enabled && t->armed < round_ && t->deadline <= now && (!next || t->deadline < next->deadline))
                next = t;
        if (!next) return;
        // Disabled before the call, not after, or a restart made inside the callback would be
        // undone.
        next->enabled = false;
        // A copy, because a restart inside the callback overwrites the event's own tv while the
        // callback still holds the pointer.
        const timeval tv = next->tv;
        next->cb(&api_, reinterpret_cast<pa_time_event*>(next), &tv, next->ud);
    }
}

void Loop::reap() {
    // A destroy callback may free or make events: go on until none is left dead.
    while (dead_ > 0) {
        bool found = false;
        auto take = [&](auto& list, auto destroy_of) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                auto* e = list[i];
                if (!e->dead) continue;
                // Out of the list before its destroy callback runs, so whatever that callback does
                // to the list cannot upset this removal. The event itself is deleted only
                // afterwards, as the callback is still handed it. Each removal then starts the
                // search over.
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                --dead_;
                found = true;
                destroy_of(e);
                delete e;
                return true;
            }
            return false;
        };
        if (take(io_, [&](IoEvent* e) {
                rebuild_ = true;
                if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_io_event*>(e), e->ud);
            }))
            continue;
        if (take(timers_, [&](TimeEvent* e) {
                if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_time_event*>(e), e->ud);
            }))
            continue;
        if (take(defers_, [&](DeferEvent* e) {
                if (e->destroy) e->destroy(&api_, reinterpret_cast<pa_defer_event*>(e), e->ud);
            }))
            continue;
        if (!found) break;
    }
}

// ---- on a thread of its own ----

ThreadedLoop::ThreadedLoop() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive, so callbacks, which run with the lock held, may call code that takes it again.
    // The loop thread must still hold it just once when it polls: poll_unlocked() lets go of one
    // level only.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&mutex_, &a);
    pthread_mutexattr_destroy(&a);
    pthread_cond_init(&cond_, nullptr);
    loop_.set_poll_hook(&ThreadedLoop::poll_unlocked, this);
}

ThreadedLoop::~ThreadedLoop() {
    // The thread must be gone before the events are cleared and the mutex destroyed.
    stop();
    // Destroy callbacks run as callbacks do, with the lock held.
    lock();
    loop_.clear();
    unlock();
    pthread_cond_destroy(&cond_);
    pthread_mutex_destroy(&mutex_);
}

// False when a thread is already running, when the loop is not usable or when the thread cannot be
// made. The thread works on this object until stop() joins it.
bool ThreadedLoop::start(crash::ThreadName name) {
    if (thread_.joinable() || !loop_.ok()) return false;
    try {
        thread_ = crash::start_thread(name, [this] { body(); });
    } catch (...) {
        return false;
    }
    return true;
}

// Not to be called on the loop's thread, which would join itself, nor with the lock held: the
// thread must take the lock again on leaving its poll before it can end.
void ThreadedLoop::stop() {
    if (!thread_.joinable()) return;
    lock();
    loop_.quit(0);
    unlock();
    thread_.join();
}

void ThreadedLoop::body() {
    lock();
    loop_.run();
    unlock();
}

// The loop's poll hook, and the one place where run() lets go of the lock. A hold puts off looking
// at the descriptors until a given monotonic time, so that what arrives meanwhile is handled
// together. After a hold that found something, the following polls first look without waiting,
// until one finds nothing.
int ThreadedLoop::poll_unlocked(pollfd* fds, unsigned long n, int timeout_ms, void* ud) {
    auto* self = static_cast<ThreadedLoop*>(ud);
    self->unlock();
    const std::int64_t due = nsec_of(CLOCK_MONOTONIC) + (timeout_ms > 0 ? static_cast<std::int64_t>(timeout_ms) * 1'000'000 : 0);
    // After a hold: what waits is there at once (a poll that finds nothing ends the run).
    const auto found_at_once = [&](int& r) {
        r = ::poll(fds, n, 0);
        self->hold_found_ = r > 0;
        // An error also counts as an answer and goes back to iterate(); only a positive result
        // keeps the run going.
        return r != 0;
    };
    int r = 0;
    bool done = self->hold_found_ && found_at_once(r);
    // Taken and zeroed even when the look above already found something, so a hold never carries
    // over to a later poll.
    if (const std::int64_t hold = std::exchange(self->hold_ns_, 0); !done && hold > 0) {
        const std::int64_t now = nsec_of(CLOCK_MONOTONIC);
        std::int64_t until = hold;
        // A hold never outlasts the nearest timer: with 20 ms of hold and a timer due in 5, the
        // sleep is 5 ms. With the timer 50 ms away it sleeps 20, and 30 are left for the poll
        // below.
        if (timeout_ms >= 0) until = std::min(until, now + static_cast<std::int64_t>(timeout_ms) * 1'000'000);
        if (until > now) {
            const timespec ts{static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
            // The sleep watches no descriptor, so a wakeup or a quit is noticed only after it. The
            // end is an absolute time, so starting again after a signal does not lengthen it.
            while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            if (timeout_ms >= 0)
                timeout_ms = static_cast<int>(std::max<std::int64_t>(0, timeout_ms - (until - now) / 1'000'000));
        }
        done = found_at_once(r);
    }
    if (!done) r = ::poll(fds, n, timeout_ms);
    // Kept across the calls below, which may change errno; iterate() reads it to tell a signal
    // from a failure.
    const int err = errno;
    // Back after a timer was due: the thread was held up (or the whole program stood still)
    // that long, whatever else is waiting by now. The program's own lateness, for the witness.
    if (timeout_ms >= 0) note_program_late(Nanos{nsec_of(CLOCK_MONOTONIC) - due});
    self->lock();
    errno = err;
    return r;
}

void ThreadedLoop::lock() { pthread_mutex_lock(&mutex_); }
void ThreadedLoop::unlock() { pthread_mutex_unlock(&mutex_); }
void ThreadedLoop::signal() { pthread_cond_broadcast(&cond_); }
// Call it holding the lock exactly once, as waiting on a recursive mutex held deeper does not free
// it for others. It can return without a signal, so test the condition again in a loop.
void ThreadedLoop::wait() { pthread_cond_wait(&cond_, &mutex_); }

// Runs fn once on the loop's thread with the lock released. Call it with the lock held: the event
// is live as soon as it is made, and the lock keeps the loop from running and reaping it before
// its destroy callback is set.
void ThreadedLoop::once_unlocked(void (*fn)(void*), void* ud) {
    struct Once {
        ThreadedLoop* self;
        void (*fn)(void*);
        void* ud;
    };
    auto* once = new Once{this, fn, ud};
    pa_defer_event* e = api()->defer_new(
        api(),
        [](pa_mainloop_api* a, pa_defer_event* self, void* p) {
            auto* o = static_cast<Once*>(p);
            // Freed first, so that it cannot run a second time. The event and its Once outlive
            // this call, as reap() comes only after dispatch(), which is why o can still be used
            // below.
            a->defer_free(self);
            o->self->unlock();
            o->fn(o->ud);
            o->self->lock();
        },
        once);
    // Freed with its event, also when the loop ends before it ran.
    api()->defer_set_destroy(e, [](pa_mainloop_api*, pa_defer_event*, void* p) { delete static_cast<Once*>(p); });
}

}  // namespace bnk::platform::pulse
