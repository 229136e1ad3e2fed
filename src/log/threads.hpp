#pragma once
// Threads the program starts. Each gets an alternate signal stack, so that a stack
// overflow on it still reaches the crash handler (which runs on that stack) and writes
// its report; the stack is freed when the thread ends.
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace bnk::crash {

// A thread's name as the system keeps it. Linux keeps at most 15 bytes and refuses a
// longer name outright (the thread then stays unnamed), so a literal that does not fit
// does not compile, and a name built at run time is cut at a character boundary.
class ThreadName {
public:
    static constexpr std::size_t kMaxBytes = 15;

    template <std::size_t N>
    consteval ThreadName(const char (&text)[N]) {  // NOLINT: implicit on purpose
        static_assert(N > 1, "a thread needs a name");
        static_assert(N - 1 <= kMaxBytes, "thread names are at most 15 bytes");
        for (std::size_t i = 0; i + 1 < N; ++i) text_[i] = text[i];
        size_ = N - 1;
    }

    // A name made at run time: cut to 15 bytes without splitting a UTF-8 character.
    static ThreadName fit(std::string_view text) noexcept;

    const char* c_str() const noexcept { return text_; }
    std::string_view view() const noexcept { return {text_, size_}; }

private:
    ThreadName() = default;
    char text_[kMaxBytes + 1]{};
    std::size_t size_ = 0;
};

// Gives the calling thread its own alternate signal stack, once. Thread bodies that are
// not started through start_thread (threads a library makes and hands us) call it first.
void prepare_thread_for_crash_reports() noexcept;

// Names the calling thread.
void name_this_thread(const ThreadName& name) noexcept;

// Starts `body` on a new thread named `name` ("bnk-" and its role), with an alternate
// signal stack. Throws std::system_error like std::thread when no thread can be made.
// Every thread of the program starts here; a plain std::thread would crash without a report.
template <class F>
std::thread start_thread(ThreadName name, F&& body) {
    return std::thread([name, body = std::forward<F>(body)]() mutable {
        prepare_thread_for_crash_reports();
        name_this_thread(name);
        body();
    });
}

bool run_on_thread_with_stack_impl(const ThreadName& name, std::size_t stack_bytes, void (*call)(void*),
                                   void* body) noexcept;

// Runs `body` on a new thread named `name` with a stack of `stack_bytes` (and the crash
// stack) and waits for it to end. Answers false, without running it, when no such thread
// can be made. `body` must not throw.
template <class F>
bool run_on_thread_with_stack(ThreadName name, std::size_t stack_bytes, F&& body) {
    return run_on_thread_with_stack_impl(
        name, stack_bytes, [](void* p) { (*static_cast<std::remove_reference_t<F>*>(p))(); }, &body);
}

}  // namespace bnk::crash
