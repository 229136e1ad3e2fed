#pragma once
// Files for a browser page, which has no native file dialogs. The page picks a file
// with the browser's own picker and sends its bytes in pieces ("dialog.upload_begin",
// "dialog.upload_chunk", "dialog.upload_end"); what the program writes for the page
// is sent back as a download ("dialog.save_target", then "dialog.download").
//
// A file handed over for one use lands in a staging folder only this user can read and
// is removed after that use ("dialog.discard"), after a download, and when the host
// ends. A file the program keeps using (a setting names it) is kept in the "files"
// folder of the application data. Only files in these two folders are ever handed out
// or removed.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "result.hpp"

namespace bnk::shell {

struct BrowserFileLimits {
    // One file, either kind.
    std::uint64_t file_bytes = 256ull << 20;
    // Everything in the staging folder at once (it is usually in memory).
    std::uint64_t staged_bytes = 512ull << 20;
    // One piece of an upload, after decoding.
    std::uint64_t chunk_bytes = 8ull << 20;
    // Uploads under way at once.
    std::size_t open_uploads = 4;
};

class BrowserFiles {
public:
    // `kept_folder` empty: the application data's "files" folder.
    explicit BrowserFiles(BrowserFileLimits limits = {}, std::filesystem::path kept_folder = {});
    ~BrowserFiles();
    BrowserFiles(const BrowserFiles&) = delete;
    BrowserFiles& operator=(const BrowserFiles&) = delete;

    // Answers one of the operations above; nothing when `op` is not one of them.
    std::optional<Result<nlohmann::json>> run(std::string_view op, const nlohmann::json& args);

    // The staging folder (empty until first used).
    std::filesystem::path staging_folder() const;

private:
    struct Upload {
        std::filesystem::path partial;
        std::filesystem::path folder;  // where the finished file goes
        std::string name;
        std::uint64_t size = 0;
        std::uint64_t received = 0;
        bool keep = false;
        int fd = -1;
    };

    Result<nlohmann::json> begin(const std::string& name, std::uint64_t size, bool keep);
    Result<nlohmann::json> chunk(const std::string& id, const std::string& data);
    Result<nlohmann::json> end(const std::string& id);
    Result<nlohmann::json> cancel(const std::string& id);
    Result<nlohmann::json> target(const std::string& name);
    Result<nlohmann::json> download(const std::string& path);
    Result<nlohmann::json> discard(const std::string& path);

    Result<std::filesystem::path> staging();
    Result<std::filesystem::path> fresh_staged_path(const std::string& name);
    Result<std::filesystem::path> kept_path_for(const Upload& u);
    std::optional<std::filesystem::path> staged_file(const std::string& path);
    std::uint64_t staged_total();
    void drop(Upload& u);

    BrowserFileLimits limits_;
    std::filesystem::path kept_;
    mutable std::mutex m_;
    std::filesystem::path staging_;
    std::map<std::string, Upload> uploads_;
    std::uint64_t next_ = 1;
};

// A plain file name from what a page offers: no folders, no control characters.
std::string plain_file_name(std::string name);

}  // namespace bnk::shell
