// Every file the take tools write, judged by other programs: ffprobe reads what each
// master, stem and DAWproject track claims, ffmpeg decodes each in full and measures the
// masters' loudness, loudness range and true peak against the program's own report (a
// take in phrases, whose range short-term blocks taken once a second read a quarter of an
// LU wide), and xmllint checks the DAWproject's XML against the format's published schemas.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <random>

#include "harness/harness.hpp"
#include "peer_tools.hpp"
#include "replay/wav.hpp"
#include "take_file.hpp"
#include "takes/audio.hpp"
#include "takes/dawproject.hpp"
#include "takes/master.hpp"
#include "takes/stems.hpp"
#include "zip_entries.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;
namespace peers = bnk::test_support;

JobContext context() {
    JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    return ctx;
}

// Hot material: chords with drum hits (decaying noise bursts) on every beat, so that
// limiting has inter-sample peaks to catch; the right side differs. Everything stays
// under about 6 kHz: ffmpeg's true peak looks at four points a sample, which reads
// content near the top of the band up to 0.5 dB low; here it is within 0.1 dB.
std::vector<float> music(double seconds, float level, std::uint16_t channels) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    std::vector<float> out(frames * channels);
    float hit = 0.0f, lp1 = 0.0f, lp2 = 0.0f, lp3 = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / 48000.0;
        if (f % 24000 == 0) hit = 4.0f;
        hit *= 0.9995f;
        // Three one-pole low-passes (about 2 kHz each) tame the noise's top end.
        lp1 += 0.25f * (noise(rng) - lp1);
        lp2 += 0.25f * (lp1 - lp2);
        lp3 += 0.25f * (lp2 - lp3);
        double tone = 0.0;
        for (double freq : {110.0, 220.0, 277.2, 329.6, 1760.0}) tone += std::sin(2.0 * M_PI * freq * t) / 4.0;
        const float v = level * (0.6f * static_cast<float>(tone) + hit * lp3);
        for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = c == 0 ? v : 0.8f * v + 0.3f * level * lp2;
    }
    return out;
}

std::vector<float> read_wav(const fs::path& p) {
    auto in = replay::wav_open_reader(p);
    EXPECT_TRUE(in) << in.error();
    if (!in) return {};
    std::vector<float> out(in->total_frames() * in->channels);
    out.resize(in->read_frames(out) * in->channels);
    return out;
}

// ffprobe sees a 48 kHz float WAV of these channels and this length, and ffmpeg decodes
// it to exactly the samples the program reads back.
void expect_float_wav(const fs::path& p, int channels, std::uint64_t frames) {
    SCOPED_TRACE(p.filename().string());
    std::string why;
    const auto probe = peers::probe_audio(p, &why);
    ASSERT_TRUE(probe) << why;
    EXPECT_EQ(probe->codec, "pcm_f32le");
    EXPECT_EQ(probe->rate, 48000);
    EXPECT_EQ(probe->channels, channels);
    EXPECT_EQ(probe->layout, channels == 1 ? "mono" : "stereo");
    EXPECT_NEAR(probe->duration, static_cast<double>(frames) / 48000.0, 1e-6);
    const auto decoded = peers::decode_with_ffmpeg(p, channels, &why);
    ASSERT_TRUE(decoded) << why;
    EXPECT_EQ(decoded->size(), frames * static_cast<std::uint64_t>(channels));
    EXPECT_TRUE(*decoded == read_wav(p));
}

TEST(TakeFiles, MastersMeasureAsTheirReportsSay) {
    bnk::test::TempDir dir;
    struct Case {
        const char* name;
        std::uint16_t channels;
        float level;
        const char* target;
        int out_channels;
        bool phrases = false;  // 1.2 s loud, 0.8 s 34 dB down, by turns
    };
    const Case cases[] = {
        {"hot stereo to spotify", 2, 0.9f, "spotify", 2},
        {"quiet stereo to apple", 2, 0.05f, "apple", 2},
        {"stereo folded for a mono podcast", 2, 0.3f, "podcastMono", 1},
        {"mono take to youtube", 1, 0.5f, "youtube", 1},
        {"phrases to spotify", 2, 0.3f, "spotify", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto samples = music(c.phrases ? 16.0 : 8.0, c.level, c.channels);
        if (c.phrases)
            for (std::size_t i = 0; i < samples.size(); ++i)
                if (i / c.channels % 96000 >= 57600) samples[i] *= 0.02f;
        const fs::path in = test::write_take(dir.path(), std::string(c.name) + ".wav", c.channels, samples);
        auto audio = open_take_audio(in);
        ASSERT_TRUE(audio) << audio.error();
        const fs::path out = dir.path() / (std::string(c.name) + " (master).wav");
        auto settings = check_master_request(c.target, {}, {}, {}, {}, {});
        ASSERT_TRUE(settings) << settings.error();
        auto report = master_take(*audio, out, *settings, context());
        ASSERT_TRUE(report) << report.error();
        ASSERT_TRUE(report->after.lufs);
        expect_float_wav(out, c.out_channels, audio->total_frames);
        std::string why;
        const auto measured = peers::measure_with_ebur128(out, &why);
        ASSERT_TRUE(measured) << why;
        EXPECT_NEAR(measured->integrated, *report->after.lufs, 0.1);
        EXPECT_NEAR(measured->true_peak_db, report->after.truePeakDb, 0.1);
        ASSERT_TRUE(report->after.lra);
        EXPECT_NEAR(measured->range, *report->after.lra, 0.1);
    }
}

// One mono tone written by ffmpeg in each format and rate a take may come in: the take
// opens with one channel, measures as ffmpeg measures the file (doubled into two channels
// it read 3 dB louder) and is mastered to a mono file.
TEST(TakeFiles, AMonoTakeStaysMonoWhateverItsFormat) {
    bnk::test::TempDir dir;
    struct Case {
        const char* file;
        std::vector<std::string> encode;
    };
    const Case cases[] = {
        {"s16.wav", {"-c:a", "pcm_s16le"}},
        {"s24.wav", {"-c:a", "pcm_s24le"}},
        {"f32.wav", {"-c:a", "pcm_f32le"}},
        {"f64.wav", {"-c:a", "pcm_f64le"}},
        {"tone.flac", {"-c:a", "flac"}},
        {"tone.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
        {"s16 at 44.1 kHz.wav", {"-ar", "44100", "-c:a", "pcm_s16le"}},
        {"at 44.1 kHz.flac", {"-ar", "44100", "-c:a", "flac"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path in = dir.path() / c.file;
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi",
                                         "-i", "sine=frequency=997:sample_rate=48000:duration=3", "-af", "volume=0.03",
                                         "-ac", "1"};
        argv.insert(argv.end(), c.encode.begin(), c.encode.end());
        argv.push_back(in.string());
        const auto made = peers::run_tool(argv);
        ASSERT_EQ(made.status, 0) << made.err;
        std::string why;
        const auto reference = peers::measure_with_ebur128(in, &why);
        ASSERT_TRUE(reference) << why;

        auto audio = open_take_audio(in);
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_EQ(audio->channels, 1);
        EXPECT_NEAR(static_cast<double>(audio->total_frames), 3.0 * 48000.0, 0.03 * 48000.0);
        auto measured = measure_take(*audio, false, std::nullopt, context(), 0.0f, 1.0f, "Measuring");
        ASSERT_TRUE(measured) << measured.error();
        ASSERT_TRUE(measured->lufs);
        EXPECT_NEAR(*measured->lufs, reference->integrated, 0.1);

        auto settings = check_master_request("youtube", {}, {}, {}, {}, {});
        ASSERT_TRUE(settings) << settings.error();
        const fs::path out = dir.path() / (std::string(c.file) + " (master).wav");
        auto report = master_take(*audio, out, *settings, context());
        ASSERT_TRUE(report) << report.error();
        ASSERT_TRUE(report->before.lufs);
        EXPECT_NEAR(*report->before.lufs, reference->integrated, 0.1);
        expect_float_wav(out, 1, audio->total_frames);
    }
}

TEST(TakeFiles, StemsAreStereoAtTheTakesLength) {
    bnk::test::TempDir dir;
    bnk::test::HomeGuard home(dir.path());
    for (std::uint16_t channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::string name = "take" + std::to_string(channels);
        ResolvedTake take;
        take.name = name;
        take.audio_file = test::write_take(dir.path(), name + ".wav", channels, music(3.0, 0.3f, channels));
        take.output_folder = dir.path() / "stems";
        auto r = separate_stems(take, "center", context());
        ASSERT_TRUE(r) << r.error();
        for (const char* stem : {"vocals", "accompaniment"}) expect_float_wav((*r)[stem].get<std::string>(), 2, 3 * 48000);
    }
}

// Names and markers holding quotes, ampersands, angle brackets and text beyond ASCII
// still make XML that the published schemas accept, and every track in the archive is
// the WAV it was.
TEST(Dawproject, TheArchiveValidatesAndItsTracksDecode) {
    bnk::test::TempDir dir;
    const fs::path xsd = peers::peers_dir() / "dawproject";
    ASSERT_TRUE(fs::exists(xsd / "Project.xsd")) << "the DAWproject schemas belong in " << xsd;
    const fs::path mic = test::write_take(dir.path(), "mic.wav", 1, music(1.5, 0.2f, 1));
    const fs::path desk = test::write_take(dir.path(), "Désk & \"Game\".wav", 2, music(2.0, 0.2f, 2));
    DawprojectJob job;
    job.take_name = "Session «1»";
    job.output_folder = dir.path() / "out";
    job.title = "Brannock session \"Friday\" & <friends> — Zoë";
    job.note = "Exported by Brannock 0.9.0 at 96.50 BPM; 'quoted' & ünïcode";
    job.tempo = 96.5f;
    job.stems = {{"Mic \"Zoë\" & <co>", mic, 1, 1.5}, {"Désk & 'Game' — 音", desk, 2, 2.0}};
    job.markers = {{0.5, "Intro \"cold open\" & hello"}, {1.25, "Café 'Ünïcode' <ok> ✓"}};
    auto r = export_dawproject(job, context());
    ASSERT_TRUE(r) << r.error();
    const auto entries = test::zip_entries((*r)["output"].get<std::string>());
    ASSERT_EQ(entries.size(), 4u);
    struct Doc {
        const test::ZipEntry& entry;
        const char* schema;
    };
    for (const Doc doc : {Doc{entries[0], "Project.xsd"}, Doc{entries[1], "MetaData.xsd"}}) {
        SCOPED_TRACE(doc.entry.name);
        const fs::path file = dir.path() / doc.entry.name;
        std::ofstream(file, std::ios::binary) << doc.entry.body;
        EXPECT_EQ(peers::schema_errors(file, xsd / doc.schema), "");
    }
    EXPECT_THAT(entries[0].body, testing::HasSubstr("name=\"Café &apos;Ünïcode&apos; &lt;ok&gt; ✓\""));
    const fs::path sources[] = {mic, desk};
    const int channels[] = {1, 2};
    const std::uint64_t frames[] = {72000, 96000};
    for (std::size_t i = 0; i < 2; ++i) {
        const fs::path track = dir.path() / ("track" + std::to_string(i) + ".wav");
        std::ofstream(track, std::ios::binary) << entries[2 + i].body;
        EXPECT_EQ(fs::file_size(track), fs::file_size(sources[i]));
        expect_float_wav(track, channels[i], frames[i]);
    }
}

}  // namespace
}  // namespace bnk::takes
