#pragma once
// The host side a CLAP plug-in is handed: the clap_host with its extensions (GUI, log,
// parameters, state, latency, thread check, timers, file descriptors), and what the
// plug-in's callbacks note there for the main thread.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "plugins/host/clap_abi.h"

namespace bnk::plugins::host {

// What the plug-in's callbacks note for the main thread, behind the clap_host it starts with.
struct ClapHostRecord {
    bnk_clap_host host{};
    std::atomic<std::uint32_t> resize_width{0};
    std::atomic<std::uint32_t> resize_height{0};
    std::atomic<bool> restart{false};
    std::atomic<bool> callback{false};
    std::atomic<bool> latency_changed{false};
    std::atomic<bool> state_dirty{false};
    std::atomic<bool> editor_closed{false};
    pthread_t main_thread{};

    // Timers and file descriptors an editor registers; served by the main thread's pump.
    struct Timer {
        bnk_clap_id id;
        std::uint32_t period_ms;
        platform::SteadyTime due;
    };
    std::mutex services_m;
    std::vector<Timer> timers;
    std::vector<std::pair<int, std::uint32_t>> fds;
    bnk_clap_id next_timer = 1;
};

// A record whose clap_host points back at it, with the calling thread as the main one.
std::unique_ptr<ClapHostRecord> make_host_record();

}  // namespace bnk::plugins::host
