#pragma once
// The async runtime: a worker pool for command tasks and a larger pool for blocking
// work. Threads are named "bnk-worker" and "bnk-blocking".
#include <functional>
#include <memory>

namespace bnk::shell {

class Runtime {
public:
    Runtime(unsigned workers, unsigned blocking);
    ~Runtime();
    void spawn(std::function<void()> task);
    void spawn_blocking(std::function<void()> task);
    // Lets queued tasks finish, then joins every thread. Later spawns are dropped.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bnk::shell
