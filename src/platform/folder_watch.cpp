#include "platform/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "log/threads.hpp"

namespace bnk::platform {

namespace {
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF;
}

FolderWatch::FolderWatch(std::vector<std::filesystem::path> folders, ChangeWatch& target, Counts counts)
    : folders_(std::move(folders)), watches_(folders_.size(), -1), target_(target), counts_(std::move(counts)) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || stop_ < 0 || folders_.empty()) return;
    // Without the first folder there is nothing to announce its sub-folders either.
    watches_[0] = ::inotify_add_watch(inotify_, folders_[0].c_str(), kMask);
    if (watches_[0] < 0) return;
    add_missing();
    try {
        thread_ = crash::start_thread("bnk-files", [this] { run(); });
        ok_ = true;
    } catch (const std::system_error&) {
    }
}

FolderWatch::~FolderWatch() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
}

void FolderWatch::add_missing() {
    for (std::size_t i = 0; i < folders_.size(); ++i)
        if (watches_[i] < 0) watches_[i] = ::inotify_add_watch(inotify_, folders_[i].c_str(), kMask);
}

bool FolderWatch::read_events() {
    alignas(inotify_event) char buf[4096];
    bool counted = false, appeared = false;
    for (;;) {
        const ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event ev;
            std::memcpy(&ev, buf + at, sizeof ev);
            const char* name = buf + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
            if (ev.mask & IN_Q_OVERFLOW) {
                // Events were lost: anything may have changed, a folder may have come.
                counted = appeared = true;
                continue;
            }
            const auto it = std::find(watches_.begin(), watches_.end(), ev.wd);
            if (it == watches_.end()) continue;
            const auto folder = static_cast<std::size_t>(it - watches_.begin());
            if (ev.mask & IN_IGNORED) {
                // The folder went (or was replaced): watched again once it is back.
                *it = -1;
                counted = appeared = true;
                continue;
            }
            if (ev.mask & IN_MOVE_SELF) {
                // The watch follows the folder to its new name; the name it had is watched
                // again once a folder is back there.
                (void)::inotify_rm_watch(inotify_, *it);
                *it = -1;
                counted = appeared = true;
                continue;
            }
            if (ev.mask & IN_DELETE_SELF) {
                counted = true;
                continue;
            }
            const std::string_view entry(name, ev.len ? ::strnlen(name, ev.len) : 0);
            if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) appeared = true;
            if (!counts_ || counts_(folder, entry)) counted = true;
        }
    }
    // A folder made since the start is watched from now on.
    if (appeared) add_missing();
    return counted;
}

void FolderWatch::run() {
    std::array<pollfd, 2> fds{{{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}}};
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (read_events()) target_.bump();
    }
}

}  // namespace bnk::platform
