#pragma once
// A process loopback capture in stereo (float, or 16-bit samples), its left channel
// gathered: what the desktop capture's tests read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/audio.hpp"

namespace bnk::test {

struct StereoTake {
    std::unique_ptr<platform::AudioClient> client;
    std::shared_ptr<platform::AudioEvent> event;
    std::shared_ptr<platform::CaptureService> capture;
    std::vector<float> left;
    // Where packets marked as a gap (the server sent less than the clock asked) began.
    std::vector<std::size_t> gaps;
    bool pcm16 = false;

    StereoTake() = default;
    // The loopback of `pid`'s tree (or of everything but it). With a 100 ms buffer the
    // connection reads in rounds of 20 ms, with 200 ms in rounds of 40 ms.
    StereoTake(platform::AudioSystem& audio, std::uint32_t pid, bool include_tree, bool sixteen_bits = false,
               std::int64_t buffer_hns = 1000000)
        : pcm16(sixteen_bits) {
        namespace sf = platform::stream_flags;
        using platform::WaveFormat;
        auto c = audio.activate_process_loopback(pid, include_tree);
        EXPECT_TRUE(c) << c.error().describe();
        if (!c) return;
        client = std::move(*c);
        auto init = client->initialize(platform::ShareMode::Shared, sf::Loopback | sf::EventCallback, buffer_hns, 0,
                                       pcm16 ? WaveFormat::extensible(2, 48000, 16, 16, 0x3, false)
                                             : WaveFormat::extensible(2, 48000, 32, 32, 0x3, true));
        EXPECT_TRUE(init) << init.error().describe();
        event = *audio.create_event();
        EXPECT_TRUE(client->set_event_handle(event));
        capture = *client->capture_service();
    }

    void drain() {
        while (true) {
            auto n = capture->next_packet_size();
            if (!n || *n == 0) return;
            auto p = capture->get_buffer();
            if (!p) return;
            if (p->flags & platform::packet_flags::DataDiscontinuity) gaps.push_back(left.size());
            const auto* f = reinterpret_cast<const float*>(p->data.data());
            const auto* i16 = reinterpret_cast<const std::int16_t*>(p->data.data());
            for (std::uint32_t i = 0; i < p->frames; ++i)
                left.push_back(pcm16 ? static_cast<float>(i16[2 * i]) / 32768.0f : f[2 * i]);
            (void)capture->release_buffer(p->frames);
        }
    }
    // Where the sound starts: the first sample above `level` (the end when none is).
    std::size_t onset(float level) const {
        std::size_t i = 0;
        while (i < left.size() && std::fabs(left[i]) <= level) ++i;
        return i;
    }
    // Peak and RMS of 0.2 s, from 0.1 s after the onset.
    std::optional<std::pair<float, float>> settled(float level) const {
        const std::size_t i = onset(level);
        if (left.size() < i + 4800 + 9600) return std::nullopt;
        float pk = 0.0f;
        double sum = 0.0;
        for (std::size_t k = i + 4800; k < i + 4800 + 9600; ++k) {
            pk = std::max(pk, std::fabs(left[k]));
            sum += static_cast<double>(left[k]) * left[k];
        }
        return std::pair{pk, static_cast<float>(std::sqrt(sum / 9600))};
    }
    // Frames held from 0.1 s after the onset.
    std::size_t after_onset(float level) const {
        const std::size_t i = onset(level);
        return left.size() > i + 4800 ? left.size() - i - 4800 : 0;
    }
    // Whether [from, to) holds a gap the capture told of: the server stalled past what the
    // capture holds, and what it played meanwhile is lost (the gap lasts until the capture
    // has gathered again, well inside 200 ms).
    bool told_gap(std::size_t from, std::size_t to) const {
        return std::any_of(gaps.begin(), gaps.end(), [&](std::size_t g) { return g + 9600 > from && g < to + 960; });
    }
    // The 5 ms stretches in [from, to) whose peak stays under `quiet` with no told gap to
    // explain them: each is audio lost on the way (the capture is read in rounds, each must
    // carry on); and their peak.
    std::pair<std::size_t, float> quiet_in(std::size_t from, std::size_t to, float quiet) const {
        std::size_t n = 0;
        float peak = 0.0f;
        for (std::size_t k = from; k + 240 <= to; k += 240) {
            float pk = 0.0f;
            for (std::size_t j = k; j < k + 240; ++j) pk = std::max(pk, std::fabs(left[j]));
            peak = std::max(peak, pk);
            if (pk < quiet && !told_gap(k, k + 240)) ++n;
        }
        return {n, peak};
    }
    // Those stretches from 0.1 s after the onset to the end.
    std::size_t quiet_stretches(float level, float quiet) const {
        return quiet_in(onset(level) + 4800, left.size(), quiet).first;
    }
};

}  // namespace bnk::test
