/*
 * Runs tasks on two thread pools, one for ordinary and one for blocking work. The threads of a
 * pool all serve one io_context. A mutex orders posting against stopping: a task accepted before
 * the stop is still run, and a later one is dropped without notice.
 */
#include "shell/runtime.hpp"
#include "log/threads.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"

namespace bnk::shell {

namespace {
struct Pool {
    boost::asio::io_context io;
    // Keeps io.run() from returning while the queue is empty; declared after `io`, from which it
    // is built.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;

    Pool(unsigned n, crash::ThreadName name) : guard(boost::asio::make_work_guard(io)) {
        for (unsigned i = 0; i < n; ++i) {
            threads.push_back(crash::start_thread(name, [this] {
                for (;;) {
                    try {
                        // After a throw, asio allows run() to be called again without restart(),
                        // so the loop goes on with the next task.
                        io.run();
                        return;
                    } catch (const std::exception& e) {
                        // A task's exception must not take the pool down.
                        log::error("brannock_lib::shell", "shell: a task failed: {}", e.what());
                    }
                }
            }));
        }
    }
    void stop() {
        // With the guard gone, run() works off the queued tasks and then returns, which lets the
        // joins finish.
        guard.reset();
        for (auto& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
    }
};
}  // namespace

struct Runtime::Impl {
    Pool workers;
    Pool blocking;
    std::mutex m;
    bool stopped = false;
    Impl(unsigned w, unsigned b) : workers(w, "bnk-worker"), blocking(b, "bnk-blocking") {}
};

Runtime::Runtime(unsigned workers, unsigned blocking) {
    // hardware_concurrency may return 0 when unknown: 0 or 1 gives 2 threads, 8 gives 8.
    if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
    if (blocking == 0) blocking = 4;
    impl_ = std::make_unique<Impl>(workers, blocking);
}

Runtime::~Runtime() { stop(); }

void Runtime::spawn(std::function<void()> task) {
    std::lock_guard g(impl_->m);
    if (impl_->stopped) return;
    boost::asio::post(impl_->workers.io, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> task) {
    std::lock_guard g(impl_->m);
    if (impl_->stopped) return;
    boost::asio::post(impl_->blocking.io, std::move(task));
}

void Runtime::stop() {
    {
        std::lock_guard g(impl_->m);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    // Joined with `m` released, because a task still running may call spawn, which takes that
    // lock.
    impl_->workers.stop();
    impl_->blocking.stop();
}

}  // namespace bnk::shell
