#pragma once
// A fresh data folder for one test: XDG_CONFIG_HOME points into a temporary folder that
// is removed afterwards, so references.json is written there.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace bnk::test {

class ScratchHome {
public:
    ScratchHome() {
        path_ = std::filesystem::temp_directory_path() / ("bnk-assistant-" + std::to_string(::getpid()) + "-" +
                                                          std::to_string(counter()++));
        std::filesystem::create_directories(path_);
        if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_ = old;
        ::setenv("XDG_CONFIG_HOME", path_.c_str(), 1);
    }
    ~ScratchHome() {
        if (old_) ::setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
        else ::unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
    std::optional<std::string> old_;
};

}  // namespace bnk::test
