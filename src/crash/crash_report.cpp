/*
 * Writes a text report when the process meets a fatal signal, an unhandled exception or a fatal
 * error, then saves, flushes and restores before the process ends. Installation gathers what a
 * signal handler will need into one Installed record and publishes it before the handlers are set.
 * The signal, terminate and fatal-error paths meet in write_report and after_report, with
 * t_reporting keeping a failing thread from starting a second report. The signal path works from
 * fixed buffers and values prepared earlier, then passes the signal on to its former handler.
 */
#include "crash/crash_report.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>

#include "crash/local_time.hpp"
#include "crash/logging.hpp"

namespace bnk::crash {

namespace {

// ---- async-signal-safe text helpers ----

// Text built in a fixed buffer; silently truncates.
template <std::size_t N>
class StackText {
public:
    // One byte is kept for the terminator, so n_ never exceeds N - 1 and the subtraction cannot
    // wrap. With N = 32 and 30 bytes used, a put of 5 bytes copies just 1.
    StackText& put(std::string_view s) {
        const std::size_t k = s.size() < N - 1 - n_ ? s.size() : N - 1 - n_;
        std::memcpy(buf_ + n_, s.data(), k);
        n_ += k;
        buf_[n_] = '\0';
        return *this;
    }
    // Digits come out lowest first, are padded with zeros and then reversed: 7 at width 2 is
    // collected as "70" and put as "07". The longest 64-bit value has 20 digits, which fits tmp.
    StackText& put_uint(std::uint64_t v, int width = 0) {
        char tmp[24];
        int len = 0;
        do {
            tmp[len++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (len < width && len < 20) tmp[len++] = '0';
        char out[24];
        for (int i = 0; i < len; ++i) out[i] = tmp[len - 1 - i];
        return put(std::string_view(out, static_cast<std::size_t>(len)));
    }
    StackText& put_hex(std::uintptr_t v) {
        char tmp[20];
        int len = 0;
        // The loop runs at least once, so a null address shows as "0x0".
        do {
            tmp[len++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        char out[20];
        for (int i = 0; i < len; ++i) out[i] = tmp[len - 1 - i];
        put("0x");
        return put(std::string_view(out, static_cast<std::size_t>(len)));
    }
    const char* c_str() const { return buf_; }
    std::string_view view() const { return {buf_, n_}; }

private:
    // Zeroed so that c_str() is a terminated string before anything is put.
    char buf_[N] = {};
    std::size_t n_ = 0;
};

// write may take fewer bytes than asked or be interrupted, so it is repeated until all are out.
// err is set only when false is returned.
bool write_fully(int fd, const char* p, std::size_t len, int& err) {
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Buffered writes to a descriptor that remember the first error.
class FdWriter {
public:
    explicit FdWriter(int fd) : fd_(fd) {}
    void put(std::string_view s) {
        // Text longer than the buffer goes through in pieces. After the first error the rest is
        // dropped, which lets callers put many parts and test error() once.
        while (!s.empty() && err_ == 0) {
            if (n_ == sizeof buf_) drain();
            const std::size_t room = sizeof buf_ - n_;
            const std::size_t k = s.size() < room ? s.size() : room;
            std::memcpy(buf_ + n_, s.data(), k);
            n_ += k;
            s.remove_prefix(k);
        }
    }
    // There is no destructor to do this, so the owner must drain before closing the descriptor or
    // letting anyone else write to it. The buffer is emptied even after an error.
    void drain() {
        if (err_ == 0 && n_ > 0) write_fully(fd_, buf_, n_, err_);
        n_ = 0;
    }
    int error() const { return err_; }

private:
    int fd_;
    int err_ = 0;
    char buf_[4096];
    std::size_t n_ = 0;
};

// A failure is ignored, as standard error is the last place left to report to.
void say(std::string_view s) {
    int err = 0;
    write_fully(STDERR_FILENO, s.data(), s.size(), err);
}

// strerrordesc_np returns fixed, untranslated text, where strerror may translate or build its
// result. It gives null for a number it does not know.
const char* error_text(int err) {
    const char* d = ::strerrordesc_np(err);
    return d ? d : "unknown error";
}

// Creates `path` and its missing parents. Returns 0 or the error of the deepest
// folder that could not be made.
int make_folders(const char* path) {
    // Works on a copy on the stack, cutting it at each slash in turn: "/a/b" makes "/a" and then
    // "/a/b". Starting at index 1 passes over the root slash.
    StackText<4096> p;
    p.put(path);
    char* s = const_cast<char*>(p.c_str());
    const std::size_t len = std::strlen(s);
    int last = 0;
    for (std::size_t i = 1; i <= len; ++i) {
        if (i == len || s[i] == '/') {
            const char saved = s[i];
            s[i] = '\0';
            if (::mkdir(s, 0755) == 0 || errno == EEXIST) {
                // A later success clears an earlier failure: if the deeper folder exists or could
                // be made, trouble with a parent no longer matters.
                last = 0;
            } else {
                last = errno;
            }
            s[i] = saved;
        }
    }
    if (last == 0) {
        // EEXIST is also the answer when a plain file has that name, so the result must be checked
        // to be a folder.
        struct stat st;
        if (::stat(s, &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    return last;
}

// ---- installed state ----

struct Setup {
    // The pointers own nothing. They refer to strings in Installed, or to those current_setup's
    // caller keeps, and must not outlive them. A dirfd of -1 means that reports are opened by full
    // path.
    const char* version = "unknown";
    const char* os = "";
    const char* folder = "";
    int dirfd = -1;
    char main_comm[17] = {};
    pid_t main_pid = 0;
    RecentLogLines* lines = nullptr;
};

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];

struct Installed {
    // Setup points into these strings, so they must not change once the record is published.
    std::string version, os, folder;
    std::shared_ptr<RecentLogLines> lines;
    Setup setup;
    struct sigaction previous[kSignalCount];
    std::terminate_handler previous_terminate = nullptr;
};

std::atomic<Installed*> g_installed{nullptr};  // set once, never freed
// Taken by the first installation and not given back, so later ones return false.
std::atomic<bool> g_installing{false};
std::atomic<RestoreHook> g_restore_hook{nullptr};
std::atomic<SaveHook> g_save_hook{nullptr};
// A separate stack for the handler: after a stack overflow the thread's own has no room left to
// run it.
alignas(16) char g_alt_stack[64 * 1024];

// Set on a thread while it reports, so an abort that follows (or a fault inside the
// report) goes straight to the previous handler instead of writing a second report.
thread_local bool t_reporting __attribute__((tls_model("initial-exec"))) = false;

// At most 16 bytes are read into 17, leaving room for the terminator. On failure the caller's
// buffer stays as it was, which is empty for a fresh Setup.
void read_main_comm(char (&out)[17]) {
    int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = ::read(fd, out, 16);
    ::close(fd);
    if (n <= 0) return;
    out[n] = '\0';
    // The kernel ends the name with a newline, which would spoil the comparison with the name
    // prctl returns.
    if (out[n - 1] == '\n') out[n - 1] = '\0';
}

// The name a report shows for the calling thread. Linux gives unnamed threads the
// name of the thread that created them, so a thread still carrying the process's
// initial name counts as unnamed.
void thread_label(const Setup& s, StackText<32>& out) {
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0) name[0] = '\0';
    // On Linux the main thread's id equals the process id.
    const bool is_main = static_cast<pid_t>(::syscall(SYS_gettid)) == s.main_pid;
    if (name[0] == '\0' || std::strcmp(name, s.main_comm) == 0) {
        out.put(is_main ? "main" : "unnamed");
    } else {
        out.put(name);
    }
}

void put_2(StackText<64>& t, unsigned v) { t.put_uint(v, 2); }

// RFC 3339 with offset; fraction of 0, 3, 6 or 9 digits as the value needs.
void rfc3339(const detail::CivilTime& c, StackText<64>& t) {
    t.put_uint(static_cast<std::uint64_t>(c.year), 4).put("-");
    put_2(t, c.month);
    t.put("-");
    put_2(t, c.day);
    t.put("T");
    put_2(t, c.hour);
    t.put(":");
    put_2(t, c.minute);
    t.put(":");
    put_2(t, c.second);
    if (c.nanos != 0) {
        t.put(".");
        if (c.nanos % 1'000'000 == 0) {
            t.put_uint(c.nanos / 1'000'000, 3);
        } else if (c.nanos % 1'000 == 0) {
            t.put_uint(c.nanos / 1'000, 6);
        } else {
            t.put_uint(c.nanos, 9);
        }
    }
    // The sign is written apart from the digits, so it survives when the hours are zero. An offset
    // of -12600 seconds gives "-03:30", one of -1800 gives "-00:30".
    long off = c.utc_offset_s;
    t.put(off < 0 ? "-" : "+");
    if (off < 0) off = -off;
    put_2(t, static_cast<unsigned>(off / 3600));
    t.put(":");
    put_2(t, static_cast<unsigned>(off / 60 % 60));
}

// Writes the recent lines under the ring's lock; when it stays busy, without it.
void put_recent_lines(FdWriter& w, const RecentLogLines* lines) {
    if (!lines) {
        w.put("---- last 0 log lines ----\n");
        return;
    }
    // Tries 100 times with a pause of 1 ms, about a tenth of a second in all. The crashed thread
    // may itself hold this lock, so waiting without a limit could hang the report.
    bool locked = false;
    for (int i = 0; i < 100 && !locked; ++i) {
        locked = lines->try_lock();
        if (!locked) {
            timespec ts{0, 1'000'000};
            ::nanosleep(&ts, nullptr);
        }
    }
    std::size_t count = lines->count_unlocked();
    // Without the lock the count may be read in mid-change, so it is held to the ring's size.
    if (count > RecentLogLines::kCapacity) count = RecentLogLines::kCapacity;
    StackText<64> head;
    head.put("---- last ").put_uint(count).put(" log lines ----\n");
    w.put(head.view());
    for (std::size_t i = 0; i < count; ++i) {
        w.put(lines->line_unlocked(i));
        w.put("\n");
    }
    w.drain();
    // Only when taken here; otherwise the lock still belongs to someone else.
    if (locked) lines->unlock();
}

// Steps 2 to 10 of a report: returns whether it was written. Async-signal-safe
// when `in_signal` is set.
bool write_report(const Setup& s, std::string_view message, std::string_view location, bool in_signal,
                  StackText<4096>* path_out) {
    StackText<32> thread;
    thread_label(s, thread);

    // Frames beyond 128 are left out. The array is on the stack because the heap may be what is
    // broken.
    void* frames[128];
    const int frame_count = ::backtrace(frames, 128);

    int err = make_folders(s.folder);
    StackText<4096> path;
    int fd = -1;
    // Read once, so the file name and the time line show the same instant.
    const platform::SystemTime now = platform::clock().system_now();
    const detail::CivilTime c = in_signal ? detail::local_civil_cached(now) : detail::local_civil(now);
    if (err == 0) {
        StackText<64> name;
        // A time of 14:05:07.042 ends the name with "-140507-042.txt".
        name.put("crash-").put_uint(static_cast<std::uint64_t>(c.year), 4).put_uint(c.month, 2).put_uint(c.day, 2);
        name.put("-").put_uint(c.hour, 2).put_uint(c.minute, 2).put_uint(c.second, 2);
        name.put("-").put_uint(c.nanos / 1'000'000, 3).put(".txt");
        // Built even when the file is opened through dirfd, because the full path is announced and
        // returned.
        path.put(s.folder);
        if (!path.view().ends_with('/')) path.put("/");
        path.put(name.view());
        constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
        // The descriptor opened at installation still leads to the folder if it has been renamed
        // since. The full path is the second try.
        if (s.dirfd >= 0) fd = ::openat(s.dirfd, name.c_str(), kFlags, 0644);
        if (fd < 0) fd = ::open(path.c_str(), kFlags, 0644);
        if (fd < 0) err = errno;
    }
    if (fd >= 0) {
        StackText<64> time;
        rfc3339(c, time);
        FdWriter w(fd);
        w.put("Brannock crash report\n");
        w.put("time:     ");
        w.put(time.view());
        w.put("\nversion:  ");
        w.put(s.version);
        w.put("\nos:       ");
        w.put(s.os);
        w.put("\nthread:   ");
        w.put(thread.view());
        w.put("\nlocation: ");
        w.put(location);
        w.put("\nmessage:  ");
        w.put(message);
        w.put("\n\n---- backtrace ----\n");
        // backtrace_symbols_fd writes straight to fd, past the buffer, so the header has to be out
        // first or it would land after the frames. It is used because backtrace_symbols allocates.
        w.drain();
        if (w.error() == 0) ::backtrace_symbols_fd(frames, frame_count, fd);
        if (w.error() == 0) put_recent_lines(w, s.lines);
        // The error is read after this last drain, so that a disk filling up near the end still
        // counts as a failure.
        w.drain();
        err = w.error();
        ::close(fd);
    }
    // Reached both when no file could be opened and when writing to an open one failed.
    if (err != 0) {
        StackText<512> line;
        line.put("could not write crash report: ").put(error_text(err)).put("\n");
        say(line.view());
        return false;
    }
    StackText<4200> line;
    line.put("crash report written to ").put(path.view()).put("\n");
    say(line.view());
    if (path_out) *path_out = path;
    return true;
}

// Steps 11 and 12: unsaved module files and the log reach the disk, the system's state
// is put back.
void after_report(bool in_signal) {
    // The save hook runs before the flush, so lines it logs are still flushed. It is not told
    // whether a signal is being handled, so it must be fit to run inside a handler; the restore
    // hook is told.
    if (SaveHook hook = g_save_hook.load()) hook();
    if (in_signal) {
        if (FileLogger* l = installed_file_logger()) l->try_flush(100);
    } else {
        log::flush();
    }
    if (RestoreHook hook = g_restore_hook.load()) hook(in_signal);
}

Setup current_setup(std::string& folder_keep) {
    if (const Installed* st = g_installed.load()) return st->setup;
    Setup s;
    folder_keep = logs_folder().string();
    s.folder = folder_keep.c_str();
    s.os = os_description().c_str();
    read_main_comm(s.main_comm);
    s.main_pid = ::getpid();
    s.lines = recent_log_lines().get();
    return s;
}

std::string current_exception_text() {
    const std::exception_ptr ep = std::current_exception();
    // terminate can also be called with no exception in flight, for instance by destroying a
    // joinable thread.
    if (!ep) return std::string(kNoExceptionMessage);
    try {
        // Throwing it again is how its type is found. The text is copied out, as what() belongs to
        // the exception.
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s ? s : "";
    } catch (...) {
        return std::string(kNoTextMessage);
    }
}

[[noreturn]] void on_terminate() {
    // The abort below raises SIGABRT on this same thread. With the flag set, on_signal passes it
    // on without a second report.
    if (!t_reporting) {
        t_reporting = true;
        const std::string message = current_exception_text();
        std::string keep;
        write_report(current_setup(keep), message, "unknown", false, nullptr);
        after_report(false);
    }
    if (const Installed* st = g_installed.load(); st && st->previous_terminate) st->previous_terminate();
    // Reached when there was no earlier handler, or when it returned.
    std::abort();
}

std::size_t signal_index(int sig) {
    for (std::size_t i = 0; i < kSignalCount; ++i) {
        if (kSignals[i] == sig) return i;
    }
    // Not reached for the signals installed here, as they all come from kSignals.
    return 0;
}

// The bracket is left open so that on_signal can add an address and close it: "fatal signal
// SIGSEGV (invalid memory access at 0x10)".
const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV (invalid memory access";
        case SIGBUS: return "SIGBUS (bus error";
        case SIGFPE: return "SIGFPE (arithmetic error";
        case SIGILL: return "SIGILL (illegal instruction";
        case SIGABRT: return "SIGABRT (aborted";
        default: return "unknown (";
    }
}

// Hands the signal to whoever had it before us; with no handler of their own, the
// default action ends the process once this handler returns.
void chain_signal(int sig, siginfo_t* info, void* ctx) {
    struct sigaction prev = g_installed.load()->previous[signal_index(sig)];
    // SA_SIGINFO tells which of the two handler members is the valid one.
    const bool is_func = (prev.sa_flags & SA_SIGINFO) ? prev.sa_sigaction != nullptr
                                                       : (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN);
    // The earlier handler is put back before it is called. If it returns and the faulting
    // instruction runs again, the signal goes to it directly.
    if (is_func) {
        ::sigaction(sig, &prev, nullptr);
        if (prev.sa_flags & SA_SIGINFO) {
            prev.sa_sigaction(sig, info, ctx);
        } else {
            prev.sa_handler(sig);
        }
        return;
    }
    // An earlier "ignore" ends up here too, so the process still ends after a fatal signal.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    // Pending while this handler runs (the signal is blocked); delivered on return.
    ::raise(sig);
}

void on_signal(int sig, siginfo_t* info, void* ctx) {
    const int saved_errno = errno;
    if (!t_reporting) {
        t_reporting = true;
        StackText<256> message;
        message.put("fatal signal ").put(signal_name(sig));
        // A positive si_code means that the kernel raised the signal. One sent with kill carries
        // the sender in place of an address, and an abort has no address to show.
        if (info && info->si_code > 0 && sig != SIGABRT) {
            message.put(" at ").put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
        }
        message.put(")");
        // g_installed cannot be null here, since it is set before the handler is.
        write_report(g_installed.load()->setup, message.view(), "unknown", true, nullptr);
        after_report(true);
    }
    chain_signal(sig, info, ctx);
    errno = saved_errno;
}

std::string os_release_value(const std::string& text, std::string_view key) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // The key must be followed at once by "=", so "VERSION" does not match a line starting
        // with "VERSION_ID=".
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
        std::string_view v = line.substr(key.size() + 1);
        std::string out;
        char quote = 0;
        if (!v.empty() && (v.front() == '"' || v.front() == '\'')) {
            quote = v.front();
            v.remove_prefix(1);
        }
        for (std::size_t i = 0; i < v.size(); ++i) {
            // An escaped quote does not end the value, because the backslash step below has
            // already moved past it: NAME="My \"OS\"" gives My "OS".
            if (quote && v[i] == quote) break;
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return {};
}

}  // namespace

const std::string& os_description() {
    // Worked out once and kept until exit, so current_setup may hold its c_str().
    static const std::string text = [] {
        std::string release;
        // The second path is tried only when the first cannot be opened.
        for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
            std::ifstream in(p);
            if (!in) continue;
            release.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            break;
        }
        struct utsname u{};
        const bool have_uname = ::uname(&u) == 0;
        std::string name = os_release_value(release, "NAME");
        if (name.empty()) name = have_uname ? u.sysname : "Linux";
        const std::string edition = os_release_value(release, "VARIANT");
        // Falls back from VERSION_ID to VERSION and then to the kernel's release.
        std::string version = os_release_value(release, "VERSION_ID");
        if (version.empty()) version = os_release_value(release, "VERSION");
        if (version.empty() && have_uname) version = u.release;
        std::string out = name;
        // The cast gives both list elements the same type, which the braced list needs. Empty
        // parts are skipped so that no double spaces appear.
        for (const std::string* part : {&edition, static_cast<const std::string*>(&version)}) {
            if (!part->empty()) out += " " + *part;
        }
        return out;
    }();
    return text;
}

bool install_crash_handler(std::string_view version) {
    if (g_installing.exchange(true)) return false;
    // Left allocated for good, because a signal may need it right up to the end of the process.
    auto* st = new Installed();
    st->version = std::string(version);
    st->os = os_description();
    st->folder = logs_folder().string();
    st->lines = recent_log_lines();
    st->setup.version = st->version.c_str();
    st->setup.os = st->os.c_str();
    st->setup.folder = st->folder.c_str();
    st->setup.lines = st->lines.get();
    st->setup.main_pid = ::getpid();
    read_main_comm(st->setup.main_comm);
    if (make_folders(st->folder.c_str()) == 0) {
        // O_PATH is enough for a descriptor that serves only as the base for openat.
        st->setup.dirfd = ::open(st->folder.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC);
    }
    // The first backtrace loads the unwinder (which allocates); do it now, not in a
    // signal handler. Likewise the time zone offset the handler will use.
    void* warm[4];
    ::backtrace(warm, 4);
    detail::local_civil(platform::clock().system_now());
    // Must come before the handlers are set: on_signal and chain_signal dereference it without a
    // check.
    g_installed = st;

    stack_t alt{};
    alt.ss_sp = g_alt_stack;
    alt.ss_size = sizeof g_alt_stack;
    ::sigaltstack(&alt, nullptr);

    for (std::size_t i = 0; i < kSignalCount; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = on_signal;
        // SA_ONSTACK sends the handler to the stack registered above, which sigaltstack sets for
        // the calling thread. Without SA_NODEFER the signal stays blocked while its handler runs,
        // and chain_signal counts on that.
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        ::sigaction(kSignals[i], &sa, &st->previous[i]);
    }
    st->previous_terminate = std::set_terminate(on_terminate);
    return true;
}

// Holds one hook: a new one replaces the last, and null turns it off.
void set_crash_restore_hook(RestoreHook hook) { g_restore_hook.store(hook); }

void set_crash_save_hook(SaveHook hook) { g_save_hook.store(hook); }

// Neither sets t_reporting nor runs after_report, so the caller can go on afterwards. Returns an
// empty string when the report could not be written.
std::string write_crash_report(std::string_view message, const std::source_location* where) {
    std::string location = "unknown";
    if (where) {
        location = std::string(where->file_name()) + ":" + std::to_string(where->line()) + ":" +
                   std::to_string(where->column());
    }
    std::string keep;
    StackText<4096> path;
    if (!write_report(current_setup(keep), message, location, false, &path)) return {};
    return std::string(path.view());
}

namespace {
// The standard-error line of a fatal error.
std::string fatal_line(std::string_view message, const std::source_location& where) {
    return "fatal error at " + std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
           std::to_string(where.column()) + ": " + std::string(message) + "\n";
}
}  // namespace

void fatal_error(std::string_view message, std::source_location where) {
    // A fatal error raised while this thread is already reporting goes straight to abort, so it
    // cannot recurse.
    if (!t_reporting) {
        t_reporting = true;
        write_crash_report(message, &where);
        after_report(false);
        say(fatal_line(message, where));
    }
    std::abort();
}

// _Exit runs no destructors or exit handlers and need not flush stdio, so everything that must
// reach the disk or terminal is pushed out first.
void end_after_failure(int code) {
    after_report(false);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

void fatal_exit(std::string_view message, std::source_location where) {
    // Set so that a fault while reporting is passed on instead of being reported as well. Unlike
    // fatal_error, this ends with an exit code and raises no signal.
    t_reporting = true;
    write_crash_report(message, &where);
    say(fatal_line(message, where));
    end_after_failure(kFatalExitCode);
}

}  // namespace bnk::crash
