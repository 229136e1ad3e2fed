// The DAWproject archive (its XML, audio names and ZIP layout) and the stems job
// (exact lengths, mono takes, taken names, cancel).
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>

#include "fixtures/damaged_audio.hpp"
#include "harness/harness.hpp"
#include "replay/wav.hpp"
#include "takes/dawproject.hpp"
#include "takes/output_files.hpp"
#include "takes/stems.hpp"
#include "zip_entries.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;

TEST(Dawproject, ProjectXml) {
    // Writing the XML does not open the audio: /r/mic.wav need not exist, and channels and length
    // come from the stem's own fields.
    DawprojectJob job;
    job.tempo = 120.0f;
    job.stems = {{"Mic & <Voice>", "/r/mic.wav", 1, 30.0}};
    const std::string x = write_project_xml(job);
    EXPECT_THAT(x, testing::StartsWith("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Project version=\"1.0\">\n"));
    EXPECT_THAT(x, testing::HasSubstr("value=\"120.000000\" id=\"id0\" name=\"Tempo\"/>"));
    EXPECT_THAT(x, testing::HasSubstr("<TimeSignature denominator=\"4\" numerator=\"4\" id=\"id1\"/>"));
    // The track already points to id2, the master channel, which appears later in the text. That
    // id is therefore handed out before the track's id3 and id4.
    EXPECT_THAT(x, testing::HasSubstr(
                       "    <Track contentType=\"audio\" loaded=\"true\" id=\"id3\" name=\"Mic &amp; &lt;Voice&gt;\">\n"
                       "      <Channel audioChannels=\"1\" destination=\"id2\" role=\"regular\" solo=\"false\" id=\"id4\">\n"
                       "        <Mute value=\"false\" id=\"id5\" name=\"Mute\"/>\n"));
    EXPECT_THAT(x, testing::HasSubstr("id=\"id8\" name=\"Master\">\n      <Channel audioChannels=\"2\" role=\"master\" solo=\"false\" id=\"id2\">"));
    EXPECT_THAT(x, testing::HasSubstr("name=\"Volume\"/>\n      </Channel>\n    </Track>\n  </Structure>\n  <Arrangement id=\"id12\">\n"
                                      "    <Lanes timeUnit=\"beats\" id=\"id13\">\n      <Lanes track=\"id3\" id=\"id14\">\n"
                                      "        <Clips id=\"id15\">\n"));
    // Clip times are in beats: 30 s at 120 BPM is 30 × 120 / 60 = 60.
    EXPECT_THAT(x, testing::HasSubstr("<Clip time=\"0.000000\" duration=\"60.000000\" playStart=\"0.000000\" name=\"Mic &amp; &lt;Voice&gt;\">"));
    // The audio keeps its length in seconds, and its path is the file name under "audio/", without
    // the source folder.
    EXPECT_THAT(x, testing::HasSubstr("duration=\"30.000000\" sampleRate=\"48000\" id=\"id17\">\n                <File path=\"audio/mic.wav\"/>"));
    // The warp point ties the two scales together: beat 60 falls on second 30 of the file.
    EXPECT_THAT(x, testing::HasSubstr("<Warp time=\"60.000000\" contentTime=\"30.000000\"/>"));
    EXPECT_EQ(x.find("Markers"), std::string::npos);
    // 15 s becomes beat 30, and the marker list takes the next free id, 18. Without markers the
    // element is left out altogether.
    job.markers = {{15.0, "Intro 'one'"}};
    EXPECT_THAT(write_project_xml(job),
                testing::HasSubstr("    <Markers id=\"id18\">\n      <Marker time=\"30.000000\" name=\"Intro &apos;one&apos;\"/>\n    </Markers>\n"));
    // XML 1.0 does not allow the control character 0x01 even when escaped, so it is dropped, while
    // the tab is kept.
    EXPECT_EQ(xml_escape("a\x01\tb\"c"), "a\tb&quot;c");
    EXPECT_EQ(write_metadata_xml("T", "C"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<MetaData>\n  <Title>T</Title>\n  <Comment>C</Comment>\n</MetaData>\n");
    // Names are compared without regard to case, because "mic.wav" and "Mic.WAV" would be one file
    // on some systems. Later ones get 2 and 3 in front but keep their own spelling, and "/" has no
    // file name, so it becomes "track.wav".
    const std::vector<DawprojectStem> same = {{"a", "/x/mic.wav"}, {"b", "/y/Mic.WAV"}, {"c", "/z/mic.wav"}, {"d", "/"}};
    EXPECT_EQ(archive_audio_names(same),
              (std::vector<std::string>{"audio/mic.wav", "audio/2 Mic.WAV", "audio/3 mic.wav", "audio/track.wav"}));
    // Only the entry from the second list gets the suffix; its "pause" does not show up in the
    // title.
    EXPECT_EQ(chapters_to_markers({{1, "A", ""}}, {{2, "B", "pause"}})[1].title, "B (suggested)");
    EXPECT_TRUE(is_extra_stem_file("/s/Guitar.WAV", {"/s/Take (vocals).wav"}));
    EXPECT_FALSE(is_extra_stem_file("/s/Take (vocals).wav", {"/s/Take (vocals).wav"}));
    // std::filesystem reads ".wav" as a bare name with no extension. It is refused even though
    // there is no known stem to match.
    EXPECT_FALSE(is_extra_stem_file("/s/.wav", {}));
}

using test::zip_entries;

// Takes interleaved samples and returns the path, so that a call can stand inside an assignment.
// The checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a value.
fs::path write_wav(const fs::path& p, std::uint16_t channels, const std::vector<float>& s) {
    auto w = replay::wav_create(p, channels);
    EXPECT_TRUE(w);
    EXPECT_TRUE(replay::wav_write_samples(*w, s));
    EXPECT_TRUE(replay::wav_finish(std::move(*w)));
    return p;
}

TEST(Dawproject, Archive) {
    bnk::test::TempDir dir;
    // Two folders with the same file name, so that the archive has to rename the second track.
    const fs::path a = dir.path() / "a" / "mic.wav", b = dir.path() / "b" / "mic.wav";
    write_wav(a, 1, std::vector<float>(48000, 0.25f));
    // 48000 samples over two channels are 24000 frames, or 0.5 s at 48 kHz, which is the length
    // given for this stem below.
    write_wav(b, 2, std::vector<float>(48000, -0.5f));
    DawprojectJob job;
    job.take_name = "Session";
    job.output_folder = dir.path() / "out";
    job.title = "Brannock session Session";
    job.note = "Exported by Brannock 0.9.0 at 120.00 BPM";
    job.stems = {{"Mic", a, 1, 1.0}, {"Mic 2", b, 2, 0.5}};
    JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    auto r = export_dawproject(job, ctx);
    ASSERT_TRUE(r) << r.error();
    const fs::path out = dir.path() / "out" / "Session.dawproject";
    EXPECT_EQ((*r)["output"], out.string());
    EXPECT_EQ((*r)["tracks"], 2);
    EXPECT_EQ((*r)["bytes"], fs::file_size(out));
    // The finished archive leaves nothing under the partial name.
    EXPECT_FALSE(fs::exists(partial_output_path(out)));
    const auto entries = zip_entries(out);
    // Two XML entries come first, then one audio entry for each stem, in stem order.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].name, "project.xml");
    EXPECT_EQ(entries[1].name, "metadata.xml");
    EXPECT_EQ(entries[2].name, "audio/mic.wav");
    EXPECT_EQ(entries[3].name, "audio/2 mic.wav");
    const auto bytes_of = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    // The WAV files are compared whole, headers included: they are copied and not encoded again.
    EXPECT_EQ(entries[2].body, bytes_of(a));
    EXPECT_EQ(entries[3].body, bytes_of(b));
    // Writing the XML again for the same job gives the same text, ids included, so the entry can
    // be compared with a fresh call.
    EXPECT_EQ(entries[0].body, write_project_xml(job));
    // The audio is stored: its bytes sit in the archive as they are; the XML is deflated.
    const std::string raw = bytes_of(out);
    EXPECT_NE(raw.find(bytes_of(b)), std::string::npos);
    EXPECT_EQ(raw.find("<Project version"), std::string::npos);

    // A second export takes the next name; no tracks and cancel leave nothing.
    auto second = export_dawproject(job, ctx);
    ASSERT_TRUE(second);
    // From here "Session" and "Session 2" are taken, so a further export would use "Session 3".
    // That is the name the failure cases below look for.
    EXPECT_EQ((*second)["output"], (dir.path() / "out" / "Session 2.dawproject").string());
    DawprojectJob empty = job;
    empty.stems.clear();
    EXPECT_EQ(export_dawproject(empty, ctx).error(), "The session has no tracks to export");
    // Set before the call, so the job meets the request at its first check.
    ctx.cancel->store(true);
    EXPECT_EQ(export_dawproject(job, ctx).error(), "Cancelled");
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "Session 3.dawproject"));
    EXPECT_FALSE(fs::exists(dir.path() / "out" / "Session 3.dawproject.part"));
    // The flag is shared by each later call through `ctx`; left set, the cases below would end as
    // "Cancelled" and not with their own reasons.
    ctx.cancel->store(false);

    // A damaged track, or one that vanished, fails the job with the reader's reason when
    // its turn comes; no archive is left.
    for (const auto& f : bnk::test::write_damaged_wavs(dir.path() / "damaged", "guitar")) {
        SCOPED_TRACE(f.what);
        DawprojectJob damaged = job;
        // The damaged stem goes in third, behind two good ones, so the failure comes after the
        // others have had their turn.
        damaged.stems.push_back({"Guitar", f.path, 2, 2.0});
        auto refused = export_dawproject(damaged, ctx);
        ASSERT_FALSE(refused) << refused->dump();
        // A file that still has its RIFF tag is reported as cut short; one without it gets the
        // reader's message about the missing tag.
        EXPECT_EQ(refused.error(),
                  f.riff ? bnk::test::cut_short_reason(f)
                         : "Could not read " + f.path.string() + ": Ill-formed WAVE file: no RIFF tag found");
        EXPECT_FALSE(fs::exists(dir.path() / "out" / "Session 3.dawproject"));
        EXPECT_FALSE(fs::exists(dir.path() / "out" / "Session 3.dawproject.part"));
    }
    // Removed last, since each case above needs this file.
    fs::remove(b);
    EXPECT_THAT(export_dawproject(job, ctx).error(), testing::StartsWith("Could not read " + b.string()));
}


// Returns all samples interleaved, frames × channels of them, and hands the channel count back
// through the reference.
std::vector<float> read_all(const fs::path& p, std::uint16_t& channels) {
    auto in = replay::wav_open_reader(p);
    EXPECT_TRUE(in);
    channels = in->channels;
    std::vector<float> out(in->total_frames() * in->channels);
    in->read_frames(out);
    return out;
}

TEST(Stems, CentreModelSplitsToTheTakesLength) {
    bnk::test::TempDir dir;
    bnk::test::HomeGuard home(dir.path());
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::size_t frames;
    };
    // 48123 frames is no round number of seconds, so a splitter that padded or cut its last block
    // would show in the length. The empty take has to give two valid files with no frames.
    for (const Case c : {Case{"stereo", 2, 48000 + 123}, Case{"mono", 1, 20000}, Case{"empty", 2, 0}}) {
        // In a stereo take i / channels is the frame and i % 2 the side: sample 7 is the right
        // side of frame 3. The right side has half the level, so the take holds more than a pure
        // centre signal.
        std::vector<float> s(c.frames * c.channels);
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = 0.3f * static_cast<float>(std::sin(0.05 * static_cast<double>(i / c.channels))) * (i % 2 ? 0.5f : 1.0f);
        ResolvedTake take;
        take.name = c.name;
        take.audio_file = write_wav(dir.path() / (std::string(c.name) + ".wav"), c.channels, s);
        take.output_folder = dir.path() / "stems";
        JobContext ctx;
        ctx.cancel = std::make_shared<std::atomic<bool>>(false);
        auto r = separate_stems(take, "center", ctx);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ((*r)["model"], "center");
        EXPECT_TRUE((*r)["note"].is_null());
        // The length is that of the take: 48123 / 48000 = 1.0025625 s for the stereo case and 0
        // for the empty one.
        EXPECT_DOUBLE_EQ((*r)["seconds"].get<double>(), static_cast<double>(c.frames) / 48000.0);
        std::uint16_t vc = 0, ac = 0;
        const auto v = read_all((*r)["vocals"].get<std::string>(), vc);
        const auto a = read_all((*r)["accompaniment"].get<std::string>(), ac);
        // Both stems are stereo even when the take is mono.
        EXPECT_EQ(vc, 2);
        EXPECT_EQ(ac, 2);
        // Two samples a frame: 96246 for the stereo case, 40000 for the mono one.
        EXPECT_EQ(v.size(), c.frames * 2) << c.name;
        EXPECT_EQ(a.size(), c.frames * 2) << c.name;
        // The two stems add back up to the take.
        for (std::size_t f = 0; f < c.frames; f += 997)
            for (std::size_t ch = 0; ch < 2; ++ch)
                EXPECT_NEAR(v[2 * f + ch] + a[2 * f + ch], s[f * c.channels + (c.channels == 2 ? ch : 0)], 1e-5) << c.name;
        // A mono take has no sides to tell apart, so left and right of the vocals must be equal.
        if (c.channels == 1) {
            for (std::size_t f = 0; f < c.frames; f += 501) EXPECT_FLOAT_EQ(v[2 * f], v[2 * f + 1]);
        }
    }
    // Taken names move on; an automatic choice without the two-stem model says why.
    ResolvedTake take{"stereo", "stereo", dir.path() / "stereo.wav", dir.path() / "stems", std::nullopt, "file"};
    JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    auto again = separate_stems(take, "auto", ctx);
    ASSERT_TRUE(again) << again.error();
    // The loop has already written the stereo take's stems to this folder. The number goes after
    // "(vocals)", just before the extension.
    EXPECT_EQ((*again)["vocals"], (dir.path() / "stems" / "stereo (vocals) 2.wav").string());
    // The note is text only for the automatic choice; asking for "center" by name left it null in
    // the loop.
    EXPECT_THAT((*again)["note"].get<std::string>(), testing::StartsWith("Split with the centre model"));
    ctx.cancel->store(true);
    EXPECT_EQ(separate_stems(take, "center", ctx).error(), "Cancelled");
    // The whole folder is searched, so partial files of both stems would be found whatever their
    // number.
    for (const auto& e : fs::directory_iterator(dir.path() / "stems"))
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    // 3 would be the next free number for the vocals after the two runs above.
    EXPECT_FALSE(fs::exists(dir.path() / "stems" / "stereo (vocals) 3.wav"));
}

}  // namespace
}  // namespace bnk::takes
