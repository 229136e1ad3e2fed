#pragma once
// Where each cycle of the graph sits for the streams of one connection (see Timeline).
#include <cstdint>
#include <optional>

namespace bnk::platform::pipewire {

// The places of our streams' cycles on one timeline, whatever drives the graph: a driver's
// own positions, and when the graph changes drivers (a device joined or left the group,
// which may hold the graph still for a moment, or a driver made anew under an old one's id
// starts its clock again) the new driver's first cycle follows on from the last one's.
// What the graph did not run in between was nobody's stream's loss.
// So too when the driver's position moves on by more than the cycle before it: the graph
// waited for a node that was late (ours or another program's) and ran none of the cycles
// in between; no node played or recorded them, so every stream goes on where it was
// (placed by the driver's position, a capture would take silence for them and a playback
// would leave out as much audio it already had). Such a wait is told once, to the streams
// of the cycle after it (`waited`).
// The position is the driver's now, not that of the cycle a node runs for: after a late
// wake our thread runs what it owes one node after another while the driver goes on, so a
// stream that has not run the last cycle another of ours ran, and reads the driver's next
// position, is running that cycle late (`Place::ahead`): the timeline does not move for it,
// and the driver's next cycle wakes it again. (Reading a later one still, the graph waited
// since that cycle, and the stream's wakes for it and for now came as one: it runs now.)
// Every stream node of a connection is processed in its one data thread, which alone uses
// this; a connection made again after the server restarted goes on from the lost one's.
struct Timeline {
    bool have = false;
    std::uint32_t clock = 0;
    std::int64_t offset = 0;
    std::int64_t next = 0;  // the place the cycle after the last one starts at
    bool other_server = false;  // a server started again: its clocks start anew, ids alike
    std::uint64_t last_position = 0, last_duration = 0;  // the driver's, of the last cycle
    std::int64_t last_at = 0;     // the last cycle's place
    std::int64_t waited_at = -1;  // the place of the first cycle after the last wait
    struct Place {
        std::int64_t at = 0;
        bool ahead = false;  // the driver is past the cycle at `at`, which this stream owes
        bool fresh = false;  // the first placement of the driver's cycle
        bool wait = false;   // the graph waited just before it (see `waited`)
    };
    // `owed`: where the stream's next cycle starts, once it ran one. `soon`: it runs soon
    // after the last cycle's first node did (in the same wake of the thread); one that owes
    // that cycle a whole cycle later is not running it late but missed it, and is in the
    // next one.
    Place place(std::uint32_t id, std::uint64_t position, std::uint64_t duration,
                std::optional<std::int64_t> owed = std::nullopt, bool soon = true) {
        if (have && id == clock && !other_server && owed && *owed == last_at &&
            position == last_position + last_duration && soon)
            return {last_at, true};
        const bool fresh = !have || id != clock || other_server || position != last_position;
        bool wait = false;
        // A driver's position that goes back is another driver's: a device made anew may
        // get the id of one gone (the server hands ids out again), its clock from the start.
        if (!have || id != clock || other_server || position < last_position) {
            other_server = false;
            offset = (have ? next : static_cast<std::int64_t>(position)) - static_cast<std::int64_t>(position);
            clock = id;
            have = true;
        } else if (position > last_position + last_duration) {
            offset -= static_cast<std::int64_t>(position - (last_position + last_duration));
            waited_at = static_cast<std::int64_t>(position) + offset;
            wait = true;
        }
        last_position = position;
        last_duration = duration;
        last_at = static_cast<std::int64_t>(position) + offset;
        next = last_at + static_cast<std::int64_t>(duration);
        return {last_at, false, fresh, wait};
    }
    // Whether the graph waited just before a cycle placed from `from` to `to`.
    bool waited(std::int64_t from, std::int64_t to) const { return waited_at >= from && waited_at <= to; }
    // Whether the cycle at `at` is one of the few (of `cycle` frames) from the place `from` on
    // (-1: none).
    static bool in_the_few_from(std::int64_t from, std::int64_t at, std::int64_t cycle) {
        return from >= 0 && at >= from && at < from + 4 * cycle;
    }
    // Whether the cycle at `at` is one of the few right after the last wait.
    bool just_after_wait(std::int64_t at, std::int64_t cycle) const { return in_the_few_from(waited_at, at, cycle); }

    // Who held the graph at its last wait. The data thread keeps a watch (a timer of its
    // loop) set for a little after each next cycle was due: it goes off only when no cycle
    // came by then. Where it went off on time, the thread was free while the graph waited
    // (another node was late, or the server); where it went off late, or not yet though
    // due, the thread itself stood still (the program's process stopped, or its data
    // thread was held), and the graph waited for the program.
    static constexpr std::int64_t kWatchAfter = 5;  // quarters of a cycle after the cycle began
    static constexpr std::int64_t kWatchLate = 1'000'000;  // ns
    std::int64_t watch_due = 0, watch_rang = 0, watch_late = 0;  // monotonic ns
    bool waited_ours = false;
    std::int64_t began = 0;  // when the last cycle's first node ran (monotonic ns)
    bool stale = false;      // that cycle ran behind the driver's time (see `behind`)
    // Whether the driver runs the cycle that began (its first node runs) at `now` behind its
    // time: its next cycle was due already (`next`, the driver's estimate), or the one
    // before began less than half a cycle ago (`cycle` ns), one of a burst of cycles owed.
    bool behind(std::int64_t now, std::int64_t next, std::int64_t cycle) const {
        return (next != 0 && now >= next) || (began != 0 && now - began < cycle / 2);
    }
    // The watch's time for the cycle that began at `start` and lasts `cycle` (ns).
    std::int64_t watch_for(std::int64_t start, std::int64_t cycle) {
        return watch_due = start + cycle * kWatchAfter / 4;
    }
    // Tells who held the wait just placed, at `now` (ns). `behind`: how far the driver ran
    // behind its own time then (ns; none: on time). A driver behind its time stood still
    // itself (the server, or the whole machine holding every thread alike): the server's,
    // however late the watch, unless the watch was overdue well past that (by more than a
    // `cycle`): then the graph waited for this thread first, and the driver had only not
    // begun its next cycle yet when the thread came back.
    void tell_wait(std::int64_t now, std::optional<std::int64_t> behind = std::nullopt, std::int64_t cycle = 0) {
        const bool due = watch_due > 0 && now - watch_due > kWatchLate;
        const bool drivers = behind && now - watch_due <= *behind + cycle;
        waited_ours = !drivers && due && (watch_rang < watch_due || watch_late > kWatchLate);
    }
};

}  // namespace bnk::platform::pipewire
