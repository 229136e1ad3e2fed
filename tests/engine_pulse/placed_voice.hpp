#pragma once
// The known signal (see voice_signal.hpp) recorded on the graph by place: each frame a
// placed capture took, at its place on the graph's clock. The way from the microphone's
// recording to an output's is then, frame by frame, the distance in places between where
// the microphone had a signal position and where the output has it, whatever a recorder's
// own buffering did: each run of one delay, each run of exact silence, each place nobody
// recorded.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform_pulse/streams.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test::voice {

// Recordings by place of endpoints of the graph (a source, or a sink's monitor), each by a
// capture of the program's own backend, drained on a thread of their own until finish().
class PlacedRecorders {
public:
    struct Named {
        platform::Flow flow;  // Render: the sink's monitor
        std::string name;
    };
    PlacedRecorders(platform::AudioSystem& audio, const std::vector<Named>& endpoints) : heard_(endpoints.size()) {
        auto e = audio.create_enumerator();
        if (!e) return;
        for (const auto& n : endpoints) {
            auto ep = endpoint_named(**e, n.flow, n.name);
            if (!ep) {
                failure_ = "no endpoint " + n.name;
                return;
            }
            streams_.push_back(open(audio, *ep, true, 10 * 100000));
            if (!streams_.back().capture || !streams_.back().client->start()) {
                failure_ = "no recording of " + n.name;
                return;
            }
        }
        thread_ = std::thread([this] {
            while (!done_.load()) {
                streams_.front().event->wait(std::chrono::milliseconds(20));
                for (std::size_t k = 0; k < streams_.size(); ++k) heard_[k].drain(streams_[k]);
            }
        });
    }
    PlacedRecorders(const PlacedRecorders&) = delete;
    PlacedRecorders& operator=(const PlacedRecorders&) = delete;
    ~PlacedRecorders() { finish(); }
    const std::string& failure() const { return failure_; }
    void finish() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
        streams_.clear();
    }
    // What the k-th endpoint gave (after finish()).
    const Captured& heard(std::size_t k) const { return heard_.at(k); }

private:
    std::vector<Stream> streams_;
    std::vector<Captured> heard_;
    std::string failure_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

struct PlacedRun {
    std::uint64_t at = 0;      // the output's place of its first frame
    std::uint64_t frames = 0;
    std::optional<std::int64_t> delay;  // none: exact silence
};

struct PlacedWay {
    std::vector<PlacedRun> runs;  // in place order, gaps in the recording left out
    std::uint64_t unknown = 0;    // frames neither the signal nor silence
    std::string describe(std::size_t most = 40) const {
        std::string out;
        for (std::size_t i = 0; i < runs.size() && i < most; ++i)
            out += (i ? ", " : "") + std::to_string(runs[i].frames) + "@" + std::to_string(runs[i].at) +
                   (runs[i].delay ? " d" + std::to_string(*runs[i].delay) : std::string(" silence"));
        if (runs.size() > most) out += ", ...";
        return out + "; unknown " + std::to_string(unknown);
    }
};

// Each recorded frame of `rec` with its place.
template <class F>
void each_placed(const Captured& rec, F&& f) {
    for (std::size_t k = 0; k < rec.places.size(); ++k) {
        const std::size_t end = k + 1 < rec.places.size() ? rec.places[k + 1].first : rec.samples.size();
        for (std::size_t i = rec.places[k].first; i < end; ++i) f(rec.places[k].second + (i - rec.places[k].first), rec.samples[i]);
    }
}

// The way from `in` to `out`, the signal at `gain` in `out` (in `in` at 1).
inline PlacedWay placed_way(const Captured& in, const Captured& out, double gain) {
    const auto position = [](float y, double level) -> std::optional<std::uint32_t> {
        const double v = static_cast<double>(y) / level / kScale + 16384.0;
        const double r = std::round(v);
        if (y == 0.0f || std::fabs(v - r) > 0.05 || r < 0.0 || r >= kPeriod) return std::nullopt;
        return tables().inverse[static_cast<std::size_t>(r)];
    };
    // Where the microphone had each signal position, newest last.
    std::map<std::uint32_t, std::vector<std::uint64_t>> at_in;
    each_placed(in, [&](std::uint64_t place, float y) {
        if (auto p = position(y, 1.0)) at_in[*p].push_back(place);
    });
    PlacedWay w;
    bool begun = false;
    each_placed(out, [&](std::uint64_t place, float y) {
        std::optional<std::int64_t> d;
        if (y != 0.0f) {
            const auto p = position(y, gain);
            const auto it = p ? at_in.find(*p) : at_in.end();
            if (it != at_in.end())
                for (auto q = it->second.rbegin(); q != it->second.rend(); ++q)
                    if (*q <= place && place - *q < kPeriod / 2) {
                        d = static_cast<std::int64_t>(place - *q);
                        break;
                    }
            if (!d) {
                if (begun) ++w.unknown;
                return;
            }
            begun = true;
        }
        if (!begun) return;
        auto& runs = w.runs;
        if (!runs.empty() && runs.back().at + runs.back().frames == place && runs.back().delay == d) ++runs.back().frames;
        else runs.push_back({place, 1, d});
    });
    // Trailing silence after the signal ended is none of the way's.
    while (!w.runs.empty() && !w.runs.back().delay) w.runs.pop_back();
    // One zero between two runs of a delay is the signal's own zero (one a period); one frame
    // between runs a frame apart is a frame made up between two (a slip of one frame), whatever
    // signal value it happens to match: neither is a run of its own.
    std::vector<PlacedRun> merged;
    for (const auto& r : w.runs) {
        const std::size_t n = merged.size();
        const bool between = n >= 2 && r.delay && merged[n - 1].frames == 1 && merged[n - 2].delay &&
                             merged[n - 2].at + merged[n - 2].frames == merged[n - 1].at && merged[n - 1].at + 1 == r.at;
        if (between && !merged[n - 1].delay && merged[n - 2].delay == r.delay) {
            merged[n - 2].frames += 1 + r.frames;
            merged.pop_back();
        } else if (between && merged[n - 1].delay && std::llabs(*r.delay - *merged[n - 2].delay) <= 1 &&
                   std::llabs(*merged[n - 1].delay - *merged[n - 2].delay) > 1) {
            merged.pop_back();
            ++w.unknown;
            if (merged.back().delay == r.delay) merged.back().frames += 1 + r.frames;
            else merged.push_back(PlacedRun{r.at, r.frames, r.delay});
        } else {
            merged.push_back(r);
        }
    }
    w.runs = std::move(merged);
    return w;
}

// The frames of exact silence in runs of two or more in a recording by place, from its
// first sound to its last: holes the way in had (the graph's cycles it had no audio for).
inline std::uint64_t silence_in(const Captured& rec) {
    std::uint64_t run = 0, total = 0;
    bool begun = false;
    each_placed(rec, [&](std::uint64_t, float y) {
        if (y != 0.0f) {
            if (begun && run >= 2) total += run;
            begun = true;
            run = 0;
        } else if (begun) {
            ++run;
        }
    });
    return total;
}

// The frames of exact silence in a way's runs of two or more.
inline std::uint64_t silence_in(const PlacedWay& w) {
    std::uint64_t total = 0;
    for (const auto& r : w.runs)
        if (!r.delay && r.frames >= 2) total += r.frames;
    return total;
}

}  // namespace bnk::test::voice
