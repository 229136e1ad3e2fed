#include "alloc_counter.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <malloc.h>
#include <new>

// The replaced functions pair malloc with free; the compiler's pairing check cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bnk::alloc_count {
namespace {
std::atomic<bool> g_counting{false};
std::atomic<ThreadFilter> g_filter{nullptr};
std::atomic<std::uint64_t> g_allocations{0};
std::atomic<std::uint64_t> g_live{0};
std::atomic<std::uint64_t> g_peak{0};
thread_local bool t_counted = false;

bool this_thread_counted() { return t_counted; }

void note_held(void* p) {
    const std::uint64_t size = malloc_usable_size(p);
    const std::uint64_t now = g_live.fetch_add(size, std::memory_order_relaxed) + size;
    if (!g_counting.load(std::memory_order_relaxed)) return;
    std::uint64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void* counted_alloc(std::size_t n, std::size_t align) {
    if (g_counting.load(std::memory_order_relaxed)) {
        const ThreadFilter f = g_filter.load(std::memory_order_relaxed);
        if (!f || f()) g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (n == 0) n = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n);
    if (!p) throw std::bad_alloc();
    note_held(p);
    return p;
}

void counted_free(void* p) noexcept {
    if (!p) return;
    g_live.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void start_counting(ThreadFilter filter) {
    g_filter.store(filter);
    g_allocations.store(0);
    g_peak.store(g_live.load());
    g_counting.store(true);
}

void start_counting_this_thread() {
    t_counted = true;
    start_counting(&this_thread_counted);
}

void stop_counting() {
    g_counting.store(false);
    t_counted = false;
}

std::uint64_t allocations() { return g_allocations.load(); }
std::uint64_t live_bytes() { return g_live.load(); }
std::uint64_t peak_bytes() { return g_peak.load(); }

}  // namespace bnk::alloc_count

using bnk::alloc_count::counted_alloc;
using bnk::alloc_count::counted_free;

void* operator new(std::size_t n) { return counted_alloc(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return counted_alloc(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(n, alignof(std::max_align_t));
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
