/*
 * A background thread takes one loopback connection at a time, reads a full HTTP request, records
 * it and writes back the answer in force at that moment. The test thread sets that answer and
 * reads the record through methods that share one mutex with the serving thread. The server
 * listens from construction until destruction, and base() gives the address to hand to the client
 * under test. messages_reply() builds a JSON body that can be placed in an Answer.
 */
#pragma once
// A scripted Messages API on 127.0.0.1 for the producer's tests: it answers every request
// with the scripted status and body after an optional delay and keeps the last request.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace bnk::test {

class MessagesServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::string type = "application/json";
        int delay_ms = 0;
    };
    MessagesServer() {
        // The port in the address stays zero, so the system picks a free one and tests can run
        // side by side. getsockname() reads it back, and the thread starts last, once the socket
        // and port are set.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, the join waits until the thread no longer uses
    // the socket, and only then is it closed. A running delay or an open client connection holds
    // up the join.
    ~MessagesServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer(Answer a) {
        std::lock_guard g(m_);
        answer_ = std::move(a);
    }
    int requests() {
        std::lock_guard g(m_);
        return requests_;
    }
    std::string last_request() {
        std::lock_guard g(m_);
        return request_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an error returns to the loop condition, so a stop is noticed within
            // about 20 ms while no client is connected.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string req;
            char buf[4096];
            std::size_t want = std::string::npos;
            while (true) {
                const auto head_end = req.find("\r\n\r\n");
                if (head_end != std::string::npos && want == std::string::npos) {
                    const auto cl = req.find("Content-Length: ");
                    // The full size is the head, its 4-byte blank line and the body. With the head
                    // ending at 100 and a length of 20, that is 124 bytes. The header text is 16
                    // characters long and is matched by exact case; without it the body counts as
                    // empty.
                    want = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
                }
                if (want != std::string::npos && req.size() >= want) break;
                const ssize_t n = ::read(c, buf, sizeof buf);
                // If the client closes early or the read fails, what has arrived so far is still
                // recorded and answered.
                if (n <= 0) break;
                req.append(buf, static_cast<std::size_t>(n));
            }
            Answer a;
            {
                // The answer is copied under the lock, so the delay and the write run without it.
                // Tests can see the request while its reply is still waiting, and an answer set
                // during the delay applies to the next request.
                std::lock_guard g(m_);
                request_ = req;
                ++requests_;
                a = answer_;
            }
            if (a.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
            const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\nContent-Type: " +
                                    a.type + "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
            (void)!::write(c, out.data(), out.size());
            ::shutdown(c, SHUT_WR);
            // Reads until the client closes its side. Closing a socket with unread data can reset
            // the connection and cost the client the reply. The next connection waits until this
            // one is done.
            while (::read(c, buf, sizeof buf) > 0) {
            }
            ::close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    Answer answer_;
    std::string request_;
    int requests_ = 0;
    std::thread thread_;
};


// A Messages API answer whose one text block is `text`.
inline std::string messages_reply(const std::string& text, int in = 10, int out = 5) {
    // The extra braces around the text block make "content" an array holding one object. dump()
    // escapes the text, so quotes and line breaks in it are fine, but it throws on invalid UTF-8.
    return nlohmann::json{{"model", "m"},
                          {"stop_reason", "end_turn"},
                          {"content", {{{"type", "text"}, {"text", text}}}},
                          {"usage",
                           {{"input_tokens", in},
                            {"output_tokens", out},
                            {"cache_read_input_tokens", 1},
                            {"cache_creation_input_tokens", 2}}}}
        .dump();
}

}  // namespace bnk::test
