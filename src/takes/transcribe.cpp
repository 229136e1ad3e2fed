/*
 * Turns a take into a transcript by running whisper-cli as a child process. run_transcribe_job
 * opens the audio and calls transcribe_take, which has write_whisper_input make a 16 kHz mono
 * file, starts the child on it and polls until it exits. Meanwhile a reader thread runs
 * read_whisper_stderr, and the two share a WhisperStderr with the percentage and the last lines of
 * text. The child's JSON file is then read, deleted and parsed, and fillers and chapter
 * suggestions are drawn from its segments before the transcript is written.
 */
#include "takes/transcribe.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>

#include "log/threads.hpp"
#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "json/tree.hpp"
#include "settings_files/files.hpp"
#include "settings_files/text.hpp"
#include "soundboard/library.hpp"
#include "takes/audio.hpp"
#include "takes/output_files.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPreparing = "Preparing the audio…";
constexpr std::string_view kTranscribing = "Transcribing…";
constexpr std::size_t kReadFrames = 65'536;

// A 16 kHz mono 16-bit PCM WAV, its sizes written at the end.
class Pcm16Writer {
public:
    Status open(const fs::path& p) {
        path_ = p;
        f_ = std::fopen(p.c_str(), "wb");
        if (!f_) return fail(fmt::format("Could not create {}: {}", settings::path_text(p), std::strerror(errno)));
        // Blank bytes hold the header's place until finish() knows the length; the samples follow
        // straight after them.
        const char header[44] = {};
        if (std::fwrite(header, 1, sizeof header, f_) != sizeof header) return write_error();
        return {};
    }
    Status write(const std::vector<std::int16_t>& s) {
        if (s.empty()) return {};
        if (std::fwrite(s.data(), sizeof(std::int16_t), s.size(), f_) != s.size()) return write_error();
        samples_ += s.size();
        return {};
    }
    // Goes back to fill in the header, then closes the file; needs an open() that succeeded. One
    // second of audio is 16,000 samples, so data is 32,000 and the RIFF size 32,036. The integers
    // are copied byte for byte, which gives WAV's order on a little-endian machine.
    Status finish() {
        const std::uint32_t data = static_cast<std::uint32_t>(std::min<std::uint64_t>(samples_ * 2, 0xFFFFFFF0u));
        std::string h;
        auto u32 = [&](std::uint32_t v) { h.append(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](std::uint16_t v) { h.append(reinterpret_cast<const char*>(&v), 2); };
        h += "RIFF";
        u32(36 + data);
        h += "WAVEfmt ";
        u32(16);
        u16(1);
        u16(1);
        u32(16000);
        u32(32000);
        u16(2);
        u16(16);
        h += "data";
        u32(data);
        if (std::fseek(f_, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), f_) != h.size()) return write_error();
        const int rc = std::fclose(f_);
        // Cleared before the result is tested: fclose releases the stream even when it fails, and
        // the destructor must not close it again.
        f_ = nullptr;
        if (rc != 0) return fail(fmt::format("Could not write {}: {}", settings::path_text(path_), std::strerror(errno)));
        return {};
    }
    ~Pcm16Writer() {
        if (f_) std::fclose(f_);
    }

private:
    Status write_error() { return fail(fmt::format("Could not write {}: {}", settings::path_text(path_), std::strerror(errno))); }
    fs::path path_;
    std::FILE* f_ = nullptr;
    std::uint64_t samples_ = 0;
};

// Reads the percentage from a line such as "progress =  45%", giving 45; 250 gives 100. Other text
// after the number, or a number too big for 64 bits, gives nullopt, and the caller then treats the
// line as ordinary output.
std::optional<std::uint32_t> progress_of(std::string_view line) {
    const auto at = line.find("progress =");
    if (at == std::string_view::npos) return std::nullopt;
    std::string rest = soundboard::trim_unicode(line.substr(at + 10));
    while (!rest.empty() && rest.back() == '%') rest.pop_back();
    rest = soundboard::trim_unicode(rest);
    std::string_view digits = rest;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 100));
}

std::string exit_text(int status) {
    // A child killed by a signal has no exit code, so it gets the shell's form, 128 plus the
    // signal: signal 9 reads as 137.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    const auto u = static_cast<std::uint32_t>(code);
    if (u & 0x80000000u) return fmt::format("exit code: 0x{:x}", u);
    return fmt::format("exit code: {}", code);
}

}  // namespace

// A low-pass for the step from 48 to 16 kHz: a sinc cut at 0.15 of the sample rate, 7.2 kHz, under
// a Hann window. The cut lies below 8 kHz, the highest frequency the result can hold; without it,
// higher sound would fold back into the speech. The taps are scaled to a sum of 1, so steady input
// keeps its level.
std::vector<float> whisper_filter_taps() {
    std::vector<float> h(kWhisperTaps);
    for (std::size_t i = 0; i < kWhisperTaps; ++i) {
        const double k = static_cast<double>(i) - 31.0;
        // At the centre tap, k = 0, the quotient would be 0/0; its limit is 0.3.
        const double s = k == 0.0 ? 0.3 : std::sin(0.3 * std::numbers::pi * k) / (std::numbers::pi * k);
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 62.0);
        h[i] = static_cast<float>(w * s);
    }
    float sum = 0.0f;
    for (float v : h) sum += v;
    for (float& v : h) v /= sum;
    return h;
}

// Reads the take from its start, mixes it to mono and keeps one filtered sample in three. Returns
// the 48 kHz frames read, not the samples written. The limit is tested after a whole block, so the
// count can pass max_frames.
Result<std::uint64_t> write_whisper_input(TakeAudio& audio, const fs::path& wav, const JobContext& ctx,
                                          std::uint64_t max_frames) {
    if (auto r = audio.rewind(); !r) return fail(r.error());
    Pcm16Writer out;
    if (auto o = out.open(wav); !o) return fail(o.error());
    const auto h = whisper_filter_taps();
    // Every sample twice (at p and p + 63): the 63 newest are always one contiguous run.
    std::vector<float> ring(2 * kWhisperTaps, 0.0f);
    std::size_t pos = 0;
    std::uint64_t index = 0, frames_read = 0;
    std::vector<float> block, downmix;
    std::vector<std::int16_t> pcm;
    const std::size_t ch = audio.channels;
    const double total = static_cast<double>(std::max<std::uint64_t>(audio.total_frames, 1));
    for (;;) {
        if (auto c = ctx.check_cancelled(); !c) return fail(c.error());
        if (auto r = read_take_frames(audio, kReadFrames, block); !r) return fail(r.error());
        if (block.empty()) break;
        const std::size_t frames = block.size() / ch;
        pcm.clear();
        downmix.clear();
        append_mono(block, ch, downmix);
        for (const float mono : downmix) {
            ring[pos] = mono;
            ring[pos + kWhisperTaps] = mono;
            pos = (pos + 1) % kWhisperTaps;
            // Only the samples that are kept get filtered: 0, 3, 6 and so on. index runs on across
            // blocks, because a block of 65,536 frames is not a multiple of three and restarting
            // would shift the spacing.
            if (index++ % 3 == 0) {
                // The oldest sample sits at pos now; h(62) meets the newest.
                const float* hist = ring.data() + pos;
                float y = 0.0f;
                for (std::size_t i = 0; i < kWhisperTaps; ++i) y += h[i] * hist[i];
                // Clamped before scaling, so a peak of 1.5 gives 32767 and does not wrap in the
                // 16-bit cast.
                const double v = std::round(static_cast<double>(std::clamp(y, -1.0f, 1.0f)) * 32767.0);
                pcm.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)));
            }
        }
        if (auto w = out.write(pcm); !w) return fail(w.error());
        frames_read += frames;
        ctx.report(static_cast<float>(0.1 * static_cast<double>(frames_read) / total), kPreparing);
        if (frames_read >= max_frames) break;
    }
    if (auto f = out.finish(); !f) return fail(f.error());
    return frames_read;
}

// Runs on the reader thread and closes fd when it is done. A read can end in the middle of a line,
// so the rest waits in pending until its newline comes.
void read_whisper_stderr(int fd, WhisperStderr& out) {
    std::string pending;
    char buf[8192];
    auto take_line = [&](std::string line) -> bool {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!bnk::json::is_valid_utf8(line)) return false;
        // Progress lines only move the percentage; kept as text they would push error messages out
        // of the last lines.
        if (auto p = progress_of(line)) {
            out.percent.store(*p);
            return true;
        }
        std::lock_guard g(out.m);
        out.last_lines.push_back(std::move(line));
        if (out.last_lines.size() > kKeptStderrLines) out.last_lines.erase(out.last_lines.begin());
        return true;
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        bool ok = true;
        for (std::size_t nl; ok && (nl = pending.find('\n')) != std::string::npos;) {
            ok = take_line(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        if (!ok) break;
    }
    ::close(fd);
}

Result<TranscribeOutcome> transcribe_take(const TranscribeJob& job, TakeAudio& audio, const JobContext& ctx) {
    const fs::path temp = job.folder / ("." + safe_file_name(job.take_name) + " whisper-in.wav");
    RemoveOnExit remove_temp{temp};
    ctx.report(0.0f, kPreparing);
    auto frames = write_whisper_input(audio, temp, ctx, job.max_frames);
    if (!frames) return fail(frames.error());
    // Cut means that the limit stopped the reading and the take goes on beyond it; a take that
    // ends exactly at the limit is not cut.
    const bool cut = *frames >= job.max_frames && audio.total_frames > *frames;
    const double duration = static_cast<double>(*frames) / 48000.0;

    fs::path base = temp;
    base.replace_extension();
    // The ending is joined as text, since replacing an extension would cut at a dot in the take's
    // name: ".a.b whisper-in" would lose ".b whisper-in".
    const fs::path result_file = fs::path(base.string() + ".json");
    // With a model that is not multilingual, or no model entry, the child is told "en" whatever
    // language the job names.
    const bool multilingual = job.model && job.model->multilingual;
    platform::SpawnOptions opts;
    opts.pipe_stderr = true;
    opts.null_stdout = true;
    opts.working_dir = job.whisper_cli.parent_path();
    auto child = platform::ChildProcess::spawn(
        job.whisper_cli,
        {"-m", job.model_file.string(), "-f", temp.string(), "-ojf", "-of", base.string(), "-pp", "-l",
         multilingual ? job.language : std::string("en"), "-t", std::to_string(job.threads)},
        opts);
    if (!child) return fail(fmt::format("Could not start whisper-cli: {}", child.error()));
    (*child)->close_stdin();
    // Shared ownership lets the reader outlive this function: a cancel detaches it and does not
    // wait for it to drain the pipe.
    auto progress = std::make_shared<WhisperStderr>();
    std::thread reader;
    const int err_fd = (*child)->take_stderr();
    // If the thread cannot start, nothing else would close the pipe or end the child, so both
    // happen here.
    try {
        reader = crash::start_thread("bnk-whisper-log", [err_fd, progress] { read_whisper_stderr(err_fd, *progress); });
    } catch (const std::system_error& e) {
        ::close(err_fd);
        (*child)->terminate();
        (*child)->wait();
        return fail(fmt::format("Could not start whisper-cli: {}", e.code().message()));
    }
    for (;;) {
        if (ctx.cancelled()) {
            (*child)->terminate();
            (*child)->wait();
            reader.detach();
            std::error_code ec;
            fs::remove(result_file, ec);
            return fail(std::string(kCancelled));
        }
        if ((*child)->has_exited()) break;
        // The child's 0 to 100 percent fills 0.1 to 0.95, after the tenth used for preparing: 50
        // gives 0.525.
        ctx.report(0.1f + 0.85f * static_cast<float>(progress->percent.load()) / 100.0f, kTranscribing);
        platform::clock().sleep_for(std::chrono::milliseconds(100));
    }
    // Once the reader is joined nothing else touches last_lines, so it can be read below without
    // its lock.
    reader.join();
    const int status = (*child)->exit_status();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string lines;
        for (const auto& l : progress->last_lines) lines += (lines.empty() ? "" : " / ") + l;
        std::error_code ec;
        fs::remove(result_file, ec);
        return fail(fmt::format("whisper-cli stopped ({}): {}", exit_text(status), lines));
    }
    std::string text;
    {
        std::ifstream in(result_file, std::ios::binary);
        if (!in) return fail(fmt::format("whisper-cli wrote no result: {}", std::strerror(errno)));
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return fail(fmt::format("whisper-cli wrote no result: {}", std::strerror(errno)));
    }
    {
        std::error_code ec;
        fs::remove(result_file, ec);
    }
    json parsed;
    try {
        parsed = json::parse(text);
    } catch (const json::exception& e) {
        return fail(fmt::format("whisper-cli's result is not JSON: {}", e.what()));
    }
    auto output = parse_whisper_output(parsed);
    if (!output) return fail(output.error());
    // The last test for a cancel before the transcript is written; leaving here keeps an earlier
    // one as it is.
    if (auto c = ctx.check_cancelled(); !c) return fail(c.error());

    TranscribeOutcome out;
    Transcript& t = out.transcript;
    t.fillers = mark_fillers(output->segments);
    t.suggestions = suggest_chapters(output->segments);
    // Chapters from an earlier transcript are carried over, so transcribing again does not drop
    // them; new suggestions stay in their own list.
    if (auto previous = read_transcript(job.folder, job.take_name)) t.chapters = std::move(previous->chapters);
    t.engine = fmt::format("whisper.cpp {} {}", job.whisper_version, job.model ? job.model->id : "");
    t.language = output->language;
    t.source = job.audio_file.has_filename() ? settings::path_text(job.audio_file.filename()) : std::string();
    t.createdAt = settings::local_rfc3339(platform::clock().system_now());
    t.durationS = duration;
    // Moved only now, because the fillers and suggestions above are worked out from these
    // segments.
    t.segments = std::move(output->segments);
    ctx.report(0.97f, "Writing the transcript…");
    auto files = write_transcript(t, job.folder, job.take_name);
    if (!files) return fail(files.error());
    out.files = std::move(*files);
    out.cut = cut;
    return out;
}

Result<json> run_transcribe_job(const TranscribeJob& job, const JobContext& ctx) {
    std::error_code ec;
    // The folder must exist first, as the temporary audio file is written into it.
    fs::create_directories(job.folder, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(job.folder), ec.message()));
    auto audio = open_take_audio(job.audio_file);
    if (!audio) return fail(audio.error());
    auto done = transcribe_take(job, *audio, ctx);
    if (!done) return fail(done.error());
    const Transcript& t = done->transcript;
    std::size_t words = 0;
    for (const auto& s : t.segments) words += s.words.size();
    json v;
    v["files"] = done->files;
    v["segments"] = t.segments.size();
    v["words"] = words;
    // The trip through text gives a plain json value whichever JSON type fillers_to_value returns.
    v["fillers"] = json::parse(fillers_to_value(t.fillers).dump());
    v["suggestions"] = t.suggestions.size();
    v["language"] = t.language;
    v["engine"] = t.engine;
    // A cut take still counts as done; the note is what tells the caller that the end is missing.
    v["note"] = done->cut ? json(std::string(kTranscribeCutNote)) : json(nullptr);
    return v;
}

}  // namespace bnk::takes
