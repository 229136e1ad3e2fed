// Saved replays on disk: the Music folder, the mix and its stems, free names, the saved
// replays' names (never outside the Replays folder), list, peaks and trim bounds.
#include <gmock/gmock.h>

#include <unistd.h>

#include "support/alloc_counter.hpp"

#include <fstream>

#include "replay/fixture.hpp"
#include "replay/saved.hpp"
#include "replay/wav.hpp"

namespace bnk::replay {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Exercises the replay file functions on real files under a temporary home folder, and then whole
// saves through the module. The first group calls the free functions directly: a hand-made
// snapshot goes in, and the files that come out are opened again with the WAV reader and compared
// sample by sample. The second group fills the module's buffer by stepping simulated device time,
// then saves on a second thread while the test thread moves the clock. Folders appear as a test or
// a save creates them, so several tests also see what happens when they are still absent.
std::vector<float> read_all(const fs::path& p, std::uint16_t* channels = nullptr) {
    auto in = wav_open_reader(p);
    // ASSERT_ cannot be used in a function that returns a value, so the failure is recorded here
    // and the line below leaves with an empty vector.
    EXPECT_TRUE(in) << (in ? "" : in.error());
    if (!in) return {};
    if (channels) *channels = in->channels;
    std::vector<float> out(in->total_frames() * in->channels);
    // read_frames() counts frames while the vector counts samples, hence the second
    // multiplication. If fewer frames were read than the file states, the vector shrinks to what
    // really arrived.
    out.resize(in->read_frames(out) * in->channels);
    return out;
}

// A silent snapshot: one float per frame in the mono sources, two in the desktop. Tests then put
// sound into the sources whose stems or share of the mix they want to see.
ReplaySnapshot snapshot(std::size_t frames) {
    ReplaySnapshot s;
    s.end = frames;
    s.mic.assign(frames, 0.0f);
    s.micRaw.assign(frames, 0.0f);
    s.soundboard.assign(frames, 0.0f);
    s.looper.assign(frames, 0.0f);
    s.instrument.assign(frames, 0.0f);
    s.desktop.assign(2 * frames, 0.0f);
    return s;
}

class Files : public ::testing::Test {
protected:
    fs::path replays() const { return home.path() / "Music" / "Brannock" / "Replays"; }
    // `home` has to stay declared before `guard`: members are built in this order, and the guard
    // is given the folder's path.
    test::TempDir home;
    test::HomeGuard guard{home.path()};
};

TEST_F(Files, TheBaseFolderIsTheUsersMusicFolder) {
    // There is no user-dirs.dirs yet, so the answer is the fallback folder "Music" in the home.
    EXPECT_EQ(*replay_base_folder(), home.path() / "Music" / "Brannock");
    fs::create_directories(home.path() / ".config");
    // The unnamed stream is closed at the end of the statement, so the text is on disk before the
    // next lookup. The changed answer there shows that the setting is read again rather than
    // remembered.
    std::ofstream(home.path() / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n";
    EXPECT_EQ(*replay_base_folder(), home.path() / "Musik" / "Brannock");
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"/srv/music\"\n";
    EXPECT_EQ(*replay_base_folder(), fs::path("/srv/music/Brannock"));
    // An entry equal to the home folder itself is how xdg-user-dirs marks a folder as disabled;
    // the result must be the fallback and not a "Brannock" folder directly in the home.
    std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/\"\n";  // switched off
    EXPECT_EQ(*replay_base_folder(), home.path() / "Music" / "Brannock");
}

TEST_F(Files, TheMixAndItsStemsAreWrittenAsTheSourcesHoldSound) {
    fs::create_directories(replays());
    auto s = snapshot(4800);
    std::fill(s.mic.begin(), s.mic.end(), 0.25f);
    // This is the looper's one non-zero sample, so looper.wav depends on it alone. It sits at
    // frame 10, out of the way of the mix checks on frame 0.
    s.looper[10] = std::nanf("");  // a NaN counts as sound
    const auto mix = replays() / "2025-01-31 20-15-07.wav";
    auto r = write_replay_files(s, mix, "desktop.wav");
    ASSERT_TRUE(r) << r.error();
    const auto stems = replays() / "2025-01-31 20-15-07 stems";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(stems)) names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no particular order.
    std::sort(names.begin(), names.end());
    // "mic raw.wav" and "desktop.wav" are present although their samples are all zero, while the
    // equally silent soundboard and instrument get no file. Silence leaves out some stems, not
    // these.
    EXPECT_THAT(names, ElementsAre("desktop.wav", "looper.wav", "mic raw.wav", "mic.wav"));
    std::uint16_t ch = 0;
    const auto m = read_all(mix, &ch);
    EXPECT_EQ(ch, 2u);
    ASSERT_EQ(m.size(), 9600u);
    EXPECT_EQ(m[0], 8192.0f / 32768.0f);  // 0.25 in both channels, as 16-bit 8192
    EXPECT_EQ(m[1], 8192.0f / 32768.0f);

    // A mix peaking at 2.0 is brought down to 0.999; 0.5 stays as it is.
    struct Case {
        float mic, desktop, want;
    };
    // The wanted numbers fit a writer that multiplies by 32767 and rounds: 0.999 * 32767 = 32734.2
    // gives 32734, and 0.5 * 32767 = 16383.5 gives 16384. The reader divides by 32768.
    for (const auto& c : {Case{1.0f, 1.0f, 32734.0f}, Case{0.25f, 0.25f, 16384.0f}}) {
        auto t = snapshot(480);
        std::fill(t.mic.begin(), t.mic.end(), c.mic);
        std::fill(t.desktop.begin(), t.desktop.end(), c.desktop);
        const auto p = replays() / "peak.wav";
        // Both rounds write to the same path, so the second also shows that an existing mix is
        // replaced. Without a desktop name the desktop gets no stem, yet its sound is still part
        // of the mix.
        ASSERT_TRUE(write_replay_files(t, p, std::nullopt));
        EXPECT_EQ(read_all(p)[0], c.want / 32768.0f) << c.mic;
        EXPECT_FALSE(fs::exists(replays() / "peak stems" / "desktop.wav"));
    }
}

TEST_F(Files, AFailedStemTakesThisSavesStemsAway) {
    auto s = snapshot(4800);
    s.soundboard[0] = 0.5f;
    s.looper[0] = 0.5f;
    const auto mix = replays() / "x.wav";
    // A folder that already has the stem's name makes creating that file fail. The call also
    // creates the Replays folder, which the mix needs.
    fs::create_directories(replays() / "x stems" / "looper.wav");  // in the way
    auto r = write_replay_files(s, mix, "desktop (no music).wav");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Could not create "));
    EXPECT_TRUE(fs::exists(mix));  // the mix itself is whole
    // The soundboard holds a sample and would have had its own stem, so its absence, like the
    // mic's, shows that one failed stem costs the whole set.
    EXPECT_FALSE(fs::exists(replays() / "x stems" / "mic.wav"));
    EXPECT_FALSE(fs::exists(replays() / "x stems" / "soundboard.wav"));
    EXPECT_TRUE(fs::is_directory(replays() / "x stems" / "looper.wav"));  // not ours: left alone
}

TEST_F(Files, FreeNamesCountUpFromTwo) {
    fs::create_directories(replays());
    EXPECT_EQ(unique_file_path(replays(), "a", ".wav"), replays() / "a.wav");
    std::ofstream(replays() / "a.wav");
    // A folder occupies a name just as a file does: "a.wav" and "a (2).wav" are taken, which
    // leaves "a (3).wav".
    fs::create_directory(replays() / "a (2).wav");
    EXPECT_EQ(unique_file_path(replays(), "a", ".wav"), replays() / "a (3).wav");
}

TEST_F(Files, ReplayNamesStayInsideTheReplaysFolder) {
    fs::create_directories(replays());
    std::ofstream(replays() / "2025-01-31 18-04-09.wav") << "x";
    fs::create_directories(home.path() / "elsewhere");
    std::ofstream(home.path() / "elsewhere" / "secret.wav") << "x";
    // The link lies inside the Replays folder but leads out of it. It must be answered as if no
    // such replay existed, and not be followed.
    fs::create_symlink(home.path() / "elsewhere" / "secret.wav", replays() / "link.wav");
    fs::create_directory(replays() / "dir.wav");
    struct Case {
        std::string name;
        std::string error;  // empty: resolves
    };
    // Two kinds of refusal: a name of the wrong form is "Not a replay name", and a well-formed
    // name without a regular file behind it is "There is no replay called". The string with a NUL
    // needs its explicit length 3, or it would end after "x".
    const Case cases[] = {
        {"2025-01-31 18-04-09", ""},
        {"2025-01-31 18-04-09.wav", ""},
        {"  2025-01-31 18-04-09\t", ""},
        {".wav", "Not a replay name"},
        {"", "Not a replay name"},
        {"../elsewhere/secret", "Not a replay name"},
        {"a/b", "Not a replay name"},
        {"a\\b", "Not a replay name"},
        {"C:x", "Not a replay name"},
        {"..", "Not a replay name"},
        {std::string("x\0y", 3), "Not a replay name"},
        {"nope", "There is no replay called \"nope\""},
        {"link", "There is no replay called \"link\""},
        {"dir", "There is no replay called \"dir\""},
    };
    for (const auto& c : cases) {
        auto r = resolve_replay_name(c.name);
        // On an unexpected failure the error text takes the place of the path, so the comparison
        // prints the reason and an empty result is never dereferenced.
        if (c.error.empty()) EXPECT_EQ(r ? *r : fs::path(r.error()), replays() / "2025-01-31 18-04-09.wav") << c.name;
        else EXPECT_EQ(r ? r->string() : r.error(), c.error) << c.name;
    }
    // Recordings follow the same rules, and the folder itself is not a recording.
    fs::create_directories(home.path() / "Music" / "Brannock" / "Recordings" / "take one");
    EXPECT_TRUE(resolve_recording_folder(" take one "));
    EXPECT_EQ(resolve_recording_folder(".").error(), "Not a recording name");
    EXPECT_EQ(resolve_recording_folder("a:b").error(), "Not a recording name");
    EXPECT_EQ(resolve_recording_folder("take two").error(), "There is no recording called \"take two\"");
}

TEST_F(Files, TheListShowsWavFilesNewestFirst) {
    // The Replays folder does not exist yet; that counts as an empty list and not as an error.
    EXPECT_TRUE(list_replays()->empty());
    fs::create_directories(replays() / "b stems");
    // 2 * 24000 samples in two channels are 24000 frames, which at 48 kHz is the 0.5 s expected
    // below.
    ASSERT_TRUE(write_wav_file(replays() / "b.wav", 2, std::vector<float>(2 * 24000, 0.1f)));
    ASSERT_TRUE(write_wav_file(replays() / "a.WAV", 1, std::vector<float>(4800, 0.1f)));
    std::ofstream(replays() / "c.wav") << "not audio";
    std::ofstream(replays() / "notes.txt") << "x";
    // Nothing is left of this name once the extension is removed, so it must not be listed;
    // neither must notes.txt or the stems folder.
    std::ofstream(replays() / ".wav") << "x";
    const auto t = fs::file_time_type::clock::now();
    // The times are set by hand because files written in quick succession may carry equal or
    // unpredictable stamps. Here "a" and "b" tie on purpose and "c" is 5 s newer.
    for (const char* n : {"a.WAV", "b.wav"}) fs::last_write_time(replays() / n, t);
    fs::last_write_time(replays() / "c.wav", t + 5s);
    auto list = list_replays();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].name, "c");
    EXPECT_EQ((*list)[0].durationS, 0.0f);  // unreadable header: still listed
    EXPECT_EQ((*list)[1].name, "b");        // same time: the larger name first
    EXPECT_EQ((*list)[1].durationS, 0.5f);
    EXPECT_TRUE((*list)[1].stems);
    EXPECT_EQ((*list)[2].name, "a");
    EXPECT_FALSE((*list)[2].stems);
    // A 44-byte header and 4800 mono samples of 2 bytes each.
    EXPECT_EQ((*list)[2].bytes, 44u + 9600u);
    EXPECT_THAT(replay_list_json(*list), StartsWith("[{\"name\":\"c\",\"path\":\""));
}

TEST_F(Files, PeaksAndTrimBounds) {
    std::vector<float> hundred(100);
    for (std::size_t i = 0; i < 100; ++i) hundred[i] = static_cast<float>(i) / 200.0f;
    // The result has 240 peaks whatever the input length. With 100 samples each one gets its own
    // peak, and the remaining 140 stay 0.
    auto p = replay_peaks_of(hundred);
    ASSERT_EQ(p.size(), 240u);
    EXPECT_FLOAT_EQ(p[99], 99.0f / 200.0f);
    EXPECT_EQ(p[100], 0.0f);
    // 241 samples do not fit 240 windows of one, so the window grows to 2: peak 119 covers samples
    // 238 and 239, peak 120 has sample 240 alone, and the rest are empty. The peak is the
    // magnitude, hence 1.0 from -1.5.
    std::vector<float> odd(241, 0.25f);
    odd[240] = -1.5f;
    p = replay_peaks_of(odd);
    EXPECT_EQ(p[119], 0.25f);
    EXPECT_EQ(p[120], 1.0f);  // the last single sample, capped
    EXPECT_EQ(p[121], 0.0f);
    // 115201 samples need windows of 481. With 480 the last sample, index 115200, would belong to
    // a window 240 that does not exist; with 481 it falls into window 239, which starts at 114959.
    std::vector<float> big(240 * 480 + 1, 0.0f);
    big.back() = 0.5f;
    p = replay_peaks_of(big);
    EXPECT_EQ(p[239], 0.5f);  // windows of 481: none left out
    // 241 / 48000 s = 0.005020833 s.
    EXPECT_THAT(replay_peaks_json(odd), StartsWith("{\"durationS\":0.005020833,\"peaks\":[0.25,"));

    const std::size_t n = 48000;  // one second
    const std::string refusal = "Pick a part of the replay between 0 and 1.0 s, at least 0.05 s long";
    EXPECT_EQ(trim_range(n, 0.0f, 0.04f).error(), refusal);
    EXPECT_EQ(trim_range(n, -0.1f, 0.5f).error(), refusal);
    EXPECT_EQ(trim_range(n, 0.0f, 1.02f).error(), refusal);
    EXPECT_EQ(trim_range(n, std::nanf(""), 0.5f).error(), refusal);
    // An end slightly past the replay is accepted and cut back to its length: 1.005 s would be
    // frame 48240 and becomes 48000. The 1.02 s above is too far out and is refused.
    EXPECT_EQ(*trim_range(n, -0.0f, 1.005f), std::make_pair(std::size_t{0}, n));
    // The pair is start and end, not start and length: 0.25 s is frame 12000 and 0.5 s is frame
    // 24000.
    EXPECT_EQ(*trim_range(n, 0.25f, 0.5f), std::make_pair(std::size_t{12000}, std::size_t{24000}));
}

TEST_F(Files, OpenTargetsAreFoldersOfTheProduct) {
    const auto base = home.path() / "Music" / "Brannock";
    EXPECT_EQ(*open_target("replays"), base / "Replays");
    EXPECT_EQ(*open_target("recordings"), base / "Recordings");
    EXPECT_EQ(open_target("Replays").error(), "Unknown folder \"Replays\"");
    fs::create_directories(replays());
    std::ofstream(replays() / "r.wav") << "x";
    EXPECT_EQ(*open_target("replay:r"), replays());  // no stems folder: the Replays folder
    fs::create_directory(replays() / "r stems");
    EXPECT_EQ(*open_target("replay:r.wav"), replays() / "r stems");
    // The part after "replay:" follows the same name rules as resolve_replay_name().
    EXPECT_EQ(open_target("replay:../r").error(), "Not a replay name");
    EXPECT_EQ(open_target("recording:x").error(), "There is no recording called \"x\"");
}

// A download or "Save as" hands out only regular files Brannock made in its Music folder.
TEST_F(Files, CopiesOutOnlyFilesOfTheMusicFolder) {
    const auto base = home.path() / "Music" / "Brannock";
    const auto song = base / "My Song" / "My Song.mp3";
    fs::create_directories(song.parent_path());
    std::ofstream(song) << "song bytes";
    std::ofstream(home.path() / "secret.txt") << "not ours";
    fs::create_symlink(home.path() / "secret.txt", base / "link.txt");
    const auto out = home.path() / "out";
    fs::create_directory(out);

    ASSERT_TRUE(copy_music_file(base, song.string(), (out / "a.mp3").string()));
    std::ifstream in(out / "a.mp3");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "song bytes");
    ASSERT_TRUE(copy_music_file(base, song.string(), (out / "a.mp3").string()));  // over an earlier copy

    const std::string refused = "Only files Brannock made in its Music folder can be saved from here";
    // The third path begins with the Music folder as text but leaves it through "..", so comparing
    // prefixes is not enough. A folder and a missing file get the same answer as a file from
    // elsewhere.
    struct Case {
        fs::path from;
        std::string error;
    } cases[] = {
        {home.path() / "secret.txt", refused},
        {base / "link.txt", refused},
        {base / "My Song" / ".." / ".." / "secret.txt", refused},
        {base / "My Song", refused},
        {base / "missing.wav", refused},
    };
    for (const auto& c : cases) {
        auto st = copy_music_file(base, c.from.string(), (out / "b").string());
        ASSERT_FALSE(st) << c.from;
        EXPECT_EQ(st.error(), c.error) << c.from;
    }
    // One target serves all the cases, so this single check shows that no refusal left a file
    // behind.
    EXPECT_FALSE(fs::exists(out / "b"));
    EXPECT_EQ(copy_music_file(base, song.string(), "relative.mp3").error(), "Pick where to save the file");
    // Source and target being one file needs its own answer: opening the target for writing would
    // empty the song before it was read.
    EXPECT_EQ(copy_music_file(base, song.string(), song.string()).error(), "The file is already there");
}

// Saving through the module: the window of the buffer, names, notices and errors.
class Saving : public test::ReplayOnSim {
protected:
    // A save whose 200 ms wait is the only time that passes.
    Result<ReplayNotice> save_now() {
        // The save waits on the simulated clock, which only the test moves, so it has to run on
        // another thread; called here it would wait for ever.
        auto done = std::async(std::launch::async, [&] { return shared->save_replay(); });
        // Ends when the save sleeps on the clock or has already returned. Advancing before it
        // sleeps could pass its wait by, and a save that fails early never sleeps at all.
        while (clock().sleepers() == 0 && done.wait_for(1ms) != std::future_status::ready) {
        }
        if (done.wait_for(0ms) != std::future_status::ready) audio().advance(200ms);
        return done.get();
    }
};

TEST_F(Saving, SavesNameTheirFilesByTheSecondAndReportANotice) {
    ReplaySettings s;
    s.desktop = false;
    make(s);
    // Called directly instead of through save_now(): with nothing buffered the save is refused
    // before it waits, so the clock need not move.
    auto saved = shared->save_replay();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "The replay buffer is still starting; try again in a moment.");
    EXPECT_EQ(shared->build_state().error, saved.error());

    // 501 steps of 20 ms make 10.02 s of audio, which the notice reports as "the last 10 s".
    for (int t = 0; t <= 10000; t += 20) step(20ms);
    // Both saves start at the same wall-clock second.
    const auto second_start = platform::SystemTime{std::chrono::seconds{1'767'225'610}};
    clock().set_system(second_start);
    const std::string stem = replay_folder_name(second_start);
    auto first = save_now();
    ASSERT_TRUE(first) << first.error();
    const std::string name = fs::path(*first->path).stem().string();
    EXPECT_EQ(name, stem);
    EXPECT_EQ(fs::path(*first->path).parent_path(), home.path() / "Music" / "Brannock" / "Replays");
    EXPECT_EQ(first->kind, "replay");
    EXPECT_EQ(first->message, "Saved the last 10 s as \"" + name + ".wav\"");
    auto st = shared->build_state();
    EXPECT_FALSE(st.error);
    ASSERT_TRUE(st.lastSaved);
    EXPECT_EQ(st.lastSaved->message, first->message);

    // A second save in the same second gets "(2)" and its own stems.
    clock().set_system(second_start);
    auto second = save_now();
    ASSERT_TRUE(second) << second.error();
    const fs::path p2(*second->path);
    EXPECT_EQ(p2.stem().string(), name + " (2)");
    EXPECT_EQ(second->message, "Saved the last 10 s as \"" + name + " (2).wav\"");
    EXPECT_TRUE(fs::exists(p2.parent_path() / (name + " (2) stems") / "mic.wav"));
    EXPECT_TRUE(fs::exists(fs::path(*first->path).parent_path() / (name + " stems") / "mic raw.wav"));
    EXPECT_FALSE(fs::exists(fs::path(*first->path).parent_path() / (name + " stems") / "desktop.wav"));
}

// A save writes its files a second at a time from the buffer's own 16-bit form, held in
// memory of its own that goes back to the system when the save ends: the heap never
// holds a copy of the buffer (a float copy of half a minute and its mix pass 50 MB), and
// saves in a row leave the process no larger than before.
TEST_F(Saving, ASaveStreamsItsFilesAndKeepsNothing) {
    ReplaySettings s;
    s.seconds = 30;
    make(s);
    // 1551 steps of 20 ms are 31.02 s, more than the 30 s the buffer keeps, so the saves below
    // work on a full one.
    for (int t = 0; t <= 31000; t += 20) step(20ms);
    const auto resident = [] {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t size = 0, pages = 0;
        statm >> size >> pages;
        // The second number in statm is the resident size in pages, not bytes.
        return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    };
    // A first save makes what any save needs (the folders, the first file buffers).
    ASSERT_TRUE(save_now());
    const std::uint64_t heap_before = alloc_count::live_bytes();
    const std::uint64_t resident_before = resident();
    std::optional<std::string> last;
    for (int i = 0; i < 3; ++i) {
        alloc_count::start_counting();
        auto saved = save_now();
        alloc_count::stop_counting();
        ASSERT_TRUE(saved) << saved.error();
        last = saved->path;
        // One mono float track of 30 s takes 30 * 48000 * 4 = 5.76 MB, so a limit of 16 MiB has no
        // room for even three of them.
        EXPECT_LT(alloc_count::peak_bytes() - heap_before, std::uint64_t{16} << 20) << i;
    }
    // The difference is taken unsigned and then read as signed, so a heap that shrank gives a
    // negative number and passes.
    EXPECT_LT(static_cast<std::int64_t>(alloc_count::live_bytes() - heap_before), std::int64_t{4} << 20);
    EXPECT_LT(static_cast<std::int64_t>(resident() - resident_before), std::int64_t{100} << 20);
    ASSERT_TRUE(last);
    auto mix = wav_open_reader(*last);
    ASSERT_TRUE(mix) << mix.error();
    EXPECT_EQ(mix->channels, 2u);
    EXPECT_NEAR(static_cast<double>(mix->total_frames()), 30.0 * 48000.0, 48000.0);
}

}  // namespace
}  // namespace bnk::replay
