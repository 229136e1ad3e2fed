/*
 * Runs one background thread that accepts connections and answers them one at a time, while the
 * test thread steers it through a reply and two flags under one mutex. A test sets a reply, starts
 * its download, waits for the halfway point if the reply is held, then releases it. A held
 * connection keeps the thread busy, so later ones wait in the listen backlog.
 */
#pragma once
// A small HTTP server on 127.0.0.1 for download tests: one reply for every request; a
// held reply sends half its body and waits for release.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace bnk::test {

class TestServer {
public:
    struct Reply {
        int status = 200;
        std::string reason = "OK";
        std::string body;
        // When false, no Content-Length goes out and only the closing connection marks the end of
        // the body.
        bool length = true;
        bool hold = false;
    };
    TestServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address asks for port 0, so the kernel picks a free port; getsockname reads
        // it back for url().
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { loop(); });
    }
    ~TestServer() {
        // Raised before release(), so a loop woken from a held reply sees it and ends. The socket
        // is closed after the join because the loop still polls it.
        stop_ = true;
        release();
        thread_.join();
        ::close(fd_);
    }
    void set(Reply r) {
        std::lock_guard g(m_);
        reply_ = std::move(r);
        // Forgets an earlier release, which would otherwise let the next held reply straight
        // through.
        released_ = false;
    }
    void release() {
        std::lock_guard g(m_);
        released_ = true;
        cv_.notify_all();
    }
    bool wait_holding() {
        std::unique_lock l(m_);
        return cv_.wait_for(l, std::chrono::seconds(10), [&] { return holding_; });
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int requests() const { return requests_; }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms timeout lets the loop notice stop_ even when no client connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            ++requests_;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            Reply r;
            {
                std::lock_guard g(m_);
                r = reply_;
            }
            std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\nConnection: close\r\n";
            if (r.length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
            head += "\r\n";
            send_all(c, head);
            // A held body of 5 bytes goes out as 2, then 3 after release.
            const std::size_t half = r.hold ? r.body.size() / 2 : r.body.size();
            send_all(c, r.body.substr(0, half));
            if (r.hold) {
                std::unique_lock l(m_);
                holding_ = true;
                cv_.notify_all();
                cv_.wait(l, [&] { return released_; });
                holding_ = false;
                l.unlock();
                send_all(c, r.body.substr(half));
            }
            ::shutdown(c, SHUT_WR);
            ::close(c);
        }
    }
    static void send_all(int c, const std::string& s) {
        std::size_t off = 0;
        while (off < s.size()) {
            const ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::mutex m_;
    std::condition_variable cv_;
    Reply reply_;
    bool released_ = false, holding_ = false;
    std::thread thread_;
};

}  // namespace bnk::test
