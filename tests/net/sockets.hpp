#pragma once
// Plain loopback sockets for the frame's tests: connections from a chosen 127.x source
// address, raw bytes, and what the server did with them.
#include <chrono>
#include <cstdint>
#include <string>

namespace bnk::test {

// A connected socket to 127.0.0.1:port from `source` (another 127.x address is another
// peer); -1 when it could not connect.
int connect_from(std::uint16_t port, const char* source = "127.0.0.1");
bool send_all(int fd, const std::string& bytes);
// Whatever arrives until the server closes or `wait` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds wait);
// Whether the server ended the connection (within `wait`) without sending anything.
bool closed_unanswered(int fd, std::chrono::milliseconds wait);
// One "GET target" with "Connection: close" on a fresh connection; the reply's bytes.
std::string get(std::uint16_t port, const std::string& target, const char* source = "127.0.0.1",
                std::chrono::milliseconds wait = std::chrono::seconds(10));
bool answered_200(const std::string& reply);

}  // namespace bnk::test
