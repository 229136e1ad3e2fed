/*
 * Turns the ticks of one followed clock port into a tempo. Each accepted tick stores its stamp in
 * a ring, a straight line is fitted through the stamps, and the result is left in the host state
 * as a pending tempo. A long silence, a repeated stamp or one that runs backwards restarts the
 * ring.
 */
#include "midi/clock.hpp"

#include <cmath>

namespace bnk::midi {

namespace {

// A gap of exactly one second still counts as alive.
constexpr std::uint64_t kAliveUs = 1'000'001;  // a later tick restarts the measurement
constexpr std::size_t kRing = 97;

void empty_ring(HostState& s) {
    s.ringCount = 0;
    s.ringPos = 0;
}

}  // namespace

void clock_tick(HostState& s, const std::string& device, std::uint64_t t, Instant now) {
    s.lastTick = now;
    if (!s.clockSource) {
        s.clockSource = device;
    } else if (*s.clockSource != device) {
        // The followed clock is alive: another port's ticks are ignored.
        if (s.prevTick && t >= *s.prevTick && t - *s.prevTick < kAliveUs) {
            if (s.clockBpm) {
                s.pendingTempoSet = true;
                s.pendingTempo = *s.clockBpm;
            }
            return;
        }
        // The new port takes over; the former tempo stands until enough of its ticks are in.
        s.clockSource = device;
        empty_ring(s);
    }
    if (s.prevTick && (t <= *s.prevTick || t - *s.prevTick >= kAliveUs)) {
        empty_ring(s);
        s.ring[0] = t;
        s.ringPos = 0;
    } else {
        s.ring[s.ringPos] = t;
    }
    s.prevTick = t;
    s.ringPos = (s.ringPos + 1) % kRing;
    const std::size_t reached = s.ringCount + 1;
    s.ringCount = std::min(reached, kRing);
    // 25 ticks span 24 intervals, one quarter note, the shortest stretch that is measured.
    if (reached >= 25) {
        const std::size_t n = s.ringCount;
        // Oldest first: once the ring is full the write position holds the oldest.
        const std::size_t first = n < kRing ? 0 : s.ringPos;
        const double t0 = static_cast<double>(s.ring[first]);
        double sx = 0, sxx = 0, sy = 0, sxy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double x = static_cast<double>(i);
            const double y = static_cast<double>(s.ring[(first + i) % kRing]) - t0;
            sx += x;
            sxx += x * x;
            sy += y;
            sxy += x * y;
        }
        const double dn = static_cast<double>(n);
        const double d = dn * sxx - sx * sx;
        if (d > 0) {
            const double slope = (dn * sxy - sx * sy) / d;
            if (slope > 0) {
                // The slope is microseconds per tick: 20833.3 gives 120 BPM. A result outside
                // 10..400 leaves the former tempo in place.
                const double tempo = 60'000'000.0 / (slope * 24.0);
                if (tempo >= 10.0 && tempo <= 400.0) s.clockBpm = std::round(static_cast<float>(tempo) * 10.0f) / 10.0f;
            }
        }
    }
    if (s.clockBpm) {
        s.pendingTempoSet = true;
        s.pendingTempo = *s.clockBpm;
    }
}

}  // namespace bnk::midi
