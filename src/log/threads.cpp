/*
 * Gives a thread an alternate signal stack and a system name, and runs a job to its end on a
 * thread with a chosen stack size. The stack belongs to a thread-local object, so a thread
 * installs its own and frees it on exit. A thread made here installs the stack first, then takes
 * its name, then runs the caller's job.
 */
#include "log/threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>

namespace bnk::crash {

namespace {

// Large enough for the crash report writer, which runs on it.
constexpr std::size_t kAltStackBytes = 64 * 1024;

// A non-null memory means this object mapped and installed the stack. The destructor relies on
// that to leave a stack set up by other code alone.
struct AltStack {
    void* memory = nullptr;

    void install() noexcept {
        if (memory) return;
        stack_t current{};
        // The main thread has the installer's own stack already.
        if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
        void* m = ::mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (m == MAP_FAILED) return;
        stack_t st{};
        st.ss_sp = m;
        st.ss_size = kAltStackBytes;
        if (::sigaltstack(&st, nullptr) != 0) {
            ::munmap(m, kAltStackBytes);
            return;
        }
        memory = m;
    }

    ~AltStack() {
        if (!memory) return;
        // The kernel must forget the stack before its pages go; a signal arriving in between would
        // otherwise run on unmapped memory.
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, kAltStackBytes);
    }
};

thread_local AltStack t_alt_stack;

}  // namespace

void prepare_thread_for_crash_reports() noexcept { t_alt_stack.install(); }

ThreadName ThreadName::fit(std::string_view text) noexcept {
    ThreadName n;
    // With 16 bytes whose last two form one character, size starts at 15, text[15] is a
    // continuation byte and the cut moves back to 14, dropping the whole character.
    std::size_t size = std::min(text.size(), kMaxBytes);
    // Back off over continuation bytes when the cut falls inside a character.
    if (size < text.size())
        while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    for (std::size_t i = 0; i < size; ++i) n.text_[i] = text[i];
    n.size_ = size;
    return n;
}

bool run_on_thread_with_stack_impl(const ThreadName& name, std::size_t stack_bytes, void (*call)(void*),
                                   void* body) noexcept {
    // Lives on the caller's stack and is passed by address, which holds only because the caller
    // joins the thread before returning.
    struct Job {
        const ThreadName* name;
        void (*call)(void*);
        void* body;
    } job{&name, call, body};
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    const bool sized = ::pthread_attr_setstacksize(&attr, stack_bytes) == 0;
    pthread_t thread;
    const int rc = sized ? ::pthread_create(
                               &thread, &attr,
                               [](void* p) -> void* {
                                   auto* j = static_cast<Job*>(p);
                                   prepare_thread_for_crash_reports();
                                   name_this_thread(*j->name);
                                   j->call(j->body);
                                   return nullptr;
                               },
                               &job)
                         : -1;
    ::pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    ::pthread_join(thread, nullptr);
    return true;
}

void name_this_thread(const ThreadName& name) noexcept {
    if (name.view().empty()) return;
    (void)::pthread_setname_np(::pthread_self(), name.c_str());
}

}  // namespace bnk::crash
