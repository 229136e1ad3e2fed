// Saving the finished song: formats, the checks' order, fresh names beside the song, an
// encoder failure kept as the song's message, and the encoder itself: what it refuses,
// its dither, and MP3 and M4A files that decode back at the mix's length.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <regex>

#include "fake_links.hpp"
#include "peer_tools.hpp"
#include "replay/wav.hpp"
#include "sing/commands.hpp"
#include "sing/encode.hpp"
#include "takes/audio.hpp"
#include "takes/master.hpp"
#include "soundboard/decode.hpp"

namespace bnk::sing {
namespace {

using test_support::FakeSing;
using nlohmann::json;
namespace fs = std::filesystem;

// A 16-bit PCM WAV with any rate and channel count (the recordings' writer is 48 kHz only).
void write_pcm_wav(const fs::path& p, std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
    std::string b;
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto u16 = [&](std::uint16_t v) {
        b += static_cast<char>(v & 0xFF);
        b += static_cast<char>(v >> 8);
    };
    const std::uint32_t data = static_cast<std::uint32_t>(frames * channels * 2);
    b += "RIFF";
    u32(36 + data);
    b += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    b += "data";
    u32(data);
    b.append(data, '\0');
    std::ofstream(p, std::ios::binary) << b;
}

// A stereo 48 kHz mix of `frames` frames: a 440 Hz tone, at 0.3 or, with `rising`, growing
// from 0.05 to 0.3 so that every part of the song has a loudness of its own.
void write_mix(const fs::path& p, std::size_t frames, bool rising = false) {
    std::vector<float> s(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
        const double amp = rising ? 0.05 + 0.25 * static_cast<double>(i) / static_cast<double>(frames) : 0.3;
        s[2 * i] = s[2 * i + 1] = static_cast<float>(amp * std::sin(2.0 * 3.14159265358979 * 440.0 * i / 48000.0));
    }
    auto w = replay::wav_create(p, 2);
    ASSERT_TRUE(w);
    ASSERT_TRUE(replay::wav_write_samples(*w, s));
    ASSERT_TRUE(replay::wav_finish(std::move(*w)));
}

// Opens a new song whose last render's mix is "<song>/.work/mix.wav" (not written yet).
fs::path song_with_mix(FakeSing& f, const std::string& name) {
    const fs::path folder = f.saved_song(name, "voice", {1});
    f.open(folder);
    const fs::path mix = folder / ".work" / "mix.wav";
    fs::create_directories(mix.parent_path());
    std::lock_guard g(f.session->m);
    f.session->song->lastRender = json{{"mix", mix.string()}};
    return mix;
}

TEST(SongEncoder, RefusesAnythingButFortyEightKilohertzStereo) {
    test::TempDir dir;
    for (auto [rate, channels] : {std::pair<std::uint32_t, std::uint16_t>{44100, 2}, {48000, 1}}) {
        const fs::path in = dir.path() / "in.wav";
        write_pcm_wav(in, rate, channels, 4800);
        for (auto f : {ExportFormat::Mp3, ExportFormat::M4a}) {
            auto st = encode_song(in, dir.path() / "out", f);
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error(), "Only 48 kHz stereo mixes can be encoded");
        }
    }
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
    EXPECT_FALSE(encode_song(dir.path() / "missing.wav", dir.path() / "out", ExportFormat::Mp3));
}

TEST(SongEncoder, DitherStaysWithinOneStepAndClips) {
    SongDither d;
    for (int i = 0; i < 1000; ++i) {
        const int hi = d.sample(1.0f), lo = d.sample(-1.0f), zero = d.sample(0.0f);
        EXPECT_LE(std::abs(hi - 32767), 1);
        EXPECT_LE(std::abs(lo + 32767), 1);
        EXPECT_LE(std::abs(zero), 1);
    }
    EXPECT_EQ(d.sample(2.0f), 32767);
    EXPECT_EQ(d.sample(-2.0f), -32768);
    // The same song gives the same samples: the generator starts from its fixed state.
    SongDither a, b;
    for (int i = 0; i < 64; ++i) EXPECT_EQ(a.sample(0.123f), b.sample(0.123f));
}

TEST(SongEncoder, MpThreeAndMFourADecodeBackAtTheMixLength) {
    test::TempDir dir;
    const fs::path mix = dir.path() / "mix.wav";
    constexpr std::size_t kFrames = 3 * 48000 + 1000;  // a last block shorter than 100 ms
    write_mix(mix, kFrames, true);
    for (auto [f, name] : {std::pair{ExportFormat::Mp3, "song.mp3"}, {ExportFormat::M4a, "song.m4a"}}) {
        const fs::path out = dir.path() / name;
        auto st = encode_song(mix, out, f);
        ASSERT_TRUE(st) << name << ": " << st.error();
        auto decoded = soundboard::decode_audio_file_channels(out, 2);
        ASSERT_TRUE(decoded) << name << ": " << decoded.error();
        ASSERT_EQ(decoded->size(), 2u);
        // Encoder delay and padding are trimmed by the container's own information.
        EXPECT_NEAR(static_cast<double>((*decoded)[0].size()), static_cast<double>(kFrames), 1152.0) << name;
        float peak = 0.0f;
        for (float v : (*decoded)[0]) peak = std::max(peak, std::fabs(v));
        EXPECT_NEAR(peak, 0.3f, 0.05f) << name;
        // The blocks arrive in song order: each half second is louder than the one before.
        const auto& left = (*decoded)[0];
        float before = 0.0f;
        for (std::size_t at = 24000; at + 24000 <= left.size(); at += 24000) {
            float p = 0.0f;
            for (std::size_t i = at; i < at + 24000; ++i) p = std::max(p, std::fabs(left[i]));
            EXPECT_GT(p, before + 0.02f) << name << " at " << at;
            before = p;
        }
    }
    // An empty mix makes a file without samples.
    const fs::path empty = dir.path() / "empty.wav";
    write_mix(empty, 0);
    EXPECT_TRUE(encode_song(empty, dir.path() / "empty.mp3", ExportFormat::Mp3));
}

TEST(SingExport, FormatsChecksAndFreshNames) {
    FakeSing f;
    const fs::path folder = f.saved_song("Blue", "voice", {1});
    EXPECT_EQ(sing_export_song(f.session, "flac").error(), "Pick your song first");
    f.open(folder);
    // The render test comes first, whatever the format.
    EXPECT_EQ(sing_export_song(f.session, "ogg").error(), "Make it pro first");
    const fs::path mix = folder / ".work" / "mix.wav";
    fs::create_directories(mix.parent_path());
    for (const json& render : {json{{"mix", (folder / "deleted.wav").string()}}, json{{"mix", folder.string()}},
                               json{{"mix", 5}}, json("mix")}) {
        {
            std::lock_guard g(f.session->m);
            f.session->song->lastRender = render;
        }
        EXPECT_EQ(sing_export_song(f.session, "wav").error(), "The finished song is missing: press Make it pro again")
            << render.dump();
    }
    write_mix(mix, 4800);
    {
        std::lock_guard g(f.session->m);
        f.session->song->lastRender = json{{"mix", mix.string()}};
    }
    for (const char* bad : {"flac", ""})
        EXPECT_EQ(sing_export_song(f.session, bad).error(), "Save as mp3, m4a or wav (not \"" + std::string(bad) + "\")");
    for (const char* ok : {"WAV", "Mp3", "AAC", "m4a"}) {
        auto r = sing_export_song(f.session, ok);
        ASSERT_TRUE(r) << ok << ": " << r.error();
        EXPECT_FALSE(r->error) << *r->error;
        for (const auto& n : r->notes) EXPECT_EQ(n.find("the same song as"), std::string::npos) << n;
    }
    // The encoded saves keep the WAV the first save of this render made beside them.
    EXPECT_EQ(sing_load_project(folder)->saved,
              (std::vector<std::string>{"Blue.wav", "Blue.mp3", "Blue.m4a", "Blue 2.m4a"}));
    EXPECT_FALSE(fs::exists(folder / ".work" / "save.m4a"));
    EXPECT_FALSE(fs::exists(folder / ".work" / "save.mp3"));
    EXPECT_EQ(parse_export_format("wav"), std::nullopt);
    EXPECT_EQ(parse_export_format("M4a"), ExportFormat::M4a);
    EXPECT_EQ(parse_export_format("ogg"), std::nullopt);
}

// The WAV beside an MP3 or M4A is written once per render: three saves of one render leave
// one WAV, a WAV asked for is a new copy, and after a new render (or once the kept copy
// changed) the next save writes a new one.
TEST(SingExport, EncodedSavesOfOneRenderKeepOneWav) {
    FakeSing f;
    const fs::path mix = song_with_mix(f, "Peer Song"), folder = mix.parent_path().parent_path();
    write_mix(mix, 4800);
    const auto save = [&](const char* format) {
        auto r = sing_export_song(f.session, format);
        ASSERT_TRUE(r) << format << ": " << r.error();
        EXPECT_FALSE(r->error) << *r->error;
    };
    const auto wavs = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(folder)) n += e.path().extension() == ".wav";
        return n;
    };
    for (const char* format : {"mp3", "m4a", "mp3"}) save(format);
    EXPECT_EQ(wavs(), 1u);
    const std::string same = "Saved Peer Song 2.wav: the same song as Peer Song.wav, which is still there (nothing "
                             "changed since that save).";
    {
        auto r = sing_export_song(f.session, "wav");
        ASSERT_TRUE(r) << r.error();
        EXPECT_THAT(r->notes, testing::Contains(same));
    }
    EXPECT_EQ(wavs(), 2u);
    write_mix(mix, 4800, true);  // the next render
    save("mp3");
    EXPECT_EQ(wavs(), 3u);
    {
        // A sample of the kept copy changed (its last one).
        std::fstream edited(folder / "Peer Song 3.wav", std::ios::in | std::ios::out | std::ios::binary);
        edited.seekp(-4, std::ios::end);
        edited.write("\x01\x02\x03\x04", 4);
    }
    save("m4a");
    EXPECT_EQ(sing_load_project(folder)->saved,
              (std::vector<std::string>{"Peer Song.wav", "Peer Song.mp3", "Peer Song.m4a", "Peer Song 2.mp3",
                                        "Peer Song 2.wav", "Peer Song 3.wav", "Peer Song 3.mp3", "Peer Song 4.wav",
                                        "Peer Song 2.m4a"}));
    EXPECT_TRUE(fs::exists(folder / "Peer Song 4.wav"));
}

// A stereo 48 kHz mix whose every stretch differs (a chirp, louder as it rises), so
// that a shift between a decoded file and the mix shows; both sides also differ.
std::vector<float> write_chirp_mix(const fs::path& p, std::size_t frames) {
    std::vector<float> s(frames * 2);
    double phase = 0.0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(frames);
        phase += 2.0 * 3.14159265358979 * (200.0 + 3800.0 * t) / 48000.0;
        s[2 * i] = static_cast<float>((0.1 + 0.3 * t) * std::sin(phase));
        s[2 * i + 1] = static_cast<float>(0.5 * s[2 * i]);
    }
    auto w = replay::wav_create(p, 2);
    EXPECT_TRUE(w);
    EXPECT_TRUE(replay::wav_write_samples(*w, s));
    EXPECT_TRUE(replay::wav_finish(std::move(*w)));
    return s;
}

// The shift (in frames, -range..range) at which the decoded left channel best matches the mix's.
long best_lag(const std::vector<float>& decoded, const std::vector<float>& mix, long range) {
    long best = 0;
    double best_sum = -1e300;
    const long frames = static_cast<long>(std::min(decoded.size(), mix.size()) / 2);
    for (long lag = -range; lag <= range; ++lag) {
        double sum = 0.0;
        for (long i = range; i + range < frames; i += 3) sum += double(decoded[2 * (i + lag)]) * mix[2 * i];
        if (sum > best_sum) {
            best_sum = sum;
            best = lag;
        }
    }
    return best;
}

// What other programs find in every file an export writes: ffprobe's codec, rate,
// channels, layout, length and tags, and ffmpeg's full decode, starting on the mix's
// first sample (an M4A signals the AAC encoder's priming, an MP3 its delay). The song's
// name is the title; its music file's artist is the artist.
TEST(SingExport, OtherProgramsReadEveryExportAsTheSong) {
    FakeSing f;
    const fs::path music_file = f.dir.path() / "backing.flac";
    const auto made = bnk::test_support::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=d=0.2",
                                                   "-metadata", "artist=Zoë & \"The Quotes\"", music_file.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    const fs::path folder = f.saved_song("Blue Ünïcode", "file", {1});
    {
        auto p = sing_load_project(folder);
        p->source.file = music_file.string();
        ASSERT_TRUE(save_project(folder, *p));
    }
    f.open(folder);
    const fs::path mix = folder / ".work" / "mix.wav";
    fs::create_directories(mix.parent_path());
    constexpr std::size_t kFrames = 2 * 48000 + 777;  // no whole number of encoder frames
    const auto samples = write_chirp_mix(mix, kFrames);
    {
        std::lock_guard g(f.session->m);
        f.session->song->lastRender = json{{"mix", mix.string()}};
    }
    struct Case {
        const char* format;
        const char* file;
        const char* codec;
        bool lossless;
        double duration_within;     // seconds, of what ffprobe states
        std::size_t longer_within;  // frames the decode may run past the mix
    };
    const Case cases[] = {
        {"wav", "Blue Ünïcode.wav", "pcm_f32le", true, 1e-6, 0},
        // ffprobe states an MP3's whole frames, delay and padding included; the muxer's
        // padding estimate is a little short, so the decode may run on for less than a granule.
        {"mp3", "Blue Ünïcode.mp3", "mp3", false, 2 * 1152 / 48000.0, 575},
        // The edit list states the exact length, but this ffmpeg plays the last AAC frame whole.
        {"m4a", "Blue Ünïcode.m4a", "aac", false, 1e-6, 1023},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto r = sing_export_song(f.session, c.format);
        ASSERT_TRUE(r) << r.error();
        ASSERT_FALSE(r->error) << *r->error;
        const fs::path out = folder / c.file;
        std::string why;
        const auto probe = bnk::test_support::probe_audio(out, &why);
        ASSERT_TRUE(probe) << why;
        EXPECT_EQ(probe->codec, c.codec);
        EXPECT_EQ(probe->rate, 48000);
        EXPECT_EQ(probe->channels, 2);
        EXPECT_EQ(probe->layout, "stereo");
        EXPECT_NEAR(probe->duration, kFrames / 48000.0, c.duration_within);
        // Every format names the song, the WAV in its INFO list.
        ASSERT_TRUE(probe->tags.count("title") && probe->tags.count("artist"));
        EXPECT_EQ(probe->tags.at("title"), "Blue Ünïcode");
        EXPECT_EQ(probe->tags.at("artist"), "Zoë & \"The Quotes\"");
        const auto decoded = bnk::test_support::decode_with_ffmpeg(out, 2, &why);
        ASSERT_TRUE(decoded) << why;
        EXPECT_GE(decoded->size(), 2 * kFrames);
        EXPECT_LE(decoded->size(), 2 * (kFrames + c.longer_within));
        EXPECT_EQ(best_lag(*decoded, samples, 2048), 0);
        if (c.lossless) {
            EXPECT_EQ(*decoded, samples);
        }
    }
}

// A song as the render leaves it: `s` (stereo) mastered to Spotify's -14 LUFS under
// -1 dBTP (the ceiling its report states).
void write_mastered_mix(const fs::path& mix, const std::vector<float>& s, bool at_ceiling) {
    const fs::path raw = mix.parent_path() / "mix-pre.wav";
    auto w = replay::wav_create(raw, 2);
    ASSERT_TRUE(w);
    ASSERT_TRUE(replay::wav_write_samples(*w, s));
    ASSERT_TRUE(replay::wav_finish(std::move(*w)));
    auto audio = takes::open_take_audio(raw);
    ASSERT_TRUE(audio) << audio.error();
    takes::JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    auto settings = takes::check_master_request("spotify", {}, {}, {}, {}, {});
    ASSERT_TRUE(settings);
    auto r = takes::master_take(*audio, mix, *settings, ctx);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->onTarget) << r->note.value_or("");
    if (at_ceiling) {
        ASSERT_GT(r->after.truePeakDb, -1.3f) << "loud enough to reach the ceiling";
    } else {
        ASSERT_LT(r->after.truePeakDb, -3.0f) << "well under the ceiling";
    }
}

constexpr std::size_t kSongFrames = 8 * 48000;

// Drums, bass and chords.
std::vector<float> loud_song() {
    std::vector<float> s(kSongFrames * 2);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (std::size_t i = 0; i < kSongFrames; ++i) {
        const double t = static_cast<double>(i) / 48000.0, beat = std::fmod(t, 0.5);
        const double kick = std::sin(2 * M_PI * (50.0 + 110.0 * std::exp(-beat * 40.0)) * beat) * std::exp(-beat * 20.0);
        const double env = std::exp(-std::fmod(t, 0.125) * 60.0);
        const double hat = 0.3 * noise(rng) * env, hat_right = 0.6 * hat + 0.2 * noise(rng) * env;
        double chord = 0.0;
        for (double hz : {220.0, 277.2, 329.6, 440.0, 1760.0}) chord += 0.12 * std::sin(2 * M_PI * hz * t) * (hz > 1000 ? 0.5 : 1.0);
        const double bass = 0.4 * std::sin(2 * M_PI * 55.0 * t);
        s[2 * i] = static_cast<float>(0.5 * (kick + hat + chord + bass));
        s[2 * i + 1] = static_cast<float>(0.5 * (kick + hat_right + 0.9 * chord + bass));
    }
    return s;
}

// Dense and bright: a kick and bass under raw saw chords, whose harmonics run past what
// the codecs keep, and hiss rising 6 dB an octave on each side (`hiss` and `saws` their
// levels). Its MP3 and M4A lose loudness with the top octave, and the AAC encoder's
// coders lift its peaks by amounts that do not follow the gain.
std::vector<float> bright_song(double hiss, double saws) {
    std::vector<float> s(kSongFrames * 2);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    double last_left = 0.0, last_right = 0.0;
    for (std::size_t i = 0; i < kSongFrames; ++i) {
        const double t = static_cast<double>(i) / 48000.0, beat = std::fmod(t, 0.5);
        const double kick = std::sin(2 * M_PI * (50.0 + 110.0 * std::exp(-beat * 40.0)) * beat) * std::exp(-beat * 20.0);
        const double bass = 0.4 * std::sin(2 * M_PI * 55.0 * t);
        const double left = noise(rng), right = noise(rng);
        const double hiss_left = left - last_left, hiss_right = right - last_right;
        last_left = left;
        last_right = right;
        double saw = 0.0;
        for (double hz : {220.0, 277.2, 329.6, 440.0}) saw += 2.0 * std::fmod(hz * t, 1.0) - 1.0;
        s[2 * i] = static_cast<float>(0.5 * (kick + bass) + hiss * hiss_left + saws * saw);
        s[2 * i + 1] = static_cast<float>(0.5 * (kick + bass) + hiss * hiss_right + saws * 0.9 * saw);
    }
    return s;
}
// Reaching the ceiling once mastered.
std::vector<float> dense_bright_song() { return bright_song(0.03, 0.03); }
// Mostly hiss: well under the ceiling once mastered, and the AAC encoder's cut of its top
// octave alone takes 1 LU.
std::vector<float> hissing_song() { return bright_song(0.15, 0.01); }

// "Saved <file>: <lufs> LUFS, true peak <dBTP> dBTP" among the notes, as two numbers.
std::optional<std::pair<double, double>> saved_levels(const std::vector<std::string>& notes, const std::string& file) {
    const std::regex saved("^Saved " + file + ": (-?[0-9]+\\.[0-9]) LUFS, true peak (-?[0-9]+\\.[0-9]) dBTP");
    for (const auto& n : notes)
        if (std::smatch m; std::regex_search(n, m, saved)) return std::pair{std::stod(m[1]), std::stod(m[2])};
    return std::nullopt;
}

// Every encoded file of a song stays at or under the -1 dBTP ceiling the render masters
// to, by ffmpeg's own meter, and within half a unit of loudness of the finished song:
// a codec's lift is trimmed by searching for the least trim that brings it under, never
// by adding up what each encoding lay over, and what a codec's cut of the top octave
// takes is made up where the ceiling leaves room. A soft song is left as it is. The
// song's notes state what the file itself holds.
TEST(SingExport, EncodedSongsStayUnderTheCeilingAndAsLoudAsTheMaster) {
    const struct {
        const char* name;
        std::vector<float> (*song)();
        bool at_ceiling;
    } songs[] = {{"Soft", nullptr, false},
                 {"Loud", &loud_song, true},
                 {"Bright", &dense_bright_song, true},
                 {"Hiss", &hissing_song, false}};
    for (const auto& song : songs) {
        SCOPED_TRACE(song.name);
        FakeSing f;
        const fs::path mix = song_with_mix(f, song.name), folder = mix.parent_path().parent_path();
        if (song.song) write_mastered_mix(mix, song.song(), song.at_ceiling);
        else write_mix(mix, kSongFrames);
        if (HasFatalFailure()) return;
        std::string why;
        const auto master = bnk::test_support::measure_with_ebur128(mix, &why);
        ASSERT_TRUE(master) << why;
        for (const char* format : {"mp3", "m4a"}) {
            SCOPED_TRACE(format);
            const std::string file = std::string(song.name) + "." + format;
            auto r = sing_export_song(f.session, format);
            ASSERT_TRUE(r) << r.error();
            ASSERT_FALSE(r->error) << *r->error;
            const auto measured = bnk::test_support::measure_with_ebur128(folder / file, &why);
            ASSERT_TRUE(measured) << why;
            EXPECT_LE(measured->true_peak_db, -1.0);
            EXPECT_NEAR(measured->integrated, master->integrated, 0.5);
            if (song.at_ceiling) {
                EXPECT_GT(measured->true_peak_db, -1.5) << "trimmed by about what the codec lifted";
            }
            const auto stated = saved_levels(r->notes, file);
            ASSERT_TRUE(stated) << ::testing::PrintToString(r->notes);
            // One decimal, and two meters that read the same file a few hundredths apart.
            EXPECT_NEAR(stated->first, measured->integrated, 0.1);
            EXPECT_NEAR(stated->second, measured->true_peak_db, 0.1);
            const bool turned = std::any_of(r->notes.begin(), r->notes.end(), [&](const std::string& n) {
                return n.starts_with("Saved " + file) && n.find("turned ") != std::string::npos;
            });
            if (!song.song) {
                EXPECT_FALSE(turned) << "a soft song keeps its level";
            }
        }
    }
}

// A mix whose data stops before its header says is no finished song: the WAV export
// saves nothing, and the encoder fails with the reader's reason instead of ending the
// song where the file ends.
TEST(SingExport, AMixThatCannotBeReadToItsEndIsNotSaved) {
    FakeSing f;
    const fs::path mix = song_with_mix(f, "Cut"), folder = mix.parent_path().parent_path();
    write_mix(mix, 48000);
    fs::resize_file(mix, fs::file_size(mix) - 8 * 24000);
    const std::string reason =
        "Could not read " + mix.string() + ": the file ends after 192000 of the 384000 bytes of samples its header promises";
    EXPECT_EQ(sing_export_song(f.session, "mp3").error(), "Could not save " + (folder / "Cut.wav").string() + ": " + reason);
    EXPECT_FALSE(fs::exists(folder / "Cut.wav"));
    EXPECT_FALSE(fs::exists(folder / "Cut.wav.part"));
    EXPECT_TRUE(sing_load_project(folder)->saved.empty());
    for (auto format : {ExportFormat::Mp3, ExportFormat::M4a})
        EXPECT_EQ(encode_song(mix, folder / ".work" / "out", format).error(), reason);
}

TEST(SingExport, AFailedEncodingKeepsTheWavAndSaysSo) {
    FakeSing f;
    const fs::path folder = f.saved_song("What? Now: yes", "voice", {1});
    f.open(folder);
    const fs::path mix = folder / "odd mix.wav";
    write_pcm_wav(mix, 44100, 2, 4410);
    {
        std::lock_guard g(f.session->m);
        f.session->song->lastRender = json{{"mix", mix.string()}};
    }
    auto r = sing_export_song(f.session, "mp3");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->error);
    EXPECT_EQ(*r->error, "The WAV was saved; the MP3 was not: Only 48 kHz stereo mixes can be encoded");
    EXPECT_TRUE(fs::exists(folder / "What- Now- yes.wav"));
    EXPECT_FALSE(fs::exists(folder / "What- Now- yes.mp3"));
    EXPECT_EQ(sing_load_project(folder)->saved, (std::vector<std::string>{"What- Now- yes.wav"}));
    // No song open any more: nothing is recorded.
    {
        std::lock_guard g(f.session->m);
        f.session->song.reset();
    }
    EXPECT_EQ(record_saved_files(*f.session, {"x.wav"}).error(), "Pick your song first");
}

}  // namespace
}  // namespace bnk::sing
