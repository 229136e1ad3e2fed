// Device bytes to left and right floats, and the stereo streams the chain opens.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/output/stream.hpp"
#include "platform_audio/sim_fixture.hpp"

namespace bnk::engine::output {
namespace {

// Bytes are written as plain ints because std::byte has no implicit conversion from int. The tests
// list them lowest byte first, as the samples are stored.
std::vector<std::byte> bytes_of(std::initializer_list<int> v) {
    std::vector<std::byte> out;
    for (int b : v) out.push_back(static_cast<std::byte>(b & 0xFF));
    return out;
}

TEST(OutputStreamFormat, DeviceSamplesToLeftAndRight) {
    std::vector<float> l(4), r(4);
    // 16-bit stereo: 0x4000 = 0.5, 0x8000 = -1.
    auto b16 = bytes_of({0x00, 0x40, 0x00, 0x80});
    // The divisor is 32768, so 0x4000, which is 16384, gives exactly 0.5 and the lowest value
    // gives exactly -1.
    EXPECT_EQ(deinterleave_stereo(b16, {2, 2, 16, false}, 1, l, r), 1u);
    EXPECT_EQ(l[0], 0.5f);
    EXPECT_EQ(r[0], -1.0f);
    // 24-bit mono, sign-extended, feeds both sides.
    auto b24 = bytes_of({0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x40});
    // Three FF bytes are -1, one step of 1/8388608 below zero. Without the sign extension they
    // would read as 16777215 and come out near 2.
    EXPECT_EQ(deinterleave_stereo(b24, {1, 3, 24, false}, 2, l, r), 2u);
    EXPECT_EQ(l[0], -1.0f / 8388608.0f);
    EXPECT_EQ(r[0], l[0]);
    EXPECT_EQ(l[1], 0.5f);
    // 32-bit integer, six channels: channels 2..5 ignored.
    std::vector<std::byte> b32(6 * 4);
    const std::int32_t half = 1 << 30, quarter = 1 << 29, big = 0x7FFFFFFF;
    std::memcpy(b32.data(), &half, 4);
    std::memcpy(b32.data() + 4, &quarter, 4);
    // A near full-scale value in the third channel would change the results if the extra channels
    // were mixed in.
    std::memcpy(b32.data() + 8, &big, 4);
    EXPECT_EQ(deinterleave_stereo(b32, {6, 4, 32, false}, 1, l, r), 1u);
    EXPECT_EQ(l[0], 0.5f);
    EXPECT_EQ(r[0], 0.25f);
    // Float stereo, and a short buffer limits the count.
    const float f[4] = {0.1f, -0.2f, 0.3f, -0.4f};
    std::vector<std::byte> bf(sizeof f);
    std::memcpy(bf.data(), f, sizeof f);
    // Five frames are asked for, but 16 bytes at 8 bytes a frame hold only two.
    EXPECT_EQ(deinterleave_stereo(bf, {2, 4, 32, true}, 5, l, r), 2u);
    EXPECT_EQ(r[1], -0.4f);
    EXPECT_EQ(read_sample_f32(bf.data() + 8, 4, true), 0.3f);
}

TEST(OutputStreamFormat, FifoKeepsOrderAcrossTheWrap) {
    // With room for five, the second push leaves 4, 1, 2, 3, 4 and the queue full, so one more
    // sample is refused. Popping four returns 4, 1, 2, 3.
    SampleFifo fifo = new_sample_fifo(5);
    const float a[4] = {1, 2, 3, 4};
    float out[4] = {};
    ASSERT_TRUE(fifo.push(a, 4));
    ASSERT_TRUE(fifo.pop(out, 3));
    ASSERT_TRUE(fifo.push(a, 4));  // wraps
    EXPECT_FALSE(fifo.push(a, 1));
    ASSERT_TRUE(fifo.pop(out, 4));
    EXPECT_EQ(out[0], 4.0f);
    EXPECT_EQ(out[3], 3.0f);
    // One sample is left, and a pop of two fails instead of handing out a part.
    EXPECT_FALSE(fifo.pop(out, 2));
}

class OutputStreams : public test::SimAudioTest {};

TEST_F(OutputStreams, StereoFloatOrTheMixFormat) {
    auto six = platform::sim::SimEndpointSetup::speakers("six", "Six (Sim)");
    six.mix_format = platform::WaveFormat::extensible(6, 48000, 24, 24, 0x3F, false);
    // With conversion refused, the stream has to open in the device's own six-channel 24-bit
    // format.
    six.converts = false;
    audio->add_endpoint(six);
    audio->add_endpoint(platform::sim::SimEndpointSetup::speakers("two", "Two (Sim)"));
    struct Case {
        const char* name;
        bool capture;
        StreamFormat expect;
    } cases[] = {
        {"Two (Sim)", false, {2, 4, 32, true}},
        {"two", true, {2, 4, 32, true}},
        {"Six (Sim)", false, {6, 3, 24, false}},
    };
    // The lookup takes a friendly name or an endpoint id, and a speakers endpoint can also be
    // opened for capture.
    for (const auto& c : cases) {
        auto ep = output_lookup_endpoint(*audio, c.name);
        ASSERT_TRUE(ep) << ep.error();
        auto s = output_open_stream(*audio, *ep, c.capture, 2);
        ASSERT_TRUE(s) << c.name << ": " << s.error();
        EXPECT_EQ(s->format.channels, c.expect.channels) << c.name;
        EXPECT_EQ(s->format.bytes_per_sample, c.expect.bytes_per_sample) << c.name;
        EXPECT_EQ(s->format.is_float, c.expect.is_float) << c.name;
        EXPECT_EQ(s->capture, c.capture);
    }
    EXPECT_EQ(output_endpoint_id(*audio, "Two (Sim)"), "two");
    // An unknown name gives an empty optional here, not an error text.
    EXPECT_EQ(output_endpoint_id(*audio, "nothing"), std::nullopt);
}

}  // namespace
}  // namespace bnk::engine::output
