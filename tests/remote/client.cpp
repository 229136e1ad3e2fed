/*
 * Gives the tests blocking clients for a server on the loopback address: one HTTP request per
 * connection, a raw byte exchange, and a WebSocket session. Failures come back as empty or partial
 * results, false or nullopt instead of exceptions from the HTTP and WebSocket calls. A WsClient
 * must connect before it sends or reads, and its reads drive the private io_context that also
 * delivers pings. A helper at the end picks a port for a server to bind.
 */
#include "client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace bnk::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) { return {net::ip::make_address("127.0.0.1"), port}; }


bool same_name(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // The casts matter because tolower is undefined for negative char values.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// The first match wins, and a missing header looks the same as one with an empty value.
std::string HttpReply::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (same_name(k, name)) return v;
    return {};
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::string& body, const Headers& headers) {
    HttpReply out;
    try {
        net::io_context ioc;
        beast::tcp_stream stream(ioc);
        stream.expires_after(std::chrono::seconds(10));
        stream.connect(loopback(port));
        http::request<http::string_body> req(http::string_to_verb(method), target, 11);
        req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        // Runs after the default Host is set, so a caller's Host replaces it. Of two entries with
        // one name, the last remains.
        for (const auto& [k, v] : headers) req.set(k, v);
        // A method Beast has no verb for maps to unknown, so its text has to be stored separately
        // to reach the wire.
        if (http::string_to_verb(method) == http::verb::unknown) req.method_string(method);
        req.body() = body;
        // Sets Content-Length from the body, so it has to follow the body's assignment.
        req.prepare_payload();
        http::write(stream, req);
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        // 64u << 20 is 67,108,864 bytes; the parser's smaller default would turn a large reply
        // into an error.
        parser.body_limit(64u << 20);
        // A HEAD reply may announce a length without sending a body, and the parser would
        // otherwise wait for those bytes.
        if (method == "HEAD") parser.skip(true);
        http::read(stream, buf, parser);
        auto res = parser.release();
        out.status = res.result_int();
        out.body = res.body();
        for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        beast::error_code ec;
        // The reply is already complete, so the error_code overload keeps a failed shutdown from
        // throwing.
        stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    } catch (const std::exception& e) {
        if (std::getenv("BNK_TEST_DEBUG")) fprintf(stderr, "http_request: %s\n", e.what());
    }
    return out;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes, std::chrono::milliseconds wait) {
    // Plain sockets: the exchange must end at its deadline whatever the server does.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        std::size_t sent = 0;
        char buf[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // Write readiness is asked for only while bytes remain; an idle socket is nearly
            // always writable, and poll would return at once in a busy loop.
            pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            if ((p.revents & POLLOUT) && sent < bytes.size()) {
                // MSG_NOSIGNAL makes a write to a closed peer an error instead of a SIGPIPE that
                // would end the test process.
                const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n > 0) sent += static_cast<std::size_t>(n);
            }
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                // The peer's close ends the exchange, even with bytes still unsent; what arrived
                // before is returned.
                if (n <= 0) break;
                out.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return out;
}

struct WsClient::Impl {
    net::io_context ioc;
    // Declared after ioc because it is built on it and must be destroyed first.
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    std::atomic<int> pings{0};
    bool closed = false;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
WsClient::~WsClient() = default;

// refused_status is written only when the handshake fails. If the TCP connection itself fails, the
// exception path returns false and leaves it untouched.
bool WsClient::connect(std::uint16_t port, const std::string& target, const Headers& headers,
                       unsigned* refused_status) {
    try {
        beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(5));
        beast::get_lowest_layer(impl_->ws).connect(loopback(port));
        // Must be installed before the handshake, which calls it on the outgoing request. The
        // headers are captured by copy because the stream keeps the decorator.
        impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [k, v] : headers) req.set(k, v);
        }));
        websocket::response_type res;
        beast::error_code ec;
        impl_->ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
        if (ec) {
            // Ask again as plain HTTP to learn the refusal's status.
            if (refused_status) {
                // The second request uses its own connection, so a server sees a refused attempt
                // twice.
                Headers h = headers;
                h.emplace_back("Connection", "Upgrade");
                h.emplace_back("Upgrade", "websocket");
                h.emplace_back("Sec-WebSocket-Version", "13");
                h.emplace_back("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
                *refused_status = http_request(port, "GET", target, {}, h).status;
            }
            return false;
        }
        // The connect's limit ends here: each read sets its own wait.
        beast::get_lowest_layer(impl_->ws).expires_never();
        // Beast calls this while a read is processing frames, so pings() doesn't advance between
        // reads.
        impl_->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) ++impl_->pings;
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void WsClient::send(const std::string& text) {
    beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(5));
    impl_->ws.text(true);
    beast::error_code ec;
    impl_->ws.write(net::buffer(text), ec);
}

void WsClient::send_binary(const std::string& bytes) {
    beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(5));
    impl_->ws.binary(true);
    beast::error_code ec;
    impl_->ws.write(net::buffer(bytes), ec);
}

// Returns one whole message, text or binary alike. A timeout, an error and the peer's close all
// give nullopt and set closed, after which further calls return at once.
std::optional<std::string> WsClient::read(std::chrono::milliseconds timeout) {
    if (impl_->closed) return std::nullopt;
    // async_read appends to the buffer, so the previous message has to be dropped first.
    impl_->buffer.consume(impl_->buffer.size());
    std::optional<beast::error_code> result;
    impl_->ws.async_read(impl_->buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    // A context that ran out of work stays stopped, and without the restart run_for would return
    // immediately.
    impl_->ioc.restart();
    impl_->ioc.run_for(timeout);
    if (!result) {
        // Nothing in time: the connection is given up.
        beast::get_lowest_layer(impl_->ws).close();
        // Closing the socket cancels the pending read, but its handler still refers to result on
        // this stack frame, so it has to run before the function returns.
        impl_->ioc.restart();
        impl_->ioc.run();
        impl_->closed = true;
        return std::nullopt;
    }
    if (*result) {
        impl_->closed = true;
        return std::nullopt;
    }
    return beast::buffers_to_string(impl_->buffer.data());
}

int WsClient::pings() const { return impl_->pings.load(); }
// Reports what read() found; close() below doesn't set the flag.
bool WsClient::closed() const { return impl_->closed; }

void WsClient::close() {
    beast::error_code ec;
    beast::get_lowest_layer(impl_->ws).expires_after(std::chrono::seconds(2));
    impl_->ws.close(websocket::close_code::normal, ec);
}

// A port merely found free and let go can be taken by another test (its own pick of a
// free port, an outgoing connection) before the server binds it. The port's one
// connection is closed from the listening side first, which leaves that side in
// TIME_WAIT for a minute: the kernel's choice of a free port passes over it, and a bind
// with SO_REUSEADDR (every listener of the program's) takes it.
std::uint16_t free_port() {
    net::io_context ioc;
    tcp::acceptor a(ioc, loopback(0));  // SO_REUSEADDR, which the accepted end inherits
    const auto port = a.local_endpoint().port();
    tcp::socket c(ioc);
    // The kernel completes this from the listen backlog, so one thread can connect first and
    // accept afterwards.
    c.connect(loopback(port));
    a.accept().close();
    char byte = 0;
    beast::error_code ec;
    // Waits for the end of stream before c is destroyed, so the accepted side is surely the first
    // to close and the one left in TIME_WAIT.
    c.read_some(net::buffer(&byte, 1), ec);  // the listening side's end
    return port;
}

}  // namespace bnk::test
