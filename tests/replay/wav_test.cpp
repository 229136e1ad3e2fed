// WAV writer and reader: exact header bytes, fix-up on finish and on drop, RF64 past
// the size limit, malformed and truncated files.
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "peer_tools.hpp"
#include "replay/wav.hpp"

namespace bnk::replay {
namespace {

namespace fs = std::filesystem;

class Wav : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("bnk-wav-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::vector<unsigned char> bytes(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t o) {
        return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
    }
    static std::uint16_t u16(const std::vector<unsigned char>& b, std::size_t o) {
        return static_cast<std::uint16_t>(b[o] | (b[o + 1] << 8));
    }
    fs::path dir;
};

TEST_F(Wav, EmptyAndStereoFloatHeaders) {
    auto empty = wav_create(dir / "empty.wav", 1);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*wav_finish(std::move(*empty)), 0u);
    auto b = bytes(dir / "empty.wav");
    // The header keeps the place of a "ds64" chunk free in a "JUNK" chunk.
    ASSERT_EQ(b.size(), 104u);
    EXPECT_EQ(u32(b, 4), 96u);
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "JUNK");
    EXPECT_EQ(u32(b, 16), 28u);
    EXPECT_EQ(std::string(b.begin() + 48, b.begin() + 52), "fmt ");
    EXPECT_EQ(std::string(b.begin() + 96, b.begin() + 100), "data");
    EXPECT_EQ(u32(b, 100), 0u);
    EXPECT_EQ(u32(b, 76), 0x4u);  // mono: front centre
    EXPECT_EQ(u16(b, 68), 4u);

    auto w = wav_create(dir / "a" / "b" / "stereo.wav", 2);
    ASSERT_TRUE(w);
    std::vector<float> second(96000);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = std::sin(static_cast<float>(i) * 0.01f);
    ASSERT_TRUE(wav_write_samples(*w, second));
    EXPECT_EQ(w->frames, 48000u);
    EXPECT_EQ(*wav_finish(std::move(*w)), 48000u);
    b = bytes(dir / "a" / "b" / "stereo.wav");
    EXPECT_EQ(u32(b, 100), 384000u);
    EXPECT_EQ(u32(b, 4), 384096u);
    EXPECT_EQ(u16(b, 68), 8u);
    EXPECT_EQ(u32(b, 64), 384000u);
    EXPECT_EQ(u32(b, 76), 0x3u);
    const unsigned char guid[] = {0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    EXPECT_EQ(std::memcmp(b.data() + 80, guid, 16), 0);

    // Round trip through the reader.
    auto r = wav_open_reader(dir / "a" / "b" / "stereo.wav");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_float);
    EXPECT_EQ(r->total_frames(), 48000u);
    std::vector<float> back(96000);
    EXPECT_EQ(r->read_frames(back), 48000u);
    EXPECT_EQ(back, second);
    ASSERT_TRUE(r->seek(47999));
    float last[2];
    EXPECT_EQ(r->read_frames(last), 1u);
    EXPECT_EQ(last[1], second.back());
}

TEST_F(Wav, PartialFrameFailsAfterFixingSizes) {
    auto w = wav_create(dir / "odd.wav", 2);
    const float three[] = {0.1f, 0.2f, 0.3f};
    ASSERT_TRUE(wav_write_samples(*w, three));
    EXPECT_EQ(w->frames, 1u);
    auto r = wav_finish(std::move(*w));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not finish " + (dir / "odd.wav").string() +
                             ": The number of samples written is not a multiple of the number of channels.");
    EXPECT_EQ(u32(bytes(dir / "odd.wav"), 100), 12u);
}

TEST_F(Wav, DroppedWriterAndPeriodicFixUpKeepTheFileReadable) {
    {
        auto w = wav_create(dir / "dropped.wav", 1);
        const std::vector<float> s(480, 0.5f);
        ASSERT_TRUE(wav_write_samples(*w, s));
        ASSERT_TRUE(wav_update_header(*w));
        EXPECT_EQ(u32(bytes(dir / "dropped.wav"), 100), 1920u);
        ASSERT_TRUE(wav_write_samples(*w, s));
    }
    auto r = wav_open_reader(dir / "dropped.wav");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->total_frames(), 960u);
}

// Room set aside for more frames than come is given back, finished or dropped; more
// frames than reserved still go in; the file holds exactly what was written.
TEST_F(Wav, ReservedRoomLeavesTheFileAsWritten) {
    struct Case {
        const char* name;
        std::uint64_t reserve, frames;
        bool finish;
    };
    const Case cases[] = {{"fewer", 1'000'000, 1000, true}, {"exact", 4800, 4800, true},
                          {"more", 100, 48000, true},      {"dropped", 1'000'000, 2000, false},
                          {"none", 0, 10, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / (std::string(c.name) + ".wav");
        std::vector<float> s(2 * c.frames);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 97) / 97.0f;
        {
            auto w = wav_create(p, 2);
            ASSERT_TRUE(w) << w.error();
            wav_reserve(*w, c.reserve);
            ASSERT_TRUE(wav_write_samples(*w, s));
            if (c.finish) {
                auto f = wav_finish(std::move(*w));
                ASSERT_TRUE(f) << f.error();
                EXPECT_EQ(*f, c.frames);
            }
        }
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 104 + 8 * c.frames);
        EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 104 + 8 * c.frames + 65536);
        auto r = wav_open_reader(p);
        ASSERT_TRUE(r) << r.error();
        std::vector<float> back(s.size() + 2);
        EXPECT_EQ(r->read_frames(back), c.frames);
        back.resize(s.size());
        EXPECT_EQ(back, s);
    }
}

// Writing over an existing file: the result is the new data alone whatever the old file
// held, a header fix-up in between goes on at the data's end, a missing file is made.
TEST_F(Wav, OverwritingAFileLeavesOnlyTheNewData) {
    struct Case {
        const char* name;
        std::size_t old_frames, new_frames;  // old_frames 0: no file there
        bool fix_up;
    };
    const Case cases[] = {{"longer before", 50000, 1200, false}, {"shorter before", 10, 9000, false},
                          {"fix-up midway", 50000, 3000, true},  {"no file", 0, 700, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / (std::string(c.name) + ".wav");
        if (c.old_frames > 0) {
            auto old = wav_create(p, 1);
            ASSERT_TRUE(wav_write_samples(*old, std::vector<float>(c.old_frames, -0.75f)));
            ASSERT_TRUE(wav_finish(std::move(*old)));
        }
        std::vector<float> s(2 * c.new_frames);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 31) / 31.0f;
        auto w = wav_create(p, 2, WavExisting::overwrite);
        ASSERT_TRUE(w) << w.error();
        const std::size_t half = c.fix_up ? s.size() / 2 : s.size();
        ASSERT_TRUE(wav_write_samples(*w, std::span<const float>(s).first(half)));
        if (c.fix_up) {
            ASSERT_TRUE(wav_update_header(*w));
            ASSERT_TRUE(wav_write_samples(*w, std::span<const float>(s).subspan(half)));
        }
        ASSERT_TRUE(wav_finish(std::move(*w)));
        EXPECT_EQ(fs::file_size(p), 104 + 8 * c.new_frames);
        auto r = wav_open_reader(p);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->channels, 2u);
        std::vector<float> back(s.size() + 2);
        EXPECT_EQ(r->read_frames(back), c.new_frames);
        back.resize(s.size());
        EXPECT_EQ(back, s);
    }
}

TEST_F(Wav, PastTheRiffLimitTheFileBecomesRf64) {
    auto w = wav_create(dir / "long.wav", 2);
    w->set_riff_limit_for_tests(1000);
    std::vector<float> s(400);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
    ASSERT_TRUE(wav_write_samples(*w, s));
    ASSERT_TRUE(wav_update_header(*w));
    auto b = bytes(dir / "long.wav");
    EXPECT_EQ(u32(b, 4), 0xFFFFFFFFu);  // the 64-bit sizes are in ds64 already
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "ds64");
    EXPECT_EQ(u32(b, 28), 1600u);
    ASSERT_TRUE(wav_write_samples(*w, s));
    EXPECT_EQ(*wav_finish(std::move(*w)), 400u);

    // Only the header changed: the samples stay where they were written.
    b = bytes(dir / "long.wav");
    ASSERT_EQ(b.size(), 104u + 3200u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RF64");
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "ds64");
    EXPECT_EQ(u32(b, 20), 96u + 3200u);  // RIFF size, low half
    EXPECT_EQ(u32(b, 28), 3200u);        // data size, low half
    EXPECT_EQ(u32(b, 36), 400u);         // sample count, low half
    EXPECT_EQ(u32(b, 100), 0xFFFFFFFFu);
    float first_two[2];
    std::memcpy(first_two, b.data() + 104, 8);
    EXPECT_EQ(first_two[1], 1.0f);
    auto r = wav_open_reader(dir / "long.wav");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->total_frames(), 400u);
    std::vector<float> back(400);
    r->read_frames(back);
    EXPECT_EQ(back, s);
}

// The INFO list goes in front of the data with the RIFF size grown by it; the samples and
// the other chunks come through as they were; copying a tagged file replaces its list.
// A file past the RIFF limit keeps its 64-bit size in ds64.
TEST_F(Wav, ACopyCarriesItsTitleAndArtistInFrontOfTheData) {
    for (const bool rf64 : {false, true}) {
        SCOPED_TRACE(rf64 ? "RF64" : "RIFF");
        auto w = wav_create(dir / "mix.wav", 2);
        if (rf64) w->set_riff_limit_for_tests(1000);
        std::vector<float> s(401 * 2);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i) / 1000.0f;
        ASSERT_TRUE(wav_write_samples(*w, s));
        ASSERT_TRUE(wav_finish(std::move(*w)));
        const std::pair<std::string_view, std::string_view> info[] = {{"INAM", "Blue Ünïcode"}, {"IART", ""}, {"ICMT", "odd"}};
        ASSERT_TRUE(audiofile::wav_copy_with_info(dir / "mix.wav", dir / "one.wav", info));
        const std::pair<std::string_view, std::string_view> again[] = {{"INAM", "Red"}, {"IART", "Zoë"}};
        ASSERT_TRUE(audiofile::wav_copy_with_info(dir / "one.wav", dir / "two.wav", again));

        const auto mix = bytes(dir / "mix.wav");
        // "INFO", then each field: id, size with the closing zero, text, zero, padding to even.
        const auto list_of = [](std::initializer_list<std::pair<std::string, std::string>> fields) {
            std::string l = "INFO";
            for (const auto& [id, text] : fields) {
                const auto n = static_cast<std::uint32_t>(text.size() + 1);
                l += id;
                for (int i = 0; i < 4; ++i) l += static_cast<char>((n >> (8 * i)) & 0xFF);
                l += text;
                l += '\0';
                if (l.size() % 2) l += '\0';
            }
            return l;
        };
        for (const auto& [file, list] : {std::pair{"one.wav", list_of({{"INAM", "Blue Ünïcode"}, {"ICMT", "odd"}})},
                                         {"two.wav", list_of({{"INAM", "Red"}, {"IART", "Zoë"}})}}) {
            SCOPED_TRACE(file);
            const auto b = bytes(dir / file);
            const auto data_at = mix.size() - s.size() * 4 - 8;  // where the mix's data chunk starts
            ASSERT_EQ(b.size(), mix.size() + 8 + list.size());
            // Every chunk before the data as it was, but for the 64-bit RIFF size of a ds64.
            const long grown = rf64 ? 28 : 12;
            EXPECT_TRUE(std::equal(mix.begin() + 12, mix.begin() + 20, b.begin() + 12));
            EXPECT_TRUE(std::equal(mix.begin() + grown, mix.begin() + static_cast<long>(data_at), b.begin() + grown));
            EXPECT_EQ(std::string(b.begin() + static_cast<long>(data_at), b.begin() + static_cast<long>(data_at) + 4), "LIST");
            EXPECT_EQ(u32(b, data_at + 4), list.size());
            EXPECT_EQ(std::string(b.begin() + static_cast<long>(data_at) + 8, b.begin() + static_cast<long>(data_at + 8 + list.size())), list);
            EXPECT_TRUE(std::equal(mix.begin() + static_cast<long>(data_at), mix.end(), b.begin() + static_cast<long>(data_at + 8 + list.size())));
            if (rf64) {
                EXPECT_EQ(u32(b, 4), 0xFFFFFFFFu);
                EXPECT_EQ(u32(b, 20), b.size() - 8);
            } else {
                EXPECT_EQ(u32(b, 4), b.size() - 8);
            }
            auto r = wav_open_reader(dir / file);
            ASSERT_TRUE(r) << r.error();
            std::vector<float> back(s.size());
            EXPECT_EQ(r->read_frames(back), 401u);
            EXPECT_EQ(back, s);
        }
    }
    EXPECT_FALSE(audiofile::wav_copy_with_info(dir / "missing.wav", dir / "three.wav", {}));
}

// A recorder killed in the middle of writing: the file reads up to its last whole frame.
TEST_F(Wav, AKilledWriterLeavesAReadableFile) {
    const fs::path path = dir / "killed.wav";
    constexpr std::uint16_t kChannels = 3;  // 12-byte frames: the cut falls inside one
    auto sample = [](std::size_t i) { return static_cast<float>(i % 1000) / 1000.0f; };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto w = wav_create(path, kChannels);
        if (!w) ::_exit(2);
        std::vector<float> chunk(999);
        for (std::size_t n = 0, i = 0; n < 300; ++n) {
            for (float& v : chunk) v = sample(i++);
            if (!wav_write_samples(*w, chunk)) ::_exit(3);
        }
        ::kill(::getpid(), SIGKILL);  // no finish, no destructor, no flush
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    const auto on_disk = fs::file_size(path);
    ASSERT_GT(on_disk, 104u + 12u);
    auto r = wav_open_reader(path);
    ASSERT_TRUE(r) << r.error();
    const std::uint64_t frames = (on_disk - 104) / 12;
    EXPECT_EQ(r->total_frames(), frames);
    std::vector<float> back(frames * kChannels);
    ASSERT_EQ(r->read_frames(back), frames);
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], sample(i)) << i;
}

// ffprobe and ffmpeg read both writers' files as what they are: a mono file is mono (a
// mono file marked front-left was taken as half of a stereo pair, so the AAC encoder
// refused it), the samples decode exactly, and an encoder takes the file as it is.
TEST_F(Wav, OtherProgramsReadTheFilesAsWritten) {
    struct Case {
        const char* name;
        std::uint16_t channels;
        bool is_float;
        const char* codec;
        const char* layout;  // as the file names it; the plain PCM header names none
    };
    const Case cases[] = {{"mono float", 1, true, "pcm_f32le", "mono"},
                          {"stereo float", 2, true, "pcm_f32le", "stereo"},
                          {"mono 16-bit", 1, false, "pcm_s16le", ""},
                          {"stereo 16-bit", 2, false, "pcm_s16le", ""}};
    constexpr std::size_t kFrames = 24000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / (std::string(c.name) + ".wav");
        std::vector<float> s(kFrames * c.channels);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = 0.5f * std::sin(static_cast<float>(i) * 0.013f) * (i % c.channels == 0 ? 1.0f : -0.5f);
        if (c.is_float) {
            auto w = wav_create(p, c.channels);
            ASSERT_TRUE(w) << w.error();
            ASSERT_TRUE(wav_write_samples(*w, s));
            ASSERT_TRUE(wav_finish(std::move(*w)));
        } else {
            ASSERT_TRUE(write_wav_file(p, c.channels, s));
        }
        std::string why;
        const auto probe = test_support::probe_audio(p, &why);
        ASSERT_TRUE(probe) << why;
        EXPECT_EQ(probe->codec, c.codec);
        EXPECT_EQ(probe->rate, 48000);
        EXPECT_EQ(probe->channels, c.channels);
        EXPECT_EQ(probe->layout, c.layout);
        EXPECT_NEAR(probe->duration, 0.5, 1e-6);
        const auto decoded = test_support::decode_with_ffmpeg(p, c.channels, &why);
        ASSERT_TRUE(decoded) << why;
        ASSERT_EQ(decoded->size(), s.size());
        const float step = c.is_float ? 0.0f : 1.0f / 32767.0f;
        for (std::size_t i = 0; i < s.size(); ++i) ASSERT_NEAR((*decoded)[i], s[i], step) << i;
        const fs::path aac = dir / (std::string(c.name) + ".m4a");
        const auto encoded = test_support::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", p.string(), "-c:a", "aac",
                                                     aac.string()});
        EXPECT_EQ(encoded.status, 0) << encoded.err;
        const auto back = test_support::probe_audio(aac, &why);
        ASSERT_TRUE(back) << why;
        EXPECT_EQ(back->channels, c.channels);
        EXPECT_EQ(back->layout, c.channels == 1 ? "mono" : "stereo");
    }
}

// A file whose header promises more samples than it holds reads what it holds, then says
// so; so does a file cut while it is read. A file whose writer never finished (sizes 0)
// promises nothing and reads to its end without a word.
TEST_F(Wav, ReadingPastWhatAFileHoldsIsAnError) {
    const auto make = [&](const char* name, std::size_t frames) {
        auto w = wav_create(dir / name, 1);
        std::vector<float> s(frames);
        for (std::size_t i = 0; i < frames; ++i) s[i] = static_cast<float>(i) / static_cast<float>(frames);
        EXPECT_TRUE(wav_write_samples(*w, s));
        EXPECT_TRUE(wav_finish(std::move(*w)));
        return dir / name;
    };
    const auto read_all = [](WavInput& r) {
        std::vector<float> block(300), all;
        for (std::size_t n; (n = r.read_frames(block)) > 0;) all.insert(all.end(), block.begin(), block.begin() + n);
        return all;
    };

    const fs::path cut = make("cut.wav", 1000);
    fs::resize_file(cut, 104 + 4 * 400 + 2);  // half a sample past 400 frames
    auto r = wav_open_reader(cut);
    ASSERT_TRUE(r) << r.error();
    const std::string promised =
        "Could not read " + cut.string() + ": the file ends after 1600 of the 4000 bytes of samples its header promises";
    EXPECT_EQ(r->total_frames(), 400u);
    EXPECT_EQ(r->check_whole().error(), promised);
    EXPECT_TRUE(r->read_status());
    EXPECT_EQ(read_all(*r).size(), 400u);
    EXPECT_EQ(r->read_status().error(), promised);

    // Longer than the reader's buffer, so the cut is met on the disk.
    const fs::path shrinking = make("shrinking.wav", 100000);
    r = wav_open_reader(shrinking);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->check_whole());
    fs::resize_file(shrinking, 104 + 4 * 70000);
    EXPECT_EQ(read_all(*r).size(), 70000u);
    EXPECT_EQ(r->read_status().error(), "Could not read " + shrinking.string() + ": the file got shorter while it was read");

    const fs::path whole = make("whole.wav", 1000);
    r = wav_open_reader(whole);
    EXPECT_EQ(read_all(*r).size(), 1000u);
    EXPECT_TRUE(r->read_status());
    EXPECT_TRUE(r->check_whole());

    // Sizes of 0, as a writer killed before its first fix-up leaves them, and a data size
    // of all ones, as a streaming writer that cannot go back leaves it: no promise.
    for (const auto& [name, size] : {std::pair{"unfinished.wav", 0u}, std::pair{"streamed.wav", 0xFFFFFFFFu}}) {
        SCOPED_TRACE(name);
        make(name, 1000);
        auto b = bytes(dir / name);
        for (int i = 0; i < 4; ++i) b[100 + i] = static_cast<unsigned char>(size >> (8 * i));
        if (size == 0)
            for (int i = 0; i < 4; ++i) b[4 + i] = 0;
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        r = wav_open_reader(dir / name);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_all(*r).size(), 1000u);
        EXPECT_TRUE(r->read_status());
        EXPECT_TRUE(r->check_whole());
    }
}

TEST_F(Wav, SixteenBitWriterRoundsAndClamps) {
    const float s[] = {1.5f, -2.0f, 0.5f, NAN};
    ASSERT_TRUE(write_wav_file(dir / "x" / "y" / "z" / "clip.wav", 1, s));
    auto b = bytes(dir / "x" / "y" / "z" / "clip.wav");
    ASSERT_EQ(b.size(), 44u + 8u);
    EXPECT_EQ(u32(b, 4), 44u);
    EXPECT_EQ(u32(b, 40), 8u);
    EXPECT_EQ(static_cast<std::int16_t>(u16(b, 44)), 32767);
    EXPECT_EQ(static_cast<std::int16_t>(u16(b, 46)), -32767);
    EXPECT_EQ(static_cast<std::int16_t>(u16(b, 48)), 16384);
    EXPECT_EQ(static_cast<std::int16_t>(u16(b, 50)), 0);
    auto r = wav_open_reader(dir / "x" / "y" / "z" / "clip.wav");
    ASSERT_TRUE(r);
    EXPECT_FLOAT_EQ(r->scale, 1.0f / 32768.0f);
}

TEST_F(Wav, ReaderRefusesMalformedAndTruncatedFiles) {
    auto write = [&](const char* name, std::vector<unsigned char> data) {
        std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return dir / name;
    };
    const auto text = write("text.wav", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'});
    EXPECT_EQ(wav_open_reader(text).error(), "Could not read " + text.string() + ": Ill-formed WAVE file: no RIFF tag found");

    // A float file whose header ends half-way.
    auto w = wav_create(dir / "full.wav", 1);
    ASSERT_TRUE(wav_write_samples(*w, std::vector<float>(10, 0.1f)));
    ASSERT_TRUE(wav_finish(std::move(*w)));
    auto full = bytes(dir / "full.wav");
    const auto cut = write("cut.wav", std::vector<unsigned char>(full.begin(), full.begin() + 30));
    EXPECT_EQ(wav_open_reader(cut).error(), "Could not read " + cut.string() + ": Failed to read enough bytes.");

    // 64-bit float in the extensible form.
    auto f64 = full;
    f64[70] = 64;                   // container bits
    f64[74] = 64;                   // valid bits
    f64[68] = 8;                    // block align
    const auto p64 = write("f64.wav", f64);
    EXPECT_EQ(wav_open_reader(p64).error(), p64.string() + " is not a 32-bit float WAV");

    auto tracks = wav_open_track_readers(dir, {"full.wav", "missing.wav"});
    ASSERT_FALSE(tracks);
    EXPECT_THAT(tracks.error(), testing::StartsWith("Could not read " + (dir / "missing.wav").string() + ": "));
    EXPECT_EQ(wav_open_track_readers(dir, {"full.wav"})->size(), 1u);
}

// A plain PCM file: fmt chunk of `fmt_size` bytes (16 or 18), then a data chunk that
// claims `data_len` bytes and holds them.
std::vector<unsigned char> pcm_file(std::uint16_t fmt_size, std::uint16_t channels, std::uint16_t bits,
                                    std::uint32_t data_len) {
    std::vector<unsigned char> b;
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
    tag("RIFF");
    put(4 + 8 + fmt_size + 8 + data_len, 4);
    tag("WAVE");
    tag("fmt ");
    put(fmt_size, 4);
    put(1, 2);
    put(channels, 2);
    put(48000, 4);
    put(48000u * channels * (bits / 8), 4);
    put(channels * (bits / 8), 2);
    put(bits, 2);
    if (fmt_size == 18) put(0, 2);
    tag("data");
    put(data_len, 4);
    b.resize(b.size() + data_len, 0);
    return b;
}

TEST_F(Wav, ReaderChecksTheFormatAndTheDataLength) {
    struct Case {
        const char* name;
        std::vector<unsigned char> file;
        std::string reason;  // empty: opens
    };
    const Case cases[] = {
        {"ex16.wav", pcm_file(18, 2, 16, 8), ""},
        {"ex8.wav", pcm_file(18, 1, 8, 3), ""},
        // The 18-byte form holds 8- or 16-bit integers only; the plain form any width.
        {"ex24.wav", pcm_file(18, 1, 24, 6), "bits per sample is not 8 or 16"},
        {"plain24.wav", pcm_file(16, 1, 24, 6), ""},
        // Whole samples that do not make whole frames.
        {"frames.wav", pcm_file(16, 2, 16, 6), "invalid data chunk length"},
        {"samples.wav", pcm_file(16, 1, 16, 3), "data chunk length is not a multiple of sample size"},
    };
    for (const auto& c : cases) {
        const fs::path p = dir / c.name;
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.file.data()), static_cast<std::streamsize>(c.file.size()));
        auto r = wav_open_reader(p);
        if (c.reason.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "Could not read " + p.string() + ": Ill-formed WAVE file: " + c.reason);
        }
    }
}

TEST(WavEncoder, RefusesSamplesTheFileCannotStore) {
    char out[4] = {};
    const WavSampleFormat f32{32, true}, i16{16, false}, i8{8, false}, i24{24, false}, i12{12, false};
    EXPECT_EQ(wav_encode_sample(i16, 0.5f, out), kWavFormatDiffers);
    EXPECT_EQ(wav_encode_sample(f32, std::int32_t{1}, out), kWavFormatDiffers);
    EXPECT_EQ(wav_encode_sample(i16, std::int32_t{32768}, out), kWavTooWide);
    EXPECT_EQ(wav_encode_sample(i16, std::int32_t{-32769}, out), kWavTooWide);
    EXPECT_EQ(wav_encode_sample(i8, std::int32_t{128}, out), kWavTooWide);
    EXPECT_EQ(wav_encode_sample(i12, std::int32_t{0}, out), kWavUnsupported);
    EXPECT_EQ(wav_encode_sample(WavSampleFormat{64, true}, 0.5f, out), kWavUnsupported);

    EXPECT_EQ(wav_encode_sample(i16, std::int32_t{-32768}, out), "");
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x00);
    EXPECT_EQ(static_cast<unsigned char>(out[1]), 0x80);
    EXPECT_EQ(wav_encode_sample(i8, std::int32_t{-128}, out), "");
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x00);  // 8-bit samples are offset by 128
    EXPECT_EQ(wav_encode_sample(i24, std::int32_t{-2}, out), "");
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xFE);
    EXPECT_EQ(static_cast<unsigned char>(out[2]), 0xFF);
}

}  // namespace
}  // namespace bnk::replay
