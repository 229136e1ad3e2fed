#pragma once
// Helpers of the settings command tests: the simulated desktop of a harness run,
// files on disk, a signing key for updates and a small HTTP server on the loopback.
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.hpp"

namespace bnk::platform::sim {
class SimDesktop;
}

namespace bnk::test {

platform::sim::SimDesktop& sim_desktop(Backend& b);
void write_file(const std::filesystem::path& p, std::string_view bytes);
std::string read_file(const std::filesystem::path& p);
unsigned file_mode(const std::filesystem::path& p);

// A minisign key made for the test.
class TestSigner {
public:
    TestSigner();
    // The public key as the base64 of the key file.
    std::string public_key_b64() const;
    // The .minisig text for data, base64-encoded; prehashed uses the BLAKE2b form.
    std::string sign_b64(std::string_view data, bool prehashed = true) const;

private:
    unsigned char pk_[32];
    unsigned char sk_[64];
    unsigned char id_[8];
};

// Serves fixed answers per path on 127.0.0.1 and records the requested targets.
class HttpServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool content_length = true;
    };
    HttpServer();
    ~HttpServer();
    std::string base() const;  // "http://127.0.0.1:<port>"
    void set(const std::string& path, Answer a);
    std::vector<std::string> requests() const;  // request targets with query

private:
    void serve();
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace bnk::test
