#include "shell/webview/browser_host.hpp"
#include "crash/threads.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "crash/log.hpp"
#include "platform/clock.hpp"
#include "shell/webview/assets.hpp"
#include "shell/webview/bridge.hpp"
#include "shell/webview/browser_files.hpp"
#include "shell/webview/manifest.hpp"
#include "shell/webview/operation_args.hpp"

namespace bnk::shell {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kTarget = "brannock_lib::shell";
// Connections served at once; more are closed as they come, so a flood can never take
// every descriptor the program has.
constexpr int kMaxConnections = 128;
// How long a connection may sit without a whole request (or a page without a message)
// before a full server closes it for a newcomer.
constexpr platform::Nanos kIdleBeforeEviction = std::chrono::seconds(3);
constexpr std::string_view kNeedLink =
    "Open the link that Brannock printed when it started: it carries this run's access token.";

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Splits "path?query" and finds one query parameter (values are never escaped by us).
struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::optional<std::string> param(std::string_view name) const {
        for (const auto& [k, v] : query)
            if (k == name) return v;
        return std::nullopt;
    }
};

Target parse_target(std::string_view t) {
    Target out;
    const auto q = t.find('?');
    out.path = std::string(t.substr(0, q));
    if (q == std::string_view::npos) return out;
    std::string_view rest = t.substr(q + 1);
    if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        const auto eq = part.find('=');
        out.query.emplace_back(std::string(part.substr(0, eq)),
                               eq == std::string_view::npos ? std::string() : std::string(part.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        if (semi == std::string_view::npos) break;
        header = header.substr(semi + 1);
    }
    return std::nullopt;
}

// Where the page goes after the token moved into its cookie: always a path of this
// server ("//host/..." would send the browser elsewhere).
std::string local_location(const Target& target) {
    std::string location = target.path;
    if (location.empty() || location.front() != '/' || (location.size() > 1 && (location[1] == '/' || location[1] == '\\')) ||
        location.find_first_of("\\\r\n") != std::string::npos)
        location = "/";
    char sep = '?';
    for (const auto& [k, v] : target.query) {
        if (k == "t") continue;
        location += sep + k + "=" + v;
        sep = '&';
    }
    return location;
}

// Out of descriptors (or memory for one): accepting again at once would only spin.
bool accept_starved(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
        return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// The browser page's stand-ins for the native file dialogs.
class BrowserOperations : public HostOperations {
public:
    bool run_operation(const std::shared_ptr<BridgeConnection>&, std::string_view op, const nlohmann::json& args,
                       OperationDone done) override {
        auto answer = files_.run(op, args);
        if (!answer) return false;
        done(std::move(*answer));
        return true;
    }

private:
    BrowserFiles files_;
};

}  // namespace

std::string random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

struct BrowserHost::Impl {
    // The open connections in the order they came, for eviction when full. Touched only
    // on the server's one thread; declared before the io_context so that sessions it
    // still holds when it goes can unlist themselves.
    struct Tracked {
        platform::SteadyTime opened;
        bool used = false;  // completed a request, or the page sent a message
        std::function<void()> close;
    };
    std::list<Tracked> tracked;
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::string token;
    std::uint16_t port = 0;
    std::string cookie_name;
    std::string csp;
    AssetTable assets;
    std::shared_ptr<App> app;
    BrowserOperations ops;
    std::unique_ptr<Bridge> bridge;
    std::atomic<bool> stopped{false};
    // Open connections (HTTP and bridge), against kMaxConnections.
    std::atomic<int> live{0};
    // Closes the oldest connection that has been idle for kIdleBeforeEviction; whether one was.
    bool evict_idle() {
        const auto now = platform::clock().steady_now();
        for (auto& t : tracked) {
            if (t.used || now - t.opened < kIdleBeforeEviction || !t.close) continue;
            t.used = true;  // never chosen twice while it closes
            t.close();
            return true;
        }
        return false;
    }
    net::steady_timer retry{ioc};
    std::chrono::milliseconds backoff{0};

    bool host_ok(std::string_view host) const {
        const std::string p = ":" + std::to_string(port);
        return host == "127.0.0.1" + p || host == "localhost" + p;
    }
    bool origin_ok(std::string_view origin) const {
        const std::string p = ":" + std::to_string(port);
        return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
    }

    void accept();
};

namespace {

// Counts one open connection for as long as it lives, and lists it for eviction.
class ConnectionSlot {
public:
    explicit ConnectionSlot(BrowserHost::Impl* host)
        : host_(host), it_(host->tracked.insert(host->tracked.end(), {platform::clock().steady_now(), false, {}})) {
        host_->live.fetch_add(1);
    }
    ~ConnectionSlot() {
        host_->tracked.erase(it_);
        host_->live.fetch_sub(1);
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    void mark_used() { it_->used = true; }
    void on_evict(std::function<void()> close) { it_->close = std::move(close); }

private:
    BrowserHost::Impl* host_;
    std::list<BrowserHost::Impl::Tracked>::iterator it_;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
    WsSession(BrowserHost::Impl* host, beast::tcp_stream&& stream)
        : host_(std::move(host)), ws_(std::move(stream)) {}

    void run(http::request<http::string_body> req, std::string label) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(16u << 20);
        auto self = shared_from_this();
        ws_.async_accept(req, [self, label = std::move(label)](beast::error_code ec) mutable {
            if (ec) return;
            self->on_open(std::move(label));
        });
    }

private:
    void on_open(std::string label) {
        std::weak_ptr<WsSession> weak = shared_from_this();
        auto exec = ws_.get_executor();
        page_ = std::make_shared<BridgeConnection>(std::move(label), true, [weak, exec](std::string text) {
            net::post(exec, [weak, text = std::move(text)]() mutable {
                if (auto s = weak.lock()) s->queue(std::move(text));
            });
        });
        host_->bridge->attach(page_);
        std::weak_ptr<WsSession> weak_self = shared_from_this();
        slot_.on_evict([weak_self] {
            if (auto s = weak_self.lock()) {
                beast::error_code ignored;
                beast::get_lowest_layer(s->ws_).socket().close(ignored);
            }
        });
        read();
    }

    void read() {
        auto self = shared_from_this();
        ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
            if (ec) return self->closed();
            self->slot_.mark_used();
            std::string text = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.consume(self->buffer_.size());
            self->host_->bridge->handle(self->page_, text);
            self->read();
        });
    }

    void queue(std::string text) {
        if (closed_) return;
        out_.push_back(std::move(text));
        if (out_.size() == 1) write();
    }

    void write() {
        auto self = shared_from_this();
        ws_.text(true);
        ws_.async_write(net::buffer(out_.front()), [self](beast::error_code ec, std::size_t) {
            if (ec) return self->closed();
            self->out_.pop_front();
            if (!self->out_.empty()) self->write();
        });
    }

    void closed() {
        if (closed_) return;
        closed_ = true;
        out_.clear();
        if (page_) {
            page_->close();
            host_->bridge->detach(page_.get());
        }
    }

    BrowserHost::Impl* host_;
    ConnectionSlot slot_{host_};
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::shared_ptr<BridgeConnection> page_;
    std::deque<std::string> out_;
    bool closed_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(BrowserHost::Impl* host, tcp::socket&& socket)
        : host_(std::move(host)), stream_(std::move(socket)) {}

    void run() {
        std::weak_ptr<HttpSession> weak = shared_from_this();
        slot_.on_evict([weak] {
            if (auto s = weak.lock()) {
                beast::error_code ignored;
                s->stream_.socket().close(ignored);
            }
        });
        read();
    }

private:
    void read() {
        req_ = {};
        stream_.expires_after(std::chrono::seconds(30));
        auto self = shared_from_this();
        http::async_read(stream_, buffer_, req_, [self](beast::error_code ec, std::size_t) {
            if (ec) return;
            self->on_request();
        });
    }

    void on_request() {
        slot_.mark_used();
        const Target target = parse_target(std::string_view(req_.target().data(), req_.target().size()));
        const std::string_view host(req_[http::field::host].data(), req_[http::field::host].size());
        if (!host_->host_ok(host)) return send_text(http::status::forbidden, "This server answers only its own address.");

        const std::string_view cookies(req_[http::field::cookie].data(), req_[http::field::cookie].size());
        const auto cookie = cookie_value(cookies, host_->cookie_name);
        const bool authorised = cookie && same_secret(*cookie, host_->token);

        if (websocket::is_upgrade(req_)) {
            const std::string_view origin(req_[http::field::origin].data(), req_[http::field::origin].size());
            if (target.path != "/bridge") return send_text(http::status::not_found, "No such bridge.");
            if (!authorised) return send_text(http::status::forbidden, kNeedLink);
            if (!host_->origin_ok(origin))
                return send_text(http::status::forbidden, "The bridge answers only the pages of this server.");
            stream_.expires_never();
            std::string label = target.param("window").value_or("main");
            std::make_shared<WsSession>(host_, std::move(stream_))->run(std::move(req_), std::move(label));
            return;
        }
        if (req_.method() != http::verb::get && req_.method() != http::verb::head)
            return send_text(http::status::method_not_allowed, "Only GET and HEAD are answered here.");

        if (auto t = target.param("t")) {
            if (!same_secret(*t, host_->token)) return send_text(http::status::forbidden, kNeedLink);
            // Keep the token as a cookie and drop it from the address bar.
            http::response<http::empty_body> res{http::status::see_other, req_.version()};
            res.set(http::field::location, local_location(target));
            res.set(http::field::set_cookie,
                    host_->cookie_name + "=" + host_->token + "; Path=/; HttpOnly; SameSite=Strict");
            res.set(http::field::cache_control, "no-store");
            res.keep_alive(req_.keep_alive());
            return send(std::move(res));
        }
        if (!authorised) return send_text(http::status::forbidden, kNeedLink);

        auto asset = serve_asset(host_->assets, target.path);
        if (!asset) return send_text(http::status::not_found, "The front-end is missing from this build.");
        http::response<http::string_body> res{http::status::ok, req_.version()};
        res.set(http::field::content_type, std::string(asset->content_type));
        res.set("Content-Security-Policy", host_->csp);
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        res.set(http::field::cache_control, "no-cache");
        const bool head = req_.method() == http::verb::head;
        res.body() = std::move(asset->body);
        res.prepare_payload();
        if (head) res.body().clear();
        res.keep_alive(req_.keep_alive());
        send(std::move(res));
    }

    void send_text(http::status status, std::string_view text) {
        http::response<http::string_body> res{status, req_.version()};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("X-Content-Type-Options", "nosniff");
        res.body() = std::string(text);
        res.prepare_payload();
        res.keep_alive(false);
        send(std::move(res));
    }

    template <class Body>
    void send(http::response<Body>&& res) {
        auto sp = std::make_shared<http::response<Body>>(std::move(res));
        auto self = shared_from_this();
        http::async_write(stream_, *sp, [self, sp](beast::error_code ec, std::size_t) {
            if (ec) return;
            if (sp->need_eof()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    BrowserHost::Impl* host_;
    ConnectionSlot slot_{host_};
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> req_;
};

}  // namespace

void BrowserHost::Impl::accept() {
    acceptor.async_accept(ioc, [self = this](beast::error_code ec, tcp::socket socket) {
        if (self->stopped.load()) return;
        if (ec && accept_starved(ec)) {
            // The connection waits in the queue; try again a little later, then less often.
            if (self->backoff.count() == 0)
                log::warn(kTarget, "shell: the browser front-end cannot accept connections: {}; waiting", ec.message());
            self->backoff = std::min<std::chrono::milliseconds>(
                std::max<std::chrono::milliseconds>(self->backoff * 2, std::chrono::milliseconds(50)),
                std::chrono::milliseconds(1000));
            self->retry.expires_after(self->backoff);
            self->retry.async_wait([self](beast::error_code wait_ec) {
                if (!wait_ec && !self->stopped.load()) self->accept();
            });
            return;
        }
        self->backoff = std::chrono::milliseconds(0);
        if (!ec) {
            if (self->live.load() >= kMaxConnections && !self->evict_idle()) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                std::make_shared<HttpSession>(self, std::move(socket))->run();
            }
        }
        self->accept();
    });
}

BrowserHost::BrowserHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserHost::~BrowserHost() { stop(); }

std::uint16_t BrowserHost::port() const { return impl_->port; }
const std::string& BrowserHost::token() const { return impl_->token; }
std::string BrowserHost::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?t=" + impl_->token;
}

void BrowserHost::stop() {
    if (impl_->stopped.exchange(true)) return;
    impl_->bridge->close_all();
    net::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        impl->ioc.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
}

void BrowserHost::deliver_event(std::string_view window, std::string_view event, std::string_view payload) {
    if (impl_->stopped.load()) return;
    impl_->bridge->deliver_event(window, event, payload);
}

Result<std::shared_ptr<BrowserHost>> BrowserHost::start(std::shared_ptr<App> app, const AppManifest& manifest,
                                                        BrowserOptions options) {
    auto impl = std::make_shared<Impl>();
    impl->app = app;
    impl->assets = manifest.assets;
    impl->token = options.token.empty() ? random_token() : options.token;
    impl->bridge = std::make_unique<Bridge>(app, impl->ops);

    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), options.port);
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(kMaxConnections, ec);
    if (ec)
        return fail("The browser front-end could not listen on 127.0.0.1 port " + std::to_string(options.port) +
                    ": " + ec.message());
    impl->port = impl->acceptor.local_endpoint().port();
    impl->cookie_name = "bnk_token_" + std::to_string(impl->port);
    const std::string p = std::to_string(impl->port);
    impl->csp = content_security_policy(impl->assets, "ws://127.0.0.1:" + p + " ws://localhost:" + p);
    impl->accept();
    impl->thread = crash::start_thread("bnk-browser", [raw = impl.get()] { raw->ioc.run(); });
    log::info(kTarget, "shell: the browser front-end listens on 127.0.0.1:{}", impl->port);
    return std::shared_ptr<BrowserHost>(new BrowserHost(std::move(impl)));
}

}  // namespace bnk::shell
