#pragma once
// The sound library's connections run on a loop of the program's own, handed to the
// library as its main loop interface. The library's loop writes to a wake-up pipe on
// every change of what it watches, on its own thread too, and its connections turn
// their input off and on around each read of the server: two writes and a read of
// that pipe for every message. Here a change made on the loop's own thread only marks
// the poll set; only one made from another thread while the loop sleeps wakes it.
// Only the backend's .cpp files (and its tests) include this.
#include <poll.h>
#include <pthread.h>
#include <pulse/mainloop-api.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "log/threads.hpp"

namespace bnk::platform::pulse {

class Loop {
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // False when its wake-up event could not be made.
    bool ok() const { return wake_fd_ >= 0; }
    pa_mainloop_api* api() { return &api_; }

    // One round: what is due runs, or the loop polls until something is. Below zero once
    // the loop was told to quit.
    int iterate();
    // Rounds until told to quit; the value it was told.
    int run();
    // Any thread.
    void quit(int value);
    // Frees every event still there (their destroy callbacks run); on the loop's thread
    // or while it does not run.
    void clear();
    // Any thread: a poll under way returns at once.
    void wakeup();

    // Called in place of poll() (the loop's lock is let go there, the rounds of a
    // paced connection run there).
    using PollHook = int (*)(pollfd* fds, unsigned long n, int timeout_ms, void* ud);
    void set_poll_hook(PollHook hook, void* ud) {
        hook_ = hook;
        hook_ud_ = ud;
    }

    struct IoEvent;
    struct TimeEvent;
    struct DeferEvent;

private:
    friend struct Api;
    // What changed what the loop waits on: from another thread while the loop sleeps,
    // it is woken.
    void changed();
    int timeout_ms() const;
    void dispatch();
    void dispatch_timers();
    void reap();
    void rebuild();

    pa_mainloop_api api_{};
    int wake_fd_ = -1;
    std::vector<IoEvent*> io_;
    std::vector<TimeEvent*> timers_;
    std::vector<DeferEvent*> defers_;
    std::vector<pollfd> fds_;  // the wake-up event first, then one per io event
    bool rebuild_ = true;
    int dead_ = 0;
    int enabled_defers_ = 0;
    std::uint64_t round_ = 0;  // timers armed before a round's dispatch run in it
    int polled_ = 0;
    PollHook hook_ = nullptr;
    void* hook_ud_ = nullptr;
    std::atomic<bool> quit_{false};
    int retval_ = 0;
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> poked_{false};  // a change from elsewhere since the poll set was made
    std::atomic<std::thread::id> owner_{};
};

// A loop on a thread of its own, with the library's threaded loop's lock: a recursive
// mutex with priority inheritance, held while callbacks run and let go only while the
// loop polls.
class ThreadedLoop {
public:
    ThreadedLoop();
    // Stops the thread if it runs, then frees the loop.
    ~ThreadedLoop();
    ThreadedLoop(const ThreadedLoop&) = delete;
    ThreadedLoop& operator=(const ThreadedLoop&) = delete;

    bool ok() const { return loop_.ok(); }
    pa_mainloop_api* api() { return loop_.api(); }

    // `name` names the thread ("bnk-" and its role). False when none could be made.
    bool start(crash::ThreadName name);
    // Without the lock; not on the loop's thread.
    void stop();

    void lock();
    void unlock();
    // Wakes every thread in wait().
    void signal();
    // With the lock held once, not on the loop's thread: lets go of it until signalled.
    void wait();
    // With the lock held: `fn` runs once on the loop's thread, without the lock.
    void once_unlocked(void (*fn)(void*), void* ud);
    // On the loop's thread: its next poll begins at `steady_ns` (steady clock), not before;
    // what arrives meanwhile waits, and so does a change from another thread.
    void hold_until(std::int64_t steady_ns) { hold_ns_ = steady_ns; }
    // On the loop's thread: whether its last poll came after a hold and found something
    // waiting at once.
    bool hold_found() const { return hold_found_; }

private:
    static int poll_unlocked(pollfd* fds, unsigned long n, int timeout_ms, void* ud);
    void body();

    Loop loop_;
    std::int64_t hold_ns_ = 0;  // the loop's thread's only
    bool hold_found_ = false;
    pthread_mutex_t mutex_;
    pthread_cond_t cond_;
    std::thread thread_;
};

}  // namespace bnk::platform::pulse
