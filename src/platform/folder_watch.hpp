#pragma once
// Changes of files in a few folders, as bumps of a change watch: a thread sleeps in the
// kernel's file notifications (inotify) and bumps the watch on every entry created,
// written, moved or deleted there. A folder missing at the start is watched from the
// moment it appears inside the first one.
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "platform/change_watch.hpp"

namespace bnk::platform {

class FolderWatch {
public:
    // `folders[0]` is the parent of the others. ok() is false when the notifications
    // cannot be set up (or the first folder does not exist yet): the caller then keeps
    // looking on its own period.
    FolderWatch(std::vector<std::filesystem::path> folders, ChangeWatch& target);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool ok() const { return ok_; }

private:
    void run();
    void add_watches();

    std::vector<std::filesystem::path> folders_;
    ChangeWatch& target_;
    int inotify_ = -1;
    int stop_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

}  // namespace bnk::platform
