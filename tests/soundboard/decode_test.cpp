#include <gmock/gmock.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "peer_tools.hpp"
#include "support/alloc_counter.hpp"
#include "harness.hpp"
#include "soundboard/decode.hpp"
#include "soundboard/fixtures.hpp"

namespace bnk::soundboard {
namespace {

using test::TempDir;

// The resampler's formula, one output sample at a time, as the reference.
std::vector<float> reference_resample(std::span<const float> in, double rate) {
    const double e = rate / 48000.0, f = e > 1 ? 1 / e : 1;
    const auto n = static_cast<std::int64_t>(in.size());
    const auto m = static_cast<std::int64_t>(std::floor(static_cast<double>(n) / e));
    std::vector<float> out(static_cast<std::size_t>(m));
    for (std::int64_t i = 0; i < m; ++i) {
        const double t = static_cast<double>(i) * e;
        const auto c = static_cast<std::int64_t>(std::floor(t));
        double acc = 0, wsum = 0;
        for (std::int64_t k = c - 31; k <= c + 32; ++k) {
            const double d = (t - static_cast<double>(k)) * std::numbers::pi;
            const double w = std::cos(d * 0.03125) * 0.5 + 0.5;
            const double g = d * f;
            const double h = std::abs(g) < 1e-9 ? w * f : w * (std::sin(g) / g) * f;
            if (k >= 0 && k < n) acc += in[static_cast<std::size_t>(k)] * h;
            wsum += h;
        }
        out[static_cast<std::size_t>(i)] = std::abs(wsum) > 1e-9 ? static_cast<float>(acc / wsum) : 0.0f;
    }
    return out;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
    std::vector<float> v(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& s : v) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<float>(static_cast<std::int32_t>(x)) / 2147483648.0f * 0.8f;
    }
    return v;
}

TEST(Resample, MatchesTheFormulaWithinTolerance) {
    // Cached phases (44.1k, 22.05k, 8k, 96k, 88.2k) and per-sample weights (44 101 Hz).
    const auto in = noise(9000, 3);
    for (std::uint32_t rate : {44100u, 22050u, 8000u, 96000u, 88200u, 44101u, 6000u}) {
        const auto got = resample_to_48k(in, rate);
        const auto want = reference_resample(in, rate);
        ASSERT_EQ(got.size(), want.size()) << rate;
        float worst = 0;
        for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LT(worst, 1e-6f) << rate;
    }
}

TEST(Resample, LengthsAndEdges) {
    EXPECT_TRUE(resample_to_48k({}, 44100).empty());
    const std::vector<float> ones(44100, 1.0f);
    EXPECT_EQ(resample_to_48k(ones, 48000), ones);
    EXPECT_EQ(resample_to_48k(std::vector<float>(1000, 0.0f), 44100).size(),
              static_cast<std::size_t>(std::floor(1000.0 / (44100.0 / 48000.0))));
    EXPECT_EQ(resample_to_48k(std::vector<float>(1001, 0.0f), 96000).size(), 500u);

    // A constant stays constant away from the ends; the ends ripple.
    const auto up = resample_to_48k(ones, 44100);
    EXPECT_FLOAT_EQ(up[0], 1.0f);
    EXPECT_NEAR(up[1], 1.026, 0.001);
    for (std::size_t i = 40; i + 40 < up.size(); ++i) ASSERT_NEAR(up[i], 1.0f, 1e-5f) << i;
    const std::vector<float> ones96(9600, 1.0f);
    const auto down = resample_to_48k(ones96, 96000);
    EXPECT_NEAR(down[0], 0.75f, 1e-4f);
    for (std::size_t i = 20; i + 20 < down.size(); ++i) ASSERT_NEAR(down[i], 1.0f, 1e-5f) << i;
}

class Decode : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path p(const std::string& name) { return dir.path() / name; }
};

TEST_F(Decode, PcmWavIsExactAndFoldsChannels) {
    const std::vector<std::int16_t> mono{0, 1000, -32768, 32767, -5};
    test::write_wav_s16(p("m.wav"), 48000, 1, mono);
    auto clip = decode_audio_file(p("m.wav"));
    ASSERT_TRUE(clip) << clip.error();
    EXPECT_EQ(clip->name, "m.wav");
    ASSERT_EQ(clip->samples.size(), mono.size());
    for (std::size_t i = 0; i < mono.size(); ++i) EXPECT_EQ(clip->samples[i], mono[i] / 32768.0f);

    // Stereo: mono is (L + R) × 0.5, stereo keeps both sides.
    const std::vector<std::int16_t> st{1000, 3000, -2000, 0, 16384, 16384};
    test::write_wav_s16(p("s.wav"), 48000, 2, st);
    auto down = decode_audio_file(p("s.wav"));
    ASSERT_TRUE(down) << down.error();
    ASSERT_EQ(down->samples.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(down->samples[i], (st[2 * i] / 32768.0f + st[2 * i + 1] / 32768.0f) * 0.5f);

    auto bytes = test::read_bytes(p("s.wav"));
    MemorySource src(std::as_bytes(std::span(bytes)));
    auto two = decode_with_probe(src, "wav", "speech.wav", 2);
    ASSERT_TRUE(two) << two.error();
    ASSERT_EQ(two->size(), 2u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*two)[0][i], st[2 * i] / 32768.0f);
        EXPECT_EQ((*two)[1][i], st[2 * i + 1] / 32768.0f);
    }

    // Mono asked for as stereo: two identical channels.
    auto mbytes = test::read_bytes(p("m.wav"));
    MemorySource msrc(std::as_bytes(std::span(mbytes)));
    auto dup = decode_with_probe(msrc, std::nullopt, "m", 2);
    ASSERT_TRUE(dup) << dup.error();
    EXPECT_EQ((*dup)[0], (*dup)[1]);
}

TEST_F(Decode, OtherRatesAreResampled) {
    std::vector<std::int16_t> s(44100, 8192);
    test::write_wav_s16(p("a.wav"), 44100, 1, s);
    auto a = decode_audio_file(p("a.wav"));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->samples.size(), static_cast<std::size_t>(std::floor(44100.0 / (44100.0 / 48000.0))));
    EXPECT_NEAR(a->samples[24000], 0.25f, 1e-5f);

    // Stereo: each side resampled on its own.
    std::vector<std::int16_t> lr;
    for (int i = 0; i < 7999; ++i) lr.insert(lr.end(), {8192, -4096});
    test::write_wav_s16(p("lr.wav"), 7999, 2, lr);
    auto sides = decode_audio_file_channels(p("lr.wav"), 2);
    ASSERT_TRUE(sides) << sides.error();
    ASSERT_EQ((*sides)[0].size(), 48'000u);
    EXPECT_EQ((*sides)[1].size(), 48'000u);
    EXPECT_NEAR((*sides)[0][24000], 0.25f, 1e-5f);
    EXPECT_NEAR((*sides)[1][24000], -0.125f, 1e-5f);

    std::vector<std::int16_t> t(9601, 8192);
    test::write_wav_s16(p("b.wav"), 96000, 1, t);
    auto b = decode_audio_file(p("b.wav"));
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->samples.size(), 4800u);
}

// Every container and codec the soundboard imports: a 0.5 s sine comes back at about
// its length and level.
TEST_F(Decode, EveryListedFormat) {
    struct Case {
        const char* file;
        const char* muxer;
        const char* codec;
        int rate;
        int channels;
    };
    const Case cases[] = {
        {"a.mp3", "mp3", "libmp3lame", 44100, 2},   {"a.aac", "adts", "aac", 48000, 1},
        {"a.m4a", "ipod", "aac", 44100, 2},         {"a.flac", "flac", "flac", 48000, 1},
        {"a.ogg", "ogg", "libvorbis", 44100, 2},    {"ima.wav", "wav", "adpcm_ima_wav", 22050, 1},
        {"ms.wav", "wav", "adpcm_ms", 32000, 2},    {"a.aiff", "aiff", "pcm_s16be", 48000, 1},
        {"opus.ogg", "ogg", "libopus", 48000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto in = test::sine(c.rate, c.channels, static_cast<std::size_t>(c.rate / 2), 440.0, 0.5f);
        auto enc = test::encode_audio(p(c.file), c.muxer, c.codec, c.rate, c.channels, in);
        ASSERT_TRUE(enc) << enc.error();
        auto clip = decode_audio_file(p(c.file));
        ASSERT_TRUE(clip) << clip.error();
        EXPECT_EQ(clip->name, c.file);
        // An intact file passes the whole-file check unchanged.
        auto checked = decode_audio_file(p(c.file), DecodeDamage::refuse);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(checked->samples, clip->samples);
        // Encoders pad their last block (ADPCM up to a block of ~2000 frames).
        EXPECT_NEAR(static_cast<double>(clip->samples.size()), 24000.0, 3600.0);
        double sq = 0;
        const std::size_t from = clip->samples.size() / 4, to = clip->samples.size() * 3 / 4;
        for (std::size_t i = from; i < to; ++i) sq += double(clip->samples[i]) * clip->samples[i];
        EXPECT_NEAR(std::sqrt(sq / double(to - from)), 0.5 / std::sqrt(2.0), 0.04);
    }
}

// The offset of the block in the middle of a WAV's data (blocks of the fmt chunk's
// alignment), or 0 when the file has no fmt and data chunks.
std::size_t middle_block(const std::vector<std::uint8_t>& bytes) {
    std::size_t data = 12;
    std::uint16_t align = 0;
    while (data + 8 <= bytes.size()) {
        const std::string id(bytes.begin() + data, bytes.begin() + data + 4);
        const std::uint32_t len = bytes[data + 4] | bytes[data + 5] << 8 | bytes[data + 6] << 16 | bytes[data + 7] << 24;
        if (id == "fmt ") align = static_cast<std::uint16_t>(bytes[data + 20] | bytes[data + 21] << 8);
        if (id == "data") break;
        data += 8 + len + (len & 1);
    }
    if (align == 0 || data + 8 > bytes.size()) return 0;
    return data + 8 + (bytes.size() - data - 8) / align / 2 * align;
}

TEST_F(Decode, DamagedPacketIsSkipped) {
    // MS ADPCM blocks start with a predictor index 0..6; 7 makes the block undecodable.
    const auto in = test::sine(48000, 1, 48000, 300.0, 0.4f);
    ASSERT_TRUE(test::encode_audio(p("ok.wav"), "wav", "adpcm_ms", 48000, 1, in));
    auto whole = decode_audio_file(p("ok.wav"));
    ASSERT_TRUE(whole) << whole.error();

    auto bytes = test::read_bytes(p("ok.wav"));
    const std::size_t middle = middle_block(bytes);
    ASSERT_GT(middle, 0u);
    bytes[middle] = 7;
    test::write_bytes(p("bad.wav"), bytes);
    auto damaged = decode_audio_file(p("bad.wav"));
    ASSERT_TRUE(damaged) << damaged.error();
    EXPECT_LT(damaged->samples.size(), whole->samples.size());
    EXPECT_GT(damaged->samples.size(), whole->samples.size() / 2);
}

// The whole-file check of imports: what the tolerant decode plays in part is refused,
// with the decoder's reason.
TEST_F(Decode, AWholeFileDecodeRefusesDamage) {
    const auto in = test::sine(44100, 2, 44100, 440.0, 0.5f);
    std::vector<std::pair<std::string, std::string>> files;  // name, what the refusal says
    for (auto [file, muxer, codec] : {std::tuple{"t.mp3", "mp3", "libmp3lame"}, std::tuple{"t.flac", "flac", "flac"},
                                      std::tuple{"t.m4a", "ipod", "aac"}, std::tuple{"t.ogg", "ogg", "libvorbis"}}) {
        ASSERT_TRUE(test::encode_audio(p(file), muxer, codec, 44100, 2, in));
        auto bytes = test::read_bytes(p(file));
        bytes.resize(bytes.size() / 2);
        test::write_bytes(p(std::string("cut-") + file), bytes);
        files.emplace_back(std::string("cut-") + file, "");
    }
    // A bad ADPCM block in the middle (predictor index 7 of 0..6).
    ASSERT_TRUE(test::encode_audio(p("adpcm.wav"), "wav", "adpcm_ms", 48000, 1, test::sine(48000, 1, 48000, 300.0, 0.4f)));
    auto adpcm = test::read_bytes(p("adpcm.wav"));
    const std::size_t middle = middle_block(adpcm);
    ASSERT_GT(middle, 0u);
    adpcm[middle] = 7;
    test::write_bytes(p("bad-adpcm.wav"), adpcm);
    files.emplace_back("bad-adpcm.wav", " is damaged: ");
    // Headers that promise more than the file holds: cut at a packet's edge, and inside one.
    for (auto [name, held] : {std::pair{"edge.wav", 4096 * 8}, std::pair{"inside.wav", 4096 * 8 + 100}}) {
        test::write_wav_s16(p(name), 48000, 1, std::vector<std::int16_t>(held / 2, 1000));
        auto b = test::read_bytes(p(name));
        const std::uint32_t claim = 0xC0000000u;  // 3 GiB
        for (int i = 0; i < 4; ++i) b[40 + i] = static_cast<std::uint8_t>(claim >> (8 * i));
        test::write_bytes(p(name), b);
    }
    files.emplace_back("edge.wav", " is cut short: it ends after 32768 of the 3221225472 bytes of samples its header promises");
    files.emplace_back("inside.wav", " is damaged: its data breaks off at ");
    // Random bytes, with the names of audio files.
    std::vector<std::uint8_t> noise(100'000);
    std::uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    for (const char* name : {"noise.mp3", "noise.wav", "noise.m4a"}) {
        test::write_bytes(p(name), noise);
        files.emplace_back(name, "");
    }
    for (const auto& [name, says] : files) {
        SCOPED_TRACE(name);
        auto r = decode_audio_file(p(name), DecodeDamage::refuse);
        ASSERT_FALSE(r) << r->samples.size() << " samples";
        EXPECT_THAT(r.error(), ::testing::StartsWith(p(name).string())) << r.error();
        if (!says.empty()) {
            EXPECT_THAT(r.error(), ::testing::HasSubstr(says));
        }
    }
    // A streaming writer's WAV, its data size unknown (all ones), is whole.
    auto streamed = test::read_bytes(p("edge.wav"));
    for (int i = 0; i < 4; ++i) streamed[40 + i] = 0xFF;
    test::write_bytes(p("streamed.wav"), streamed);
    EXPECT_TRUE(decode_audio_file(p("streamed.wav"), DecodeDamage::refuse));
    // The tolerant decode still plays what survives of a damaged or cut file.
    for (const char* name : {"bad-adpcm.wav", "edge.wav", "inside.wav"}) EXPECT_TRUE(decode_audio_file(p(name))) << name;
}

// Blanks the LAME tag after an MP3's Xing/Info header: the header still states the
// frames, nothing says how many of their samples are the encoder's priming and padding.
void drop_lame_tag(std::vector<std::uint8_t>& mp3) {
    for (std::size_t i = 0; i + 8 < std::min<std::size_t>(mp3.size(), 4096); ++i) {
        if (std::memcmp(&mp3[i], "Info", 4) != 0 && std::memcmp(&mp3[i], "Xing", 4) != 0) continue;
        const std::uint32_t flags = mp3[i + 4] << 24 | mp3[i + 5] << 16 | mp3[i + 6] << 8 | mp3[i + 7];
        std::size_t at = i + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
        ASSERT_EQ(std::string(mp3.begin() + at, mp3.begin() + at + 4), "Lavc");
        std::fill(mp3.begin() + at, mp3.begin() + at + 36, 0);
        return;
    }
    FAIL() << "no Xing/Info header";
}

// Whole files from the usual encoders are taken at every rate, whatever priming and
// padding their encoder adds and whether or not the container says how much; the same
// files cut short are refused. ffmpeg's own command line makes them, as users' tools do.
TEST_F(Decode, WholeFilesAreTakenAndCutOnesRefusedAtEveryRate) {
    struct Format {
        const char* name;
        const char* ext;
        std::vector<std::string> args;  // the encoder's
        std::vector<int> rates;
        bool lame_tag = true;
    };
    const std::vector<int> mp3_rates{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
    const std::vector<int> rates{8000, 11025, 16000, 22050, 44100, 48000};
    const Format formats[] = {
        {"mp3-cbr", "mp3", {"-c:a", "libmp3lame", "-b:a", "32k"}, mp3_rates},
        {"mp3-vbr", "mp3", {"-c:a", "libmp3lame", "-q:a", "5"}, mp3_rates},
        {"mp3-xing-only", "mp3", {"-c:a", "libmp3lame", "-q:a", "5"}, mp3_rates, false},
        {"mp3-cbr-bare", "mp3", {"-c:a", "libmp3lame", "-b:a", "32k", "-write_xing", "0"}, mp3_rates},
        {"mp3-vbr-bare", "mp3", {"-c:a", "libmp3lame", "-q:a", "5", "-write_xing", "0"}, mp3_rates},
        {"aac", "m4a", {"-c:a", "aac"}, rates},
        {"aac-faststart", "m4a", {"-c:a", "aac", "-movflags", "+faststart"}, rates},
        {"aac-adts", "aac", {"-c:a", "aac"}, rates},
        {"vorbis", "ogg", {"-c:a", "libvorbis"}, rates},
        {"opus", "opus", {"-c:a", "libopus"}, {8000, 12000, 16000, 24000, 48000}},
        {"flac", "flac", {"-c:a", "flac"}, rates},
    };
    // One ffmpeg run per rate writes every format made at it.
    for (const int rate : mp3_rates) {
        std::vector<std::string> cmd{"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:duration=2:sample_rate=" + std::to_string(rate)};
        for (const auto& f : formats) {
            if (std::find(f.rates.begin(), f.rates.end(), rate) == f.rates.end()) continue;
            cmd.insert(cmd.end(), f.args.begin(), f.args.end());
            cmd.push_back(p(std::string(f.name) + "-" + std::to_string(rate) + "." + f.ext).string());
        }
        const auto made = test_support::run_tool(cmd);
        ASSERT_EQ(made.status, 0) << made.err;
    }
    for (const auto& f : formats) {
        for (const int rate : f.rates) {
            const std::string stem = std::string(f.name) + "-" + std::to_string(rate);
            SCOPED_TRACE(stem);
            const auto whole = p(stem + "." + f.ext);
            auto bytes = test::read_bytes(whole);
            if (!f.lame_tag) {
                drop_lame_tag(bytes);
                test::write_bytes(whole, bytes);
            }

            auto taken = decode_audio_file(whole, DecodeDamage::refuse);
            ASSERT_TRUE(taken) << taken.error();
            // Two seconds, give or take the priming and padding a bare MP3 or ADTS keeps.
            EXPECT_NEAR(static_cast<double>(taken->samples.size()), 2 * 48000.0, 0.2 * 48000.0);

            // Cut inside its data, and inside its last packet (or its index).
            for (const std::size_t keep : {bytes.size() * 6 / 10, bytes.size() - 40}) {
                SCOPED_TRACE(keep);
                const auto cut = p(stem + "-cut." + f.ext);
                test::write_bytes(cut, std::span(bytes).first(keep));
                auto r = decode_audio_file(cut, DecodeDamage::refuse);
                ASSERT_FALSE(r) << r->samples.size() << " samples";
                const std::string shown = cut.string();
                EXPECT_THAT(r.error(), ::testing::AnyOf(::testing::StartsWith(shown + " is cut short: "),
                                                        ::testing::StartsWith(shown + " is damaged: "),
                                                        ::testing::StartsWith(shown + " is not audio FFmpeg can read: ")));
            }
        }
    }
}

// Declared rates and lengths: a rate outside what can be resampled is refused before
// anything is decoded, and the 10-minute cap counts the 48 kHz frames a file would make,
// so a short file claiming a tiny rate cannot promise hours of output.
TEST_F(Decode, DeclaredRatesAndLengths) {
    struct Case {
        const char* file;
        std::uint32_t rate;
        std::uint64_t frames;
        std::optional<std::uint64_t> samples;  // what it decodes to, else
        const char* refusal;                   // what its refusal says after the path
        bool unsized = false;                  // the header leaves the length open
    };
    const std::string range = " Hz; only 1000 to 768000 Hz can be read";
    const Case cases[] = {
        {"1hz.wav", 1, 48'000, {}, " has a sample rate of 1 Hz; only 1000 to 768000 Hz can be read"},
        {"100hz.wav", 100, 48'000, {}, " has a sample rate of 100 Hz; only 1000 to 768000 Hz can be read"},
        {"999hz.wav", 999, 1'000, {}, " has a sample rate of 999 Hz; only 1000 to 768000 Hz can be read"},
        {"4ghz.wav", 4'000'000'000u, 1'000, {}, " has a sample rate of 4000000000 Hz; only 1000 to 768000 Hz can be read"},
        {"fast.wav", 768'001, 1'000, {}, " has a sample rate of 768001 Hz; only 1000 to 768000 Hz can be read"},
        {"zero.wav", 0, 1'000, {}, " has a sample rate of 0 Hz; only 1000 to 768000 Hz can be read"},
        {"1khz.wav", 1000, 1'000, 48'000, nullptr},
        {"7999hz.wav", 7999, 48'000, 288'036, nullptr},
        {"8khz.wav", 8000, 8'000, 48'000, nullptr},
        {"44k.wav", 44100, 44'100, 48'000, nullptr},
        {"48k.wav", 48000, 48'000, 48'000, nullptr},
        {"96k.wav", 96000, 96'000, 48'000, nullptr},
        {"768k.wav", 768000, 768'000, 48'000, nullptr},
        // Ten minutes of output pass whatever the rate; one frame more does not.
        {"1khz-10min.wav", 1000, 600'000, 28'800'000, nullptr},
        {"1khz-over.wav", 1000, 600'001, {}, " is longer than 10 minutes"},
        {"6khz-10min.wav", 6000, 3'600'000, 28'800'000, nullptr},
        {"6khz-over.wav", 6000, 3'600'001, {}, " is longer than 10 minutes"},
        {"48k-10min.wav", 48000, 28'800'000, 28'800'000, nullptr},
        {"48k-over.wav", 48000, 28'800'001, {}, " is longer than 10 minutes"},
        // Without a stated length the decode stops at the block that crosses the cap (a
        // file that ends inside the reader's last packet is whole all the same).
        {"unsized.wav", 8000, 12'345, 74'070, nullptr, true},
        {"6khz-unsized.wav", 6000, 3'600'000, 28'800'000, nullptr, true},
        {"6khz-unsized-over.wav", 6000, 3'600'001, {}, " is longer than 10 minutes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto file = p(c.file);
        test::write_wav_u8_silence(file, c.rate, c.frames);
        if (c.unsized) {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(40);
            f.write("\xFF\xFF\xFF\xFF", 4);
        }
        const auto file_bytes = std::filesystem::file_size(file);
        // A decode that stops at the cap holds what it made until then.
        const std::uint64_t made = c.unsized ? 8 * audiofile::kMaxDecodeFrames : 0;
        // Imports keep files whole and the players skip damage: both, the big ones once.
        std::vector<DecodeDamage> modes{DecodeDamage::refuse, DecodeDamage::skip};
        if (c.frames > 1'000'000) modes = {DecodeDamage::refuse};
        for (const auto damage : modes) {
            alloc_count::start_counting();
            auto r = decode_audio_file(file, damage);
            alloc_count::stop_counting();
            if (c.samples) {
                ASSERT_TRUE(r) << r.error();
                EXPECT_EQ(r->samples.size(), *c.samples);
            } else {
                ASSERT_FALSE(r) << r->samples.size();
                EXPECT_EQ(r.error(), file.string() + c.refusal);
                // A refusal costs memory in proportion to the file, never to its promise.
                EXPECT_LT(alloc_count::peak_bytes(), 64 * file_bytes + made + (1u << 20));
            }
        }
    }

    // Rates other containers declare go by the same rule.
    ASSERT_TRUE(test::encode_audio(p("100hz.aiff"), "aiff", "pcm_s16be", 100, 1, test::sine(100, 1, 4800, 10.0, 0.5f)));
    auto aiff = decode_audio_file(p("100hz.aiff"), DecodeDamage::refuse);
    ASSERT_FALSE(aiff);
    EXPECT_EQ(aiff.error(), p("100hz.aiff").string() + " has a sample rate of 100" + range);
    ASSERT_TRUE(test::encode_audio(p("2k.aiff"), "aiff", "pcm_s16be", 2000, 1, test::sine(2000, 1, 2000, 10.0, 0.5f)));
    auto ok = decode_audio_file(p("2k.aiff"), DecodeDamage::refuse);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->samples.size(), 48'000u);
    // A FLAC's header is its rate, whatever its frames say: one stating 1 to 999 Hz over
    // frames at 8 kHz is refused for that rate, not read at 8 kHz nor measured in it.
    for (const std::uint32_t stated : {1u, 100u, 999u}) {
        const auto flac = p("stated-" + std::to_string(stated) + ".flac");
        ASSERT_TRUE(test::write_flac_stating_rate(flac, 8000, stated));
        for (const auto damage : {DecodeDamage::refuse, DecodeDamage::skip}) {
            auto r = decode_audio_file(flac, damage);
            ASSERT_FALSE(r) << r->samples.size();
            EXPECT_EQ(r.error(), flac.string() + " has a sample rate of " + std::to_string(stated) + range);
        }
        EXPECT_EQ(audiofile::probe_audio_file(flac).error(), flac.string() + " has a sample rate of " +
                                                                 std::to_string(stated) + range);
    }
    ASSERT_TRUE(test::write_flac_stating_rate(p("8k.flac"), 8000, 8000));
    auto flac = decode_audio_file(p("8k.flac"), DecodeDamage::refuse);
    ASSERT_TRUE(flac) << flac.error();
    EXPECT_EQ(flac->samples.size(), 48'000u);
}

TEST_F(Decode, ErrorTexts) {
    const auto d = [&](const std::string& name) { return p(name).string(); };
    test::write_bytes(p("x.mp3"), std::vector<std::uint8_t>(4000, 'a'));
    test::write_wav_s16(p("empty.wav"), 48000, 1, {});
    std::filesystem::create_directory(p("folder.wav"));
    ::mkfifo(p("pipe.wav").c_str(), 0600);

    struct Case {
        std::string file;
        std::string starts;
    };
    const Case cases[] = {
        {"x.mp3", d("x.mp3") + " is not audio FFmpeg can read: "},
        {"empty.wav", d("empty.wav") + " decoded to no audio"},
        {"missing.wav", "Could not open " + d("missing.wav") + ": No such file or directory"},
        {"folder.wav", "Could not open " + d("folder.wav") + ": Is a directory"},
        {"pipe.wav", "Could not open " + d("pipe.wav") + ": "},
    };
    for (const auto& c : cases) {
        auto r = decode_audio_file(p(c.file));
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error().substr(0, c.starts.size()), c.starts) << r.error();
    }
}

TEST_F(Decode, HostileInput) {
    // Cut short, garbage in the middle, an absurd rate: partial audio or a clear error,
    // never a crash or a hang.
    const auto in = test::sine(44100, 2, 44100, 440.0, 0.5f);
    for (auto [file, muxer, codec] : {std::tuple{"t.mp3", "mp3", "libmp3lame"}, std::tuple{"t.flac", "flac", "flac"},
                                      std::tuple{"t.m4a", "ipod", "aac"}, std::tuple{"t.ogg", "ogg", "libvorbis"}}) {
        SCOPED_TRACE(file);
        ASSERT_TRUE(test::encode_audio(p(file), muxer, codec, 44100, 2, in));
        auto bytes = test::read_bytes(p(file));
        auto cut = bytes;
        cut.resize(bytes.size() / 2);
        test::write_bytes(p(std::string("cut-") + file), cut);
        auto r = decode_audio_file(p(std::string("cut-") + file));
        if (r) EXPECT_LT(r->samples.size(), 48000u);
        else EXPECT_FALSE(r.error().empty());

        auto mangled = bytes;
        std::uint32_t x = 7;
        for (std::size_t i = bytes.size() / 3; i < bytes.size() / 3 + 2000 && i < bytes.size(); ++i) {
            x = x * 1664525u + 1013904223u;
            mangled[i] = static_cast<std::uint8_t>(x >> 24);
        }
        test::write_bytes(p(std::string("bad-") + file), mangled);
        auto m = decode_audio_file(p(std::string("bad-") + file));
        if (m) EXPECT_LT(m->samples.size(), 60000u);
        else EXPECT_FALSE(m.error().empty());
    }

    // A WAV that claims four billion frames a second.
    std::vector<std::int16_t> s(1000, 100);
    test::write_wav_s16(p("fast.wav"), 48000, 1, s);
    auto bytes = test::read_bytes(p("fast.wav"));
    bytes[24] = bytes[25] = bytes[26] = 0xFF;
    bytes[27] = 0xEE;
    test::write_bytes(p("fast.wav"), bytes);
    auto fast = decode_audio_file(p("fast.wav"));
    ASSERT_FALSE(fast);
}

TEST_F(Decode, WavSampleWidthsNoRecordingUsesAreRefused) {
    std::vector<std::int16_t> s(1000, 100);
    for (std::uint16_t bits : {7, 64}) {
        SCOPED_TRACE(bits);
        const std::string name = "w" + std::to_string(bits) + ".wav";
        test::write_wav_s16(p(name), 48000, 1, s);
        auto bytes = test::read_bytes(p(name));
        const std::uint16_t align = static_cast<std::uint16_t>((bits + 7) / 8);
        const std::uint32_t rate = 48000u * align;
        for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
        bytes[32] = static_cast<std::uint8_t>(align);
        bytes[33] = 0;
        bytes[34] = static_cast<std::uint8_t>(bits);
        bytes[35] = 0;
        test::write_bytes(p(name), bytes);
        auto r = decode_audio_file(p(name));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), p(name).string() + " declares " + std::to_string(bits) +
                                 "-bit integer samples; only 8, 16, 24 and 32-bit integer or 32 and 64-bit float WAV "
                                 "files can be read");
    }
}

TEST(DecodeNames, ClipNameAndHint) {
    EXPECT_EQ(clip_name_of("/a/b/laugh.mp3"), "laugh.mp3");
    EXPECT_EQ(clip_name_of("/"), "clip");
    EXPECT_EQ(clip_name_of("/a/.."), "clip");
    EXPECT_EQ(extension_hint_of("laugh.MP3"), std::optional<std::string>("MP3"));
    EXPECT_EQ(extension_hint_of("/x/.wav"), std::nullopt);
    EXPECT_EQ(extension_hint_of("noext"), std::nullopt);
    EXPECT_EQ(extension_hint_of("/a/.."), std::nullopt);
}

}  // namespace
}  // namespace bnk::soundboard
