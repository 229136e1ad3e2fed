// Mono samples and left/right pairs into device frames: every float layout gives each
// channel its value (mono copied to every channel, pairs averaged for a mono device, the
// channels past the second silent), as many frames as the shorter side holds, and nothing
// written past them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/stream/stream_endpoint.hpp"

namespace bnk::engine {
namespace {

struct Case {
    const char* name;
    bool pairs;          // left/right pairs instead of mono samples
    std::uint32_t channels;
    std::size_t room;    // frames the output holds
    std::vector<float> expect;
};

TEST(DeviceFrames, FloatLayoutsFillEachChannelAndStopAtTheShorterSide) {
    const std::vector<float> mono = {0.5f, -0.25f, 1.5f, -2.0f, 1e-30f};
    const std::vector<float> pairs = {0.5f, -0.5f, 1.0f, 0.5f, -1.0f, 3.0f, 0.25f, 0.25f, 2.0f, -4.0f};
    const Case cases[] = {
        {"mono to mono", false, 1, 5, {0.5f, -0.25f, 1.5f, -2.0f, 1e-30f}},
        {"mono to stereo", false, 2, 5, {0.5f, 0.5f, -0.25f, -0.25f, 1.5f, 1.5f, -2.0f, -2.0f, 1e-30f, 1e-30f}},
        {"mono to three", false, 3, 2, {0.5f, 0.5f, 0.5f, -0.25f, -0.25f, -0.25f}},
        {"mono to stereo, room for three", false, 2, 3, {0.5f, 0.5f, -0.25f, -0.25f, 1.5f, 1.5f}},
        {"mono to stereo, more room than samples", false, 2, 7,
         {0.5f, 0.5f, -0.25f, -0.25f, 1.5f, 1.5f, -2.0f, -2.0f, 1e-30f, 1e-30f}},
        {"pairs to stereo", true, 2, 5, pairs},
        {"pairs to stereo, room for two", true, 2, 2, {0.5f, -0.5f, 1.0f, 0.5f}},
        {"pairs to mono", true, 1, 5, {0.0f, 0.75f, 1.0f, 0.25f, -1.0f}},
        {"pairs to mono, room for one", true, 1, 1, {0.0f}},
        {"pairs to four", true, 4, 2, {0.5f, -0.5f, 0.0f, 0.0f, 1.0f, 0.5f, 0.0f, 0.0f}},
    };
    constexpr float kUntouched = 42.0f;
    for (const Case& c : cases) {
        const StreamFormat f{c.channels, 4, 32, true};
        // The output's room, then a guard that must stay as it was.
        std::vector<float> out(c.room * c.channels + 8, kUntouched);
        const std::span<std::byte> bytes(reinterpret_cast<std::byte*>(out.data()), c.room * f.bytes_per_frame());
        if (c.pairs) write_device_frames_stereo(f, pairs, bytes);
        else write_device_frames(f, mono, bytes);
        for (std::size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(out[i], c.expect[i]) << c.name << " at " << i;
        for (std::size_t i = c.expect.size(); i < out.size(); ++i) EXPECT_EQ(out[i], kUntouched) << c.name << " at " << i;
    }
    // Nothing to write, or nowhere to write it.
    write_device_frames({2, 4, 32, true}, {}, {});
    write_device_frames_stereo({1, 4, 32, true}, pairs, {});
}

}  // namespace
}  // namespace bnk::engine
