#pragma once
// One running program per user: the first start listens on a socket in the user's
// runtime folder ($XDG_RUNTIME_DIR); a later start hands its arguments and working
// folder to it and ends. Only a peer of the same user is heard.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace bnk::shell {

class SingleInstance {
public:
    using Handler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

    struct Claim {
        // Set when this process is the running instance (null when it handed over,
        // or when no socket could be made; the note then says why).
        std::shared_ptr<SingleInstance> primary;
        bool handed_over = false;
        std::string note;
    };

    // `name` names the socket ("brannock" gives "brannock-instance.sock").
    static Claim claim(std::string_view name, std::span<const std::string> args, const std::string& cwd);
    // The folder the socket lives in, or none when no private folder can be had.
    static std::optional<std::filesystem::path> runtime_dir();

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Hand-overs that arrived before the handler was set are delivered to it at once.
    void set_handler(Handler handler);
    const std::filesystem::path& socket_path() const { return path_; }

private:
    SingleInstance(std::filesystem::path path, int listen_fd, int wake_fd);
    void run();
    void serve(int fd);
    void deliver(std::vector<std::string> args, std::string cwd);

    std::filesystem::path path_;
    int listen_fd_;
    int wake_fd_;
    unsigned long long inode_ = 0;
    std::mutex m_;
    Handler handler_;
    std::vector<std::pair<std::vector<std::string>, std::string>> pending_;
    std::thread thread_;
};

}  // namespace bnk::shell
