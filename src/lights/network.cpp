/*
 * Carries UDP datagrams, HTTP requests and multicast scans over real sockets and libcurl, and
 * turns each failure into a readable text instead of throwing it. The long-lived parts, one UDP
 * socket and one HTTP client marker, are created on first use and guarded by separate locks, so a
 * slow HTTP request does not hold up a datagram. Closing drops both, and a later call creates them
 * again. A scan shares nothing with either: it opens its own socket on a given port, sends one
 * query and gathers answers until its time is up. All calls block the calling thread.
 */
#include "lights/network.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.hpp"
#include "settings_files/files.hpp"

namespace bnk::lights {

namespace {

std::string sys_text(int err) { return settings::errno_text(err); }

// Builds the socket API's form of an address. The port is swapped to network byte order here,
// while the IP bytes are copied as they stand, so they must already be in that order. `len` is set
// to the size of the family in use and not of the whole storage, because sendto is given that
// length.
sockaddr_storage to_sockaddr(const SocketAddress& a, socklen_t& len) {
    sockaddr_storage ss{};
    if (a.ip.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(a.port);
        s6->sin6_addr = a.ip.six;
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(a.port);
        s4->sin_addr = a.ip.v4;
        len = sizeof(sockaddr_in);
    }
    return ss;
}

// The reverse of to_sockaddr, used for the senders of scan answers. Every family other than
// AF_INET6 is read as IPv4, which fits the AF_INET socket the scan receives on.
SocketAddress from_sockaddr(const sockaddr_storage& ss) {
    SocketAddress out;
    if (ss.ss_family == AF_INET6) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
        out.ip.v6 = true;
        out.ip.six = s6->sin6_addr;
        out.port = ntohs(s6->sin6_port);
    } else {
        const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
        out.ip.v4 = s4->sin_addr;
        out.port = ntohs(s4->sin_port);
    }
    return out;
}

// A bridge's largest answer (its whole configuration) is a few hundred kilobytes; a
// device that sends more is not one to keep in memory.
constexpr std::size_t kMaxAnswerBytes = 4u << 20;

// What one transfer gathers. `too_big` records that collect itself stopped the transfer, since
// curl then reports just a general write error.
struct Answer {
    std::string body;
    bool too_big = false;
};

// The write callback curl calls for each piece of the body, possibly many times per answer. The
// size is checked before the append, so the body never grows past the limit: exactly 4194304 bytes
// still pass, one more ends the transfer. Returning a count other than the one offered is how a
// callback tells curl to abort.
size_t collect(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<Answer*>(user);
    if (a->body.size() + size * n > kMaxAnswerBytes) {
        a->too_big = true;
        return 0;  // ends the transfer
    }
    a->body.append(data, size * n);
    return size * n;
}

// Accepts only characters that HTTP allows in a method name, so a space or line break cannot alter
// the request line. The range test has to come first: strchr also matches the terminating NUL of
// its list, and a zero byte is already refused by then.
bool method_token(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m) {
        if (c <= 32 || c >= 127) return false;
        if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    }
    return true;
}

// Runs curl's global set-up from its constructor. http_json holds the one instance as a
// function-local static, so the set-up happens once, before the first easy handle, even when
// several threads arrive together.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The shared client: a marker the callers take by reference; each request runs on its
// own easy handle so requests from several threads run side by side.
struct HttpClient {
    long timeout_ms = 1500;
};

class SocketNetwork final : public LightsNetwork {
public:
    // The class is final, so this virtual call from the destructor reaches the close() below.
    ~SocketNetwork() override { close(); }

    Status send_udp(const SocketAddress& to, std::string_view payload) override {
        // Held through the sendto as well as the opening, so close() on another thread cannot shut
        // the descriptor, and let its number be reused, in the middle of a send.
        std::lock_guard g(udp_m_);
        if (fd_ < 0) {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return fail("Could not open a UDP socket: " + sys_text(errno));
            // Address and port stay zero, so the system picks a free local port on all interfaces.
            sockaddr_in any{};
            any.sin_family = AF_INET;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
                // Kept before ::close, which may overwrite errno and with it the real cause.
                const int err = errno;
                ::close(fd);
                return fail("Could not open a UDP socket: " + sys_text(err));
            }
            // Stored only once the bind has worked; after a failure fd_ stays -1 and the next send
            // tries again from the start.
            fd_ = fd;
        }
        socklen_t len = 0;
        const auto ss = to_sockaddr(to, len);
        if (::sendto(fd_, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len) < 0)
            return fail(to.text() + ": " + sys_text(errno));
        return {};
    }

    Result<std::string> http_json(std::string_view method, const std::string& url,
                                  const std::optional<std::string>& body) override {
        std::shared_ptr<HttpClient> client;
        {
            // The lock covers just the fetch of the pointer. The local copy keeps the client alive
            // for this request even if close() resets the member meanwhile, and requests do not
            // wait for one another.
            std::lock_guard g(http_m_);
            if (!client_) client_ = std::make_shared<HttpClient>();
            client = client_;
        }
        if (!method_token(method)) return fail("invalid HTTP method");
        static CurlGlobal global;
        CURL* h = curl_easy_init();
        if (!h) return fail("could not create the HTTP client");
        Answer answer;
        char errbuf[CURL_ERROR_SIZE] = {};
        const std::string m(method);
        curl_slist* headers = nullptr;
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, client->timeout_ms);
        // Keeps curl from using signals for its timeouts, which is needed when transfers run on
        // several threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        // A redirect is not followed, so its 3xx status reaches the range check below and is
        // returned as a failure, for example "HTTP 302 Found".
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        // An empty string switches proxies off, including those named in environment variables, so
        // requests go straight to the host.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
        // Lets curl refuse early when the server announces a length over the limit. An answer that
        // announces none is caught by collect while it arrives, which is why both outcomes are
        // tested after the transfer.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
        if (body) {
            headers = curl_slist_append(headers, "Content-Type: application/json");
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
            // curl does not copy this data: `body` has to stay unchanged until curl_easy_perform
            // returns. The explicit size below makes curl send the bytes as counted instead of
            // stopping at a NUL. This option also selects a POST-style request, while
            // CURLOPT_CUSTOMREQUEST above still decides the method sent.
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
        } else if (m == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        }
        const CURLcode rc = curl_easy_perform(h);
        long code = 0;
        // Must be read before the handle is cleaned up. It stays 0 when no response arrived. The
        // header list is freed only now because curl uses it during the transfer.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        // Tested ahead of the general error, as an aborted write would otherwise be reported with
        // curl's own less telling text.
        if (answer.too_big || rc == CURLE_FILESIZE_EXCEEDED)
            return fail(url + ": the answer is larger than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB");
        if (rc != CURLE_OK) {
            // The buffer holds the more detailed message but can be empty, in which case the
            // generic text for the code is used.
            const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            return fail("error sending request for url (" + url + "): " + why);
        }
        if (code < 200 || code > 299) {
            const auto reason = http_reason(code);
            return fail(url + ": HTTP " + std::to_string(code) + " " +
                        (reason ? std::string(*reason) : std::string("<unknown status code>")));
        }
        return std::move(answer.body);
    }

    Result<std::vector<std::pair<SocketAddress, std::string>>> multicast_query(
        const SocketAddress& group, std::uint16_t local_port, std::string_view payload,
        std::chrono::milliseconds listen) override {
        // The membership request and the socket below are IPv4, so another family is refused
        // before anything is opened.
        if (group.ip.v6) return fail("IPv4 multicast only");
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(listen_text(local_port, errno));
        sockaddr_in any{};
        any.sin_family = AF_INET;
        // Answers are expected on this fixed port and not on a random one, so the bind fails if
        // another socket already holds it; listen_text tells the user so.
        any.sin_port = htons(local_port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
            const int err = errno;
            ::close(fd);
            return fail(listen_text(local_port, err));
        }
        // Joins the group on the system's default interface. The result is ignored on purpose of
        // the cast: the query is sent either way, and answers addressed directly to this machine
        // need no membership.
        ip_mreq mreq{};
        mreq.imr_multiaddr = group.ip.v4;
        mreq.imr_interface.s_addr = htonl(INADDR_ANY);
        (void)::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
        socklen_t len = 0;
        const auto ss = to_sockaddr(group, len);
        if (::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&ss), len) < 0) {
            const int err = errno;
            ::close(fd);
            return fail("Could not send the scan: " + sys_text(err));
        }
        std::vector<std::pair<SocketAddress, std::string>> out;
        auto& clock = platform::clock();
        // One deadline for the whole scan on a steady clock. Each answer shortens the remaining
        // wait instead of restarting it, so a chatty network cannot prolong the scan.
        const auto deadline = clock.steady_now() + listen;
        char buf[2048];
        for (;;) {
            const auto now = clock.steady_now();
            if (now >= deadline) break;
            const auto left_ns = (deadline - now).count();
            // Rounds up to whole milliseconds, because a receive timeout of zero means waiting for
            // ever. With 1 ns left, (1 + 999999) / 1000000 gives 1 ms; with 1500 ms left the
            // timeval becomes 1 s and 500000 us.
            const long ms = static_cast<long>((left_ns + 999'999) / 1'000'000);
            timeval tv{ms / 1000, (ms % 1000) * 1000};
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            sockaddr_storage from{};
            socklen_t flen = sizeof from;
            const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
            // A timeout or error ends the scan, and the answers gathered so far are still
            // returned. MSG_TRUNC makes recvfrom report the datagram's full length, so one over
            // 2048 bytes is noticed here and the string below never reads past the buffer.
            if (n < 0 || static_cast<std::size_t>(n) > sizeof buf) break;
            out.emplace_back(from_sockaddr(from), std::string(buf, static_cast<std::size_t>(n)));
        }
        ::close(fd);
        // An empty list is a success: nobody answered in time.
        return out;
    }

    bool udp_open() override {
        std::lock_guard g(udp_m_);
        return fd_ >= 0;
    }

    // Takes the two locks one after the other, never together. Setting fd_ to -1 makes a repeated
    // call harmless and lets send_udp open a new socket later.
    void close() override {
        {
            std::lock_guard g(udp_m_);
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
        std::lock_guard g(http_m_);
        client_.reset();
    }

private:
    static std::string listen_text(std::uint16_t port, int err) {
        return "Could not listen on UDP " + std::to_string(port) + " (another app may be using it): " + sys_text(err);
    }

    std::mutex udp_m_;
    int fd_ = -1;
    std::mutex http_m_;
    std::shared_ptr<HttpClient> client_;
};

}  // namespace

std::shared_ptr<LightsNetwork> make_lights_network() { return std::make_shared<SocketNetwork>(); }

// The views point at string literals, so they stay valid for the whole run. For a code without an
// entry, such as 306 or 599, http_json writes a placeholder phrase into its error text.
std::optional<std::string_view> http_reason(long code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return std::nullopt;
    }
}

}  // namespace bnk::lights
