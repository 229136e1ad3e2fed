/*
 * Starts outside programs, collects their output and turns it into values a test can compare. Each
 * check goes through run_tool, which returns an exit status and both output streams; the callers
 * then parse standard output and use standard error as the explanation. Failures come back as an
 * empty optional or a message, and the error pointer may be null.
 */
#include "peer_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

extern char** environ;

namespace bnk::test_support {

namespace fs = std::filesystem;

// An empty argument list or a failed pipe leaves the status at -1, distinct from 127 for a program
// that did not start.
ToolRun run_tool(const std::vector<std::string>& argv) {
    ToolRun r;
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on 1 and
    // 2 stay open. The parent must also close its write ends after the spawn, or the reads below
    // would never see end of file.
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        r.status = 127;
        r.err = argv[0] + " could not be started (" + std::strerror(spawned) + "); scripts/setup installs it";
        return r;
    }
    // Both pipes at once: a tool that fills one while we wait on the other would stall.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished pipe has fd -1, which poll ignores. Hang-up counts as readable because
            // data may still be buffered; only a read of 0 ends the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Closes what is still open when poll failed and the loop ended early.
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A tool killed by a signal reports 128 plus its number, as shells do: signal 9 gives 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

void put_error(std::string* error, const std::string& what) {
    if (error) *error = what;
}

}  // namespace

std::optional<ProbedAudio> probe_audio(const fs::path& file, std::string* error) {
    const auto r = run_tool({"ffprobe", "-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                             "-select_streams", "a:0", file.string()});
    if (r.status != 0) {
        put_error(error, "ffprobe: " + r.err);
        return std::nullopt;
    }
    // With exceptions turned off, malformed output yields a discarded value, which the next check
    // reports as an ordinary failure.
    const auto v = nlohmann::json::parse(r.out, nullptr, false);
    if (v.is_discarded() || !v.contains("streams") || v["streams"].empty()) {
        put_error(error, "ffprobe found no audio stream: " + r.out + r.err);
        return std::nullopt;
    }
    const auto& s = v["streams"][0];
    const auto& f = v["format"];
    ProbedAudio p;
    p.format = f.value("format_name", "");
    p.codec = s.value("codec_name", "");
    // ffprobe writes the sample rate and durations as JSON strings but the channel count as a
    // number, hence the different conversions.
    p.rate = std::stoi(s.value("sample_rate", "0"));
    p.channels = s.value("channels", 0);
    p.layout = s.value("channel_layout", "");
    // The stream's own duration wins; the container's is the fallback.
    const std::string duration = s.contains("duration") ? s.value("duration", "0") : f.value("duration", "0");
    p.duration = std::stod(duration);
    // The container's tags go in first, so a stream tag with the same lower-cased key replaces the
    // container's.
    for (const auto* tags : {&f, &s})
        if (tags->contains("tags"))
            for (const auto& [k, val] : (*tags)["tags"].items())
                if (val.is_string()) p.tags[lower(k)] = val.get<std::string>();
    // A complaint fails the probe even when ffprobe exits with 0.
    if (!r.err.empty()) {
        put_error(error, "ffprobe complained: " + r.err);
        return std::nullopt;
    }
    return p;
}

std::optional<std::vector<float>> decode_with_ffmpeg(const fs::path& file, int channels, std::string* error) {
    // -xerror: any error while decoding ends the run with a failure.
    const auto r = run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-xerror", "-i", file.string(), "-map",
                             "0:a:0", "-ac", std::to_string(channels), "-f", "f32le", "-c:a", "pcm_f32le", "-"});
    if (r.status != 0 || !r.err.empty()) {
        put_error(error, "ffmpeg (status " + std::to_string(r.status) + "): " + r.err);
        return std::nullopt;
    }
    // Four bytes make one sample, and the division drops an incomplete one at the end: 10 bytes
    // give 2 samples. The vector counts samples over all channels, not frames.
    std::vector<float> samples(r.out.size() / sizeof(float));
    std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
    return samples;
}

std::optional<MeasuredLoudness> measure_with_ebur128(const fs::path& file, std::string* error) {
    // The filter's per-frame figures carry three decimals (its summary only one): the
    // last integrated reading, the largest true peak of any frame.
    const auto r = run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-v", "error", "-i", file.string(), "-af",
                             "ebur128=peak=true:metadata=1,ametadata=print:file=-", "-f", "null", "-"});
    if (r.status != 0) {
        put_error(error, "ffmpeg ebur128: " + r.err);
        return std::nullopt;
    }
    std::optional<double> integrated;
    double peak = 0.0, range = 0.0;
    bool any_peak = false;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const double value = std::strtod(line.c_str() + eq + 1, nullptr);
        // Integrated loudness and range are overwritten by each reading, so the last one stands
        // for the whole file, while the peak keeps its maximum.
        if (key == "lavfi.r128.I") integrated = value;
        if (key == "lavfi.r128.LRA") range = value;
        if (key == "lavfi.r128.true_peak") {
            peak = std::max(peak, value);
            any_peak = true;
        }
    }
    if (!integrated || !any_peak) {
        put_error(error, "ffmpeg ebur128 gave no readings: " + r.err);
        return std::nullopt;
    }
    // The peak arrives as a linear value: 0.5 becomes about -6.02 dB. The floor of 1e-12 turns
    // digital silence into -240 dB instead of minus infinity.
    return MeasuredLoudness{*integrated, 20.0 * std::log10(std::max(peak, 1e-12)), range};
}

std::string schema_errors(const fs::path& xml, const fs::path& xsd) {
    const auto r = run_tool({"xmllint", "--noout", "--schema", xsd.string(), xml.string()});
    if (r.status == 0) return {};
    return "xmllint (status " + std::to_string(r.status) + "): " + r.err + r.out;
}

fs::path peers_dir() {
    // ../shared/peers beside the checkout; a worktree one folder further down finds it
    // one folder further up.
    fs::path at = fs::path(BNK_SOURCE_ROOT).parent_path();
    // Tries at most three folders. For a root of /w/repo/trees/a these are /w/repo/trees, /w/repo
    // and /w, and the nearest match wins.
    for (int up = 0; up < 3 && !at.empty(); ++up, at = at.parent_path()) {
        // Passing an error code makes an unreadable folder count as no match instead of throwing.
        std::error_code ec;
        if (fs::is_directory(at / "shared" / "peers", ec)) return at / "shared" / "peers";
        if (at == at.root_path()) break;
    }
    // Nothing was found: the usual place is returned though it does not exist, so the caller must
    // check it.
    return fs::path(BNK_SOURCE_ROOT).parent_path() / "shared" / "peers";
}

}  // namespace bnk::test_support
