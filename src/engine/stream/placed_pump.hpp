#pragma once
// A placed render device's drain, run by its ring's writer right after each block it
// writes (on the graph, in the capture device's own cycle) instead of waking the render
// thread: the block reaches the device's place-keeping ring without another thread's
// wake-up, which on a busy machine can come later than the playback's one-cycle margin.
// The render thread hands the drain over once its stream runs and takes it back for
// whatever else it does; only one of the two reads the ring at a time.
#include <atomic>
#include <thread>

namespace bnk::engine {

class PlacedPump {
public:
    // `fn(ctx)` drains from now on; with `fn` null the writer wakes the thread again,
    // and this returns once no drain is running.
    void set(void (*fn)(void*), void* ctx) {
        if (fn) ctx_.store(ctx);
        fn_.store(fn);
        if (!fn)
            while (running_.load()) std::this_thread::yield();
    }
    // Drains, where a drain is handed over; false where the writer should wake the thread.
    bool run() {
        running_.store(true);
        auto* fn = fn_.load();
        if (fn) fn(ctx_.load());
        running_.store(false);
        return fn != nullptr;
    }

private:
    std::atomic<void (*)(void*)> fn_{nullptr};
    std::atomic<void*> ctx_{nullptr};
    std::atomic<bool> running_{false};
};

}  // namespace bnk::engine
