#pragma once
// Threads the program starts. Each gets an alternate signal stack, so that a stack
// overflow on it still reaches the crash handler (which runs on that stack) and writes
// its report; the stack is freed when the thread ends.
#include <string>
#include <thread>
#include <utility>

namespace bnk::crash {

// Gives the calling thread its own alternate signal stack, once. Thread bodies that are
// not started through start_thread (library callbacks, raw pthreads) call it first.
void prepare_thread_for_crash_reports() noexcept;

// Sets the calling thread's name (at most 15 bytes are kept).
void name_this_thread(const std::string& name) noexcept;

// Starts `body` on a new thread named `name` ("bnk-" and its role), with an alternate
// signal stack. Throws std::system_error like std::thread when no thread can be made.
template <class F>
std::thread start_thread(std::string name, F&& body) {
    return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
        prepare_thread_for_crash_reports();
        if (!name.empty()) name_this_thread(name);
        body();
    });
}

}  // namespace bnk::crash
