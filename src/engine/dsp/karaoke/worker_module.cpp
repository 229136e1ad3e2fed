/*
 * Starting and stopping both go through one registered state whose lock guards the thread handle.
 */
#include "engine/dsp/karaoke/worker_module.hpp"

#include "log/log.hpp"
#include "shell/app.hpp"

namespace bnk::engine::dsp::karaoke {

void start_worker_module(shell::App& app) {
    auto state = app.try_state<KaraokeWorkerState>();
    if (!state) {
        state = std::make_shared<KaraokeWorkerState>();
        app.manage(state);
    }
    std::lock_guard g(state->m);
    // A second call finds a joinable thread and keeps it.
    if (state->thread) return;
    auto t = start_karaoke_worker(state->link);
    if (!t) {
        log::warn(kKaraokeLog, "karaoke: could not start its thread: {}", t.error());
        return;
    }
    state->thread = std::move(*t);
}

void stop_worker_module(shell::App& app) {
    auto state = app.try_state<KaraokeWorkerState>();
    if (!state) return;
    // Declared outside the locked block, so the join happens after the lock is released and
    // running() never waits on it.
    WorkerThread t;
    {
        std::lock_guard g(state->m);
        t = std::move(state->thread);
    }
    // Dropping it stops and joins the thread.
}

}  // namespace bnk::engine::dsp::karaoke
