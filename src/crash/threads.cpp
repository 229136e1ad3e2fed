/*
 * Gives the calling thread an alternate signal stack, held by a thread-local object that unmaps it
 * when the thread ends, and sets thread names.
 */
#include "crash/threads.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>

namespace bnk::crash {

namespace {

// Large enough for the crash report writer, which runs on it.
constexpr std::size_t kAltStackBytes = 64 * 1024;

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
        // Set last, so the destructor acts only on a stack that was both mapped and registered
        // here.
        memory = m;
    }

    ~AltStack() {
        if (!memory) return;
        stack_t off{};
        // Switched off before the unmapping, or a signal in between could run its handler on
        // memory that is gone.
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
        ::munmap(memory, kAltStackBytes);
    }
};

thread_local AltStack t_alt_stack;

}  // namespace

void prepare_thread_for_crash_reports() noexcept { t_alt_stack.install(); }

// Linux allows 15 bytes plus the terminator and rejects longer names outright, so the name is cut
// first.
void name_this_thread(const std::string& name) noexcept {
    (void)::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace bnk::crash
