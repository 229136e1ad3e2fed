#pragma once
// A fresh folder under the system's temporary folder, removed with its contents.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace bnk::test {

struct TempFolder {
    std::filesystem::path path;
    explicit TempFolder(const std::string& prefix = "bnk-platform") {
        std::string t = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(t.data())) path = t;
    }
    ~TempFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
};

}  // namespace bnk::test
