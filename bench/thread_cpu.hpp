#pragma once
// The calling thread's CPU time so far in milliseconds, user and kernel apart: on a shared
// machine the kernel's share (page faults, page-cache writes) moves with the machine's
// state, the user share with the code.
#include <sys/resource.h>

#include <utility>

namespace bnk::bench {

inline std::pair<double, double> thread_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    const auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return {ms(u.ru_utime), ms(u.ru_stime)};
}

}  // namespace bnk::bench
