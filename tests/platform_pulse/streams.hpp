#pragma once
// Event-driven shared streams on a backend's endpoints, opened the way the
// stream layer opens them, and what a capture stream gave, for the real-server
// tests of the backends.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::test {

inline const platform::WaveFormat kMono = platform::WaveFormat::extensible(1, 48000, 32, 32, 0x4, true);

// The endpoint of `flow` with this friendly name, if the machine lists one.
inline std::shared_ptr<platform::AudioEndpoint> endpoint_named(platform::DeviceEnumerator& e, platform::Flow flow,
                                                               const std::string& name) {
    auto list = e.endpoints(flow, platform::kStateActive);
    if (!list) return nullptr;
    for (auto& d : *list)
        if (auto p = d->properties(); p && p->friendly_name == name) return d;
    return nullptr;
}

// The friendly names of the endpoints of `flow`.
inline std::vector<std::string> endpoint_names(platform::DeviceEnumerator& e, platform::Flow flow) {
    std::vector<std::string> out;
    if (auto list = e.endpoints(flow, platform::kStateActive))
        for (auto& d : *list)
            if (auto p = d->properties(); p && p->friendly_name) out.push_back(*p->friendly_name);
    return out;
}

// An event-driven shared stream opened the way the stream layer opens one.
struct Stream {
    std::unique_ptr<platform::AudioClient> client;
    std::shared_ptr<platform::AudioEvent> event;
    std::shared_ptr<platform::CaptureService> capture;
    std::shared_ptr<platform::RenderService> render;
    std::uint32_t buffer = 0;
};

inline Stream open(platform::AudioSystem& audio, platform::AudioEndpoint& ep, bool capture, std::int64_t buffer_hns,
                   std::uint32_t flags = 0) {
    Stream s;
    auto c = ep.activate_client(false);
    EXPECT_TRUE(c);
    if (!c) return s;
    s.client = std::move(*c);
    const std::uint32_t loop = capture && ep.flow() == platform::Flow::Render ? platform::stream_flags::Loopback : 0u;
    auto init = s.client->initialize(
        platform::ShareMode::Shared,
        platform::stream_flags::EventCallback | platform::stream_flags::AutoConvertPcm | loop | flags, buffer_hns, 0,
        kMono);
    EXPECT_TRUE(init) << init.error().describe();
    s.event = *audio.create_event();
    EXPECT_TRUE(s.client->set_event_handle(s.event));
    s.buffer = *s.client->buffer_size();
    if (capture)
        s.capture = *s.client->capture_service();
    else
        s.render = *s.client->render_service();
    return s;
}

// Hands `block` to a playback that plays each frame at its place, the capture's position
// `at` of its first frame; the error's words where it failed.
inline std::optional<std::string> play_at(platform::RenderService& r, std::span<const float> block, std::uint64_t at) {
    const auto n = static_cast<std::uint32_t>(block.size());
    auto buf = r.get_buffer(n);
    if (!buf) return buf.error().describe();
    std::memcpy(buf->data(), block.data(), std::size_t{n} * sizeof(float));
    r.place_next(static_cast<std::int64_t>(at));
    if (auto done = r.release_buffer(n, 0); !done) return done.error().describe();
    return std::nullopt;
}

// Mono samples captured on one stream, with the time each packet arrived.
struct Captured {
    std::vector<float> samples;
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> arrivals;
    // Each packet's first sample and the device's position of it.
    std::vector<std::pair<std::size_t, std::uint64_t>> places;
    std::uint32_t discontinuities = 0;

    // Drains the waiting packets; calls `each` with every packet's samples.
    // `each` is told the packet's position as well, when it takes it.
    void drain(Stream& s, const std::function<void(std::span<const float>)>& each = {},
               const std::function<void(std::span<const float>, std::uint64_t)>& placed = {}) {
        while (true) {
            auto n = s.capture->next_packet_size();
            if (!n || *n == 0) return;
            auto p = s.capture->get_buffer();
            if (!p) return;
            const auto* f = reinterpret_cast<const float*>(p->data.data());
            std::span<const float> block(f, p->frames);
            arrivals.emplace_back(samples.size(), std::chrono::steady_clock::now());
            places.emplace_back(samples.size(), p->device_position);
            samples.insert(samples.end(), block.begin(), block.end());
            if (p->flags & platform::packet_flags::DataDiscontinuity) ++discontinuities;
            if (each) each(block);
            if (placed) placed(block, p->device_position);
            (void)s.capture->release_buffer(p->frames);
        }
    }
    // Arrival time of the packet holding the first sample above `level`.
    std::optional<std::chrono::steady_clock::time_point> onset(float level) const {
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (std::fabs(samples[i]) > level)
                for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it)
                    if (it->first <= i) return it->second;
        return std::nullopt;
    }
    float peak_after(std::size_t from, std::size_t count) const {
        float pk = 0.0f;
        for (std::size_t i = from; i < std::min(samples.size(), from + count); ++i)
            pk = std::max(pk, std::fabs(samples[i]));
        return pk;
    }
    std::optional<std::size_t> first_above(float level) const {
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (std::fabs(samples[i]) > level) return i;
        return std::nullopt;
    }
};

// A suite of the backend's cases on one private server of `Kind`: each case has a client
// of its own, connected, and the server's endpoints (started again when a case shut it).
template <ServerKind Kind>
class BackendSuite : public DaemonSuiteOf<Kind> {
protected:
    using Base = DaemonSuiteOf<Kind>;
    void SetUp() override {
        BNK_REQUIRE_SERVER(Base::daemon->failure);
        if (Base::daemon->pid < 0) {
            if (auto why = Base::daemon->launch(); !why.empty()) FAIL() << why;
        }
        audio = make();
        ASSERT_TRUE(audio->connected());
        auto e = audio->create_enumerator();
        ASSERT_TRUE(e) << e.error().describe();
        enumerator = *e;
    }
    void TearDown() override {
        enumerator.reset();
        audio.reset();
    }
    static std::unique_ptr<platform::pulse::PulseAudioSystem> make() {
        platform::pulse::PulseOptions o;
        o.server = Base::daemon->server;
        o.reconnect_interval = std::chrono::milliseconds(50);
        return std::make_unique<platform::pulse::PulseAudioSystem>(o);
    }
    std::shared_ptr<platform::AudioEndpoint> endpoint(platform::Flow flow, const std::string& name) {
        return endpoint_named(*enumerator, flow, name);
    }
    std::vector<std::string> names(platform::Flow flow) { return endpoint_names(*enumerator, flow); }

    std::unique_ptr<platform::pulse::PulseAudioSystem> audio;
    std::shared_ptr<platform::DeviceEnumerator> enumerator;
};

}  // namespace bnk::test
