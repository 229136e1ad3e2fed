#pragma once
// A small loopback HTTP and WebSocket client for the server tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bnk::test {

struct HttpReply {
    unsigned status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(const std::string& name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request on a fresh connection to 127.0.0.1:port; status 0 when the connection failed.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body = {}, const Headers& headers = {});
// Raw bytes in, whatever comes back until the server closes or `wait` passes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

class WsClient {
public:
    WsClient();
    ~WsClient();
    // The upgrade; false with the HTTP status when it is refused.
    bool connect(std::uint16_t port, const std::string& target, const Headers& headers = {},
                 unsigned* refused_status = nullptr);
    void send(const std::string& text);
    void send_binary(const std::string& bytes);
    // The next text message; none on timeout or when the connection ended.
    std::optional<std::string> read(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    // Pings received from the server so far.
    int pings() const;
    // Whether the server closed the connection (a Close frame or the end of the stream).
    bool closed() const;
    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 for a server the test starts, kept from every other pick of a free
// port until that server binds it (see free_port in client.cpp).
std::uint16_t free_port();

}  // namespace bnk::test
