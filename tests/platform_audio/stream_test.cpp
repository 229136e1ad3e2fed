// Endpoint lookup, shared/low-latency/exclusive streams and the runners, on the
// simulated machine.
#include "support/alloc_counter.hpp"
#include "engine/audio_thread.hpp"
#include <gmock/gmock.h>

#include <cstring>
#include <deque>
#include <thread>

#include "engine/stream/stream_capture_runner.hpp"
#include "engine/stream/stream_endpoint.hpp"
#include "engine/stream/stream_negotiate.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "engine/stream/stream_render_runner.hpp"
#include "platform_audio/sim_fixture.hpp"

namespace bnk::test {
namespace {

using namespace engine;
using platform::Flow;
using platform::WaveFormat;
using platform::sim::SimEndpointSetup;
namespace sim = platform::sim;

// Two microphones carry this name in the lookup test, so it stands for a display name, not a
// unique key. The engine's open calls take such names, while the simulator's calls take ids such
// as "mic".
constexpr const char* kMic = "Microphone (USB Audio Device)";
constexpr const char* kPhones = "Headphones (Sim Headset)";

// Each test starts with one microphone (id "mic") and one pair of headphones (id "phones"). Tests
// add further endpoints after these, which matters wherever collection order decides a lookup.
class Streams : public SimAudioTest {
protected:
    void SetUp() override {
        // Must run first: the base creates `audio`, which is still a null pointer before that.
        SimAudioTest::SetUp();
        audio->add_endpoint(SimEndpointSetup::microphone("mic", kMic));
        audio->add_endpoint(SimEndpointSetup::headphones("phones", kPhones));
    }
};

// ---- endpoint lookup and shared streams ---------------------------------

TEST_F(Streams, FindEndpointByNameCableLabelOrIdInCollectionOrder) {
    // Same name as "mic" but added later, so a lookup of kMic that yields "mic" shows that the
    // first match in collection order wins.
    auto twin = SimEndpointSetup::microphone("mic-2", kMic);
    audio->add_endpoint(twin);
    // The cable carries a name of its own here, yet it is looked up below by the stock label that
    // stock_cable_label derives from it.
    auto cable = SimEndpointSetup::microphone("cable", "Brannock Mic (VB-Audio Virtual Cable)");
    audio->add_endpoint(cable);
    auto nameless = SimEndpointSetup::microphone("nameless", "x");
    // With no readable name, the id is all this endpoint can be matched by.
    nameless.name_readable = false;
    audio->add_endpoint(nameless);

    EXPECT_EQ(*find_endpoint(*audio, Flow::Capture, kMic)->device->id(), "mic");
    EXPECT_EQ(*find_endpoint(*audio, Flow::Capture, "CABLE Output (VB-Audio Virtual Cable)")->device->id(), "cable");
    EXPECT_EQ(*find_endpoint(*audio, Flow::Capture, "nameless")->device->id(), "nameless");
    // The name exists, but on a capture endpoint. The flow is part of the lookup, so asking for a
    // render device fails.
    auto missing = find_endpoint(*audio, Flow::Render, kMic);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "Audio device \"Microphone (USB Audio Device)\" was not found. Is it connected and enabled?");
}

// The part in brackets decides: "VB-Audio Virtual Cable" gives "CABLE Output" and "VB-Audio Cable
// A" gives "CABLE-A Output", each with the bracket kept. A label without a bracket, or with
// another adapter in it, comes back unchanged.
TEST(StockCableLabel, OnlyVbAudioLabelsWithOwnNamesChange) {
    EXPECT_EQ(stock_cable_label("Brannock Mic (VB-Audio Virtual Cable)"), "CABLE Output (VB-Audio Virtual Cable)");
    EXPECT_EQ(stock_cable_label("Brannock Speakers return (VB-Audio Cable A)"), "CABLE-A Output (VB-Audio Cable A)");
    EXPECT_EQ(stock_cable_label("Brannock Mic"), "Brannock Mic");
    EXPECT_EQ(stock_cable_label("Brannock Mic (Some Adapter)"), "Brannock Mic (Some Adapter)");
}

TEST_F(Streams, FormatNegotiationAt48k) {
    struct Case {
        const char* name;
        WaveFormat mix;
        // Whether the simulated sound system converts between the stream's format and the device's
        // mix format. When it does not, the stream has to take the device's own sample layout, and
        // a rate other than 48 kHz becomes an error.
        bool converts;
        std::string error;
        // Filled in the order channels, bytes per sample, valid bits, float. The failing cases
        // leave it empty, as it is not read for them.
        StreamFormat expect;
    };
    const Case cases[] = {
        {"float 48k", WaveFormat::extensible(2, 48000, 32, 32, 3, true), true, "", {2, 4, 32, true}},
        {"44.1k converted", WaveFormat::extensible(2, 44100, 32, 32, 3, true), true, "", {2, 4, 32, true}},
        {"44.1k refused", WaveFormat::extensible(2, 44100, 32, 32, 3, true), false,
         "The device runs at 44100 Hz and the sound system refused to convert it to 48 kHz", {}},
        {"16-bit refusing float", WaveFormat::extensible(2, 48000, 16, 16, 3, false), false, "", {2, 2, 16, false}},
        {"24-bit refusing float", WaveFormat::extensible(6, 48000, 24, 24, 0x3F, false), false, "", {6, 3, 24, false}},
        {"8-bit", WaveFormat::extensible(1, 48000, 8, 8, 4, false), false, "Unsupported integer sample size: 8 bits", {}},
    };
    for (const auto& c : cases) {
        // The case name serves as both id and display name, so each lookup finds its own endpoint
        // although the endpoints of earlier cases stay on the machine.
        auto setup = SimEndpointSetup::speakers(c.name, c.name);
        setup.mix_format = c.mix;
        setup.converts = c.converts;
        audio->add_endpoint(setup);
        auto ep = find_endpoint(*audio, Flow::Render, c.name);
        ASSERT_TRUE(ep) << c.name;
        auto s = open_shared_stream(*audio, *ep, Flow::Render, false, 4);
        if (!c.error.empty()) {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error(), c.error);
            continue;
        }
        ASSERT_TRUE(s) << c.name << ": " << s.error();
        EXPECT_EQ(s->format.channels, c.expect.channels) << c.name;
        EXPECT_EQ(s->format.bytes_per_sample, c.expect.bytes_per_sample) << c.name;
        EXPECT_EQ(s->format.valid_bits, c.expect.valid_bits) << c.name;
        EXPECT_EQ(s->format.is_float, c.expect.is_float) << c.name;
        EXPECT_FLOAT_EQ(s->device_period_ms, 10.0f);
        // 4 x 10 ms at 48 kHz is 1920 frames. This holds for the converted 44.1 kHz device too,
        // because the stream itself runs at 48 kHz.
        EXPECT_EQ(s->buffer_frames, 1920u);  // 4 default periods
    }
}

TEST(DeviceFrames, ConversionsClampAndAverage) {
    const StreamFormat i16{2, 2, 16, false};
    // Room for three frames of two 16-bit channels, 4 bytes each.
    std::vector<std::byte> out(3 * 4);
    const float in[] = {1.5f, -1.0f, 0.5f};
    write_device_frames(i16, in, out);
    // Indexes samples, not frames: 0 and 1 are the two channels of the first frame, 2 and 4 the
    // left channels of the second and third. The copy through memcpy avoids reading the byte
    // buffer through a pointer of another type.
    auto s16 = [&](std::size_t i) {
        std::int16_t v;
        std::memcpy(&v, out.data() + 2 * i, 2);
        return v;
    };
    // 1.5 is clamped to 1.0 before scaling by 32767, and the mono value goes to both channels.
    // Without the clamp, 1.5 x 32767 would not fit in 16 bits.
    EXPECT_EQ(s16(0), 32767);
    EXPECT_EQ(s16(1), 32767);
    EXPECT_EQ(s16(2), -32767);
    // 0.5 x 32767 = 16383.5, which loses its fraction.
    EXPECT_EQ(s16(4), 16383);  // truncated toward zero

    const StreamFormat f32{1, 4, 32, true};
    std::vector<std::byte> fb(4);
    write_device_frames(f32, std::span<const float>(in, 1), fb);
    float back;
    std::memcpy(&back, fb.data(), 4);
    // Float devices get the value as it is: the clamp seen above applies to the integer format.
    EXPECT_FLOAT_EQ(back, 1.5f);

    // 0x4000 is 16384, and 16384 / 32768 = 0.5. Capture therefore divides by 32768 while rendering
    // multiplies by 32767, so a round trip is not exact to the last bit.
    const std::int16_t raw[] = {0x4000, 0x4000};
    float mono[1];
    EXPECT_EQ(convert_capture_format(i16, std::as_bytes(std::span(raw)), 1, mono), 1u);
    EXPECT_FLOAT_EQ(mono[0], 0.5f);

    // Downmixing takes the mean, not the sum: (1.0 + 0.0) / 2 = 0.5.
    const float stereo[] = {1.0f, 0.0f};
    EXPECT_EQ(convert_capture_format({2, 4, 32, true}, std::as_bytes(std::span(stereo)), 1, mono), 1u);
    EXPECT_FLOAT_EQ(mono[0], 0.5f);
    const float six[] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    convert_capture_format({6, 4, 32, true}, std::as_bytes(std::span(six)), 1, mono);
    // The six channels add up to 2.1, and 2.1 / 6 = 0.35. The tolerance allows for rounding in the
    // float sum.
    EXPECT_NEAR(mono[0], 0.35f, 1e-6f);

    // Stereo pairs: mono devices get the mean, wider devices zeros past channel 1.
    const float pair[] = {0.5f, -0.25f};
    // One frame each: a single float for the mono device, three floats for the three-channel one.
    std::vector<std::byte> one(4), three(12);
    write_device_frames_stereo({1, 4, 32, true}, pair, one);
    std::memcpy(&back, one.data(), 4);
    EXPECT_FLOAT_EQ(back, 0.125f);
    write_device_frames_stereo({3, 4, 32, true}, pair, three);
    float tri[3];
    std::memcpy(tri, three.data(), 12);
    EXPECT_THAT(tri, testing::ElementsAre(0.5f, -0.25f, 0.0f));
}

// ---- exclusive and low-latency render streams --------------------------

TEST_F(Streams, NegotiatedModesAndTheirReasons) {
    // Negotiation takes the endpoint id, unlike the stream runners, which are given the display
    // name.
    auto ll = negotiate_render_mode(*audio, "phones", RenderMode::LowLatency);
    ASSERT_TRUE(ll) << ll.error();
    EXPECT_EQ(ll->period_frames, 128u);
    EXPECT_EQ(ll->buffer_frames, 512u);
    EXPECT_EQ(ll->write_chunk, 256u);
    // A newly opened low-latency stream offers 256 of its 512 frames, the same as write_chunk and
    // two periods of 128.
    EXPECT_EQ(*ll->frames_free(), 256u);
    // Closed here so that the exclusive attempt on "phones" further down does not meet this test's
    // own stream.
    ll->close();

    auto flat = SimEndpointSetup::headphones("flat", "Flat");
    // 480 frames at 48 kHz is 10 ms, the same as the default period, so no shorter one is left to
    // choose.
    flat.engine_periods.minimum_frames = 480;
    audio->add_endpoint(flat);
    auto no_ll = negotiate_render_mode(*audio, "flat", RenderMode::LowLatency);
    ASSERT_FALSE(no_ll);
    EXPECT_EQ(no_ll.error(), "the driver offers no period below its default of 10.0 ms");

    auto int24 = SimEndpointSetup::headphones("int24", "Int24");
    int24.exclusive_formats = 0x2;
    // 2000 x 100 ns is 0.2 ms, or 9.6 frames at 48 kHz. The 12 frames expected below show that the
    // period chosen lies above this minimum.
    int24.periods.minimum_hns = 2000;
    audio->add_endpoint(int24);
    auto ex = negotiate_render_mode(*audio, "int24", RenderMode::Exclusive);
    ASSERT_TRUE(ex) << ex.error();
    // 24 valid bits travel in a 4-byte container, so bytes_per_sample and valid_bits have to be
    // checked separately.
    EXPECT_EQ(ex->format.bytes_per_sample, 4u);
    EXPECT_FALSE(ex->format.is_float);
    EXPECT_EQ(ex->format.valid_bits, 24u);
    EXPECT_EQ(ex->buffer_frames, 12u);  // 2 500 x 100 ns at 48 kHz
    // In exclusive mode the whole buffer is free at once, whereas the low-latency stream above
    // offers only half.
    EXPECT_EQ(*ex->frames_free(), 12u);

    auto aligned = SimEndpointSetup::headphones("aligned", "Aligned");
    aligned.exclusive_alignment_frames = 128;
    audio->add_endpoint(aligned);
    auto ax = negotiate_render_mode(*audio, "aligned", RenderMode::Exclusive);
    ASSERT_TRUE(ax) << ax.error();
    // The driver takes only buffers that are a multiple of 128 frames; 256 is two such blocks.
    EXPECT_EQ(ax->buffer_frames, 256u);

    // Plays the part of another application that owns the device. The text in brackets in the
    // error below is the reason given for the refusal, and negotiation puts the rest around it.
    audio->hold_exclusive("phones", true);
    auto held = negotiate_render_mode(*audio, "phones", RenderMode::Exclusive);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error(),
              "exclusive mode was refused (The device is already in use); another app may be using the device");

    auto none = SimEndpointSetup::headphones("none", "None");
    none.exclusive_formats = 0;
    audio->add_endpoint(none);
    EXPECT_EQ(negotiate_render_mode(*audio, "none", RenderMode::Exclusive).error(),
              "the device does not accept 48 kHz in exclusive mode");
    // Only the prefix is compared, as the reason after it is not worded by the negotiation itself.
    EXPECT_THAT(negotiate_render_mode(*audio, "gone", RenderMode::Exclusive).error(),
                testing::StartsWith("Could not open the device: "));
}

TEST(NegotiatedFormats, WaveFormatReading) {
    EXPECT_EQ(stream_format_from_wave_format(WaveFormat::plain(2, 44100, 16, false)).error(),
              "the device's audio engine runs at 44100 Hz; this mode needs 48 kHz");
    EXPECT_EQ(stream_format_from_wave_format(WaveFormat::plain(0, 48000, 16, false)).error(),
              "the device reported a format Brannock cannot read");
    EXPECT_EQ(stream_format_from_wave_format(WaveFormat::extensible(2, 48000, 64, 64, 3, true)).error(),
              "unsupported sample format (64 bits)");
    // A container of 32 bits with 0 valid bits is read as fully used, so valid_bits becomes 32.
    auto ok = stream_format_from_wave_format(WaveFormat::extensible(2, 48000, 32, 0, 3, false));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->valid_bits, 32u);
    // One bit per channel from the lowest up: six channels give 0x3F, three give 0x7.
    EXPECT_EQ(standard_channel_mask(6), 0x3Fu);
    EXPECT_EQ(standard_channel_mask(3), 0x7u);
}

// ---- capture stream runner ---------------------------------------------

struct Runner {
    // Shared with the runner thread in both directions: tests raise it to end a stream, and a run
    // that is complete can raise it too.
    std::atomic<bool> stop{false};
    // Empty until the run has returned, which tells "still running" apart from both success and
    // failure.
    std::optional<Status> result;
    std::thread thread;
    // A failed ASSERT leaves the test early, and destroying a joinable std::thread ends the
    // process. Stop is raised before the join, as otherwise the join could wait for a stream that
    // has no reason to end. Declare a Runner after the sinks and buffers its thread uses, so that
    // it is destroyed, and the thread joined, before they go.
    ~Runner() {
        stop = true;
        if (thread.joinable()) thread.join();
    }
};

TEST_F(Streams, ToneInSameSamplesOutWithOddPacketSizes) {
    auto odd = SimEndpointSetup::microphone("odd", "Odd Mic");
    // 441 does not divide 48000, so the sink's limit falls inside a packet: 108 packets make 47628
    // frames, and the next one is needed only in part.
    odd.packet_frames = 441;
    audio->add_endpoint(odd);
    // 200000 samples last about 4.2 s at 48 kHz, longer than the 3 s of device time allowed below,
    // so the ramp does not run out.
    std::vector<float> ramp(200000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 1e-5f;
    audio->set_source("odd", sim::samples_source(ramp, 1));

    auto buffer = std::make_shared<SharedSamples>();
    AppendUpToSink sink(buffer, 48000);
    Runner r;
    r.thread = std::thread([&] { r.result = run_capture_stream(*audio, "Odd Mic", r.stop, sink); });
    // Device time may move only once the thread is blocked waiting for it. Advancing earlier would
    // let time pass before the capture had started.
    ASSERT_TRUE(eventually([&] { return audio->running_streams("odd") == 1 && audio->blocked_waiters() == 1; }));
    // The test does not raise stop itself: it waits for the run to do so once the sink has its
    // 48000 samples.
    advance_until([&] { return r.stop.load(); }, std::chrono::seconds(3));
    r.thread.join();
    ASSERT_TRUE(r.result && *r.result) << (r.result ? r.result->error() : "no result");

    ASSERT_EQ(buffer->samples.size(), 48000u);
    // The ramp is compared relative to the first captured sample, so the test does not depend on
    // where in the source the capture began.
    const float first = buffer->samples[0];
    // Neighbouring samples differ by 1e-5, five times the tolerance, so one lost or repeated
    // sample anywhere shifts the rest and fails.
    for (std::size_t i = 1; i < buffer->samples.size(); ++i)
        ASSERT_NEAR(buffer->samples[i] - first, static_cast<float>(i) * 1e-5f, 2e-6f) << i;
}

TEST_F(Streams, SilentPacketsAreZerosAndStereoMeansMix) {
    auto stereo = SimEndpointSetup::microphone("stereo", "Stereo Mic");
    stereo.mix_format = WaveFormat::extensible(2, 48000, 32, 32, 3, true);
    audio->add_endpoint(stereo);
    // The channels cancel out: (0.5 - 0.5) / 2 = 0, so a peak of 0 shows mixing by mean. Taking
    // one channel alone would give 0.5.
    audio->set_source("stereo", sim::constant_source({0.5f, -0.5f}));
    audio->set_source("mic", sim::constant_source({0.75f}));

    auto levels = std::make_shared<LevelRecord>();
    // Both sinks write to one record, each to its own slot.
    LevelSink s0(levels, 0), s1(levels, 1);
    Runner a, b;
    a.thread = std::thread([&] { a.result = run_capture_stream(*audio, "Stereo Mic", a.stop, s0); });
    b.thread = std::thread([&] { b.result = run_capture_stream(*audio, kMic, b.stop, s1); });
    ASSERT_TRUE(eventually([&] { return audio->running_streams("stereo") == 1 && audio->running_streams("mic") == 1 && audio->blocked_waiters() == 2; }));
    // The source still delivers 0.75, so the zero peak below comes from the flag alone. Three
    // packets of 10 ms cover the next advance of 30 ms exactly.
    audio->flag_next_packets("mic", 3, platform::packet_flags::Silent);
    audio->advance(std::chrono::milliseconds(30));
    {
        // The capture threads write the peaks, hence the lock.
        std::lock_guard g(levels->m);
        EXPECT_EQ(levels->peaks[0], 0.0f);
        EXPECT_EQ(levels->peaks[1], 0.0f);  // three silent packets so far
    }
    // The fourth packet is not flagged, so the source's level comes through.
    audio->advance(std::chrono::milliseconds(10));
    {
        std::lock_guard g(levels->m);
        EXPECT_EQ(levels->peaks[1], 0.75f);
    }
    a.stop = b.stop = true;
    // The runners wait in device time, so raising stop is not enough: the clock has to move for
    // them to wake and see it.
    audio->advance(std::chrono::milliseconds(600));
    a.thread.join();
    b.thread.join();
    EXPECT_TRUE(*a.result);
}

TEST_F(Streams, CaptureRunnerOutlivesAnUnpluggedDeviceUntilStopped) {
    auto buffer = std::make_shared<SharedSamples>();
    AppendSink sink(buffer);
    Runner r;
    r.thread = std::thread([&] { r.result = run_capture_stream(*audio, kMic, r.stop, sink); });
    ASSERT_TRUE(eventually([&] { return audio->running_streams("mic") == 1 && audio->blocked_waiters() == 1; }));
    audio->advance(std::chrono::milliseconds(100));
    audio->unplug("mic");
    audio->advance(std::chrono::seconds(2));
    // Two seconds after the unplug the run has not ended: losing the device is no error for a
    // capture, which goes on until it is stopped.
    EXPECT_FALSE(r.result.has_value());
    r.stop = true;
    audio->advance(std::chrono::milliseconds(500));
    r.thread.join();
    EXPECT_TRUE(*r.result);
    // 100 ms at 48 kHz is 4800 samples. Nothing is added for the time without a device, not even
    // silence.
    EXPECT_EQ(buffer->samples.size(), 4800u);

    // Stop is still true from above, yet the unknown name is reported, and the call returns on
    // this thread without any device time passing.
    auto missing = run_capture_stream(*audio, "nope", r.stop, sink);
    EXPECT_THAT(missing.error(), testing::HasSubstr("was not found"));
}

// ---- render stream runner and headphone preview -------------------------

TEST_F(Streams, BufferPlaysOnceThenATailOfSilence) {
    auto small = SimEndpointSetup::headphones("small", "Small");
    // 960 frames is 20 ms, which sets the length of the closing silence checked at the end.
    small.shared_buffer_frames = 960;
    audio->add_endpoint(small);
    auto samples = std::make_shared<std::vector<float>>(4800);
    // Starts at 1e-4 rather than 0, so that the search for the first non-zero sample below finds
    // the true start of the buffer.
    for (std::size_t i = 0; i < samples->size(); ++i) (*samples)[i] = static_cast<float>(i + 1) * 1e-4f;

    Runner r;
    r.thread = std::thread([&] {
        // The callback gets an empty optional on success and the error text otherwise; this turns
        // it into the Status that the waiting test looks for.
        run_headphone_preview(*audio, "Small", r.stop, samples, [&](std::optional<std::string> e) {
            r.result = e ? Status(fail(*e)) : Status{};
        });
    });
    ASSERT_TRUE(eventually([&] { return audio->running_streams("small") == 1 && audio->blocked_waiters() == 1; }));
    // The flag belongs to no single stream, so it has to be back to false when the preview ends,
    // as checked below.
    EXPECT_TRUE(preview_playing().load());
    advance_until([&] { return r.result.has_value(); }, std::chrono::seconds(2));
    r.thread.join();
    ASSERT_TRUE(*r.result);
    EXPECT_FALSE(preview_playing().load());

    const auto played = audio->rendered("small");
    std::vector<float> left;
    // Rendered samples are interleaved stereo, so every second one is the left channel.
    for (std::size_t i = 0; i < played.size(); i += 2) left.push_back(played[i]);
    auto first = std::find_if(left.begin(), left.end(), [](float v) { return v != 0.0f; });
    ASSERT_NE(first, left.end());
    // Any silence before the first sample is skipped. From there all 4800 samples must follow
    // without a gap or repeat.
    for (std::size_t i = 0; i < 4800; ++i) ASSERT_FLOAT_EQ(*(first + static_cast<std::ptrdiff_t>(i)), (*samples)[i]) << i;
    // The runner stopped once 2 x 960 frames of silence were written.
    EXPECT_EQ(audio->running_streams("small"), 0u);

    Runner gone;
    gone.thread = std::thread([&] {
        run_headphone_preview(*audio, "Missing", gone.stop, samples, [&](std::optional<std::string> e) {
            gone.result = e ? Status(fail(*e)) : Status{};
        });
    });
    gone.thread.join();
    // The preview puts its own "Could not play on" in front of the lookup's error text.
    EXPECT_EQ(gone.result->error(),
              "Could not play on \"Missing\": Audio device \"Missing\" was not found. Is it connected and enabled?");
}

TEST_F(Streams, BufferSourceNeverAllocatesWhilePlaying) {
    auto samples = std::make_shared<std::vector<float>>(48000, 0.25f);
    Runner r;
    // Counting starts before the thread exists, so its start-up is covered too. The predicate
    // limits the count to audio threads, which leaves out what the test thread allocates while it
    // drives the machine.
    bnk::alloc_count::start_counting(&bnk::engine::on_audio_thread);
    r.thread = std::thread([&] { r.result = run_render_stream(*audio, kPhones, r.stop, BufferSource{samples}); });
    advance_until([&] { return r.result.has_value(); }, std::chrono::seconds(3));
    r.thread.join();
    // Stopped only after the join, so that the end of the stream is counted as well.
    bnk::alloc_count::stop_counting();
    ASSERT_TRUE(*r.result);
    EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
}

// A constant track (read on the song's reader thread).
class ConstantSet final : public TrackSet {
public:
    explicit ConstantSet(float value) : value_(value) {}
    std::size_t tracks() const override { return 1; }
    float gain(std::size_t) const override { return 1.0f; }
    // Nothing to do: the value is the same at every position.
    void seek(std::uint64_t) override {}
    std::size_t read(std::size_t, std::span<float> out) override {
        std::fill(out.begin(), out.end(), value_);
        // `out` holds interleaved stereo, so the result is in frames: 960 floats are 480 frames.
        // The set never runs short, and the song's end comes from the length given to SongSource.
        return out.size() / 2;
    }

private:
    float value_;
};

TEST_F(Streams, SongSourcePlaysTheChosenSetSeeksAndFinishes) {
    auto a = std::make_shared<ConstantSet>(0.5f);
    auto b = std::make_shared<ConstantSet>(0.25f);
    auto state = std::make_shared<PlaybackControl>();
    SongSource song{a, b, 48000, state};
    // Chosen before the stream starts, so set B plays from the first frame with no change of sets
    // in the output.
    state->after = false;

    auto fixed = SimEndpointSetup::headphones("fixed", "Fixed");
    fixed.shared_buffer_frames = 480;
    audio->add_endpoint(fixed);
    Runner r;
    r.thread = std::thread([&] { r.result = run_render_stream(*audio, "Fixed", r.stop, song); });
    ASSERT_TRUE(eventually([&] { return audio->running_streams("fixed") == 1 && audio->blocked_waiters() == 1; }));
    audio->advance(std::chrono::milliseconds(30));
    // The song has 48000 frames, so this request has to be limited to its end. Playback then
    // finishes at once instead of after a full second.
    state->seek_request = 100000;  // beyond the end: the player goes to the end
    advance_until([&] { return r.result.has_value(); }, std::chrono::seconds(2));
    r.thread.join();
    ASSERT_TRUE(*r.result);
    EXPECT_TRUE(state->ended);
    // Set B alone from the first frame (A starts off), then the tail of silence.
    const auto played = audio->rendered("fixed");
    ASSERT_GE(played.size(), 2u * 480u);
    std::size_t songs = 0;
    for (float v : played) {
        if (v == 0.0f) continue;
        // Exact equality: a mix of both sets, or a faded value, would differ from 0.25.
        ASSERT_EQ(v, 0.25f);
        ++songs;
    }
    // `songs` counts floats of both channels, so this is one device buffer of 480 frames.
    EXPECT_GE(songs, 2u * 480u);
    EXPECT_EQ(played.back(), 0.0f);
    // The position does not stop at the song's length: it ends one buffer of 480 frames beyond it.
    EXPECT_EQ(state->position.load(), 48000u + 480u);
    EXPECT_EQ(state->starved.load(), 0u);
}

TEST_F(Streams, SongSourceNeverAllocatesWhilePlaying) {
    auto a = std::make_shared<ConstantSet>(0.5f);
    auto b = std::make_shared<ConstantSet>(0.25f);
    auto state = std::make_shared<PlaybackControl>();
    SongSource song{a, b, 96000, state};
    Runner r;
    bnk::alloc_count::start_counting(&bnk::engine::on_audio_thread);
    r.thread = std::thread([&] { r.result = run_render_stream(*audio, kPhones, r.stop, song); });
    // Plays more than 200 ms before anything is changed, so that the switch and seek below meet a
    // stream in full flow.
    advance_until([&] { return state->position.load() > 9600; }, std::chrono::seconds(2));
    state->after = false;
    state->seek_request = 4800;
    // The player sets the request negative once it has taken it. The target 4800 lies below 9600,
    // so passing 9600 again means that playback went on after the seek.
    advance_until([&] { return state->seek_request.load() < 0 && state->position.load() > 9600; }, std::chrono::seconds(2));
    // Leaves 1000 of the 96000 frames, so the end of the song and its silence are also covered by
    // the count.
    state->seek_request = 95000;
    advance_until([&] { return r.result.has_value(); }, std::chrono::seconds(3));
    r.thread.join();
    bnk::alloc_count::stop_counting();
    ASSERT_TRUE(*r.result);
    EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
}

// ---- render device threads ----------------------------------------------

class VectorRing final : public RenderRingReader {
public:
    std::size_t available() override { return data.size(); }
    // Hands out what there is: with 100 samples left and room for 480 it copies 100, returns 100
    // and leaves the rest of `out` untouched.
    std::size_t read(std::span<float> out) override {
        const auto n = std::min(out.size(), data.size());
        std::copy_n(data.begin(), n, out.begin());
        data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    // Limited to the current size, because erasing past the end of the deque is undefined.
    void discard(std::size_t n) override { data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(n, data.size()))); }
    std::deque<float> data;
};

struct DeviceThread {
    // Stop flag, counter and error slot are shared with the device thread. The stop flag works
    // both ways: the test raises it to end the thread, and the thread raises it when the device
    // fails.
    FaultReporter fault{std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<std::uint64_t>>(0),
                        std::make_shared<ErrorSlot>()};
    std::shared_ptr<VectorRing> ring = std::make_shared<VectorRing>();
    // Two levels: an empty optional means no report yet, while a report that holds an error means
    // the device could not be opened.
    std::optional<Result<RenderOpenReport>> report;
    std::atomic<bool> reported{false};
    std::thread thread;
    std::atomic<bool> ended{false};

    void start(platform::AudioSystem& audio, std::string endpoint, RenderMode mode) {
        RenderDeviceArgs args;
        args.endpoint = std::move(endpoint);
        args.ring = ring;
        args.fault = fault;
        // The callback keeps `this`, so the object must stay in place until the thread is joined,
        // which the destructor sees to. `report` is filled before `reported` is raised, so whoever
        // sees the flag may read the report.
        args.report = [this](Result<RenderOpenReport> r) {
            report = std::move(r);
            reported = true;
        };
        args.glitch_source = glitch::kSourceMonitor;
        args.safety_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
        args.mode = mode;
        // The arguments move into the thread, and the lambda is mutable so that they can be moved
        // on from there. The audio system is held by reference and has to outlive the thread.
        thread = std::thread([&audio, args = std::move(args), this]() mutable {
            run_render_device(audio, std::move(args));
            ended = true;
        });
    }
    ~DeviceThread() {
        fault.stop->store(true);
        if (thread.joinable()) thread.join();
    }
};

TEST_F(Streams, MonitorFallsBackFromExclusiveWithNotes) {
    audio->hold_exclusive("phones", true);
    DeviceThread t;
    t.start(*audio, kPhones, RenderMode::Exclusive);
    ASSERT_TRUE(eventually([&] { return t.reported.load(); }));
    ASSERT_TRUE(*t.report) << t.report->error();
    EXPECT_EQ((*t.report)->mode, RenderMode::LowLatency);
    EXPECT_EQ((*t.report)->period_frames, 128u);
    // The notes give the refused mode, its reason and the mode tried next, so the user can see why
    // the setting was not followed.
    EXPECT_EQ((*t.report)->notes,
              "Exclusive mode is not available on \"Headphones (Sim Headset)\": exclusive mode was refused (The "
              "device is already in use); another app may be using the device. Using Low-latency mode");

    auto flat = SimEndpointSetup::headphones("flat", "Flat");
    flat.engine_periods.minimum_frames = 480;
    // With exclusive mode refused and no shorter engine period, both steps fail and shared mode is
    // what remains. The notes then hold both reasons in order.
    flat.exclusive_allowed = false;
    audio->add_endpoint(flat);
    DeviceThread u;
    u.start(*audio, "Flat", RenderMode::Exclusive);
    ASSERT_TRUE(eventually([&] { return u.reported.load(); }));
    ASSERT_TRUE(*u.report);
    EXPECT_EQ((*u.report)->mode, RenderMode::Shared);
    EXPECT_THAT(*(*u.report)->notes, testing::HasSubstr("Using Low-latency mode; Low-latency mode is not available on "
                                                        "\"Flat\": the driver offers no period below its default of "
                                                        "10.0 ms. Using Shared mode"));
    t.fault.stop->store(true);
    u.fault.stop->store(true);
    // Both threads wait in device time, so the clock has to move after stop is raised. Without
    // this, the joins in the destructors could wait on a clock that stands still.
    advance_until([&] { return t.ended && u.ended; }, std::chrono::seconds(2));
}

TEST_F(Streams, RenderDevicePlaysTheRingAndReportsAnUnplug) {
    DeviceThread t;
    // Filled before the thread starts, as the ring has no lock of its own.
    for (int i = 0; i < 4800; ++i) t.ring->data.push_back(0.25f);
    t.start(*audio, kPhones, RenderMode::Shared);
    ASSERT_TRUE(eventually([&] { return t.reported.load(); }));
    ASSERT_TRUE(*t.report) << t.report->error();
    EXPECT_EQ((*t.report)->mode, RenderMode::Shared);
    // Shared: 1 period asked, 2 periods given; the ring above the ceiling is trimmed.
    audio->advance(std::chrono::milliseconds(100));
    const auto played = audio->rendered("phones");
    const auto loud = std::count(played.begin(), played.end(), 0.25f);
    EXPECT_GT(loud, 0);
    EXPECT_LE(t.ring->data.size(), 960u);

    audio->unplug("phones");
    advance_until([&] { return t.ended.load(); }, std::chrono::seconds(5));
    ASSERT_TRUE(t.ended);
    // The test has not touched stop: the device thread raised it itself after the unplug, which is
    // how the other users of the flag learn of the failure.
    EXPECT_TRUE(t.fault.stop->load());
    ASSERT_TRUE(t.fault.error->text);
    EXPECT_EQ(*t.fault.error->text, "The output device \"Headphones (Sim Headset)\" stopped accepting audio (unplugged?)");
}

TEST_F(Streams, RenderDeviceOpenFailureIsReported) {
    DeviceThread t;
    t.start(*audio, "Nowhere", RenderMode::Shared);
    // No device time is needed here: a failed open reports and returns before the first wait.
    // After the join the report can be read without checking `reported`.
    t.thread.join();
    ASSERT_TRUE(t.report);
    EXPECT_EQ(t.report->error(), "Audio device \"Nowhere\" was not found. Is it connected and enabled?");
}

}  // namespace
}  // namespace bnk::test
