/*
 * The name joins the process id and a random number, so tests running side by side get separate
 * folders, and each folder lasts as long as its object.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with its contents.
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

namespace bnk::doctor::testing {

class TempFolder {
public:
    TempFolder() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("bnk-doctor-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // With a copy, whichever object died first would delete the folder under the other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace bnk::doctor::testing
