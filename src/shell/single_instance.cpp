/*
 * Settles at start-up which process listens on the user's Unix socket and which one passes its
 * arguments on and ends. claim() works in a fixed order: lock, try to hand over, and only if
 * nobody listens, replace the leftover socket and start a thread. That thread takes one connection
 * at a time, reads one line of JSON, answers "ok" and passes the arguments to the handler.
 * Arguments that come before set_handler() wait in pending_. The destructor wakes the thread
 * through an eventfd and joins it before it closes the descriptors.
 */
#include "shell/single_instance.hpp"
#include "log/threads.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace bnk::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr int kPeerTimeoutMs = 2000;

// A folder only this user can enter: not a link, owned by us, no rights for others.
bool private_folder(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return false;
    // The mask covers group and others: mode 0700 passes, while 0750 leaves 050 and is refused.
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int f = fd_;
        fd_ = -1;
        return f;
    }

private:
    int fd_;
};

bool fill_address(const fs::path& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    // The closing zero byte must fit too, hence >= here and the copy of size() + 1 bytes below.
    if (s.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

// Waits until fd is ready for `events` or the deadline passes.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out anew in each round, so interrupted polls do not stretch the wait. Less than
        // one whole millisecond counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        // Without MSG_NOSIGNAL, a peer that has closed its end would raise SIGPIPE, which by
        // default ends the process. A short send is normal; the next round sends the rest.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the first line feed; none on timeout, error or an oversized message.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string out;
    char buf[4096];
    for (;;) {
        if (!wait_fd(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        // Bytes after the line feed are dropped. The size is tested only when no line feed was
        // found, so the buffer can pass kMaxMessage by up to one read.
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
        if (out.size() > kMaxMessage) return std::nullopt;
    }
}

// Hands the arguments to a running instance; true when it confirmed.
bool hand_over(const sockaddr_un& addr, std::span<const std::string> args, const std::string& cwd, bool& refused) {
    refused = false;
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // These two mean that nobody listens: the socket file is a leftover or is missing. claim()
        // deletes the file on the strength of this flag, so other errors must leave it false.
        refused = errno == ECONNREFUSED || errno == ENOENT;
        return false;
    }
    nlohmann::json msg = {{"args", nlohmann::json::array()}, {"cwd", cwd}};
    for (const auto& a : args) msg["args"].push_back(a);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    // dump() escapes line feeds inside strings, so the one added here is the only one and ends the
    // message. Paths and arguments need not be UTF-8; "replace" puts in U+FFFD where the default
    // would throw.
    const std::string text = msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (!send_all(fd.get(), text, deadline)) return false;
    auto ack = read_line(fd.get(), deadline);
    return ack && *ack == "ok";
}

}  // namespace

std::optional<fs::path> SingleInstance::runtime_dir() {
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r && private_folder(r)) return fs::path(r);
    // Without a runtime folder: a private folder of our own in the temporary folder.
    fs::path dir = fs::temp_directory_path() / ("brannock-" + std::to_string(::getuid()));
    // An existing folder is no error yet, as the check below decides whether it is ours and closed
    // to others.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!private_folder(dir)) return std::nullopt;
    return dir;
}

SingleInstance::Claim SingleInstance::claim(std::string_view name, std::span<const std::string> args,
                                            const std::string& cwd) {
    Claim out;
    auto dir = runtime_dir();
    if (!dir) {
        out.note = "no private runtime folder for the single-instance socket";
        return out;
    }
    const fs::path path = *dir / (std::string(name) + "-instance.sock");
    sockaddr_un addr{};
    if (!fill_address(path, addr)) {
        out.note = "the single-instance socket path is too long: " + path.string();
        return out;
    }
    // One start at a time decides who runs, so two quick starts cannot both remove
    // each other's socket.
    const fs::path lock_path = *dir / (std::string(name) + "-instance.lock");
    // Closing this descriptor on return frees the lock, so it spans the hand-over, the unlink,
    // bind and listen. The next start then finds a socket that already takes connections.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() >= 0) {
        while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

    bool refused = false;
    if (hand_over(addr, args, cwd, refused)) {
        out.handed_over = true;
        return out;
    }
    // The socket may belong to a live instance that is only slow, so it stays in place, and this
    // process becomes neither primary nor handed over.
    if (!refused) {
        out.note = "a running instance did not answer on " + path.string();
        return out;
    }
    ::unlink(path.c_str());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.get(), 8) != 0) {
        out.note = "could not listen on " + path.string() + ": " + std::strerror(errno);
        return out;
    }
    ::chmod(path.c_str(), 0600);
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
        ::unlink(path.c_str());
        out.note = "could not create the single-instance wake-up";
        return out;
    }
    // From here on the object owns both descriptors and the socket file.
    std::shared_ptr<SingleInstance> self(new SingleInstance(path, fd.release(), wake.release()));
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) self->inode_ = st.st_ino;
    try {
        // A plain pointer is enough because the destructor joins the thread. A shared_ptr held by
        // the thread would keep the object alive, and the destructor would never run.
        self->thread_ = crash::start_thread("bnk-instance", [raw = self.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        out.note = std::string("could not start the single-instance thread: ") + e.what();
        return out;  // the destructor removes the socket
    }
    out.primary = std::move(self);
    return out;
}

SingleInstance::SingleInstance(fs::path path, int listen_fd, int wake_fd)
    : path_(std::move(path)), listen_fd_(listen_fd), wake_fd_(wake_fd) {}

SingleInstance::~SingleInstance() {
    // Nothing reads the eventfd, so it stays readable and ends run() from either of its polls. The
    // join can wait for a peer or a handler still at work, and it must not happen on the instance
    // thread, which cannot join itself.
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
    // Only our own socket goes: a later instance may have made a new one.
    struct stat st{};
    if (::stat(path_.c_str(), &st) == 0 && st.st_ino == inode_) ::unlink(path_.c_str());
}

void SingleInstance::set_handler(Handler handler) {
    std::vector<std::pair<std::vector<std::string>, std::string>> queued;
    {
        std::lock_guard g(m_);
        handler_ = std::move(handler);
        queued.swap(pending_);
    }
    for (auto& [args, cwd] : queued) deliver(std::move(args), std::move(cwd));
}

void SingleInstance::deliver(std::vector<std::string> args, std::string cwd) {
    Handler h;
    {
        std::lock_guard g(m_);
        if (!handler_) {
            pending_.emplace_back(std::move(args), std::move(cwd));
            return;
        }
        // A copy is called outside the lock, so the handler may itself call set_handler() without
        // a deadlock.
        h = handler_;
    }
    h(args, cwd);
}

void SingleInstance::run() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        // The listener is non-blocking: if the connection has gone since the poll, this returns at
        // once and the loop can still see the wake-up.
        const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) {
            // With no descriptor free, the connection stays queued and the next poll would return
            // at once. Pausing up to 100 ms keeps the loop from spinning and still notices the
            // wake-up.
            if (errno == EMFILE || errno == ENFILE) {
                pollfd w{wake_fd_, POLLIN, 0};
                if (::poll(&w, 1, 100) > 0) return;
            }
            continue;
        }
        serve(c);
        ::close(c);
    }
}

void SingleInstance::serve(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
    auto line = read_line(fd, deadline);
    if (!line) return;
    // With exceptions off, bad JSON gives a discarded value, which fails the is_object() test and
    // gets no answer.
    const auto msg = nlohmann::json::parse(*line, nullptr, false);
    if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) return;
    std::vector<std::string> args;
    for (const auto& a : msg["args"]) {
        if (!a.is_string()) return;
        args.push_back(a.get<std::string>());
    }
    std::string cwd = msg.contains("cwd") && msg["cwd"].is_string() ? msg["cwd"].get<std::string>() : std::string();
    // Confirmed before the handler runs, so a slow handler does not use up the sender's time
    // limit. "ok" therefore means received, not acted upon.
    send_all(fd, "ok\n", deadline);
    deliver(std::move(args), std::move(cwd));
}

}  // namespace bnk::shell
