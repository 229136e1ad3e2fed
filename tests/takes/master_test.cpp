// Mastering: the request and its checks, the passes that bring a take to its loudness
// under the true-peak ceiling, fold-down, the tonal match, silence, cancel and the
// +30 dB cap.
#include <ebur128.h>
#include <gmock/gmock.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <thread>

#include "harness/harness.hpp"
#include "replay/wav.hpp"
#include "takes/audio.hpp"
#include "takes/master.hpp"
#include "takes/output_files.hpp"
#include "take_file.hpp"
#include "support/hot_material.hpp"
#include "support/true_peak_reference.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<float> none;

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(MasterRequest, ChecksInOrder) {
    struct Case {
        const char* name;
        std::string target;
        std::optional<float> lufs, ceiling;
        std::optional<bool> mono;
        std::optional<std::string> tonal;
        std::optional<float> amount;
        // The settings (target, lufs, ceiling, mono, amount, tonal kept) or the error.
        std::string want_target;
        float want_lufs = 0, want_ceiling = 0;
        bool want_mono = false;
        float want_amount = 0.5f;
        bool keeps_tonal = false;
        std::string error;
    };
    const Case cases[] = {
        {"named ignores a given loudness", "Spotify", -20.0f, none, {}, {}, none, "spotify", -14, -1, false},
        {"custom in capitals", "CUSTOM", -18.0f, none, {}, {}, none, "custom", -18, -1, false},
        {"custom edges pass", "custom", -30.0f, -9.0f, true, {}, none, "custom", -30, -9, true},
        {"custom upper edges", "custom", -6.0f, -0.1f, {}, {}, none, "custom", -6, -0.1f, false},
        {"podcast mono kept stereo", "podcastMono", none, none, false, {}, none, "podcastMono", -19, -1, false},
        {"podcast mono default", "podcastmono", none, none, {}, {}, none, "podcastMono", -19, -1, true},
        {"blank curve dropped", "apple", none, none, {}, std::string("   "), none, "apple", -16, -1, false},
        {"curve kept", "youtube", none, none, {}, std::string("Warm broadcast"), 0.25f, "youtube", -14, -1, false,
         0.25f, true},
        {"custom needs lufs", "custom", none, none, {}, {}, none, "", 0, 0, false, 0.5f, false,
         "A custom target needs its loudness (lufs, -30..-6)"},
        {"unknown target as typed", "Tidal", none, none, {}, {}, none, "", 0, 0, false, 0.5f, false,
         "Unknown target \"Tidal\" (spotify, apple, youtube, podcastMono, custom)"},
        {"loudness range", "custom", -31.0f, none, {}, {}, none, "", 0, 0, false, 0.5f, false,
         "A loudness target of -31 LUFS is outside -30..-6"},
        {"ceiling range", "custom", -18.0f, 0.0f, {}, {}, none, "", 0, 0, false, 0.5f, false,
         "A true-peak ceiling of 0 dBTP is outside -9..-0.1"},
        {"ceiling decimals", "spotify", none, -9.5f, {}, {}, none, "", 0, 0, false, 0.5f, false,
         "A true-peak ceiling of -9.5 dBTP is outside -9..-0.1"},
        {"amount range", "spotify", none, none, {}, std::string("Warm broadcast"), 1.5f, "", 0, 0, false, 0.5f, false,
         "The tonal balance amount is 0..100 %"},
        // The loudness is checked before the ceiling.
        {"first failure wins", "custom", -40.0f, 3.0f, {}, {}, none, "", 0, 0, false, 0.5f, false,
         "A loudness target of -40 LUFS is outside -30..-6"},
    };
    for (const auto& c : cases) {
        auto s = check_master_request(c.target, c.lufs, c.ceiling, c.mono, c.tonal, c.amount);
        if (!c.error.empty()) {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(s) << c.name << ": " << s.error();
        EXPECT_EQ(s->target, c.want_target) << c.name;
        EXPECT_FLOAT_EQ(s->lufs, c.want_lufs) << c.name;
        EXPECT_FLOAT_EQ(s->ceiling, c.want_ceiling) << c.name;
        EXPECT_EQ(s->mono, c.want_mono) << c.name;
        EXPECT_FLOAT_EQ(s->amount, c.want_amount) << c.name;
        EXPECT_EQ(s->tonal.has_value(), c.keeps_tonal) << c.name;
    }
    MasterSettings custom;
    custom.target = "custom";
    custom.lufs = -18.0f;
    EXPECT_EQ(master_target_label(custom), "custom -18");
    EXPECT_EQ(master_target_label(*check_master_request("apple", {}, {}, {}, {}, {})), "Apple Podcasts -16");
}

TEST(MasterRequest, ReadsObjectsAndArrays) {
    auto obj = read_master_request(json{{"target", "custom"}, {"lufs", -18}, {"mono", nullptr}, {"other", 1}});
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(obj->target, "custom");
    EXPECT_EQ(obj->lufs, -18.0f);
    EXPECT_FALSE(obj->mono);
    auto arr = read_master_request(json::array({"apple", nullptr, -2, true, "Warm broadcast", 40, "vod"}));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(arr->ceiling, -2.0f);
    EXPECT_EQ(arr->mono, true);
    EXPECT_EQ(arr->tonal, "Warm broadcast");
    EXPECT_EQ(arr->tonalAmount, 40.0f);
    EXPECT_EQ(arr->source, "vod");
    for (const json& bad : {json{{"target", nullptr}}, json{{"lufs", "loud"}}, json{{"mono", 1}}, json(3),
                            json::array({"a", 1, 2, 3, "b", 4, "c", 5})})
        EXPECT_FALSE(read_master_request(bad)) << bad.dump();
}

// Noise shaped like speech (bursts and pauses), `seconds` long at 48 kHz.
std::vector<float> speechy(double seconds, float level, std::uint16_t channels, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    std::vector<float> out(frames * channels);
    float lp = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / 48000.0;
        const float env = 0.5f + 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 1.5 * t));
        lp = 0.8f * lp + 0.2f * n(rng);
        for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = level * env * (c == 0 ? lp : 0.7f * lp);
    }
    return out;
}

using test::write_take;

float sample_peak_of(std::span<const float> x) {
    float p = 0.0f;
    for (float v : x) p = std::max(p, std::fabs(v));
    return p;
}

JobContext context() {
    JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    return ctx;
}

MasterSettings settings_for(std::string target, std::optional<bool> mono = {}, std::optional<std::string> tonal = {},
                            std::optional<float> amount = {}) {
    return *check_master_request(target, {}, {}, mono, std::move(tonal), amount);
}

TEST(Mastering, BringsTakesToTheTargetUnderTheCeiling) {
    bnk::test::TempDir dir;
    struct Case {
        const char* name;
        std::uint16_t channels;
        float level;
        std::string target;
        std::optional<bool> mono;
        std::uint16_t out_channels;
    };
    const Case cases[] = {
        {"quiet stereo to spotify", 2, 0.05f, "spotify", {}, 2},
        {"loud stereo to apple", 2, 0.9f, "apple", {}, 2},
        {"stereo folded for a mono podcast", 2, 0.05f, "podcastMono", {}, 1},
        {"mono take stays mono", 1, 0.1f, "youtube", true, 1},
    };
    for (const auto& c : cases) {
        const fs::path in = write_take(dir.path(), std::string(c.name) + ".wav", c.channels, speechy(6.0, c.level, c.channels));
        auto audio = open_take_audio(in);
        ASSERT_TRUE(audio) << audio.error();
        const fs::path out = dir.path() / (std::string(c.name) + " (master).wav");
        const auto s = settings_for(c.target, c.mono);
        auto r = master_take(*audio, out, s, context());
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        ASSERT_TRUE(r->after.lufs) << c.name;
        EXPECT_NEAR(*r->after.lufs, s.lufs, 0.2) << c.name;
        EXPECT_LE(r->after.truePeakDb, s.ceiling) << c.name;
        EXPECT_TRUE(r->onTarget) << c.name;
        EXPECT_FALSE(r->note) << c.name << ": " << r->note.value_or("");
        EXPECT_GE(r->passes, 1);
        EXPECT_LE(r->passes, kMaxMasterPasses);
        EXPECT_FALSE(fs::exists(partial_output_path(out))) << c.name;
        auto written = replay::wav_open_reader(out);
        ASSERT_TRUE(written) << c.name;
        EXPECT_EQ(written->channels, c.out_channels) << c.name;
        EXPECT_EQ(written->total_frames(), audio->total_frames) << c.name;
        const json v = master_report_value(*r);
        EXPECT_EQ(v["output"], out.string());
        EXPECT_TRUE(v["tonal"].is_null());
        EXPECT_EQ(v["gainDb"].dump(), fmt::format("{}", r->gainDb)) << "floats keep their short form";

        // Without the input's true peak: the same file and finished figures; the input's
        // peak is its sample peak, no more than its true peak.
        auto again = open_take_audio(in);
        ASSERT_TRUE(again) << again.error();
        auto quick_settings = s;
        quick_settings.input_true_peak = false;
        const fs::path quick_out = dir.path() / (std::string(c.name) + " (quick).wav");
        auto quick = master_take(*again, quick_out, quick_settings, context());
        ASSERT_TRUE(quick) << c.name << ": " << quick.error();
        EXPECT_EQ(read_file(quick_out), read_file(out)) << c.name;
        EXPECT_EQ(quick->after.lufs, r->after.lufs) << c.name;
        EXPECT_EQ(quick->after.truePeakDb, r->after.truePeakDb) << c.name;
        EXPECT_EQ(quick->before.lufs, r->before.lufs) << c.name;
        EXPECT_EQ(quick->before.truePeakDb, r->before.samplePeakDb) << c.name;
        EXPECT_LE(quick->before.truePeakDb, r->before.truePeakDb) << c.name;
    }
}

// Takes that need their limiter to get there: the gain steps by the loudness a decibel
// bought in the passes before, so each reaches its target within 0.2 LU under the ceiling
// (the true peak of the written file read by an independent reconstruction too), and the
// report's gain is the one the file got: a quiet tone after the programme, untouched by
// the limiter, comes out that much louder.
TEST(Mastering, ReachesTargetsTheLimiterHoldsBack) {
    bnk::test::TempDir dir;
    struct Case {
        const char* name;
        std::vector<float> programme;  // mono
        float lufs, ceiling;
    };
    std::vector<float> drums;
    for (const auto& m : bnk::test::hot_material(48000 * 8))
        if (m.name == "clipped drums") drums = m.x;
    for (float& v : drums) v *= 0.5f;
    const Case cases[] = {
        {"speech to -11", speechy(8.0, 0.2f, 1, 4), -11.0f, -1.0f},
        {"dense drums to -8", drums, -8.0f, -1.0f},
        {"speech to -12 under -3", speechy(8.0, 0.3f, 1, 6), -12.0f, -3.0f},
    };
    for (const Case& c : cases) {
        auto x = bnk::test::band_limited(c.programme, 1, 20000.0);
        const std::size_t tail_at = x.size() + 48000;
        x.resize(tail_at, 0.0f);
        for (std::size_t i = 0; i < 48000 * 2; ++i)
            x.push_back(0.003f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0)));
        auto audio = open_take_audio(write_take(dir.path(), std::string(c.name) + ".wav", 1, x));
        ASSERT_TRUE(audio);
        const fs::path out = dir.path() / (std::string(c.name) + " (master).wav");
        auto s = *check_master_request("custom", c.lufs, c.ceiling, {}, {}, {});
        auto r = master_take(*audio, out, s, context());
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        ASSERT_TRUE(r->after.lufs) << c.name;
        EXPECT_NEAR(*r->after.lufs, c.lufs, 0.2) << c.name << " in " << r->passes << " passes: " << r->note.value_or("");
        EXPECT_TRUE(r->onTarget) << c.name << ": " << r->note.value_or("");
        EXPECT_GT(r->limiterDb, 1.0f) << c.name;
        EXPECT_LE(r->after.truePeakDb, c.ceiling) << c.name;
        auto written = replay::wav_open_reader(out);
        ASSERT_TRUE(written);
        std::vector<float> y(static_cast<std::size_t>(written->total_frames()));
        ASSERT_EQ(written->read_frames(y), y.size());
        EXPECT_LE(bnk::test::db_of(bnk::test::reference_true_peak(y, 1, 24000.0, 8)), c.ceiling + 0.1) << c.name;
        double in_power = 0.0, out_power = 0.0;
        for (std::size_t i = tail_at + 4800; i < x.size(); ++i) {
            in_power += double(x[i]) * x[i];
            out_power += double(y[i]) * y[i];
        }
        EXPECT_NEAR(10.0 * std::log10(out_power / in_power), r->gainDb, 0.06) << c.name;
    }
}

// Full-band takes as they come (clipped drums, a naive square, a tone burst near 24 kHz):
// the master's true peak, read by an independent reconstruction of everything below 24 kHz
// at 16 times the rate, is at most the ceiling (allowing the reference's own error, 0.04 dB
// low where a crest falls between its points), and the report reads it within 0.1 dB.
// (A take of nothing but a 23 kHz burst is mastered from what the guard band leaves of
// it, content between 22.5 and 23.5 kHz that the report reads up to 0.2 dB low.)
TEST(Mastering, HoldsTheCeilingOnFullBandTakes) {
    bnk::test::TempDir dir;
    for (const auto& m : bnk::test::hard_material(48000 * 4)) {
        if (m.name != "clipped drums" && m.name != "naive square 5 kHz" && m.name.rfind("burst 23000", 0) != 0) continue;
        auto x = m.x;
        for (float& v : x) v *= 0.5f;
        auto audio = open_take_audio(write_take(dir.path(), "take.wav", 1, x));
        ASSERT_TRUE(audio);
        const fs::path out = dir.path() / "take (master).wav";
        auto r = master_take(*audio, out, *check_master_request("custom", -9.0f, -1.0f, {}, {}, {}), context());
        ASSERT_TRUE(r) << m.name << ": " << r.error();
        auto written = replay::wav_open_reader(out);
        ASSERT_TRUE(written);
        std::vector<float> y(static_cast<std::size_t>(written->total_frames()));
        ASSERT_EQ(written->read_frames(y), y.size());
        const double reference = bnk::test::db_of(bnk::test::reference_true_peak(y, 1, 24000.0, 16));
        EXPECT_LE(reference, -1.0 + 0.04) << m.name;
        EXPECT_LE(r->after.truePeakDb, -1.0f) << m.name;
        if (m.reaches) {
            EXPECT_NEAR(r->after.truePeakDb, reference, 0.1) << m.name;
        }
        fs::remove(out);
    }
}

// A take that no gain brings to its target under the ceiling stops once more gain buys
// no more loudness, and says how far it got and how hard the limiter worked: "without
// heavy limiting" only where its limiting was light.
TEST(Mastering, AnUnreachableTargetStopsAndSaysSo) {
    bnk::test::TempDir dir;
    std::vector<float> square(48000 * 6);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 0.9f : -0.9f;
    // A faint tone with soft clicks: at +30 dB only the clicks pass the ceiling, by a few dB.
    std::vector<float> faint(48000 * 6);
    for (std::size_t i = 0; i < faint.size(); ++i)
        faint[i] = 0.001f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
    for (std::size_t at = 24000; at + 48 < faint.size(); at += 48000)
        for (std::size_t k = 0; k < 48; ++k)
            faint[at + k] = 0.05f * static_cast<float>(std::sin(2 * std::numbers::pi * 2000.0 * static_cast<double>(k) / 48000.0));
    struct Case {
        const char* name;
        const std::vector<float>& take;
        float lufs, ceiling;
        bool heavy;
    };
    for (const Case& c : {Case{"square", square, -6.0f, -9.0f, true}, Case{"faint clicks", faint, -14.0f, -1.0f, false}}) {
        SCOPED_TRACE(c.name);
        auto audio = open_take_audio(write_take(dir.path(), std::string(c.name) + ".wav", 1, c.take));
        ASSERT_TRUE(audio);
        auto r = master_take(*audio, dir.path() / (std::string(c.name) + " (master).wav"),
                             *check_master_request("custom", c.lufs, c.ceiling, {}, {}, {}), context());
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->onTarget);
        EXPECT_LT(r->passes, kMaxMasterPasses);
        ASSERT_TRUE(r->note);
        ASSERT_TRUE(r->after.lufs);
        const std::string head = fmt::format("The take is too dynamic to reach {:.0f} LUFS under {:.1f} dBTP", c.lufs, c.ceiling);
        const std::string tail = fmt::format("; it got to {:.1f}", *r->after.lufs);
        EXPECT_EQ(r->limiterDb > 6.0f, c.heavy) << r->limiterDb;
        if (c.heavy)
            EXPECT_EQ(*r->note, head + fmt::format(", even with up to {:.1f} dB of limiting", r->limiterDb) + tail);
        else
            EXPECT_EQ(*r->note, head + " without heavy limiting" + tail);
    }
}

// Sparse clicks over a quiet tone: as the gain rises the limiter flattens the clicks and the
// loudness stalls, then drops as the tone's blocks pass the relative gate, then climbs
// again. A stall is no reason to give up: every target some gain within +30 dB reaches is
// reached, a lighter target never ends quieter than a heavier one, and a target is given
// up only where every heavier one is too, each then as loud as the take got.
TEST(Mastering, AStallOnTheWayIsNoReasonToGiveUp) {
    bnk::test::TempDir dir;
    const auto take = [&](const char* name, float tone) {
        std::vector<float> x(48000 * 15);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = tone * static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
        for (std::size_t at = 36000; at + 480 < x.size(); at += 72000)  // 10 ms at 2 kHz every 1.5 s
            for (std::size_t k = 0; k < 480; ++k)
                x[at + k] = 0.9f * static_cast<float>(std::sin(2 * std::numbers::pi * 2000.0 * static_cast<double>(k) / 48000.0));
        return write_take(dir.path(), name, 1, x);
    };
    struct Target {
        const char* target;
        std::optional<float> lufs;
    };
    // Lightest first.
    const Target targets[] = {{"custom", -20.0f}, {"custom", -16.0f}, {"spotify", none}, {"custom", -10.0f}, {"custom", -9.0f}};
    struct Take {
        const char* name;
        float tone;
        std::size_t reached;  // how many of the targets, lightest first
    };
    for (const Take& t : {Take{"tone.wav", 0.02f, 5}, Take{"faint tone.wav", 0.001f, 1}}) {
        const fs::path in = take(t.name, t.tone);
        float last = -100.0f;
        for (std::size_t i = 0; i < std::size(targets); ++i) {
            const auto s = *check_master_request(targets[i].target, targets[i].lufs, {}, {}, {}, {});
            const std::string label = std::string(t.name) + " to " + master_target_label(s);
            auto audio = open_take_audio(in);
            ASSERT_TRUE(audio) << audio.error();
            auto r = master_take(*audio, dir.path() / (label + ".wav"), s, context());
            ASSERT_TRUE(r) << label << ": " << r.error();
            ASSERT_TRUE(r->after.lufs) << label;
            EXPECT_LE(r->after.truePeakDb, s.ceiling) << label;
            EXPECT_GE(*r->after.lufs, last - 0.05f) << label << " ends quieter than a lighter target";
            last = *r->after.lufs;
            if (i < t.reached) {
                EXPECT_TRUE(r->onTarget) << label << ": " << *r->after.lufs << " in " << r->passes << " passes, "
                                         << r->note.value_or("");
                EXPECT_FALSE(r->note) << label << ": " << *r->note;
            } else {
                // As loud as any pass got it, which is not at the bound here.
                EXPECT_FALSE(r->onTarget) << label;
                EXPECT_LT(r->gainDb, 20.0f) << label;
                EXPECT_THAT(r->note.value_or(""), testing::StartsWith(fmt::format(
                                                      "The take is too dynamic to reach {:.0f} LUFS under -1.0 dBTP", s.lufs)))
                    << label;
            }
        }
    }
}

// A loudness given with a named target is not used, and the report says so; given with
// custom, or equal to the target's own, there is nothing to say.
TEST(Mastering, ALoudnessGivenWithANamedTargetIsNotUsedAndSaysSo) {
    bnk::test::TempDir dir;
    const fs::path in = write_take(dir.path(), "voice.wav", 2, speechy(6.0, 0.05f, 2));
    struct Case {
        const char* target;
        std::optional<float> lufs;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"Spotify", -20.0f, "The loudness given (-20 LUFS) is not used: Spotify masters to -14 LUFS; choose custom for another loudness."},
        {"podcastMono", -16.5f,
         "The loudness given (-16.5 LUFS) is not used: Podcast mono masters to -19 LUFS; choose custom for another loudness."},
        {"spotify", -14.0f, std::nullopt},
        {"custom", -20.0f, std::nullopt},
    };
    for (const Case& c : cases) {
        auto audio = open_take_audio(in);
        ASSERT_TRUE(audio);
        const auto s = *check_master_request(c.target, c.lufs, {}, {}, {}, {});
        auto r = master_take(*audio, dir.path() / (std::string(c.target) + ".wav"), s, context());
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->onTarget) << c.target;
        EXPECT_EQ(r->note, c.note) << c.target;
    }
}

TEST(Mastering, FailuresLeaveNothingBehind) {
    bnk::test::TempDir dir;
    // Digital silence and a take shorter than one gating block cannot be measured.
    for (const auto& [name, samples] : {std::pair{"silent.wav", std::vector<float>(48000 * 2 * 2, 0.0f)},
                                        std::pair{"short.wav", speechy(0.3, 0.3f, 2)}}) {
        auto audio = open_take_audio(write_take(dir.path(), name, 2, samples));
        ASSERT_TRUE(audio);
        const fs::path out = dir.path() / (std::string(name) + ".out.wav");
        auto r = master_take(*audio, out, settings_for("spotify"), context());
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "The take is silent (or too short to measure): nothing to normalise");
        EXPECT_FALSE(fs::exists(out));
    }
    // Cancel during a gain-and-limit pass: no partial file and no output.
    auto audio = open_take_audio(write_take(dir.path(), "long.wav", 2, speechy(60.0, 0.1f, 2)));
    ASSERT_TRUE(audio);
    const fs::path out = dir.path() / "long (master).wav";
    auto queue = JobQueue::create();
    const auto id = queue->submit("master", "long", "Master long", [&](JobContext ctx) -> Result<json> {
        auto r = master_take(*audio, out, settings_for("spotify"), ctx);
        if (!r) return fail(r.error());
        return master_report_value(*r);
    });
    EXPECT_EQ(test::cancel_while_limiting(*queue, id), JobState::cancelled);
    queue->stop();
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(partial_output_path(out)));
}

TEST(Mastering, AVeryQuietTakeStopsAtPlusThirty) {
    bnk::test::TempDir dir;
    auto audio = open_take_audio(write_take(dir.path(), "whisper.wav", 1, speechy(6.0, 0.004f, 1)));
    ASSERT_TRUE(audio);
    auto r = master_take(*audio, dir.path() / "out.wav", settings_for("spotify"), context());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->before.lufs);
    EXPECT_LT(*r->before.lufs, -44.0f);
    EXPECT_FLOAT_EQ(r->gainDb, 30.0f);
    EXPECT_FALSE(r->onTarget);
    EXPECT_EQ(r->note, "The take needs more than +30 dB to reach the target; it stopped there");
    EXPECT_TRUE(fs::exists(dir.path() / "out.wav")) << "a missed target is a note, not an error";
}

TEST(Mastering, TonalMatchRunsTheAnalysis) {
    bnk::test::TempDir dir;
    bnk::test::HomeGuard home(dir.path());
    auto audio = open_take_audio(write_take(dir.path(), "voice.wav", 2, speechy(7.0, 0.05f, 2)));
    ASSERT_TRUE(audio);
    // Amount 0: the analysis still runs and reports 13 zero gains.
    auto r = master_take(*audio, dir.path() / "flat.wav", settings_for("spotify", {}, "warm BROADCAST", 0.0f), context());
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->tonal);
    EXPECT_EQ(r->tonal->curve, "warm BROADCAST");
    for (float g : r->tonal->gains) EXPECT_EQ(g, 0.0f);
    auto full = master_take(*audio, dir.path() / "warm.wav", settings_for("spotify", {}, "Warm broadcast", 1.0f), context());
    ASSERT_TRUE(full) << full.error();
    EXPECT_TRUE(std::any_of(full->tonal->gains.begin(), full->tonal->gains.end(), [](float g) { return g != 0.0f; }));
    EXPECT_NEAR(*full->after.lufs, -14.0f, 0.2);
    auto missing = master_take(*audio, dir.path() / "none.wav", settings_for("spotify", {}, "Nope"), context());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "There is no target curve called \"Nope\" (the built-in ones: Warm broadcast, Bright YouTube, Neutral podcast)");
}

// The loudness is the library's exact gated mean, block by block (the meter's own checks
// are in loudness_test.cpp); the true peak comes from the shared detector and lies within a
// tenth of a dB of an independent band-limited reconstruction (of two seconds of the
// signal band-limited to 20 kHz, the band the detector is made for).
TEST(Mastering, TheMeterReadsLikeTheLibrarysMeter) {
    for (unsigned channels : {2u, 1u}) {
        const auto s = speechy(12.0, 0.7f, static_cast<std::uint16_t>(channels), 3);
        LoudnessMeter meter(channels);
        ebur128_state* one = ebur128_init(channels, 48000, EBUR128_MODE_I);
        ASSERT_NE(one, nullptr);
        float sample_peak = 0.0f;
        for (std::size_t at = 0; at < s.size(); at += 4093 * channels) {
            const auto block = std::span(s).subspan(at, std::min<std::size_t>(4093 * channels, s.size() - at));
            meter.add(block);
            ebur128_add_frames_float(one, block.data(), block.size() / channels);
            for (float v : block) sample_peak = std::max(sample_peak, std::fabs(v));
        }
        double global = 0.0;
        ASSERT_EQ(ebur128_loudness_global(one, &global), EBUR128_SUCCESS);
        ebur128_destroy(&one);
        const auto r = read_loudness(meter, sample_peak);
        ASSERT_TRUE(r.lufs && r.lra) << channels;
        EXPECT_NEAR(*r.lufs, global, 0.01) << channels;
        EXPECT_GT(r.truePeakDb, r.samplePeakDb - 0.001f) << channels;

        const auto head = bnk::test::band_limited(std::span(s).first(2 * 48000 * channels), channels, 20000.0);
        LoudnessMeter short_meter(channels);
        short_meter.add(head);
        const auto sr = read_loudness(short_meter, sample_peak_of(head));
        EXPECT_NEAR(sr.truePeakDb, bnk::test::db_of(bnk::test::reference_true_peak(head, channels)), 0.1) << channels;
    }
}

// The meter without the histogram (the song mix's) keeps every block: it reads as the
// library's integrated mode, for stereo and for a mono signal counted on both sides, and
// however the frames are split it gives the same value. A signal shorter than one 400 ms
// block, or below the absolute gate, reads as minus infinity.
TEST(Mastering, TheMixMeterReadsLikeTheLibrarysIntegratedMode) {
    struct Case {
        const char* name;
        unsigned channels;
        bool dual_mono;
        float level;
        double seconds;
    };
    const Case cases[] = {
        {"stereo", 2, false, 0.5f, 9.3},
        {"mono on both sides", 1, true, 0.5f, 9.3},
        {"quiet stereo, half its blocks under the gate", 2, false, 0.004f, 9.3},
    };
    for (const Case& c : cases) {
        const auto s = speechy(c.seconds, c.level, static_cast<std::uint16_t>(c.channels), 5);
        ebur128_state* lib = ebur128_init(c.channels, 48000, EBUR128_MODE_I);
        ASSERT_NE(lib, nullptr);
        if (c.dual_mono) {
            ASSERT_EQ(ebur128_set_channel(lib, 0, EBUR128_DUAL_MONO), EBUR128_SUCCESS);
        }
        ebur128_add_frames_float(lib, s.data(), s.size() / c.channels);
        double expected = 0.0;
        ASSERT_EQ(ebur128_loudness_global(lib, &expected), EBUR128_SUCCESS);
        ebur128_destroy(&lib);
        ASSERT_TRUE(std::isfinite(expected)) << c.name;

        double whole = 0.0;
        for (std::size_t block : {s.size(), std::size_t{4801} * c.channels, std::size_t{7} * c.channels}) {
            R128Meter m(c.channels, R128Meter::Modes{.dual_mono = c.dual_mono});
            for (std::size_t at = 0; at < s.size(); at += block)
                m.add(std::span(s).subspan(at, std::min(block, s.size() - at)));
            if (block == s.size()) whole = m.integrated();
            EXPECT_EQ(m.integrated(), whole) << c.name << ", blocks of " << block;
        }
        EXPECT_NEAR(whole, expected, 1e-9) << c.name;
    }
    R128Meter empty(2, {});
    EXPECT_EQ(empty.integrated(), -HUGE_VAL);
    const auto short_clip = speechy(0.39, 0.5f, 2);
    empty.add(short_clip);
    EXPECT_EQ(empty.integrated(), -HUGE_VAL);
    R128Meter silent(2, {});
    silent.add(std::vector<float>(2 * 96000, 1e-6f));
    EXPECT_EQ(silent.integrated(), -HUGE_VAL);
}

// Two stereo meters fed side by side read exactly what each reads fed alone, also when
// one is further on than the other or they are given different lengths.
TEST(Mastering, PairedMetersReadAsEachAlone) {
    const auto a = speechy(7.0, 0.3f, 2), b = speechy(5.0, 0.05f, 2);
    for (const R128Meter::Modes modes : {R128Meter::Modes{}, R128Meter::Modes{.histogram = true, .range = true}}) {
        R128Meter alone_a(2, modes), alone_b(2, modes);
        alone_a.add(a);
        alone_b.add(b);
        for (const std::size_t lead : {std::size_t{0}, std::size_t{333}}) {
            R128Meter pa(2, modes), pb(2, modes);
            pa.add(std::span(a).first(2 * lead));
            std::size_t at_a = 2 * lead, at_b = 0;
            while (at_a < a.size() || at_b < b.size()) {
                const std::size_t na = std::min<std::size_t>(2 * 30720, a.size() - at_a);
                const std::size_t nb = std::min<std::size_t>(2 * 30720, b.size() - at_b);
                R128Meter::add_pair(pa, std::span(a).subspan(at_a, na), pb, std::span(b).subspan(at_b, nb));
                at_a += na;
                at_b += nb;
            }
            EXPECT_EQ(pa.integrated(), alone_a.integrated()) << lead;
            EXPECT_EQ(pb.integrated(), alone_b.integrated()) << lead;
            EXPECT_EQ(pa.range(), alone_a.range()) << lead;
            EXPECT_EQ(pb.range(), alone_b.range()) << lead;
        }
    }
}

// Peaks between samples: a quarter-rate sine sampled 45 degrees off its crests reads
// 3 dB above its samples; a lone full-scale sample rings on both sides of itself, also
// when it is the last one; however the frames are split into blocks, the reading holds.
TEST(Mastering, TruePeaksBetweenSamples) {
    std::vector<float> quarter(48000);
    for (std::size_t i = 0; i < quarter.size(); ++i)
        quarter[i] = 0.5f * static_cast<float>(std::sin(std::numbers::pi / 2.0 * static_cast<double>(i) + std::numbers::pi / 4.0));
    const auto read = [](std::span<const float> s, std::size_t block, unsigned channels = 1) {
        TruePeakMeter m(channels);
        for (std::size_t at = 0; at < s.size(); at += block) m.add(s.subspan(at, std::min(block, s.size() - at)));
        return 20.0 * std::log10(m.peak());
    };
    EXPECT_NEAR(read(quarter, 4800), 20.0 * std::log10(0.5), 0.3);
    EXPECT_NEAR(read(quarter, 4800) - 20.0 * std::log10(0.5 * std::sqrt(0.5)), 3.0, 0.3);
    for (std::size_t block : {1u, 7u, 480u, 48000u}) EXPECT_EQ(read(quarter, block), read(quarter, 4800)) << block;

    std::vector<float> click(64, 0.0f);
    click[40] = 1.0f;
    std::vector<float> last(click.begin(), click.begin() + 41);
    EXPECT_GE(read(click, 5), 0.0);
    EXPECT_EQ(read(last, 5), read(click, 5));
    // The second channel's click is the loudest of the interleaved pair.
    std::vector<float> pair(128, 0.0f);
    pair[81] = 1.0f;
    pair[20] = 0.25f;
    EXPECT_EQ(read(pair, 6, 2), read(click, 64));
    EXPECT_EQ(TruePeakMeter(1).peak(), 0.0);
}

TEST(Mastering, TakeFileStem) {
    ResolvedTake t;
    t.name = "Take";
    for (const auto& [file, stem] : {std::pair{"/r/stream-mix.wav", "stream-mix"}, std::pair{"/r/a.b.flac", "a.b"},
                                     std::pair{"/r/.wav", ".wav"}, std::pair{"/r/plain", "plain"}, std::pair{"/r/", "Take"}}) {
        t.audio_file = file;
        EXPECT_EQ(take_file_stem(t), stem) << file;
    }
}

}  // namespace
}  // namespace bnk::takes
