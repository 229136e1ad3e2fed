// Take references and the recordings list on a fixture Music tree.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include "fixtures/damaged_audio.hpp"
#include "music_tree.hpp"
#include "takes/commands.hpp"
#include "takes/recordings.hpp"
#include "takes/resolve.hpp"
#include "takes/state.hpp"

namespace bnk::takes {
namespace {

using test::MusicTree;
namespace fs = std::filesystem;

// Cases put the reference in front of this, quoted just as it was typed: three spaces come back as
// three spaces between the quotes.
constexpr const char* kNotATake = " is not a take (recording:<name>, replay:<name> or file:<path>)";

// A prefix settles which refusal applies. After recording: or replay: the name's shape is checked
// before anything is looked up, so "../x" is refused as a name and "Nope" as a recording that does
// not exist. Text without a prefix that matches no take gets the general message.
TEST(ResolveTake, Refusals) {
    MusicTree t;
    const std::string folder = t.recordings.string();
    // Each pair is a reference and the whole error text expected for it, so a change of wording in
    // the resolver has to be made here too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"recording:../x", "\"../x\" is not a take name"},
        {"recording:a/b", "\"a/b\" is not a take name"},
        {"recording:C:x", "\"C:x\" is not a take name"},
        {"recording:a\\b", "\"a\\b\" is not a take name"},
        {"recording:", "\"\" is not a take name"},
        {"recording:..", "\"..\" is not a take name"},
        {"recording:.", "\".\" is not a take name"},
        {"recording:  ", "\"  \" is not a take name"},
        {"replay:..", "\"..\" is not a take name"},
        {"replay:../Recordings/x", "\"../Recordings/x\" is not a take name"},
        {"recording:Nope", "There is no recording called \"Nope\""},
        {"recording:NoMix", "This recording has no stream mix yet (still being made?)"},
        {"replay:Clip.WAV", "There is no replay called \"Clip.WAV\""},
        {"replay:x", "There is no replay called \"x\""},
        {"file:" + folder, folder + " is not a file"},
        {"file:" + folder + "/missing.wav", folder + "/missing.wav is not a file"},
        // A bare name of a recording without a mix does not report the missing mix.
        {"NoMix", std::string("\"NoMix\"") + kNotATake},
        {"../x", std::string("\"../x\"") + kNotATake},
        {"..", std::string("\"..\"") + kNotATake},
        {"   ", std::string("\"   \"") + kNotATake},
        {"Recordings/NoMix", std::string("\"Recordings/NoMix\"") + kNotATake},
    };
    // The ASSERT ends the test at the first reference that resolves, because error() means nothing
    // on a result that holds a value. A wrong text only fails its own case and the loop goes on.
    for (const auto& [ref, text] : cases) {
        auto r = resolve_take_in(t.base, ref, false);
        ASSERT_FALSE(r) << ref;
        EXPECT_EQ(r.error(), text) << ref;
    }
    // The VOD mix is wanted even where a stream mix exists.
    EXPECT_EQ(resolve_take_in(t.base, "recording:Both", true).error(), "This recording has no VOD mix");
    // A relative path to an existing file is not taken as a bare reference.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so the old one is kept above and put
    // back at the end; later tests would otherwise run from the replays folder. Standing here
    // makes "Clip.wav" and "clip2.WAV" existing relative paths.
    fs::current_path(t.replays);
    // The kind tells the two readings apart: as a path this would be a "file", but the bare name
    // is looked up among the replays.
    EXPECT_EQ(resolve_take_in(t.base, "Clip.wav", false).value().kind, "replay");
    EXPECT_EQ(resolve_take_in(t.base, "clip2.WAV", false).error(), std::string("\"clip2.WAV\"") + kNotATake);
    // The file does exist from here, so the refusal is not "is not a file". A path of one
    // component has an empty parent, and the parent is what a file: take uses as its output
    // folder.
    EXPECT_EQ(resolve_take_in(t.base, "file:clip2.WAV", false).error(), "The file has no folder");
    fs::current_path(cwd);
}

// Each accepted way to write a reference, with everything it resolves to. Recordings and files put
// their output in the folder that holds the audio; a replay gets a "<name> stems" folder beside
// it.
TEST(ResolveTake, Forms) {
    MusicTree t;
    // An empty reference here stands for "the same as ref"; only bare names and bare paths, which
    // gain a prefix when resolved, spell it out.
    struct Case {
        std::string ref;
        bool vod;
        std::string kind, name;
        fs::path audio, output;
        std::string reference;
    };
    const fs::path clip_wav = t.replays / "Clip.wav";
    // The name is the file name without its extension. For ".wav" the standard library sees a
    // leading dot and no extension, so the name stays ".wav" instead of becoming empty. The two
    // dated cases differ in the vod flag, which picks vod-mix.wav over stream-mix.wav.
    const std::vector<Case> cases = {
        {"recording:2024-05-01 10-00-00", false, "recording", "2024-05-01 10-00-00", t.first / "stream-mix.wav", t.first, ""},
        {"recording: 2024-05-01 10-00-00 ", true, "recording", "2024-05-01 10-00-00", t.first / "vod-mix.wav", t.first, ""},
        {"recording:Both", false, "recording", "Both", t.both / "mic.wav", t.both, ""},
        {"replay:Clip", false, "replay", "Clip", clip_wav, t.replays / "Clip stems", ""},
        {"replay:Clip.wav", false, "replay", "Clip", clip_wav, t.replays / "Clip stems", ""},
        {"replay:Both", false, "replay", "Both", t.replays / "Both.wav", t.replays / "Both stems", ""},
        // A bare name that is both a recording and a replay is the recording.
        {"Both", false, "recording", "Both", t.both / "mic.wav", t.both, "recording:Both"},
        {"Clip", false, "replay", "Clip", clip_wav, t.replays / "Clip stems", "replay:Clip"},
        {"file:  " + clip_wav.string() + "  ", false, "file", "Clip", clip_wav, t.replays, ""},
        {clip_wav.string(), false, "file", "Clip", clip_wav, t.replays, "file:" + clip_wav.string()},
        {"file:" + (t.replays / ".wav").string(), false, "file", ".wav", t.replays / ".wav", t.replays, ""},
    };
    for (const auto& c : cases) {
        auto r = resolve_take_in(t.base, c.ref, c.vod);
        ASSERT_TRUE(r) << c.ref << ": " << r.error();
        EXPECT_EQ(r->kind, c.kind) << c.ref;
        EXPECT_EQ(r->name, c.name) << c.ref;
        EXPECT_EQ(r->audio_file, c.audio) << c.ref;
        EXPECT_EQ(r->output_folder, c.output) << c.ref;
        // A prefixed reference is kept with its padding: "recording: 2024-05-01 10-00-00 " comes
        // back unchanged, although its name is trimmed. Code that compares takes must therefore
        // use the name, not this text.
        EXPECT_EQ(r->reference, c.reference.empty() ? c.ref : c.reference) << c.ref;
        // Set for recordings alone; replays and files leave it empty.
        EXPECT_EQ(r->recording_folder.has_value(), c.kind == "recording") << c.ref;
    }
}

// Both links lead to audio that exists, so a lookup that only asked whether the file is there
// would accept them. They get the same text as a name that does not exist at all.
TEST(ResolveTake, LinksOutOfTheFoldersAreNotTakes) {
    MusicTree t;
    bnk::test::TempDir outside;
    test::wav(outside.path() / "stream-mix.wav");
    test::wav(outside.path() / "secret.wav");
    fs::create_directory_symlink(outside.path(), t.recordings / "Elsewhere");
    fs::create_symlink(outside.path() / "secret.wav", t.replays / "Secret.wav");
    EXPECT_EQ(resolve_take_in(t.base, "recording:Elsewhere", false).error(), "There is no recording called \"Elsewhere\"");
    EXPECT_EQ(resolve_take_in(t.base, "replay:Secret", false).error(), "There is no replay called \"Secret\"");
}

// The second argument is the name of the session now recording, or nullopt when none runs. Either
// that name or a missing manifest makes a recording busy.
TEST(CheckTakeNotBusy, RecordingsBeingWritten) {
    MusicTree t;
    // value() is fine on these references because a recording without a manifest still resolves;
    // being busy is a separate check made afterwards.
    const auto take = [&](const std::string& ref) { return resolve_take_in(t.base, ref, false).value(); };
    // Without a manifest the recording is still being written.
    EXPECT_EQ(check_take_not_busy_with(take("recording:2024-05-02 09-00-00"), std::nullopt).error(), kTakeBusy);
    EXPECT_TRUE(check_take_not_busy_with(take("recording:2024-05-01 10-00-00"), std::nullopt));
    // The running session is busy even with a manifest; padding in the reference changes nothing.
    EXPECT_EQ(check_take_not_busy_with(take("recording: 2024-05-01 10-00-00"), "2024-05-01 10-00-00").error(), kTakeBusy);
    // The session name equals the replay's name on purpose: a replay is not matched against the
    // running session, so this one stays free.
    EXPECT_TRUE(check_take_not_busy_with(take("replay:Clip"), "Clip"));
}

// "Both" is passed as the running session, which affects the recording of that name and not the
// replay that shares it.
TEST(RecordingsList, OrderAndEntries) {
    MusicTree t;
    const auto list = recordings_list_in(t.base, std::string("Both"));
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e.id);
    // The modification times checked below agree with newest first: Clip at 6,000,000 ms stands
    // before the first recording at 5,000,000 ms. Replays and recordings are merged into one
    // order, not grouped by kind.
    EXPECT_EQ(ids, (std::vector<std::string>{"replay:Clip", "recording:2024-05-01 10-00-00", "replay:Both",
                                             "recording:2024-05-02 09-00-00", "recording:Both", "replay:clip2",
                                             "recording:NoMix"}));

    // The entries below are picked by position in the order just checked, so a change to the
    // fixture's times moves them all.
    const auto& clip = list[0];
    EXPECT_EQ(clip.kind, "replay");
    EXPECT_EQ(clip.main, (t.replays / "Clip.wav").string());
    EXPECT_EQ(clip.folder, (t.replays / "Clip stems").string());
    EXPECT_DOUBLE_EQ(clip.durationS, 2.0);
    // One track, although the stems folder also holds the recorded mic and desktop files. Those
    // show in multitrack instead.
    EXPECT_EQ(clip.tracks, 1u);
    EXPECT_TRUE(clip.multitrack);
    EXPECT_TRUE(clip.transcript);
    EXPECT_FALSE(clip.busy);
    EXPECT_EQ(clip.modifiedMs, 6'000'000u);
    // The recorded mic and desktop stems lie in the same folder but are not results, so the
    // separated stem and the transcript are all that is listed.
    ASSERT_EQ(clip.outputs.size(), 2u);
    EXPECT_EQ(clip.outputs[0].kind, "stem");
    EXPECT_EQ(clip.outputs[1].kind, "transcript");

    const auto& first = list[1];
    EXPECT_EQ(first.main, (t.first / "stream-mix.wav").string());
    EXPECT_DOUBLE_EQ(first.durationS, 12.5);
    EXPECT_EQ(first.tracks, 2u);
    EXPECT_TRUE(first.multitrack);
    EXPECT_TRUE(first.hasVod);
    EXPECT_FALSE(first.busy);
    EXPECT_TRUE(first.transcript);
    EXPECT_EQ(first.modifiedMs, 5'000'000u);
    std::vector<std::pair<std::string, std::string>> outputs;
    for (const auto& o : first.outputs) {
        outputs.emplace_back(o.kind, o.name);
        // Results are direct children of the recording's folder, so the path is simply folder plus
        // name.
        EXPECT_EQ(o.path, (t.first / o.name).string());
    }
    // The names are in byte order: a space sorts before a dot, which puts "… transcript.json"
    // ahead of "….dawproject". The mixes themselves, stream-mix.wav and vod-mix.wav, are not
    // results and stay out.
    EXPECT_EQ(outputs, (std::vector<std::pair<std::string, std::string>>{
                           {"transcript", "2024-05-01 10-00-00 transcript.json"},
                           {"transcript", "2024-05-01 10-00-00 transcript.srt"},
                           {"dawproject", "2024-05-01 10-00-00.dawproject"},
                           {"stem", "stream-mix (accompaniment).wav"},
                           {"master", "stream-mix (master Spotify -14).wav"},
                       }));

    // This recording has no manifest yet. It is listed all the same, marked busy, with a length of
    // 0.
    const auto& writing = list[3];
    EXPECT_TRUE(writing.busy);
    EXPECT_FALSE(writing.multitrack);
    EXPECT_FALSE(writing.hasVod);
    EXPECT_EQ(writing.durationS, 0.0);
    // Even without a manifest the audio files are counted, and the extension is matched whatever
    // its case.
    EXPECT_EQ(writing.tracks, 3u);  // mic.wav, desktop.WAV, app.Wav

    // The running session's folder is busy even with its manifest.
    EXPECT_TRUE(list[4].busy);
    // Entry 2 is the replay called Both, entry 4 the recording.
    EXPECT_FALSE(list[2].multitrack);  // a replay without its stems folder
    EXPECT_TRUE(list[2].outputs.empty());
    EXPECT_FALSE(list[2].transcript);
}

// The bytes 0xFF and 0xFE never occur in valid UTF-8, yet Linux allows them in file names. Each is
// replaced by U+FFFD on the way out, so "Cl\xffp" is listed as "Cl", the replacement character and
// "p".
TEST(RecordingsList, NamesThatAreNotUtf8GoOutAsText) {
    bnk::test::TempDir dir;
    const fs::path base = dir.path() / "Brannock";
    test::wav(base / "Replays" / "Cl\xffp.wav");
    test::touch(base / "Replays" / "Cl\xffp stems" / "Cl\xffp (vocals).wav");
    test::wav(base / "Recordings" / "Take \xfe" / "mic.wav");
    TakesState state;
    // The state is filled by hand with the real list, which takes the names through the same JSON
    // writer as any other state.
    state.takes = recordings_list_in(base, std::nullopt);
    ASSERT_EQ(state.takes.size(), 2u);
    const std::string replacement = "\xef\xbf\xbd";  // U+FFFD
    std::vector<std::string> ids;
    for (const auto& t : state.takes) ids.push_back(t.id);
    // Either order passes, since this test is about the names and not about the times of two files
    // written moments apart.
    EXPECT_THAT(ids, testing::UnorderedElementsAre("replay:Cl" + replacement + "p", "recording:Take " + replacement));
    // The whole state is valid JSON text for the page and the control API.
    const auto v = nlohmann::json::parse(state.write_json());
    // Parsing has already proved the text valid, as nlohmann's parser throws on bytes that are not
    // UTF-8. What is left is that names inside an entry's outputs are replaced too, not only the
    // ids.
    for (const auto& t : v["takes"]) {
        // The recording holds nothing but mic.wav and so has no result to look at.
        if (t["kind"] == "replay") {
            EXPECT_EQ(t["outputs"][0]["name"], "Cl" + replacement + "p (vocals).wav");
        }
    }
}

// A folder that does not exist counts as an empty one, so callers need no check of their own
// before the first recording is made.
TEST(RecordingsList, MissingFoldersGiveNothing) {
    bnk::test::TempDir dir;
    EXPECT_TRUE(recordings_list_in(dir.path() / "Brannock", std::nullopt).empty());
    EXPECT_TRUE(list_take_outputs(dir.path() / "none").empty());
    EXPECT_TRUE(list_recording_folders(dir.path() / "none").empty());
    // The slash, the colon and the question mark each become one dash and the space stays: "AC/DC:
    // Live?" gives "AC-DC- Live-". Left alone, the slash would put the transcript in a subfolder
    // "AC".
    const auto paths = transcript_paths(dir.path(), "AC/DC: Live?");
    EXPECT_EQ(paths.json, dir.path() / "AC-DC- Live- transcript.json");
    EXPECT_EQ(paths.srt, dir.path() / "AC-DC- Live- transcript.srt");
    EXPECT_EQ(paths.txt, dir.path() / "AC-DC- Live- transcript.txt");
}

}  // namespace
}  // namespace bnk::takes

namespace bnk::takes {
namespace {

// The control API names files only inside the Music folder.
TEST(ResolveTake, OutsideCallersStayInTheMusicFolder) {
    // resolve_take_from_outside takes no base folder and works from the home folder, hence the
    // guard. It is declared after the temp folder, so it is destroyed first.
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    const fs::path music = home.path() / "Music" / "Brannock";
    // All four files are created, so a refusal below is about where a file lies and not about it
    // being missing. "Musical" begins with the same letters as "Music" and catches a check that
    // compares paths as plain text instead of by component.
    test::wav(music / "Replays" / "Clip.wav");
    test::wav(home.path() / "Music" / "Album" / "Song.wav");
    test::wav(home.path() / "elsewhere.wav");
    test::wav(home.path() / "Musical" / "Song.wav");
    // The limit is the whole Music folder, not just the program's own folder in it, which is why
    // Album is accepted.
    for (const fs::path& inside_music : {music / "Replays" / "Clip.wav", home.path() / "Music" / "Album" / "Song.wav"}) {
        auto inside = resolve_take_from_outside("file:" + inside_music.string());
        ASSERT_TRUE(inside) << inside.error();
        EXPECT_EQ(inside->kind, "file");
    }
    // The last path starts inside Music and leaves it again through "..", so it has to be
    // normalised before it is compared.
    for (const fs::path& outside : {home.path() / "elsewhere.wav", home.path() / "Musical" / "Song.wav",
                                   home.path() / "Music" / ".." / "elsewhere.wav"})
        EXPECT_EQ(resolve_take_from_outside("file:" + outside.string()).error(),
                  "That file is not in a folder this action may read.")
            << outside;
    // References by name still work through this entry point.
    EXPECT_EQ(resolve_take_from_outside("replay:Clip")->kind, "replay");
}

}  // namespace
}  // namespace bnk::takes


namespace bnk::takes {
namespace {

TEST(TakeCommands, SmallRules) {
    // The pairs fit one thread fewer than the count, held between 1 and 8: 4 gives 3, 12 gives 8,
    // and 1 still gives 1. A count of 0, which the standard library reports when it cannot tell,
    // gives 3, the same as 4.
    for (const auto& [n, threads] : std::vector<std::pair<unsigned, unsigned>>{{0, 3}, {1, 1}, {2, 1}, {4, 3}, {12, 8}})
        EXPECT_EQ(transcribe_threads(n), threads) << n;
    // Codes are trimmed and put in lower case before the check, and an empty one means "auto".
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{" EN ", "en"}, {"", "auto"}, {"Auto", "auto"}, {"de", "de"}})
        EXPECT_EQ(check_language(in).value(), out) << in;
    // The error quotes the cleaned code and not the typed one, so " E1 " is reported as "e1".
    for (const auto& [in, err] : std::vector<std::pair<std::string, std::string>>{
             {"eng", "\"eng\" is not a language code (auto, en, de, fr …)"},
             {" E1 ", "\"e1\" is not a language code (auto, en, de, fr …)"}})
        EXPECT_EQ(check_language(in).error(), err) << in;
    // Fractions are dropped, not rounded: 125.9 s is 125 s, or 2:05. A time before the start
    // counts as 0, and minutes run past 59 instead of turning into hours.
    for (const auto& [at, label] : std::vector<std::pair<double, std::string>>{
             {125.9, "Take from 2:05"}, {-3.0, "Take from 0:00"}, {7.0, "Take from 0:07"}, {3600.0, "Take from 60:00"}})
        EXPECT_EQ(play_at_label("Take", at), label) << at;
}

// Replays find their stems by looking in the stems folder, recordings by reading session.json. The
// test changes the tree as it goes, so the order of its steps matters.
TEST(TakeCommands, DawprojectStems) {
    MusicTree t;
    const auto take = [&](const std::string& ref) { return resolve_take_in(t.base, ref, false).value(); };
    // A replay's own recorded stems, in path order; the separated ones are results, not stems.
    auto clip = dawproject_stems(take("replay:Clip"));
    ASSERT_TRUE(clip) << clip.error();
    ASSERT_EQ(clip->size(), 2u);
    EXPECT_EQ((*clip)[0].name, "desktop");
    EXPECT_EQ((*clip)[0].channels, 2u);
    EXPECT_DOUBLE_EQ((*clip)[0].durationS, 0.1);
    EXPECT_EQ((*clip)[1].name, "mic");
    // A damaged stem is refused with the reader's reason, not left out or packed as it is.
    for (auto f : bnk::test::write_damaged_wavs(t.dir.path() / "damaged", "guitar")) {
        // The loop variable is a copy, so its path can be pointed at the file placed among the
        // good stems; the expected reason has to name the path that the reader opened.
        SCOPED_TRACE(f.what);
        const fs::path stem = t.replays / "Clip stems" / f.path.filename();
        fs::copy_file(f.path, stem);
        f.path = stem;
        auto refused = dawproject_stems(take("replay:Clip"));
        ASSERT_FALSE(refused) << refused->size() << " stems";
        // A file that still has its RIFF header is reported as cut short; one without it gets the
        // WAV reader's own text.
        EXPECT_EQ(refused.error(),
                  f.riff ? bnk::test::cut_short_reason(f)
                         : "Could not read " + stem.string() + ": Ill-formed WAVE file: no RIFF tag found");
        // Without this the next round would still find the previous damaged file and could report
        // that one instead.
        fs::remove(stem);
    }
    fs::remove(t.replays / "Clip stems" / "mic.wav");
    fs::remove(t.replays / "Clip stems" / "desktop.wav");
    // With the recorded stems gone, a master made from the replay is put in the folder. It is a
    // result, so there is still nothing to export.
    test::touch(t.replays / "Clip stems" / "Clip (master Spotify -14).wav");
    EXPECT_EQ(dawproject_stems(take("replay:Clip")).error(),
              "No stems to export (a replay keeps its stems in its \"<name> stems\" folder)");

    // Names come from the manifest's labels, so they are capitalised, and Mic comes before Desktop
    // where the replay's path order had desktop first.
    auto first = dawproject_stems(take("recording:2024-05-01 10-00-00"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].name, "Mic");
    EXPECT_EQ((*first)[1].name, "Desktop");
    // A track that names a file outside the recording's folder is not exported.
    test::manifest(t.both, 3.0, {{"../NoMix/session.json", "Escape"}, {"mic.wav", "Mic"}}, false);
    auto both = dawproject_stems(take("recording:Both"));
    ASSERT_TRUE(both) << both.error();
    // The outside track is left out quietly and the rest is still exported, unlike a damaged stem,
    // which stops the whole export.
    ASSERT_EQ(both->size(), 1u);
    EXPECT_EQ((*both)[0].name, "Mic");

    EXPECT_EQ(dawproject_stems(take("recording:2024-05-02 09-00-00")).error(),
              "This recording has no session.json (still being written, or the app stopped first)");
    // This is valid JSON of the wrong shape: tracks is a number where a list belongs. Only the
    // start of the message is fixed, as the rest is the parser's detail.
    test::touch(t.second / "session.json", "{\"tracks\": 3}");
    EXPECT_THAT(dawproject_stems(take("recording:2024-05-02 09-00-00")).error(), ::testing::StartsWith("session.json: "));
    // The same audio has stems when named as replay:Clip. The kind of the reference decides, not
    // where the file lies.
    EXPECT_EQ(dawproject_stems(take("file:" + (t.replays / "Clip.wav").string())).error(),
              "DAWproject export is for recordings and replays with stems");
}

}  // namespace
}  // namespace bnk::takes
