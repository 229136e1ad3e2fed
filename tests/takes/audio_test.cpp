// Take audio: 48 kHz WAVs streamed in blocks (mono doubled to stereo), other files
// decoded whole, positions, and the recogniser's files.
#include <gmock/gmock.h>

#include <cstdlib>
#include <fstream>

#include "music_tree.hpp"
#include "support/alloc_counter.hpp"
#include "takes/audio.hpp"
#include "takes/stems.hpp"
#include "takes/whisper.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;

// A 16-bit PCM WAV at any rate, written by hand (the program's writer is 48 kHz only).
void pcm_wav(const fs::path& p, std::uint32_t rate, std::uint16_t channels, std::size_t frames) {
    std::ofstream f(p, std::ios::binary);
    // The bytes go out as they lie in memory, which matches the little-endian fields of a WAV on a
    // little-endian machine.
    const auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    const std::uint32_t data = static_cast<std::uint32_t>(frames * channels * 2);
    f << "RIFF";
    // The RIFF size leaves out its own first 8 bytes: the header is 44 bytes, so 36 of them plus
    // the samples are counted. One second of 44.1 kHz mono has 88200 bytes of samples and gives
    // 88236.
    u32(36 + data);
    f << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    f << "data";
    u32(data);
    // A constant non-zero sample is enough, as the tests using this file look at lengths and
    // channels and not at the waveform.
    for (std::size_t i = 0; i < frames * channels; ++i) u16(static_cast<std::uint16_t>(8000));
}

// Writes a known ramp, reads it back block by block and compares every frame, then reads from a
// chosen frame. read_wav_block hands out stereo in any case, while read_take_frames keeps the
// file's own channels, so the two counts differ for mono.
TEST(TakeAudio, WavBlocks) {
    bnk::test::TempDir dir;
    struct Case {
        std::uint16_t channels;
        std::size_t frames;
    };
    // One case ends in a partial block and one on a block boundary: 5096 mono frames give blocks
    // of 4096 and 1000, and 8192 stereo frames give two full blocks. The second would show an end
    // reported too early or a block repeated.
    for (const Case c : {Case{1, 4096 + 1000}, Case{2, 2 * 4096}}) {
        // The extension is in capitals, so the streamed check below also shows that its case does
        // not push a WAV onto the slower decoding path.
        const fs::path p = dir.path() / ("take" + std::to_string(c.channels) + ".WAV");
        std::vector<float> samples(c.frames * c.channels);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 100) / 200.0f;
        ASSERT_TRUE(replay::write_wav_file(p, c.channels, samples));
        auto audio = open_take_audio(p);
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_TRUE(audio->streamed());
        EXPECT_EQ(audio->channels, c.channels);
        EXPECT_EQ(audio->total_frames, c.frames);
        std::vector<float> scratch, block, all;
        std::vector<std::size_t> sizes;
        for (;;) {
            // Failure and end are told apart: a failed read gives a false result, while the end is
            // a successful read with an empty block. A loop that looked at the block alone would
            // take a damaged file for a short one.
            ASSERT_TRUE(read_wav_block(*audio, scratch, block));
            if (block.empty()) break;
            sizes.push_back(block.size() / 2);
            all.insert(all.end(), block.begin(), block.end());
        }
        // The last block holds what remains; the call after it is empty.
        EXPECT_EQ(sizes.back(), c.frames - 4096 * (sizes.size() - 1));
        ASSERT_EQ(all.size(), c.frames * 2);
        for (std::size_t f = 0; f < c.frames; ++f) {
            const float l = all[2 * f], r = all[2 * f + 1];
            if (c.channels == 1) {
                EXPECT_EQ(l, r);
            }
            EXPECT_NEAR(l, samples[f * c.channels], 1e-4);
        }
        // Back to the start, then to a frame.
        ASSERT_TRUE(audio->rewind());
        ASSERT_TRUE(seek_take_audio(*audio, 100));
        ASSERT_TRUE(read_take_frames(*audio, 1, block));
        // One frame is one sample for mono and two for stereo, with no doubling here.
        ASSERT_EQ(block.size(), c.channels);
        EXPECT_NEAR(block[0], samples[100 * c.channels], 1e-4);
    }
}

TEST(TakeAudio, OtherRatesAreDecodedWhole) {
    bnk::test::TempDir dir;
    const fs::path p = dir.path() / "cd.wav";
    pcm_wav(p, 44100, 1, 44100);
    auto audio = open_take_audio(p);
    ASSERT_TRUE(audio) << audio.error();
    EXPECT_FALSE(audio->streamed());
    EXPECT_EQ(audio->channels, 1);
    // One second at 44.1 kHz becomes one second at 48 kHz. The margin of two frames is for the
    // resampler, whose output need not end on the exact frame.
    EXPECT_NEAR(static_cast<double>(audio->total_frames), 48000.0, 2.0);
    std::vector<float> block;
    ASSERT_TRUE(read_take_frames(*audio, 10, block));
    EXPECT_EQ(block.size(), 10u);
    // The position just after the last frame is a valid place to seek to; the read from there
    // succeeds and returns nothing.
    ASSERT_TRUE(seek_take_audio(*audio, audio->total_frames));
    ASSERT_TRUE(read_take_frames(*audio, 10, block));
    EXPECT_TRUE(block.empty());

    auto lr = load_song_audio(p);
    ASSERT_TRUE(lr);
    // A song comes back as a left and a right channel, and a mono file fills both with the same
    // samples.
    EXPECT_EQ(lr->first, lr->second);
    EXPECT_THAT(open_take_audio(dir.path() / "none.mp3").error(),
                ::testing::StartsWith("Could not open " + (dir.path() / "none.mp3").string() + ": "));
}

// A header's chunk sizes are claims: a WAV of a few dozen bytes whose fmt, ds64 or other
// chunk declares gigabytes costs what the file holds, never what it declares.
TEST(TakeAudio, DeclaredChunkSizesCostWhatTheFileHolds) {
    bnk::test::TempDir dir;
    // The declared size is kept apart from the body, so a case can claim any length while the file
    // holds just the few bytes given.
    struct Chunk {
        std::string id;
        std::uint32_t declared;
        std::vector<std::uint8_t> body;
    };
    const auto le = [](std::uint64_t v, int bytes) {
        std::vector<std::uint8_t> out;
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return out;
    };
    const auto join = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
        std::vector<std::uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // 48 kHz mono 16-bit, plain and extensible; 480 frames of samples.
    const auto fmt16 = join({le(1, 2), le(1, 2), le(48000, 4), le(96000, 4), le(2, 2), le(16, 2)});
    // The extensible form adds 24 bytes to the plain 16: the extension's length (22), the valid
    // bits, the channel mask and a 16-byte sub-format, whose first four bytes hold 1 for PCM. A
    // reader that looked at the first tag alone would see 0xFFFE and not know the samples.
    const auto fmt40 = join({le(0xFFFE, 2), le(1, 2), le(48000, 4), le(96000, 4), le(2, 2), le(16, 2), le(22, 2),
                             le(16, 2), le(4, 4), le(1, 4),
                             {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}});
    // Sizes too large for 32 bits live here: the RIFF size, the data size (960), the frame count
    // (480) and the number of table entries, each 12 bytes. With one entry the body is 28 + 12 =
    // 40 bytes, as the rf64-table case declares.
    const auto ds64 = [&](std::size_t table) {
        auto d = join({le(0, 8), le(960, 8), le(480, 8), le(table, 4)});
        d.resize(d.size() + 12 * table);
        return d;
    };
    const std::vector<std::uint8_t> samples(960, 0x10);
    // Sixteen bytes short of 4 GiB, so it is an enormous claim without being 0xFFFFFFFF, the value
    // that in RF64 says "look in ds64".
    const std::uint32_t kGiB4 = 0xFFFFFFF0u;
    struct Case {
        const char* name;
        bool rf64;
        std::vector<Chunk> chunks;
        bool taken;
    };
    // The first three are honest files and have to stay readable. "fmt-to-the-end" declares 16 + 8
    // + 960 = 984 bytes, which the file does hold, but that swallows the data chunk's header and
    // samples, so no audio is left to find. The 4 GiB cases claim far more than the file has.
    const Case cases[] = {
        {"plain", false, {{"fmt ", 16, fmt16}, {"data", 960, samples}}, true},
        {"extensible", false, {{"fmt ", 40, fmt40}, {"data", 960, samples}}, true},
        {"rf64-table", true, {{"ds64", 40, ds64(1)}, {"fmt ", 16, fmt16}, {"data", 0xFFFFFFFFu, samples}}, true},
        {"fmt-4gib", false, {{"fmt ", kGiB4, fmt16}, {"data", 960, samples}}, false},
        {"fmt-to-the-end", false, {{"fmt ", 16 + 8 + 960, fmt16}, {"data", 960, samples}}, false},
        {"ds64-4gib", true, {{"ds64", kGiB4, ds64(0)}, {"fmt ", 16, fmt16}, {"data", 0xFFFFFFFFu, samples}}, false},
        {"list-4gib", false, {{"LIST", kGiB4, {'I', 'N', 'F', 'O'}}, {"fmt ", 16, fmt16}, {"data", 960, samples}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes(c.rf64 ? std::vector<std::uint8_t>{'R', 'F', '6', '4'}
                                               : std::vector<std::uint8_t>{'R', 'I', 'F', 'F'});
        // Room for the size field, which is filled in at offset 4 once all chunks are appended and
        // the length is known. The bodies here all have even lengths, so no padding bytes are
        // needed between chunks.
        bytes.resize(8);
        for (char ch : std::string("WAVE")) bytes.push_back(static_cast<std::uint8_t>(ch));
        for (const auto& ch : c.chunks) {
            bytes.insert(bytes.end(), ch.id.begin(), ch.id.end());
            const auto size = le(ch.declared, 4);
            bytes.insert(bytes.end(), size.begin(), size.end());
            bytes.insert(bytes.end(), ch.body.begin(), ch.body.end());
        }
        const auto riff = le(c.rf64 ? 0xFFFFFFFFu : bytes.size() - 8, 4);
        std::copy(riff.begin(), riff.end(), bytes.begin() + 4);
        const fs::path p = dir.path() / (std::string(c.name) + ".wav");
        // The stream is a temporary and closes at the end of this statement, so the bytes are on
        // disk before the file is opened for reading.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));

        // What is already allocated, the file's bytes included, is taken off the peak, so the 1
        // MiB limit applies to opening and reading alone.
        const auto held = alloc_count::live_bytes();
        alloc_count::start_counting();
        auto audio = open_take_audio(p);
        std::vector<float> block;
        if (audio) {
            // The read is inside the counted stretch, so a buffer sized from the header on first
            // use would be caught too. It asks for 1000 frames of a file that has 480, and the
            // short block is checked below.
            EXPECT_TRUE(read_take_frames(*audio, 1000, block));
        }
        alloc_count::stop_counting();
        EXPECT_LT(alloc_count::peak_bytes() - held, 1u << 20);
        if (c.taken) {
            ASSERT_TRUE(audio) << audio.error();
            EXPECT_TRUE(audio->streamed());
            EXPECT_EQ(audio->total_frames, 480u);
            EXPECT_EQ(block.size(), 480u);
        } else {
            ASSERT_FALSE(audio) << audio->total_frames;
            // The reader refuses it, and so does the decoder the take tools fall back on.
            EXPECT_THAT(audio.error(), ::testing::StartsWith(p.string() + " is not audio FFmpeg can read: "));
        }
    }
}

// Changes one file at a time and asks again, so each answer has a single cause. Installation is
// judged by what lies in the models folder at the moment of the question, with no record kept
// elsewhere.
TEST(Whisper, FilesDecideWhatIsInstalled) {
    bnk::test::TempDir home;
    // The home folder is moved to an empty one, so models the machine's user has downloaded cannot
    // change the answers.
    bnk::test::HomeGuard guard(home.path());
    const auto dir = whisper_models_dir();
    ASSERT_TRUE(dir);
    auto status = whisper_status();
    EXPECT_FALSE(status.runtimeInstalled);
    EXPECT_EQ(status.runtimeVersion, "v1.9.2");
    EXPECT_EQ(status.runtimeBytes, 8194445u);
    EXPECT_FALSE(status.licence.empty());
    ASSERT_EQ(status.models.size(), 6u);
    for (const auto& m : status.models) EXPECT_FALSE(m.installed) << m.id;

    const fs::path bin = *dir / "bin";
    fs::create_directories(bin / "whisper-cli");  // a folder is not the program
    // The library is in place from here on, so the refusals that follow are due to whisper-cli.
    // The name carries a version suffix, which is accepted as well as the bare "libwhisper.so"
    // used further down.
    test::touch(bin / "libwhisper.so.1.7.5");
    EXPECT_FALSE(whisper_runtime_installed());
    fs::remove(bin / "whisper-cli");
    test::touch(bin / "real-cli");
    fs::create_symlink(bin / "real-cli", bin / "whisper-cli");  // nor is a link
    EXPECT_FALSE(whisper_runtime_installed());
    fs::remove(bin / "whisper-cli");
    test::touch(bin / "whisper-cli");
    EXPECT_TRUE(whisper_runtime_installed());
    fs::remove(bin / "libwhisper.so.1.7.5");
    EXPECT_FALSE(whisper_runtime_installed());  // the program without its library

    const WhisperModel* base = find_whisper_model("base.en");
    ASSERT_TRUE(base);
    // Model ids are matched exactly, capitals included; an unknown one gives a null pointer.
    EXPECT_EQ(find_whisper_model("Base.en"), nullptr);
    test::touch(*dir / "ggml-base.en.bin");
    // The size decides: one byte short, as after an interrupted download, is not installed, while
    // the full length is. resize_file fills with zeros, so the content plays no part in this
    // check.
    fs::resize_file(*dir / "ggml-base.en.bin", base->bytes - 1);
    EXPECT_FALSE(whisper_model_installed(*base));
    fs::resize_file(*dir / "ggml-base.en.bin", base->bytes);
    EXPECT_TRUE(whisper_model_installed(*base));
}

// A recogniser the user installed is reported with the version it gives and its path.
TEST(Whisper, RecogniserOnPathTellsItsOwnVersion) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    const char* old_path = std::getenv("PATH");
    // Copied into a string at once, because the pointer from getenv may stop being valid after the
    // setenv calls below.
    const std::string saved = old_path ? old_path : "";
    struct Case {
        const char* script;
        const char* want;
    };
    // The version is picked out of whatever the program prints: the number after "version:" in the
    // first case, and the leading "v1.7.6" of "v1.7.6-12-gabc" in the last. A program that exits
    // with an error still counts as installed, with its version unknown.
    const Case cases[] = {
        {"echo 'whisper.cpp version: 1.8.3'", "1.8.3"},
        // Builds before the flag refuse it with their usage text.
        {"echo 'error: unknown argument: --version' >&2; echo 'usage: whisper-cli [options] file0 file1 ...' >&2; exit 1",
         "unknown"},
        {"echo 'whisper-cli build v1.7.6-12-gabc'", "v1.7.6"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new folder for each script, so no case can find the script of an earlier one.
        const fs::path bin = home.path() / ("bin" + std::to_string(n++));
        fs::create_directories(bin);
        // The script is closed before it is run, as Linux refuses to start a file that is still
        // open for writing. It uses shell built-ins and an absolute /bin/sh, so it works although
        // PATH holds nothing but its own folder.
        std::ofstream(bin / "whisper-cli") << "#!/bin/sh\n" << c.script << "\n";
        fs::permissions(bin / "whisper-cli", fs::perms::owner_all);
        setenv("PATH", bin.string().c_str(), 1);
        const auto status = whisper_status();
        EXPECT_TRUE(status.runtimeInstalled) << c.script;
        EXPECT_EQ(status.runtimePath, (bin / "whisper-cli").string());
        EXPECT_EQ(status.runtimeVersion, c.want) << c.script;
        EXPECT_EQ(status.runtimeOrigin, "path");
    }
    // The environment belongs to the whole test process, so PATH is put back for the tests that
    // run after this one.
    setenv("PATH", saved.c_str(), 1);
}

// Which recogniser runs: the downloaded one, else the one built with the program (beside it
// in the build tree, in libexec/brannock when installed), else one on PATH.
TEST(Whisper, RecogniserComesFromTheDownloadTheProgramOrPath) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path ? old_path : "";
    auto program_file = [](const fs::path& p, const char* text, fs::perms perms = fs::perms::owner_all) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\necho '" << text << "'\n";
        fs::permissions(p, perms);
    };
    const fs::path on_path = home.path() / "path-bin" / "whisper-cli";
    program_file(on_path, "whisper.cpp version: 1.8.0");
    setenv("PATH", on_path.parent_path().c_str(), 1);

    struct Case {
        const char* name;
        fs::path program;     // the running program
        fs::path own;         // where its recogniser lies (empty: none)
        bool runnable;
        const char* origin;
        fs::path want;
    };
    const fs::path tree = home.path() / "build" / "src";
    const fs::path prefix = home.path() / "prefix";
    // The last three cases end at the one on PATH for different reasons: its own file exists but
    // may not be executed, there is no such file, or the program's path is unknown and there is
    // nowhere to look.
    const Case cases[] = {
        {"build tree", tree / "brannock", tree / "whisper-cli", true, "program", tree / "whisper-cli"},
        {"install", prefix / "libexec/brannock/brannock", prefix / "libexec/brannock/whisper-cli", true, "program",
         prefix / "libexec/brannock/whisper-cli"},
        {"not executable", home.path() / "other/brannock", home.path() / "other/whisper-cli", false, "path", on_path},
        {"none of its own", home.path() / "bare/brannock", {}, false, "path", on_path},
        {"no program path", {}, {}, false, "path", on_path},
    };
    for (const auto& c : cases) {
        if (!c.own.empty()) program_file(c.own, "whisper.cpp version: 1.9.1", c.runnable ? fs::perms::owner_all : fs::perms::owner_read);
        const auto layout = platform::install_layout_of(c.program);
        // The finder and the status are asked with the same layout and have to agree, so that the
        // settings page names the program the jobs would run.
        const auto runtime = find_whisper_runtime(layout);
        ASSERT_TRUE(runtime) << c.name;
        EXPECT_EQ(runtime->cli, c.want) << c.name;
        const auto status = whisper_status(layout);
        EXPECT_EQ(status.runtimeOrigin, c.origin) << c.name;
        EXPECT_EQ(status.runtimePath, c.want.string()) << c.name;
        EXPECT_EQ(status.runtimeVersion, std::string(c.origin) == "program" ? "1.9.1" : "1.8.0") << c.name;
        // The size of the recogniser in use, not the downloadable one's.
        EXPECT_EQ(status.runtimeBytes, fs::file_size(c.want)) << c.name;
    }

    // A downloaded runtime comes first; its version is the release's.
    const fs::path bin = *whisper_models_dir() / "bin";
    program_file(bin / "whisper-cli", "whisper.cpp version: 0.1");
    test::touch(bin / "libwhisper.so");
    // The build tree still has its recogniser from the first case and PATH still has the other, so
    // all three are present and the download wins over both. The script prints 0.1 but v1.9.2 is
    // reported, so a downloaded runtime is not asked for its version.
    const auto status = whisper_status(platform::install_layout_of(tree / "brannock"));
    EXPECT_EQ(status.runtimeOrigin, "download");
    EXPECT_EQ(status.runtimePath, (bin / "whisper-cli").string());
    EXPECT_EQ(status.runtimeVersion, "v1.9.2");

    // Nothing anywhere.
    fs::remove_all(bin);
    // All three sources have to go: the download folder is removed, PATH leads to a folder that
    // does not exist, and the "bare" layout has no recogniser beside it.
    setenv("PATH", (home.path() / "nothing").c_str(), 1);
    EXPECT_FALSE(find_whisper_runtime(platform::install_layout_of(home.path() / "bare/brannock")));
    EXPECT_EQ(whisper_status(platform::install_layout_of(home.path() / "bare/brannock")).runtimeOrigin, "");
    setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace bnk::takes

namespace bnk::takes {
namespace {

TEST(CentreWeights, BandEdges) {
    const auto w = centre_weights();
    const std::vector<std::pair<std::size_t, float>> cases = {
        {0, 0.0f}, {6, 0.0f}, {7, 0.129f}, {12, 0.907f}, {13, 1.0f}, {597, 1.0f},
        {600, 0.994f}, {1194, 0.0008f}, {1195, 0.0f}, {2048, 0.0f},
    };
    for (const auto& [bin, want] : cases) EXPECT_NEAR(w[bin], want, 0.0006f) << bin;
}

}  // namespace
}  // namespace bnk::takes

namespace bnk::takes {
namespace {

// With an empty home folder the Spleeter model cannot be found, so each name shows what happens
// without it. Asking for it by name is an error, while "auto" falls back to the centre model and
// says so in a note.
TEST(StemModelChoice, MissingModelsFallBackOnlyForAuto) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    struct Case {
        std::string name;
        bool ok;
        std::string note_start;  // empty: no note
    };
    // An empty name acts like "auto": it gets the fallback note even though the settings passed in
    // name "center". "center" asked for outright has no note, since the user got what was
    // requested.
    const std::vector<Case> cases = {
        {"center", true, ""},
        {"auto", true, "Split with the centre model (Spleeter 2-stem is better"},
        {"", true, "Split with the centre model"},
        {"spleeter", false, ""},
    };
    for (const auto& c : cases) {
        auto pick = choose_stem_model(c.name, {.model = "center", .provider = ""});
        // Asserted, because the lines below read either the error or the chosen model, and the
        // wrong one of the two is not there to be read.
        ASSERT_EQ(pick.has_value(), c.ok) << c.name;
        if (!c.ok) {
            // The loader's own text: not downloaded, or no ONNX Runtime on this machine.
            EXPECT_FALSE(pick.error().empty()) << c.name;
            continue;
        }
        EXPECT_EQ(pick->model->name(), "center") << c.name;
        if (c.note_start.empty())
            EXPECT_FALSE(pick->note) << c.name;
        else
            EXPECT_THAT(pick->note.value_or(""), ::testing::StartsWith(c.note_start)) << c.name;
    }
    EXPECT_FALSE(spleeter_ready());
}

}  // namespace
}  // namespace bnk::takes
