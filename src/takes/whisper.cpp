/*
 * Looks for a speech recogniser in three places in turn (the models folder, beside the program,
 * PATH), checks the model files by size, and gathers both into one status record. whisper_status
 * drives the rest: find_whisper_runtime picks the program, whisper_runtime_version names its
 * release, and each listed model is tested on disk. A recogniser that was not downloaded is run
 * with --version under a two-second limit, and its answer is kept in a process-wide map guarded by
 * a mutex. File tests take error codes, so a missing or unreadable file counts as not installed
 * instead of throwing.
 */
#include "takes/whisper.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <tuple>

#include "engine/dsp/voice/neural/mod.hpp"
#include "platform/child_process.hpp"
#include "platform/clock.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;

namespace {

// symlink_status looks at the entry itself and does not follow it, so a link to a regular file
// fails here, as does a missing file.
bool regular_not_link(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

// The library may be a link to its versioned file, as installed libraries are.
bool library_beside(const fs::path& bin) {
    std::error_code ec;
    // A folder that cannot be opened gives the end iterator at once, and an error while stepping
    // ends the loop; both mean "no library".
    for (fs::directory_iterator it(bin, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != "libwhisper.so" && !name.starts_with("libwhisper.so.")) continue;
        // A separate error code keeps a failed lookup of one entry from ending the whole scan,
        // which stops as soon as ec is set.
        std::error_code sec;
        if (fs::is_regular_file(it->path(), sec)) return true;
    }
    return false;
}

// The first "1.2" or "v1.2.3" token after the word "version" (or anywhere, if the word is
// missing); empty when there is none.
std::string version_in(std::string_view text) {
    const auto at = text.find("version");
    // The 7 is the length of "version". Once the word is found, numbers in front of it are no
    // longer considered.
    std::string_view rest = at == std::string_view::npos ? text : text.substr(at + 7);
    for (std::size_t i = 0; i < rest.size(); ++i) {
        std::size_t j = i;
        // Only j steps over the 'v'; i stays on it, so the returned token keeps its prefix.
        if (rest[j] == 'v' && j + 1 < rest.size()) ++j;
        if (!std::isdigit(static_cast<unsigned char>(rest[j]))) continue;
        // A token may not begin inside a word or another number: in "x86.64" the 8 follows a
        // letter, the first 6 a digit and the second 6 a dot, so nothing is taken.
        if (i > 0 && (std::isalnum(static_cast<unsigned char>(rest[i - 1])) || rest[i - 1] == '.')) continue;
        std::size_t k = j;
        bool dot = false;
        while (k < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[k])) || rest[k] == '.')) {
            dot = dot || rest[k] == '.';
            ++k;
        }
        while (k > j && rest[k - 1] == '.') --k;
        // A number without a dot is passed over: in "version: 12 v1.8.3" the 12 is skipped and
        // "v1.8.3" is returned. Dots at the end of a sentence were trimmed just above, so "1.8.3."
        // gives "1.8.3".
        if (dot) return std::string(rest.substr(i, k - i));
    }
    return {};
}

// Runs `cli --version` for at most two seconds; its output, or nothing when it failed.
std::optional<std::string> version_output(const fs::path& cli) {
    platform::SpawnOptions opts;
    // Both streams are gathered into one text, so it does not matter which of them carries the
    // version.
    opts.pipe_stderr = true;
    auto child = platform::ChildProcess::spawn(cli, {"--version"}, opts);
    if (!child) return std::nullopt;
    (*child)->close_stdin();
    const int fds[2] = {(*child)->take_stdout(), (*child)->take_stderr()};
    std::string out;
    auto& clock = platform::clock();
    // One deadline covers the whole exchange; a program that keeps trickling output cannot extend
    // it.
    const auto deadline = clock.steady_now() + std::chrono::seconds(2);
    bool open[2] = {fds[0] >= 0, fds[1] >= 0};
    // The size is tested once per round and a round reads at most 1024 bytes from each pipe, so
    // the text can reach 8191 + 2048 = 10,239 bytes.
    while ((open[0] || open[1]) && out.size() < 8192) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steady_now()).count();
        if (left <= 0) break;
        pollfd p[2];
        nfds_t n = 0;
        // Closed pipes are left out of the poll set, so slots and pipes can differ: with only
        // stderr open, p[0] holds fds[1] and which[0] is 1.
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                p[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        // Zero is a time-out and a negative value a failure; both end the reading with what has
        // arrived so far.
        if (::poll(p, n, static_cast<int>(left)) <= 0) break;
        for (nfds_t k = 0; k < n; ++k) {
            // A hang-up sets revents too. The read then returns what is left in the pipe, or 0,
            // which marks it closed.
            if (!p[k].revents) continue;
            char buf[1024];
            const ssize_t got = ::read(p[k].fd, buf, sizeof buf);
            if (got <= 0) open[which[k]] = false;
            else out.append(buf, static_cast<std::size_t>(got));
        }
    }
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    if (!(*child)->has_exited()) (*child)->terminate();
    (*child)->wait();
    const int status = (*child)->exit_status();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

std::string whisper_program_version(const fs::path& cli) {
    // Keyed by the file's identity and change time, so a rebuilt program is asked again.
    struct stat st{};
    // stat follows links, so the key describes the file a link leads to, and pointing the link at
    // another build changes the key.
    if (::stat(cli.c_str(), &st) != 0) return "unknown";
    using Key = std::tuple<std::string, dev_t, ino_t, std::int64_t, std::int64_t>;
    const Key key{cli.string(), st.st_dev, st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    static std::mutex m;
    static std::map<Key, std::string> known;
    {
        std::lock_guard g(m);
        if (auto it = known.find(key); it != known.end()) return it->second;
    }
    // Run without the lock, because it can take two seconds and would hold up lookups of other
    // programs. Two threads may both ask about a new file; they then store under the same key.
    const auto out = version_output(cli);
    std::string v = out ? version_in(*out) : std::string();
    // The "unknown" answer is stored as well, so a program that names no version is not started
    // again until its file changes.
    if (v.empty()) v = "unknown";
    std::lock_guard g(m);
    known[key] = v;
    return v;
}

// The pointer leads into the constant model table, so it stays valid for the life of the process
// and must not be freed.
const WhisperModel* find_whisper_model(std::string_view id) {
    for (const auto& m : WHISPER_MODELS)
        if (m.id == id) return &m;
    return nullptr;
}

std::optional<fs::path> whisper_models_dir() {
    auto dir = engine::voice::neural::models_dir();
    if (!dir) return std::nullopt;
    return *dir / "whisper";
}

std::optional<fs::path> whisper_cli_path() {
    auto dir = whisper_models_dir();
    if (!dir) return std::nullopt;
    return *dir / "bin" / kWhisperProgram;
}

bool whisper_runtime_installed() {
    const auto cli = whisper_cli_path();
    // The program alone is not enough: without its shared library in the same folder the download
    // counts as absent, and the search moves on to the other places.
    if (!cli || !regular_not_link(*cli)) return false;
    return library_beside(cli->parent_path());
}

std::string_view whisper_origin_name(WhisperOrigin origin) {
    switch (origin) {
        case WhisperOrigin::download: return "download";
        case WhisperOrigin::program: return "program";
        case WhisperOrigin::path: break;
    }
    return "path";
}

std::optional<WhisperRuntime> find_whisper_runtime(const platform::InstallLayout& layout) {
    // The dereference relies on the test before it, which is true only when whisper_cli_path gave
    // a value.
    if (whisper_runtime_installed()) return WhisperRuntime{*whisper_cli_path(), WhisperOrigin::download};
    // Unlike the downloaded copy, a helper or PATH program may be a link, since is_regular_file
    // follows it; it must also be executable by this user.
    auto runnable = [](const fs::path& p) {
        std::error_code ec;
        return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
    };
    // Without the program's own path there is no helper to look for (the name alone would
    // be looked up in the current folder).
    if (!layout.program.empty())
        if (fs::path own = layout.helper(kWhisperProgram); runnable(own)) return WhisperRuntime{own, WhisperOrigin::program};
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest(path);
    while (!rest.empty()) {
        // For "/usr/bin::bin:/opt/x" the loop tries /usr/bin, skips the empty entry and "bin",
        // then tries /opt/x. The last entry has no colon and empties rest, which ends the loop.
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // Only absolute folders: a relative PATH entry would run whatever the current folder holds.
        if (dir.empty() || dir.front() != '/') continue;
        if (fs::path candidate = fs::path(dir) / kWhisperProgram; runnable(candidate))
            return WhisperRuntime{candidate, WhisperOrigin::path};
    }
    return std::nullopt;
}

// For the download the version is a constant, so no process is started to learn it.
std::string whisper_runtime_version(const WhisperRuntime& runtime) {
    return runtime.origin == WhisperOrigin::download ? std::string(kWhisperRuntimeVersion)
                                                     : whisper_program_version(runtime.cli);
}

bool whisper_model_installed(const WhisperModel& model) {
    const auto dir = whisper_models_dir();
    if (!dir) return false;
    std::error_code ec;
    // Only the size is compared, not the contents. A partly fetched file differs in size and so
    // counts as not installed.
    const auto size = fs::file_size(*dir / model.file, ec);
    return !ec && size == model.bytes;
}

// Can block for about two seconds the first time it meets a recogniser that was not downloaded,
// because the version is then asked of the program itself.
WhisperStatus whisper_status(const platform::InstallLayout& layout) {
    WhisperStatus s;
    const auto runtime = find_whisper_runtime(layout);
    s.runtimeInstalled = runtime.has_value();
    if (runtime) {
        s.runtimePath = runtime->cli.string();
        s.runtimeOrigin = std::string(whisper_origin_name(runtime->origin));
    }
    // Without a recogniser, the release a download would install.
    s.runtimeVersion = runtime ? whisper_runtime_version(*runtime) : std::string(kWhisperRuntimeVersion);
    // The size of the recogniser in use; without one, what the download would fetch.
    s.runtimeBytes = kWhisperRuntimeBytes;
    if (runtime) {
        std::error_code ec;
        // This measures the program file alone, without the library beside it; 0 means the size
        // could not be read.
        const auto size = fs::file_size(runtime->cli, ec);
        s.runtimeBytes = ec ? 0 : size;
    }
    s.licence = std::string(kWhisperLicence);
    // Every model in the table gets an entry, in table order, whether installed or not, so callers
    // can also list what could be downloaded.
    for (const auto& m : WHISPER_MODELS)
        s.models.push_back({std::string(m.id), m.bytes, m.multilingual, whisper_model_installed(m), std::string(m.note)});
    return s;
}

}  // namespace bnk::takes
