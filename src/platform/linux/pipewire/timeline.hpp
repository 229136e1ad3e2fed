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
    };
    // `owed`: where the stream's next cycle starts, once it ran one.
    Place place(std::uint32_t id, std::uint64_t position, std::uint64_t duration,
                std::optional<std::int64_t> owed = std::nullopt) {
        if (have && id == clock && !other_server && owed && *owed == last_at &&
            position == last_position + last_duration)
            return {last_at, true};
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
        }
        last_position = position;
        last_duration = duration;
        last_at = static_cast<std::int64_t>(position) + offset;
        next = last_at + static_cast<std::int64_t>(duration);
        return {last_at, false};
    }
    // Whether the graph waited just before a cycle placed from `from` to `to`.
    bool waited(std::int64_t from, std::int64_t to) const { return waited_at >= from && waited_at <= to; }
};

}  // namespace bnk::platform::pipewire
