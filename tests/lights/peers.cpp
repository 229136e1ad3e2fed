/*
 * Gives the lights tests real sockets to talk to on the loopback address. A UDP peer works in the
 * caller's thread and polls before it reads, so a missing datagram costs only the wait. The HTTP
 * peer has one thread of its own that takes connections one after another, reads a request,
 * records it under the lock, asks the handler for the answer and closes. Both bind before their
 * constructors return, so the port can be used at once.
 */
#include "peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bnk::test {

namespace {

// The host must be a numeric IPv4 address, since inet_pton looks up no names.
sockaddr_in loopback(std::uint16_t port, const char* host = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host, &a.sin_addr);
    return a;
}

// Only useful after bind: with port 0 the kernel chooses the number there, and getsockname is how
// to learn it.
std::uint16_t bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

UdpPeer::UdpPeer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = loopback(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = bound_port(fd_);
}

UdpPeer::~UdpPeer() { ::close(fd_); }

std::optional<std::pair<std::string, std::uint16_t>> UdpPeer::receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout and a poll error both come back as none.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    char buf[8192];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    // An empty datagram gives an empty string, not none. One longer than the buffer is cut to 8192
    // bytes.
    return std::pair{std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
}

void UdpPeer::send_to(std::uint16_t port, const std::string& bytes, const char* host) {
    auto a = loopback(port, host);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The wait starts anew after each datagram, so this ends after that much silence. With 150 ms and
// arrivals at 100, 200 and 300 ms it returns all three after about 450 ms.
std::vector<std::string> UdpPeer::drain(std::chrono::milliseconds wait) {
    std::vector<std::string> out;
    while (auto d = receive(wait)) out.push_back(d->first);
    return out;
}

HttpPeer::HttpPeer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    port_ = bound_port(fd_);
    // Started last, because serve uses the socket. A client that connects before the first accept
    // waits in the listen queue.
    thread_ = std::thread([this] { serve(); });
}

HttpPeer::~HttpPeer() {
    // The flag comes before the shutdown that ends the poll, and the socket is closed only after
    // the join, so serve never polls a descriptor number that was given out again.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
}

std::vector<HttpRequest> HttpPeer::requests() {
    std::lock_guard g(m_);
    return requests_;
}

void HttpPeer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit lets the loop look at stop_ even when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string in;
        char buf[4096];
        std::size_t need = std::string::npos;
        while (true) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, static_cast<std::size_t>(n));
            const auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (need == std::string::npos) {
                std::size_t len = 0;
                // Lower-casing keeps the length, so positions found in this copy also hold in the
                // original.
                std::string lower = in.substr(0, end);
                for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                if (auto at = lower.find("content-length:"); at != std::string::npos)
                    len = std::stoul(lower.substr(at + 15));
                // Header, blank line and body: a header of 60 bytes and a content length of 12
                // need 76.
                need = end + 4 + len;
            }
            if (in.size() >= need) break;
        }
        HttpRequest r;
        const auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
        r.method = in.substr(0, sp1);
        r.path = in.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) r.body = in.substr(end + 4);
        std::string lower = in.substr(0, end);
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto at = lower.find("content-type: "); at != std::string::npos)
            r.content_type = in.substr(at + 14, lower.find("\r\n", at) - at - 14);
        {
            // Recorded before the answer goes out, so a client that has its reply finds the
            // request in requests(). The lock is released before the handler runs, so the handler
            // may call requests() itself.
            std::lock_guard g(m_);
            requests_.push_back(r);
        }
        auto [status, body] = handler_(r);
        const std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

}  // namespace bnk::test
