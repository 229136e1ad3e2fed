#pragma once
// Changes of files in a few folders, as bumps of a change watch: a thread sleeps in the
// kernel's file notifications (inotify) and bumps the watch on every entry created,
// written, moved or deleted there that the caller counts. A folder missing at the start
// is watched from the moment it appears inside the first one.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/change_watch.hpp"

namespace bnk::platform {

class FolderWatch {
public:
    // Whether a change of the entry `name` in `folders[folder]` counts; none: every one.
    // A watched folder appearing, going or being replaced always counts.
    using Counts = std::function<bool(std::size_t folder, std::string_view name)>;

    // `folders[0]` is the parent of the others. ok() is false when the notifications
    // cannot be set up (or the first folder does not exist yet): the caller then keeps
    // looking on its own period.
    FolderWatch(std::vector<std::filesystem::path> folders, ChangeWatch& target, Counts counts = {});
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    bool ok() const { return ok_; }

private:
    void run();
    // Watches each folder that has no watch yet (one missing is left for a later try).
    void add_missing();
    // Reads what the kernel has queued; true when a counted change is among it.
    bool read_events();

    std::vector<std::filesystem::path> folders_;
    std::vector<int> watches_;  // per folder, -1 while it has none
    ChangeWatch& target_;
    Counts counts_;
    int inotify_ = -1;
    int stop_ = -1;
    bool ok_ = false;
    std::thread thread_;
};

}  // namespace bnk::platform
