#include "platform/folder_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>

#include "log/threads.hpp"

namespace bnk::platform {

namespace {
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF;
}

FolderWatch::FolderWatch(std::vector<std::filesystem::path> folders, ChangeWatch& target)
    : folders_(std::move(folders)), target_(target) {
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_ < 0 || stop_ < 0 || folders_.empty()) return;
    // Without the first folder there is nothing to announce its sub-folders either.
    if (::inotify_add_watch(inotify_, folders_[0].c_str(), kMask) < 0) return;
    add_watches();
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

void FolderWatch::add_watches() {
    // Adding a folder already watched only refreshes its mask; a missing one fails quietly.
    for (const auto& f : folders_) (void)::inotify_add_watch(inotify_, f.c_str(), kMask);
}

void FolderWatch::run() {
    std::array<pollfd, 2> fds{{{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}}};
    alignas(inotify_event) char buf[4096];
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        bool any = false;
        while (::read(inotify_, buf, sizeof buf) > 0) any = true;
        if (!any) continue;
        // A folder made since the start is watched from now on.
        add_watches();
        target_.bump();
    }
}

}  // namespace bnk::platform
