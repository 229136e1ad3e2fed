#pragma once
// Peers the lights tests start on this machine: a UDP socket (OSC targets, Govee lamps)
// and a small HTTP server (a Hue bridge, a discovery service).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bnk::test {

class UdpPeer {
public:
    explicit UdpPeer(std::uint16_t port = 0);
    ~UdpPeer();
    std::uint16_t port() const { return port_; }
    // One datagram and its sender's port, or none after the wait.
    std::optional<std::pair<std::string, std::uint16_t>> receive(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));
    void send_to(std::uint16_t port, const std::string& bytes, const char* host = "127.0.0.1");
    // Everything that arrives within `wait`.
    std::vector<std::string> drain(std::chrono::milliseconds wait = std::chrono::milliseconds(150));

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

struct HttpRequest {
    std::string method, path, body, content_type;
};

class HttpPeer {
public:
    using Handler = std::function<std::pair<int, std::string>(const HttpRequest&)>;
    explicit HttpPeer(Handler handler);
    ~HttpPeer();
    std::uint16_t port() const { return port_; }
    std::vector<HttpRequest> requests();

private:
    void serve();
    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<HttpRequest> requests_;
    std::thread thread_;
};

}  // namespace bnk::test
