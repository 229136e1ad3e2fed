#pragma once
// A flood of connections from this machine for tests and benchmarks of the servers'
// admission.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "loopback_sockets.hpp"

namespace bnk::test {

// The flood and the client share one peer address of their own: so many source ports
// on it never take a port that another test on this machine is about to listen on.
inline constexpr const char* kFloodPeer = "127.0.0.2";

// Opens `idle` connections that send nothing and `slow` ones that send a header line now
// and then but never finish, as fast as it can, and holds them; it counts those the
// server closes.
class Flood {
public:
    Flood(std::uint16_t port, std::size_t idle, std::size_t slow) : port_(port) {
        for (std::size_t i = 0; i < idle + slow; ++i) conns_.push_back({-1, i >= idle});
        thread_ = std::thread([this] { run(); });
    }
    ~Flood() {
        stop_ = true;
        thread_.join();
        for (auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
    }
    bool opened() const { return opened_.load(); }
    std::size_t closed_by_server() const { return closed_.load(); }

private:
    struct Conn {
        int fd;
        bool slow;
    };
    void run() {
        for (auto& c : conns_) {
            if (stop_) return;
            c.fd = connect_from(port_, kFloodPeer);
            if (c.fd >= 0 && c.slow) send_all(c.fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        }
        opened_ = true;
        auto next_line = std::chrono::steady_clock::now();
        std::vector<pollfd> fds(conns_.size());
        while (!stop_) {
            for (std::size_t i = 0; i < conns_.size(); ++i) fds[i] = {conns_[i].fd, POLLIN, 0};
            ::poll(fds.data(), fds.size(), 20);
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                char buf[256];
                if (conns_[i].fd >= 0 && fds[i].revents != 0 && ::recv(conns_[i].fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
                    ::close(conns_[i].fd);
                    conns_[i].fd = -1;
                    ++closed_;
                }
            }
            if (std::chrono::steady_clock::now() >= next_line) {
                for (auto& c : conns_)
                    if (c.slow && c.fd >= 0) send_all(c.fd, "X-Slow: 1\r\n");
                next_line += std::chrono::milliseconds(500);
            }
        }
    }

    std::uint16_t port_;
    std::vector<Conn> conns_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> opened_{false};
    std::atomic<std::size_t> closed_{0};
};

}  // namespace bnk::test
