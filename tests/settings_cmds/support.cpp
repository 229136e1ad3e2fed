/*
 * Gives the settings command tests their surroundings: the simulated desktop of a running back
 * end, whole-file reads and writes, update signatures in minisign's format, and an HTTP server on
 * the loopback. A test signs a package, publishes it with HttpServer::set and later reads from
 * requests() what the program asked for. The server works on its own thread, one connection at a
 * time. The answers and the request log are shared with the test's thread under one mutex, so a
 * test may replace an answer while the server runs.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/sim/sim_platform.hpp"
#include "settings/start.hpp"
#include "shell/app.hpp"

namespace bnk::test {

// Needs a back end that has registered its ModuleContext; on a platform other than the simulated
// one the reference cast throws std::bad_cast.
platform::sim::SimDesktop& sim_desktop(Backend& b) {
    auto ctx = b.app().try_state<settings::ModuleContext>();
    return dynamic_cast<platform::sim::SimPlatform&>(ctx->platform()).sim_desktop();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned file_mode(const std::filesystem::path& p) {
    // Starts zeroed, so a path that stat fails on gives mode 0.
    struct stat sb{};
    ::stat(p.c_str(), &sb);
    return sb.st_mode & 0777;
}

namespace {
std::string b64(const void* data, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), static_cast<const unsigned char*>(data), n, sodium_base64_VARIANT_ORIGINAL);
    // The computed length counts the terminating NUL, which must not enter the text: 42 bytes give
    // 57, cut here to 56.
    out.resize(std::strlen(out.c_str()));
    return out;
}
}  // namespace

TestSigner::TestSigner() {
    // A repeated sodium_init returns 1, so a negative result alone is a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_, sk_);
    randombytes_buf(id_, sizeof id_);
}

std::string TestSigner::public_key_b64() const {
    // Two bytes of algorithm tag, eight of key id and 32 of public key make 42.
    unsigned char raw[42] = {'E', 'd'};
    std::memcpy(raw + 2, id_, 8);
    std::memcpy(raw + 10, pk_, 32);
    const std::string file = "untrusted comment: minisign public key\n" + b64(raw, 42) + "\n";
    // The key file is encoded as a whole, so its second line is base64 within base64.
    return b64(file.data(), file.size());
}

std::string TestSigner::sign_b64(std::string_view data, bool prehashed) const {
    // The tag tells the verifier what was signed: "ED" the 64-byte hash of the data, "Ed" the data
    // itself.
    unsigned char sig[74] = {'E', static_cast<unsigned char>(prehashed ? 'D' : 'd')};
    std::memcpy(sig + 2, id_, 8);
    if (prehashed) {
        unsigned char digest[64];
        crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
        crypto_sign_detached(sig + 10, nullptr, digest, 64, sk_);
    } else {
        crypto_sign_detached(sig + 10, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(), sk_);
    }
    const std::string comment = "timestamp:1767225600\tfile:brannock";
    // The second signature covers the first one's 64 bytes followed by the trusted comment, so
    // neither can be swapped alone.
    std::string global_msg(reinterpret_cast<const char*>(sig + 10), 64);
    global_msg += comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk_);
    const std::string file = "untrusted comment: signature from test key\n" + b64(sig, 74) + "\ntrusted comment: " +
                             comment + "\n" + b64(global, 64) + "\n";
    return b64(file.data(), file.size());
}

HttpServer::HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    // The port was left at 0, so the kernel picked a free one; it is read back here.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpServer::~HttpServer() {
    // The thread must end before the socket closes, as serve() still polls it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

std::string HttpServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::set(const std::string& path, Answer a) {
    std::lock_guard g(m_);
    answers_[path] = std::move(a);
}

std::vector<std::string> HttpServer::requests() const {
    std::lock_guard g(m_);
    return requests_;
}

void HttpServer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit brings an idle loop back to look at stop_.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp1 = req.find(' ');
        const auto sp2 = req.find(' ', sp1 + 1);
        const std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
        // Answers are looked up without the query, while the log keeps it: "/a?b=1" is logged
        // whole and answered as "/a".
        const std::string path = target.substr(0, target.find('?'));
        Answer a{404, "not found", true};
        {
            std::lock_guard g(m_);
            requests_.push_back(target);
            // Copied under the lock, so the slow writes below run without it.
            if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
        }
        std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nConnection: close\r\n";
        if (a.content_length) head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
        head += "\r\n";
        std::string out = head + a.body;
        std::size_t off = 0;
        while (off < out.size()) {
            // Several writes so that a download arrives in more than one chunk.
            const std::size_t chunk = std::min<std::size_t>(out.size() - off, 16384);
            const ssize_t n = ::write(c, out.data() + off, chunk);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::shutdown(c, SHUT_WR);
        // Waits for the client to close: closing with unread input could reset the connection and
        // cost the client the end of the answer.
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
    }
}

}  // namespace bnk::test
