// Damaged and odd takes across the tools that read them: the song render refuses what
// the take tools refuse, with their reasons, and samples that are not numbers read as
// silence in the render, the take tools and the sound import alike.
#include <gmock/gmock.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>

#include "fixtures/damaged_audio.hpp"
#include "harness/harness.hpp"
#include "replay/wav.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/mod.hpp"
#include "sing/render/stages.hpp"
#include "soundboard/library.hpp"
#include "soundboard/mod.hpp"
#include "takes/audio.hpp"
#include "takes/master.hpp"

namespace bnk::sing::render {
namespace {

namespace fs = std::filesystem;
using testing::StartsWith;

// The damaged files of every WAV reader's tests, and a header that promises 4 GB over
// 20 KB of samples.
std::vector<bnk::test::DamagedWav> damaged_takes(const fs::path& dir) {
    auto files = bnk::test::write_damaged_wavs(dir, "take");
    bnk::test::DamagedWav huge{"a header promising 4 GB", dir / "take huge.wav", true, 20'000, 4'000'000'000};
    std::vector<float> tone(10'000, 0.25f);
    (void)audiofile::write_wav_file(huge.path, 1, tone);
    {
        std::fstream f(huge.path, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(40);
        for (int i = 0; i < 4; ++i) f.put(static_cast<char>((huge.promised >> (8 * i)) & 0xFF));
    }
    files.push_back(huge);
    return files;
}

RenderRequest song_of(const fs::path& folder, std::string vocal, std::optional<std::string> backing = {}) {
    RenderRequest req;
    req.folder = folder;
    req.vocal = std::move(vocal);
    req.backing = std::move(backing);
    req.take = 1;
    req.style = "pop";
    return req;
}

// Each damaged take is refused by the render with the reason the take tools give for it
// (their opener's), and no song is written; a damaged backing is refused with the WAV
// reader's reason instead of mixing music that stops short.
TEST(DamagedTakes, TheRenderRefusesThemAsTheTakeToolsDo) {
    bnk::test::TempDir dir;
    test::write_wav(dir.path() / "take-1.wav", 1, test::sung_take(3.0, 0.5, 2.5));
    const RenderStages stages = song_render_stages();
    takes::JobContext ctx;
    for (const auto& f : damaged_takes(dir.path())) {
        SCOPED_TRACE(f.what);
        const auto tools = takes::open_take_audio(f.path);
        ASSERT_FALSE(tools);
        auto r = render_song(song_of(dir.path(), f.path.filename().string()), ctx, stages);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), tools.error());
        if (f.riff) EXPECT_EQ(r.error(), bnk::test::cut_short_reason(f));
        else EXPECT_THAT(r.error(), StartsWith(bnk::test::decoder_refusal_start(f)));
        EXPECT_FALSE(fs::exists(dir.path() / ".work" / "mix.wav"));

        auto b = render_song(song_of(dir.path(), "take-1.wav", f.path.filename().string()), ctx, stages);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), f.riff ? bnk::test::cut_short_reason(f)
                                    : "Could not read " + f.path.string() + ": Ill-formed WAVE file: no RIFF tag found");
        EXPECT_FALSE(fs::exists(dir.path() / ".work" / "mix.wav"));
    }
}

// 3 s of a -20 dBFS sine as a float take, once clean and once with a NaN, an infinity and
// a minus infinity among its samples: every tool takes both, and makes the same of them.
TEST(DamagedTakes, SamplesThatAreNotNumbersReadAsSilenceInEveryTool) {
    bnk::test::TempDir dir;
    std::vector<float> sine(3 * 48'000);
    for (std::size_t i = 0; i < sine.size(); ++i)
        sine[i] = 0.1f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48'000.0));
    const std::size_t bad_at[] = {48'000, 72'001, 100'000};
    std::vector<float> odd = sine;
    odd[bad_at[0]] = std::numeric_limits<float>::quiet_NaN();
    odd[bad_at[1]] = std::numeric_limits<float>::infinity();
    odd[bad_at[2]] = -std::numeric_limits<float>::infinity();
    test::write_wav(dir.path() / "clean.wav", 1, sine);
    test::write_wav(dir.path() / "odd.wav", 1, odd);

    // What each tool makes of a take: a few figures that say it read the take as sound
    // (a loudness, a length, whether a peak is under its ceiling).
    struct Tool {
        const char* name;
        std::function<Result<std::vector<double>>(const fs::path&)> run;
    };
    const Tool tools[] = {
        {"WAV reader",
         [](const fs::path& p) -> Result<std::vector<double>> {
             auto in = audiofile::wav_open_whole(p);
             if (!in) return fail(in.error());
             std::vector<float> s(static_cast<std::size_t>(in->total_frames()));
             if (in->read_frames(s) != s.size()) return fail("short");
             double sum = 0.0;
             for (float v : s) sum += static_cast<double>(v) * v;
             return std::vector<double>{10.0 * std::log10(sum / static_cast<double>(s.size()))};
         }},
        {"take master",
         [&](const fs::path& p) -> Result<std::vector<double>> {
             auto audio = takes::open_take_audio(p);
             if (!audio) return fail(audio.error());
             auto settings = takes::check_master_request("spotify", std::nullopt, std::nullopt, std::nullopt,
                                                         std::nullopt, std::nullopt);
             auto r = takes::master_take(*audio, dir.path() / (p.stem().string() + " (master).wav"), *settings, {});
             if (!r) return fail(r.error());
             if (!r->before.lufs || !r->after.lufs) return fail("no loudness");
             // A sample set to 0 in a tone is a click of its own, which may lift the true
             // peak: it is held under the ceiling, not at the clean take's peak.
             return std::vector<double>{*r->before.lufs, *r->after.lufs, r->after.truePeakDb <= r->ceilingDb ? 1.0 : 0.0};
         }},
        {"song render",
         [&](const fs::path& p) -> Result<std::vector<double>> {
             const fs::path song = dir.path() / ("song " + p.stem().string());
             fs::create_directories(song);
             fs::copy_file(p, song / "take-1.wav");
             auto r = render_song(song_of(song, "take-1.wav"), {}, song_render_stages());
             if (!r) return fail(r.error());
             if (!r->lufs || !r->truePeakDb) return fail("no loudness");
             return std::vector<double>{*r->lufs, *r->truePeakDb <= -1.0f ? 1.0 : 0.0, r->seconds};
         }},
        {"sound import",
         [&](const fs::path& p) -> Result<std::vector<double>> {
             auto board = soundboard::SoundLibrary::load_from(dir.path() / "sounds", nullptr);
             auto sound = soundboard::import_sound_file(*board, p);
             if (!sound) return fail(sound.error());
             auto clip = board->cache.get_or_decode(*board, sound->id);
             if (!clip) return fail(clip.error());
             double sum = 0.0;
             for (float v : (*clip)->samples) {
                 if (!std::isfinite(v)) return fail("a sample that is not a number was kept");
                 sum += static_cast<double>(v) * v;
             }
             return std::vector<double>{sound->durationSecs,
                                        10.0 * std::log10(sum / static_cast<double>((*clip)->samples.size()))};
         }},
    };
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        auto clean = t.run(dir.path() / "clean.wav");
        ASSERT_TRUE(clean) << clean.error();
        auto read = t.run(dir.path() / "odd.wav");
        ASSERT_TRUE(read) << read.error();
        ASSERT_EQ(read->size(), clean->size());
        for (std::size_t i = 0; i < read->size(); ++i) {
            EXPECT_TRUE(std::isfinite((*read)[i])) << i;
            EXPECT_NEAR((*read)[i], (*clean)[i], 0.05) << i;
        }
    }

    // Read as silence, exactly: the reader and the decoder give 0 where the take held no number.
    auto in = audiofile::wav_open_whole(dir.path() / "odd.wav");
    ASSERT_TRUE(in);
    std::vector<float> got(odd.size());
    ASSERT_EQ(in->read_frames(got), got.size());
    auto decoded = audiofile::decode_audio_file(dir.path() / "odd.wav", audiofile::DecodeDamage::refuse);
    ASSERT_TRUE(decoded) << decoded.error();
    for (std::size_t at : bad_at) {
        EXPECT_EQ(got[at], 0.0f) << at;
        EXPECT_EQ(got[at - 1], sine[at - 1]) << at;
        EXPECT_EQ(decoded->samples.at(at), 0.0f) << at;
    }
}

}  // namespace
}  // namespace bnk::sing::render
