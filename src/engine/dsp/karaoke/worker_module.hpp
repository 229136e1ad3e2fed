#pragma once
// The worker's place in the running program: one link and one "bnk-karaoke-ctl" thread
// for the life of the process, registered with the shell. The karaoke module takes the
// link from here for its parameters, models, player, report and melody.
#include <memory>
#include <mutex>

#include "engine/dsp/karaoke/worker.hpp"

namespace bnk::shell {
class App;
}

namespace bnk::engine::dsp::karaoke {

struct KaraokeWorkerState {
    std::shared_ptr<WorkerLink> link = std::make_shared<WorkerLink>();
    std::mutex m;
    WorkerThread thread;
    bool running() {
        std::lock_guard g(m);
        return static_cast<bool>(thread);
    }
};

// Registers the state and starts the thread; a thread that cannot be made is logged
// ("karaoke: could not start its thread: ...") and start-up goes on.
void start_worker_module(shell::App& app);
// Raises the stop flag and joins the thread.
void stop_worker_module(shell::App& app);

}  // namespace bnk::engine::dsp::karaoke
