/*
 * Starts a step as a child process, through the launcher when rights are needed, and turns its
 * ending into either an exit code with bounded output or an error that tells a cancelled prompt, a
 * failed start and a missing exit code apart. The simulated variant gives scripted answers from
 * state guarded by one mutex and can run the step inside this process. Callers turn the error into
 * text with a separate function. The folder helper stands apart from the runs: it creates or
 * tightens an owner-only directory and does its checks on an open descriptor.
 */
#include "platform/elevation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <vector>

#include "log/threads.hpp"
#include "platform/child_process.hpp"
#include "platform/platform.hpp"

namespace bnk::platform {

namespace {

// pkexec's own answers: the user dismissed the prompt, or no authorization could be had
// (no agent, not allowed).
constexpr int kLauncherDismissed = 126;
constexpr int kLauncherRefused = 127;

// A program with a folder part is only tested, never searched for. Otherwise the first executable
// match in PATH order wins, and empty entries are skipped, so "/a::/b" tries /a and then /b. An
// unset PATH falls back to the two standard folders, while one set to nothing finds nothing.
std::optional<std::filesystem::path> find_on_path(const std::filesystem::path& program) {
    if (program.has_parent_path())
        return ::access(program.c_str(), X_OK) == 0 ? std::optional<std::filesystem::path>(program) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        if (dir.empty()) continue;
        auto candidate = std::filesystem::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Reads the child's output to its end, keeping at most `limit` bytes.
void read_bounded(int fd, std::size_t limit, ElevatedResult& out) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // The inner min keeps the subtraction from wrapping below zero. With a limit of 5000, a
        // first read of 4096 bytes is kept whole and a second one adds 904 and sets output_cut.
        // Reading goes on past the limit, because a child facing a full pipe would block and never
        // exit.
        const std::size_t room = limit - std::min(limit, out.output.size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(n));
        out.output.append(buf, take);
        if (take < static_cast<std::size_t>(n)) out.output_cut = true;
    }
    ::close(fd);
}

}  // namespace

// Cancellation is tested first and drops the message; the exit-code flag comes next, and with
// neither flag set the failure counts as one to start.
std::string elevation_failure_text(const std::filesystem::path& exe, const ElevationError& error) {
    if (error.cancelled) return std::string(kElevationCancelled);
    if (error.no_exit_code) return exe.string() + " ended without an exit code (" + error.message + ")";
    return "Could not start " + exe.string() + ": " + error.message;
}

std::expected<std::uint32_t, ElevationError> Elevation::run_elevated(const std::filesystem::path& exe,
                                                                     const std::vector<std::string>& args,
                                                                     bool show_window) {
    ElevatedRequest request;
    request.exe = exe;
    request.args = args;
    request.show_window = show_window;
    // Nothing is kept, though the child's output is still drained. session_only keeps its default
    // of false, so this overload asks for rights unless the process already has them.
    request.output_limit = 0;
    auto r = run_elevated(request);
    if (!r) return std::unexpected(std::move(r.error()));
    return r->exit_code;
}

LinuxElevation::LinuxElevation(std::filesystem::path launcher, std::optional<bool> privileged)
    : launcher_(std::move(launcher)), privileged_(privileged) {}

bool LinuxElevation::process_elevated() { return privileged_.value_or(::geteuid() == 0); }

std::expected<ElevatedResult, ElevationError> LinuxElevation::run_elevated(const ElevatedRequest& request) {
    // Only a step that needs rights this process lacks goes through the launcher; the same flag
    // later decides whether exit codes 126 and 127 are read as the launcher's answers.
    const bool through_launcher = !request.session_only && !process_elevated();
    std::filesystem::path program = request.exe;
    std::vector<std::string> args = request.args;
    if (through_launcher) {
        auto launcher = find_on_path(launcher_);
        if (!launcher)
            return std::unexpected(ElevationError{
                false, false, launcher_.string() + " is not installed, so no administrator rights can be asked for"});
        // pkexec's own text agent would read a password from the input meant for the step.
        args.insert(args.begin(), {"--disable-internal-agent", request.exe.string()});
        // The launcher becomes the program to start, and the real executable is now its second
        // argument, followed by the step's own arguments in their order.
        program = *launcher;
    }
    auto child = ChildProcess::spawn(program, args);
    if (!child) return std::unexpected(ElevationError{false, false, child.error()});

    // The input goes in on its own thread while the output is read here, so neither
    // side can stall the other on a full pipe. A child that never reads it ends the
    // write with a broken pipe, which its exit code explains.
    std::thread writer = crash::start_thread("bnk-elevated-in", [c = child->get(), &request] {
        if (!request.input.empty()) (void)c->write_all(request.input);
        // Closing happens even without input, so a child that reads to the end of its input gets
        // an end instead of waiting forever.
        c->close_stdin();
    });
    ElevatedResult out;
    // Returns once the child's output ends, and only then are the writer joined and the child
    // waited for. The join has to come before any return, since the thread uses the child and the
    // request by reference.
    read_bounded((*child)->take_stdout(), request.output_limit, out);
    writer.join();
    (*child)->wait();
    const int status = (*child)->exit_status();
    if (!WIFEXITED(status)) {
        const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return std::unexpected(ElevationError{false, true, "stopped by signal " + std::to_string(sig)});
    }
    out.exit_code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    // Checked only for launched runs: a step started directly may use 126 or 127 as an exit code
    // of its own, and that is passed on unchanged.
    if (through_launcher && out.exit_code == kLauncherDismissed)
        return std::unexpected(ElevationError{true, false, std::string(kElevationCancelled)});
    if (through_launcher && out.exit_code == kLauncherRefused)
        return std::unexpected(ElevationError{
            false, false, "administrator rights were not granted (no authentication agent answered, or this user may not have them)"});
    return out;
}

bool SimElevation::process_elevated() {
    std::lock_guard g(m_);
    return elevated_;
}

std::expected<ElevatedResult, ElevationError> SimElevation::run_elevated(const ElevatedRequest& request) {
    Answer answer;
    InProcessRunner runner;
    std::optional<ElevatedResult> result;
    {
        // The script is copied under the lock and the runner is called after it is released, so a
        // helper mode that asks this object something, such as process_elevated, does not
        // deadlock. The run is counted and recorded before the answer is looked at, so cancelled
        // and failed runs show up too.
        std::lock_guard g(m_);
        ++prompts_;
        runs_.push_back(request);
        answer = answer_;
        runner = runner_;
        result = result_;
    }
    if (answer == Answer::Cancel) return std::unexpected(ElevationError{true, false, std::string(kElevationCancelled)});
    if (answer == Answer::NoExitCode) return std::unexpected(ElevationError{false, true, "killed by signal 9"});
    if (answer == Answer::StartFails || (!runner && !result))
        return std::unexpected(ElevationError{false, false, "The system cannot find the file specified. (os error 2)"});
    // A scripted result takes precedence over the runner, and it is returned for RunUnelevated as
    // well as Accept. Without one, the runner learns from its second argument whether rights were
    // granted.
    if (result) return *result;
    ElevatedResult out;
    out.exit_code = runner(request.args, answer == Answer::Accept);
    return out;
}

void SimElevation::set_in_process_runner(InProcessRunner runner) {
    std::lock_guard g(m_);
    runner_ = std::move(runner);
}

void SimElevation::set_answer(Answer a) {
    std::lock_guard g(m_);
    answer_ = a;
}

void SimElevation::set_process_elevated(bool on) {
    std::lock_guard g(m_);
    elevated_ = on;
}

void SimElevation::set_result(std::optional<ElevatedResult> result) {
    std::lock_guard g(m_);
    result_ = std::move(result);
}

int SimElevation::prompts() const {
    std::lock_guard g(m_);
    return prompts_;
}

std::vector<ElevatedRequest> SimElevation::runs() const {
    std::lock_guard g(m_);
    return runs_;
}

SimElevation* sim_elevation(const std::shared_ptr<Platform>& platform) {
    if (!platform || platform->kind() != Kind::Sim) return nullptr;
    return dynamic_cast<SimElevation*>(&platform->elevation());
}

// The platform must not be null here, unlike in sim_elevation, which answers null for that.
Elevation& elevation_of(const std::shared_ptr<Platform>& platform) { return platform->elevation(); }

Status prepare_private_folder(const std::filesystem::path& folder) {
    const std::string text = folder.string();
    // An existing entry is not an error yet; the open and the checks below decide whether it is
    // acceptable.
    if (::mkdir(text.c_str(), 0700) != 0 && errno != EEXIST)
        return fail("Could not create " + text + ": " + os_error_text(errno));
    // Checked through a handle that cannot follow a link, so the checked folder is the
    // one tightened.
    const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved because the lstat below may overwrite errno. A link and a plain file can both fail
        // the open with ENOTDIR, so lstat is what tells them apart.
        const int e = errno;
        struct stat st{};
        if (::lstat(text.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return fail(text + " is a link; a private folder must be a real folder");
        if (e == ENOTDIR) return fail(text + " is not a folder");
        return fail("Could not open " + text + ": " + os_error_text(e));
    }
    struct stat st{};
    Status result;
    // Ownership is tested before the mode is changed, since a privileged process could otherwise
    // tighten a folder of another user. The mask 07777 includes the set-id and sticky bits, so
    // 02700 is reset to 0700 just as 0755 is.
    if (::fstat(fd, &st) != 0) result = fail("Could not read " + text + ": " + os_error_text(errno));
    else if (st.st_uid != ::geteuid()) result = fail(text + " belongs to another user");
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
        result = fail("Could not make " + text + " private: " + os_error_text(errno));
    ::close(fd);
    return result;
}

}  // namespace bnk::platform
