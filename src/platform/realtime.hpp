#pragma once
// Real-time scheduling for the audio threads ("Pro Audio"): the kernel's SCHED_FIFO where
// this user may set it, else RealtimeKit on the system bus, which a desktop user without
// real-time rights is normally granted. A refusal leaves the thread at normal priority.
#include <cstdint>
#include <string>

namespace bnk::platform {

// The calling thread asks for real-time scheduling at `priority` (capped by what
// RealtimeKit hands out). Never waits on the bus: a RealtimeKit request is made by a
// thread of its own, so the thread becomes real-time a moment later. For a thread's start,
// not its loop (it may take a lock).
void join_pro_audio(int priority = 1);

// The same, waiting for RealtimeKit's answer: for a probe that measures at this priority.
// True when the thread now runs at real-time priority; otherwise `why` says why not.
bool make_realtime_now(int priority, std::string* why = nullptr);

// What the requests so far came to, for the log, the Health page and the tests.
struct RealtimeTally {
    std::uint32_t direct = 0;     // granted by the kernel
    std::uint32_t kit = 0;        // granted by RealtimeKit
    std::uint32_t refused = 0;    // left at normal priority
    std::uint32_t pending = 0;    // handed to RealtimeKit, no answer yet
    std::string last_refusal;
    // The latest answer left its thread at normal priority (the kernel refused it and
    // RealtimeKit did too, or was not there to ask).
    bool normal_priority = false;
};
RealtimeTally realtime_tally();

}  // namespace bnk::platform
