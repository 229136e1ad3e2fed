#pragma once
// On PipeWire, the microphone's input (what its sink is given: the tone sink's monitor)
// and the program's outputs recorded by nodes of one group of the graph, so on one driver
// and one clock: each packet carries its place on that clock, and the delay from the
// microphone to an output is the difference of the places at which one sample of the
// known signal was recorded at both, to the frame, with no loop back into the microphone
// (which would put the output on the microphone's driver). (The way from a sink's input
// to its monitor is the same for the tone sink as for the outputs' sinks, and an app
// records the virtual mic as these nodes do.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/streams.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test {

class BothRecorded {
public:
    // Records the microphone's input and each of `outputs` (a capture endpoint's name, or a
    // render endpoint's, whose monitor is recorded), each output carrying the signal at
    // `gain`. Empty `why()` once all run.
    BothRecorded(const Daemon& daemon, const std::vector<std::string>& outputs, double gain) {
        platform::pulse::PulseOptions o;
        o.server = daemon.server;
        o.virtual_endpoints = false;
        o.streams = platform::pulse::PulseOptions::Streams::Graph;
        audio_ = std::make_unique<platform::pulse::PulseAudioSystem>(o);
        if (!audio_->wait_connected(std::chrono::seconds(5)) || !audio_->streams_in_graph()) {
            why_ = "the recorder is not on the graph";
            return;
        }
        auto e = audio_->create_enumerator();
        if (!e) {
            why_ = "no devices";
            return;
        }
        enumerator_ = *e;
        takes_.resize(outputs.size() + 1);
        const auto add = [&](Take& t, const std::string& name, double g) {
            auto ep = endpoint_named(*enumerator_, platform::Flow::Capture, name);
            if (!ep) ep = endpoint_named(*enumerator_, platform::Flow::Render, name);
            if (!ep) return why_ = "no device \"" + name + "\"", false;
            t.stream = open(*audio_, *ep, true, 3 * 100000);
            t.gain = g;
            if (!t.stream.capture) return why_ = "\"" + name + "\" was not recorded", false;
            return true;
        };
        if (!add(takes_[0], "Test Tone Sink", 1.0)) return;
        for (std::size_t i = 0; i < outputs.size(); ++i)
            if (!add(takes_[i + 1], outputs[i], gain)) return;
        for (auto& t : takes_)
            if (!t.stream.client->start()) {
                why_ = "a recording did not start";
                return;
            }
        for (auto& t : takes_)
            pumps_.emplace_back([this, &t] {
                while (!stop_.load()) {
                    t.stream.event->wait(std::chrono::milliseconds(10));
                    std::lock_guard g(m_);
                    take(t);
                }
            });
    }
    ~BothRecorded() { finish(); }
    void finish() {
        stop_ = true;
        for (auto& p : pumps_)
            if (p.joinable()) p.join();
        pumps_.clear();
    }
    const std::string& why() const { return why_; }

    // The place of the microphone's input's newest sample.
    std::optional<double> now() {
        std::lock_guard g(m_);
        const auto& mic = takes_[0];
        if (mic.samples.empty()) return std::nullopt;
        return place_of(mic, mic.samples.size() - 1);
    }

    // The delay (frames) from the microphone's input to output `k` (from 0) of the samples
    // the output recorded at places [from, to): their mean, and how far the least and the
    // most lie from it; none where fewer than a second's worth carry the signal.
    struct Delay {
        double mean = 0.0, least = 0.0, most = 0.0;
    };
    std::optional<Delay> delay(std::size_t k, double from, double to) {
        std::lock_guard g(m_);
        const auto& mic = takes_[0];
        const auto& out = takes_[k + 1];
        // The places the microphone's input carried each of the signal's positions at.
        std::vector<std::vector<double>> at(voice::kPeriod);
        for (std::size_t i = 0; i < mic.samples.size(); ++i)
            if (const auto p = position_of(mic, i)) at[*p].push_back(place_of(mic, i));
        double sum = 0.0, least = INFINITY, most = -INFINITY;
        std::size_t n = 0;
        for (std::size_t i = 0; i < out.samples.size(); ++i) {
            const double place = place_of(out, i);
            if (place < from || place >= to) continue;
            const auto p = position_of(out, i);
            if (!p) continue;
            const auto& places = at[*p];
            auto it = std::upper_bound(places.begin(), places.end(), place);
            if (it == places.begin()) continue;
            // (Where the microphone's recording missed that sample, the newest place with its
            // position lies a period of the signal earlier, a delay no path here has.)
            const double d = place - *std::prev(it);
            if (d >= static_cast<double>(voice::kPeriod / 2)) continue;
            sum += d;
            least = std::min(least, d);
            most = std::max(most, d);
            ++n;
        }
        if (n < 48000) return std::nullopt;
        const double mean = sum / static_cast<double>(n);
        return Delay{mean, mean - least, most - mean};
    }

private:
    struct Take {
        Stream stream;
        std::vector<float> samples;
        std::vector<std::uint64_t> places;  // each sample's
        double gain = 1.0;
    };

    void take(Take& t) {
        while (true) {
            auto n = t.stream.capture->next_packet_size();
            if (!n || *n == 0) break;
            auto p = t.stream.capture->get_buffer();
            if (!p) break;
            const auto* f = reinterpret_cast<const float*>(p->data.data());
            for (std::uint32_t i = 0; i < p->frames; ++i) {
                t.samples.push_back(f[i]);
                t.places.push_back(p->device_position + i);
            }
            (void)t.stream.capture->release_buffer(p->frames);
        }
    }
    double place_of(const Take& t, std::size_t i) const {
        return static_cast<double>(t.places[i]);
    }

    // The signal's position a sample carries, when it carries one.
    static std::optional<std::uint32_t> position_of(const Take& t, std::size_t i) {
        if (t.samples[i] == 0.0f) return std::nullopt;
        const double v = static_cast<double>(t.samples[i]) / t.gain / voice::kScale + 16384.0;
        const double r = std::round(v);
        if (std::fabs(v - r) > 0.05 || r < 0.0 || r >= voice::kPeriod) return std::nullopt;
        return voice::tables().inverse[static_cast<std::size_t>(r)];
    }

    std::unique_ptr<platform::pulse::PulseAudioSystem> audio_;
    std::shared_ptr<platform::DeviceEnumerator> enumerator_;
    std::vector<Take> takes_;
    std::string why_;
    std::mutex m_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> pumps_;
};

}  // namespace bnk::test
