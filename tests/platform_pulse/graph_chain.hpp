#pragma once
// On a private PipeWire, the program's streams as the chain uses them: the microphone
// copied into the virtual mic's feed at its places, as the chain hands its blocks on, and
// the virtual mic recorded as an app records it; with what each stream said on the way.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/streams.hpp"

namespace bnk::test {

// The backend on a private PipeWire's server `server`, connected, its streams nodes of the
// graph; null (with the test's failures) where not.
inline std::unique_ptr<platform::pulse::PulseAudioSystem> graph_audio(
    const std::string& server, std::chrono::milliseconds reconnect = std::chrono::milliseconds(0)) {
    platform::pulse::PulseOptions o;
    o.server = server;
    if (reconnect.count() > 0) o.reconnect_interval = reconnect;
    auto audio = std::make_unique<platform::pulse::PulseAudioSystem>(o);
    const bool ok = audio->wait_connected(std::chrono::seconds(5)) && audio->streams_in_graph();
    EXPECT_TRUE(ok) << "not connected to the private PipeWire's graph";
    return ok ? std::move(audio) : nullptr;
}

// The microphone copied into the virtual mic's feed at its places, as the chain hands its
// blocks on, and the virtual mic recorded; what each stream said of itself on the way.
// With a monitor, the same blocks go to it too, and what its device plays is recorded.
struct Chain {
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<platform::DeviceEnumerator> enumerator;
    Stream in, out, check, mon, mon_check;
    Captured at_mic, at_vmic, at_mon;
    std::vector<std::pair<Clock::time_point, float>> vmic_peaks;  // each packet's
    std::vector<std::pair<Clock::time_point, std::optional<std::uint32_t>>> delays, mon_delays;
    std::vector<std::uint32_t> mic_holes;  // the microphone's breaks told by each of `delays`
    std::vector<std::string> errors;

    // Opens and starts the streams (with the monitor's where one is named); false (with the
    // test's failures) where not.
    bool start(platform::pulse::PulseAudioSystem& audio,
               std::string_view feed_name = platform::pulse::kMicFeedName,
               std::string_view vmic_name = platform::pulse::kMicName, std::string_view monitor_name = {}) {
        using platform::Flow;
        auto e = audio.create_enumerator();
        if (!e) return false;
        enumerator = *e;
        auto mic = endpoint_named(*enumerator, Flow::Capture, "Test Mic");
        auto feed = endpoint_named(*enumerator, Flow::Render, std::string(feed_name));
        auto vmic = endpoint_named(*enumerator, Flow::Capture, std::string(vmic_name));
        EXPECT_TRUE(mic && feed && vmic);
        if (!mic || !feed || !vmic) return false;
        in = open(audio, *mic, true, 3 * 100000);
        out = open(audio, *feed, false, 1 * 100000);
        check = open(audio, *vmic, true, 10 * 100000);
        if (!in.capture || !out.render || !check.capture) return false;
        out.render->wake_on_requests(false);
        if (!monitor_name.empty()) {
            auto phones = endpoint_named(*enumerator, Flow::Render, std::string(monitor_name));
            EXPECT_TRUE(phones) << monitor_name;
            if (!phones) return false;
            mon = open(audio, *phones, false, 1 * 100000);
            mon_check = open(audio, *phones, true, 10 * 100000);  // what the device plays
            if (!mon.render || !mon_check.capture) return false;
            mon.render->wake_on_requests(false);
            if (!mon.client->start() || !mon_check.client->start()) return false;
        }
        return out.client->start() && check.client->start() && in.client->start();
    }
    // The playbacks the blocks go to.
    std::vector<Stream*> playbacks() { return mon.render ? std::vector<Stream*>{&out, &mon} : std::vector<Stream*>{&out}; }

    void pump(Clock::time_point until) {
        while (Clock::now() < until) {
            in.event->wait(20ms);
            at_mic.drain(in, {}, [&](std::span<const float> block, std::uint64_t at) {
                for (Stream* to : playbacks())
                    if (const auto failed = play_at(*to->render, block, at)) errors.push_back("playback: " + *failed);
            });
            at_vmic.drain(check, [&](std::span<const float> block) {
                float pk = 0.0f;
                for (float v : block) pk = std::max(pk, std::fabs(v));
                vmic_peaks.emplace_back(Clock::now(), pk);
            });
            if (mon_check.capture) at_mon.drain(mon_check);
            for (auto* s : {&in, &out, &check, &mon, &mon_check})
                if (s->client)
                    if (auto p = s->client->current_padding(); !p) errors.push_back("padding: " + p.error().describe());
            // The figures' parts: none is known while its stream is away.
            const auto known = [&](Stream& s) {
                const auto kept = s.render->kept_delay();
                return kept && in.capture->device_latency() && s.render->device_latency() ? kept : std::nullopt;
            };
            delays.emplace_back(Clock::now(), known(out));
            mic_holes.push_back(at_mic.discontinuities);
            if (mon.render) mon_delays.emplace_back(Clock::now(), known(mon));
        }
    }
    // The microphone's breaks told by the time the first `n` delays were taken.
    std::uint32_t mic_holes_by(std::size_t n) const { return n > 0 ? mic_holes[n - 1] : 0u; }
    // The delay in [guess - 600, guess + 600] frames at which the virtual mic's tone frames
    // from..to are the microphone's (the tone repeats every 1,200 frames): nine in ten of
    // them at least, the others silence the playback counted (see `unheard`).
    std::optional<std::uint32_t> lag(std::size_t from, std::size_t to, std::uint32_t guess,
                                     std::size_t* unheard = nullptr) const {
        return lag_in(at_vmic, from, to, guess, unheard);
    }
    // The same of another recording of the blocks (the monitor's).
    std::optional<std::uint32_t> lag_in(const Captured& rec, std::size_t from, std::size_t to, std::uint32_t guess,
                                        std::size_t* unheard = nullptr) const {
        const auto heard = mic_by_place();
        for (std::int64_t step = 0; step <= 1200; ++step) {
            const std::int64_t d = std::int64_t{guess} + (step % 2 ? (step + 1) / 2 : -step / 2);
            const Tally t = tally(rec, heard, from, to, d);
            if (t.compared > 4800 && t.same + t.silent == t.compared && t.same * 10 >= t.compared * 9) {
                if (unheard) *unheard = t.silent;
                return static_cast<std::uint32_t>(d);
            }
        }
        return std::nullopt;
    }
    // What the virtual mic's frames from..to are at lag `d`, for a failed comparison.
    std::string told_at(std::size_t from, std::size_t to, std::uint32_t d) const {
        const Tally t = tally(at_vmic, mic_by_place(), from, to, d);
        return "at " + std::to_string(d) + ": " + std::to_string(t.compared) + " tone frames, " + std::to_string(t.same) +
               " the microphone's, " + std::to_string(t.silent) + " silent, " +
               std::to_string(t.compared - t.same - t.silent) + " other";
    }

    // The first time at or after `from` that the virtual mic carried the tone.
    std::optional<Clock::time_point> tone_back(Clock::time_point from) const {
        for (const auto& [t, pk] : vmic_peaks)
            if (t >= from && pk > 0.1f) return t;
        return std::nullopt;
    }

private:
    // The microphone's frames by their place on its clock.
    std::map<std::uint64_t, float> mic_by_place() const {
        std::map<std::uint64_t, float> heard;
        for (std::size_t k = 0; k < at_mic.places.size(); ++k) {
            const std::size_t end = k + 1 < at_mic.places.size() ? at_mic.places[k + 1].first : at_mic.samples.size();
            for (std::size_t i = at_mic.places[k].first; i < end; ++i)
                heard[at_mic.places[k].second + (i - at_mic.places[k].first)] = at_mic.samples[i];
        }
        return heard;
    }
    // Of a recording's frames from..to whose place less `d` the microphone had a tone
    // frame at: how many, how many are that frame, how many silence.
    struct Tally {
        std::size_t compared = 0, same = 0, silent = 0;
    };
    static Tally tally(const Captured& rec, const std::map<std::uint64_t, float>& heard, std::size_t from,
                       std::size_t to, std::int64_t d) {
        Tally t;
        for (std::size_t k = 0; k < rec.places.size(); ++k) {
            const std::size_t end = k + 1 < rec.places.size() ? rec.places[k + 1].first : rec.samples.size();
            for (std::size_t i = std::max(from, rec.places[k].first); i < std::min(end, to); ++i) {
                const auto it = heard.find(rec.places[k].second + (i - rec.places[k].first) - d);
                if (it == heard.end() || std::fabs(it->second) < 0.01f) continue;
                ++t.compared;
                if (std::fabs(rec.samples[i] - it->second) < 1e-6f) ++t.same;
                else if (rec.samples[i] == 0.0f) ++t.silent;
            }
        }
        return t;
    }
};

}  // namespace bnk::test
