/*
 * Starts a child program over pipes, feeds its input, and kills or reaps it. spawn() creates the
 * pipes, lets posix_spawn wire them to the child's descriptors 0, 1 and 2, and keeps just the
 * parent's ends in the returned object. Descriptors are -1 when absent, closed or handed over,
 * which the close and take methods rely on. terminate(), has_exited() and wait() share reap_m_ and
 * reaped_, so the process is reaped at most once and its pid is not signalled afterwards.
 */
#include "platform/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace bnk::platform {

std::string os_error_text(int err) {
    char buf[256];
    // The returned pointer is used rather than buf, because the GNU strerror_r may return a static
    // string and leave buf untouched.
    const char* text = strerror_r(err, buf, sizeof buf);
    return std::string(text ? text : "unknown error") + " (os error " + std::to_string(err) + ")";
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::filesystem::path& exe,
                                                           const std::vector<std::string>& args,
                                                           const SpawnOptions& options) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    const auto close_all = [&] {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0) ::close(fd);
    };
    // O_CLOEXEC keeps the pipe ends out of programs started elsewhere in the process; the dup2
    // copies made for this child do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || (!options.null_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
        (options.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
        // Saved first, since the close calls may overwrite errno.
        const int e = errno;
        close_all();
        return fail(os_error_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (options.null_stdout) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    else posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (options.pipe_stderr) posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.working_dir.c_str());
    // The child starts with default signal handling and no blocked signals.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = exe.string();
    std::vector<std::string> all_args{program};
    all_args.insert(all_args.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of all_args, so that vector must be complete before this loop
    // and outlive the spawn. With args {"-v"} argv becomes {program, "-v", nullptr}.
    for (auto& a : all_args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // The parent drops its copies of the child's ends: while it held out[1], a reader of out[0]
    // would never see end of file. The -1 stops close_all from closing them twice.
    for (int* fd : {&in[0], &out[1], &err[1]})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    // posix_spawn returns the error number itself.
    if (rc != 0) {
        close_all();
        return fail(os_error_text(rc));
    }
    std::unique_ptr<ChildProcess> c(new ChildProcess());
    c->pid_ = pid;
    c->in_ = in[1];
    c->out_ = out[0];
    c->err_ = err[0];
    return c;
}

ChildProcess::~ChildProcess() {
    close_stdin();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
    (void)has_exited();
}

int ChildProcess::take_stderr() {
    const int fd = err_;
    err_ = -1;
    return fd;
}

int ChildProcess::take_stdout() {
    const int fd = out_;
    out_ = -1;
    return fd;
}

Status ChildProcess::write_all(std::string_view bytes) {
    if (in_ < 0) return fail(os_error_text(EBADF));
    // A write into a pipe whose reader is gone raises SIGPIPE: keep it pending on this
    // thread only, then take it back so the process never sees it.
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    int err = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(in_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) {
            err = EIO;
            break;
        }
        // If 4 of 10 bytes were accepted, the next pass writes the remaining 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (err == EPIPE) {
        sigset_t pending;
        sigpending(&pending);
        // This must precede restoring the mask, which would deliver a signal still pending; the
        // zero timeout keeps it from blocking.
        if (sigismember(&pending, SIGPIPE)) {
            const timespec zero{0, 0};
            (void)sigtimedwait(&pipe_set, nullptr, &zero);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) return fail(os_error_text(err));
    return {};
}

void ChildProcess::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void ChildProcess::terminate() {
    std::lock_guard g(reap_m_);
    // A reaped pid may be reused by the system, hence the check under the lock.
    if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

bool ChildProcess::has_exited() {
    std::lock_guard g(reap_m_);
    if (reaped_ || pid_ <= 0) return true;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // waitpid gives 0 while the child still runs. ECHILD means there is nothing left to reap, so
    // it counts as ended, with status 0.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        status_ = st;
    }
    return reaped_;
}

void ChildProcess::wait() {
    std::lock_guard g(reap_m_);
    if (reaped_ || pid_ <= 0) return;
    int st = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &st, 0);
        // An interrupted wait is retried; other errors end the loop and count as reaped.
        if (r == pid_ || (r < 0 && errno != EINTR)) break;
    }
    reaped_ = true;
    status_ = st;
}

}  // namespace bnk::platform
