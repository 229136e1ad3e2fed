// Transcription: the recogniser's input (16 kHz mono 16-bit), its standard error, the
// job around a test-made recogniser that keeps the real one's arguments, progress lines
// and JSON result, and the job running the whisper-cli this build made.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness/harness.hpp"
#include "replay/wav.hpp"
#include "takes/audio.hpp"
#include "takes/transcribe.hpp"
#include "scripted_whisper_model.hpp"
#include "support/idle_wait.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes a slow sine as a float WAV at 48 kHz, so 48000 frames last one second. A level above 1
// gives samples beyond full scale. The checks are EXPECT because gtest's ASSERT cannot be used in
// a function that returns a value.
fs::path write_take(const fs::path& p, std::uint16_t channels, std::size_t frames, float level = 0.5f) {
    std::vector<float> s(frames * channels);
    // Samples are interleaved and i / channels is a whole-number division, so it gives the frame:
    // in stereo, samples 6 and 7 both belong to frame 3 and get the same value.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = level * static_cast<float>(std::sin(0.01 * static_cast<double>(i / channels)));
    auto w = replay::wav_create(p, channels);
    EXPECT_TRUE(w);
    EXPECT_TRUE(replay::wav_write_samples(*w, s));
    EXPECT_TRUE(replay::wav_finish(std::move(*w)));
    return p;
}

// Each call makes a new flag that is not set. It is held by a shared pointer, so a copy of the
// context sees a cancel set through the original.
JobContext context() {
    JobContext ctx;
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    return ctx;
}

// Reads the raw samples past a 44-byte header, which holds only if the writer puts nothing between
// the format and the data. The file must have at least those 44 bytes, because the subtraction is
// unsigned.
std::vector<std::int16_t> pcm_samples(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> out((all.size() - 44) / 2);
    std::memcpy(out.data(), all.data() + 44, out.size() * 2);
    return out;
}

// The sample count is a third of the frames, rounded up: 480001 frames give 160001 samples and 100
// give 34, so a short tail is not lost.
TEST(WhisperInput, OneSampleInThreeAt16kHz) {
    bnk::test::TempDir dir;
    struct Case {
        std::uint16_t channels;
        std::size_t frames;
        std::size_t samples;
        float level;
    };
    for (const Case c : {Case{2, 480000, 160000, 0.5f}, Case{1, 480001, 160001, 0.5f}, Case{2, 100, 34, 3.0f}}) {
        auto audio = open_take_audio(write_take(dir.path() / "take.wav", c.channels, c.frames, c.level));
        ASSERT_TRUE(audio);
        const fs::path out = dir.path() / "in.wav";
        auto frames = write_whisper_input(*audio, out, context());
        ASSERT_TRUE(frames) << frames.error();
        // The count returned is in frames of the 48 kHz take, not in samples written.
        EXPECT_EQ(*frames, c.frames);
        const auto s = pcm_samples(out);
        EXPECT_EQ(s.size(), c.samples);
        EXPECT_EQ(s[0], 0) << "the window vanishes where the first sample meets it";
        auto in = replay::wav_open_reader(out);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->sample_rate, 16000u);
        EXPECT_EQ(in->channels, 1);
        EXPECT_EQ(in->bits, 16);
        // At level 3 the sine reaches about 2.5 within its 100 frames. The peak must stop at the
        // largest 16-bit value; a plain conversion could wrap round to a negative one.
        if (c.level > 1.0f) {
            EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32767);
        }
    }
    float sum = 0;
    // Taps that add up to 1 leave a steady level unchanged, so the recogniser hears the take as
    // loud as it was.
    for (float h : whisper_filter_taps()) sum += h;
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(WhisperInput, StderrProgressAndLastLines) {
    // A pipe stands in for the recogniser's standard error, so the reader is tested without
    // starting a process.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    WhisperStderr out;
    // The reader starts before anything is written, so the pipe is being emptied while the text
    // goes in.
    std::thread reader([&] { read_whisper_stderr(fds[0], out); });
    std::string text = "whisper_print_progress_callback: progress =  45%\r\n";
    for (int i = 1; i <= 20; ++i) text += "error line " + std::to_string(i) + "\n";
    text += "progress = 250%\nprogress = lots\n";
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // Closing the write end is what gives the reader its end of file; without it this join would
    // wait for ever. The lines are looked at only after the thread has ended.
    reader.join();
    // 45 is followed by 250, which is held at 100. "lots" is not a number and leaves the figure
    // alone.
    EXPECT_EQ(out.percent.load(), 100u);
    ASSERT_EQ(out.last_lines.size(), 12u);
    EXPECT_EQ(out.last_lines.front(), "error line 10");
    EXPECT_EQ(out.last_lines.back(), "progress = lots");
}

// A stand-in recogniser: records its arguments, prints progress, writes the JSON result
// at "-of" + ".json" and exits with the code in the FAKE_EXIT file (0 when absent).
fs::path fake_whisper(const fs::path& dir) {
    // Everything passes through files beside the script. A file called exit holds the exit code,
    // and one called slow makes it create running and then sleep for 30 s.
    const fs::path p = dir / "bin" / "whisper-cli";
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is written and closed at the end of this statement.
    // Linux will not run a program that is still open for writing.
    std::ofstream(p) << R"(#!/bin/sh
echo "$@" > "$(dirname "$0")/args.txt"
out=""; prev=""
for a in "$@"; do [ "$prev" = "-of" ] && out="$a"; prev="$a"; done
code=$(cat "$(dirname "$0")/exit" 2>/dev/null || echo 0)
[ -f "$(dirname "$0")/slow" ] && { : > "$(dirname "$0")/running"; sleep 30; }
echo "whisper_print_progress_callback: progress =  50%" >&2
if [ "$code" != 0 ]; then i=1; while [ $i -le 20 ]; do echo "failure $i" >&2; i=$((i+1)); done; exit "$code"; fi
cat > "$out.json" <<'EOF'
{"result": {"language": "en"}, "transcription": [
 {"offsets": {"from": 0, "to": 2000}, "text": " Um, you know it", "tokens": [
  {"text": " Um", "offsets": {"from": 0, "to": 300}, "p": 0.9},
  {"text": ",", "offsets": {"from": 300, "to": 350}, "p": 0.8},
  {"text": " you", "offsets": {"from": 400, "to": 600}, "p": 0.9},
  {"text": " know", "offsets": {"from": 600, "to": 900}, "p": 0.7},
  {"text": " it", "offsets": {"from": 900, "to": 1200}, "p": 0.95}]}]}
EOF
exit 0
)";
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

// One job goes through several runs in the same output folder, and later steps rely on the
// transcript left by earlier ones.
TEST(Transcribe, RunsTheRecogniserAndWritesTheTranscript) {
    bnk::test::TempDir dir;
    const fs::path cli = fake_whisper(dir.path());
    TranscribeJob job;
    job.take_name = "Show";
    job.audio_file = write_take(dir.path() / "Show.wav", 2, 48000);
    job.folder = dir.path() / "out";
    job.whisper_cli = cli;
    job.model_file = dir.path() / "ggml-base.en.bin";
    job.model = find_whisper_model("base.en");
    job.threads = 2;
    job.language = "de";
    auto r = run_transcribe_job(job, context());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["segments"], 1);
    // Five tokens make four words: the comma has no leading space, so it joins the token before it
    // as "Um,".
    EXPECT_EQ((*r)["words"], 4);
    // "Um," counts in spite of its capital and comma, and "you know" is matched across two words.
    // Fillers that were not heard are listed with 0.
    EXPECT_EQ((*r)["fillers"], (json{{"like", 0}, {"uh", 0}, {"um", 1}, {"you know", 1}}));
    EXPECT_EQ((*r)["engine"], "whisper.cpp v1.9.2 base.en");
    EXPECT_EQ((*r)["language"], "en");
    EXPECT_TRUE((*r)["note"].is_null()) << "the whole take was transcribed";
    ASSERT_EQ((*r)["files"].size(), 3u);
    std::ifstream args_file(cli.parent_path() / "args.txt");
    std::string args;
    // The script echoes its arguments on a single line, so one read gets them all.
    std::getline(args_file, args);
    // An English-only model hears "en" whatever the job asked for.
    EXPECT_THAT(args, testing::HasSubstr(" -ojf -of "));
    EXPECT_THAT(args, testing::HasSubstr(" -pp -l en -t 2"));
    for (const auto& e : fs::directory_iterator(job.folder))
        EXPECT_THAT(e.path().filename().string(), testing::Not(testing::HasSubstr("whisper-in"))) << "temp files are gone";
    auto t = read_transcript(job.folder, "Show");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->source, "Show.wav");
    // The made-up segment ends at 2 s but the take has 48000 frames, so the length comes from the
    // audio and not from the recogniser.
    EXPECT_DOUBLE_EQ(t->durationS, 1.0);
    EXPECT_EQ(t->segments[0].words[0].text, "Um,");

    // A take longer than the cap is transcribed only that far, and the result says so.
    {
        TranscribeJob longer = job;
        longer.take_name = "Long";
        // This is 196708 frames against a cap of 65536, so about 1.37 s of the 4.1 s is
        // transcribed.
        longer.audio_file = write_take(dir.path() / "Long.wav", 1, 3 * 65536 + 100);
        longer.max_frames = 65536;
        auto cut = run_transcribe_job(longer, context());
        ASSERT_TRUE(cut) << cut.error();
        EXPECT_EQ((*cut)["note"], std::string(kTranscribeCutNote));
        EXPECT_DOUBLE_EQ(read_transcript(job.folder, "Long")->durationS, 65536.0 / 48000.0);
        // The cap now equals the length exactly. Nothing is cut, so there must be no note.
        longer.max_frames = 3 * 65536 + 100;
        auto whole = run_transcribe_job(longer, context());
        ASSERT_TRUE(whole) << whole.error();
        EXPECT_TRUE((*whole)["note"].is_null()) << "a take that ends at the cap is whole";
    }

    // A second run keeps the user's chapters.
    t->chapters = {{0.5, "Start", ""}};
    ASSERT_TRUE(write_transcript(*t, job.folder, "Show"));
    ASSERT_TRUE(run_transcribe_job(job, context()));
    // The recogniser's result knows nothing of chapters, so this one can only have come from the
    // transcript that was already there.
    EXPECT_EQ(read_transcript(job.folder, "Show")->chapters.size(), 1u);

    // A failing recogniser: its exit code and last 12 lines.
    std::ofstream(cli.parent_path() / "exit") << "3";
    auto failed = run_transcribe_job(job, context());
    ASSERT_FALSE(failed);
    // The script prints 20 failure lines; the last 12 start at "failure 9" and are joined with " /
    // ".
    EXPECT_THAT(failed.error(), testing::StartsWith("whisper-cli stopped (exit code: 3): failure 9 / failure 10 / "));
    EXPECT_THAT(failed.error(), testing::EndsWith("failure 20"));
    // Takes away the failure, so the next run has no reason to end but the cancel.
    fs::remove(cli.parent_path() / "exit");

    // Cancel while the recogniser runs: it is stopped and nothing is left behind.
    std::ofstream(cli.parent_path() / "slow") << "1";
    auto ctx = context();
    // Waiting for the running file means that the cancel arrives while the process is alive, not
    // before it starts. If the file never appears the flag is set anyway.
    std::thread stopper([&] {
        EXPECT_TRUE(bnk::test::eventually([&] { return fs::exists(cli.parent_path() / "running"); }, std::chrono::seconds(30)));
        ctx.cancel->store(true);
    });
    auto cancelled = run_transcribe_job(job, ctx);
    // The thread is joined before any ASSERT can leave the test, because destroying a thread that
    // is still joinable ends the whole program.
    stopper.join();
    ASSERT_FALSE(cancelled);
    // Stopping the process must be reported as a cancel and not as a recogniser that failed with
    // an exit code.
    EXPECT_EQ(cancelled.error(), "Cancelled");
    for (const auto& e : fs::directory_iterator(job.folder))
        EXPECT_THAT(e.path().filename().string(), testing::Not(testing::HasSubstr("whisper-in")));
}

// The recogniser built with the program, found where the program looks for it, run by the
// job on a stand-in model (scripted_whisper_model.hpp: the decoder spells a fixed script,
// so what is checked is the real program's command line, result file and the job's
// reading of it, not recognition).
TEST(Transcribe, TheBuiltRecogniserMakesTheTranscript) {
    bnk::test::TempDir dir;
    bnk::test::HomeGuard home(dir.path());
    const auto runtime = find_whisper_runtime(platform::install_layout_of(BNK_TEST_PROGRAM));
    ASSERT_TRUE(runtime) << "no whisper-cli beside " << BNK_TEST_PROGRAM;
    // The guard above moves the home folder to an empty one, and the origin shows that the copy
    // found is the program's own.
    EXPECT_EQ(runtime->origin, WhisperOrigin::program);
    EXPECT_EQ(runtime->cli, fs::path(BNK_TEST_WHISPER_CLI));
    const std::string version = whisper_runtime_version(*runtime);
    EXPECT_EQ(version, BNK_TEST_WHISPER_VERSION) << "the version it reports is the pinned source's";

    TranscribeJob job;
    job.take_name = "Show";
    job.audio_file = write_take(dir.path() / "Show.wav", 2, 96000);  // 2 s
    job.folder = dir.path() / "out";
    job.whisper_cli = runtime->cli;
    // The version asked of the program goes into the job and comes back in the engine text checked
    // below.
    job.whisper_version = version;
    job.model_file = dir.path() / "ggml-tiny.en.bin";
    job.model = find_whisper_model("tiny.en");
    job.threads = 2;
    // The script is four tokens and the times 0 to 2 s, which match the 96000 frames of the take.
    test::write_scripted_whisper_model(job.model_file, {" Hello", " um", " world", "."}, 0.0, 2.0);
    auto r = run_transcribe_job(job, context());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["segments"], 1);
    // The full stop has no leading space and joins " world", so four tokens make three words.
    EXPECT_EQ((*r)["words"], 3);
    EXPECT_EQ((*r)["fillers"], (json{{"like", 0}, {"uh", 0}, {"um", 1}, {"you know", 0}}));
    EXPECT_EQ((*r)["engine"], "whisper.cpp " + version + " tiny.en");
    EXPECT_EQ((*r)["language"], "en");
    ASSERT_EQ((*r)["files"].size(), 3u);
    auto t = read_transcript(job.folder, "Show");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->segments.size(), 1u);
    // The first token's leading space is gone from the segment's text.
    EXPECT_EQ(t->segments[0].text, "Hello um world.");
    EXPECT_DOUBLE_EQ(t->segments[0].t0, 0.0);
    EXPECT_DOUBLE_EQ(t->segments[0].t1, 2.0);
    ASSERT_EQ(t->segments[0].words.size(), 3u);
    EXPECT_EQ(t->segments[0].words[2].text, "world.");
    // The words' times are whisper.cpp's own, in order within the segment.
    for (std::size_t i = 1; i < 3; ++i) EXPECT_GE(t->segments[0].words[i].t0, t->segments[0].words[i - 1].t0) << i;
    for (const auto& e : fs::directory_iterator(job.folder))
        EXPECT_THAT(e.path().filename().string(), testing::Not(testing::HasSubstr("whisper-in")));

    // A model file it cannot load fails the job with the recogniser's own words.
    std::ofstream(job.model_file, std::ios::trunc) << "not a model";
    // The same job is run again and only the model's contents differ, so the failure comes from
    // loading it.
    auto failed = run_transcribe_job(job, context());
    ASSERT_FALSE(failed);
    // The code and the lines after it are the real program's, so only the start is fixed.
    EXPECT_THAT(failed.error(), testing::StartsWith("whisper-cli stopped (exit code: "));
}

}  // namespace
}  // namespace bnk::takes
