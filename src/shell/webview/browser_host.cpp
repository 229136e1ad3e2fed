/*
 * Serves the front-end to an ordinary browser over loopback HTTP and connects each page to the
 * command bridge by WebSocket. A visit starts with a link carrying the run's token; Impl::handle
 * moves the token into a cookie, and that cookie then admits the assets and the "/bridge" upgrade.
 * A BridgeSocket carries one page's messages to the Bridge and its texts back. start() has to
 * listen before it builds the rest, as the cookie name, the content policy and the host guard
 * depend on the real port. Further functions make the token and keep port and token in a private
 * file.
 */
#include "shell/webview/browser_host.hpp"

#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>

#include "json/reader_record.hpp"
#include "log/log.hpp"
#include "net/assets.hpp"
#include "net/guards.hpp"
#include "net/server.hpp"
#include "net/websocket.hpp"
#include "settings_files/files.hpp"
#include "shell/single_instance.hpp"
#include "shell/webview/assets.hpp"
#include "shell/webview/bridge.hpp"
#include "shell/webview/browser_files.hpp"
#include "shell/webview/manifest.hpp"
#include "shell/webview/operation_args.hpp"

namespace bnk::shell {

namespace {

constexpr std::string_view kTarget = "brannock_lib::shell";
// Connections served at once; past that, the one that has done least makes room, so a
// flood never takes every descriptor the program has and never keeps the page out.
constexpr std::size_t kMaxConnections = 128;
// Answers a missing cookie as well as a wrong token, so the user learns what to open.
constexpr std::string_view kNeedLink =
    "Open the link that Brannock printed when it started: it carries this run's access token.";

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

// "/a?t=12&x#top" gives the path "/a" and the pairs t=12 and x with an empty value; what follows
// "#" is dropped. Nothing is percent-decoded, so values stay as they were sent.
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

// Where the page goes after the token moved into its cookie: always a path of this
// server ("//host/..." would send the browser elsewhere).
std::string local_location(const Target& target) {
    // Browsers may read a backslash as a slash, so "/\host" is turned away like "//host". A path
    // that fails falls back to "/", and the remaining query is still added to it.
    std::string location = target.path;
    if (location.empty() || location.front() != '/' || (location.size() > 1 && (location[1] == '/' || location[1] == '\\')) ||
        location.find_first_of("\\\r\n") != std::string::npos)
        location = "/";
    char sep = '?';
    for (const auto& [k, v] : target.query) {
        // The token is left out, or it would stay in the address bar and the redirect would
        // repeat: "/?t=ab&x=1" becomes "/?x=1".
        if (k == "t") continue;
        location += sep + k + "=" + v;
        sep = '&';
    }
    return location;
}

// The browser page's stand-ins for the native file dialogs.
class BrowserOperations : public HostOperations {
public:
    // Calls `done` before returning, on the caller's thread. An operation that BrowserFiles does
    // not know returns false with `done` untouched, as the interface requires. The page is
    // ignored, so all pages share one set of staged files and upload ids.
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

// A refusal that ends the connection.
net::HttpResponse refusal(unsigned status, std::string_view text) {
    auto r = net::text_response(status, std::string(text));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.close = true;
    return r;
}

}  // namespace

// 32 bytes from the system's random source become 64 lower-case hex digits, the form is_token()
// accepts; the byte 0xa7 adds "a7". A short or interrupted read goes round again for the rest.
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

bool is_token(std::string_view text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Answers nothing when XDG_RUNTIME_DIR is unset or empty, or when runtime_dir() settled on another
// folder.
std::optional<std::filesystem::path> kept_address_path() {
    // Only the user's own runtime folder, which ends with the session: the token is never
    // left in a folder that backups and copies of the settings take along.
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run)
        if (auto dir = SingleInstance::runtime_dir(); dir && *dir == std::filesystem::path(run))
            return *dir / "brannock-browser.json";
    return std::nullopt;
}

// brannock-browser.json: both members, from an object (the test harness reads it too).
const json::RecordDesc<KeptAddress>& record_descriptor(std::type_identity<KeptAddress>) {
    static const json::FieldDesc<KeptAddress> fields[] = {
        json::field<&KeptAddress::port>("port", json::Presence::Required),
        json::field<&KeptAddress::token>("token", json::Presence::Required),
    };
    static const json::RecordDesc<KeptAddress> desc{"struct KeptAddress", "", [] { return KeptAddress{}; }, fields,
                                                    json::Forms::ObjectOnly};
    return desc;
}

std::optional<KeptAddress> read_kept_address(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link in the file's place, and O_NONBLOCK keeps a pipe from blocking the
    // open. The checks below use the open descriptor, so the file that is checked is the file that
    // is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::string text;
    // No permission bit may be set for group or others: mode 0600 passes, while 0640 leaves 040
    // under the mask and is refused. A refused file leaves `text` empty.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0 &&
        st.st_size <= 4096) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // The size is enforced again here, since the file may have grown after fstat; the loop
            // stops before `text` exceeds 4096 bytes.
            if (n > 0 && text.size() + static_cast<std::size_t>(n) <= sizeof buf) text.append(buf, static_cast<std::size_t>(n));
            else if (n < 0 && errno == EINTR) continue;
            else break;
        }
    } else {
        // Another user's file, or one others may read: its token is not trusted.
        log::warn(kTarget, "shell: {} is not a private file of this user; the page token is made anew", path.string());
    }
    ::close(fd);
    // With exceptions turned off, broken or empty text gives a discarded value instead of a throw.
    const auto v = nlohmann::json::parse(text, nullptr, false);
    auto address = json::Codec<KeptAddress>::value(v);
    // Port 0 is refused because binding to it means "any free port", so it cannot name a place to
    // return to.
    if (!address || address->port == 0 || !is_token(address->token)) return std::nullopt;
    return std::move(*address);
}

// Asks for owner-only access, which read_kept_address() demands before it accepts the file again.
Status keep_address(const std::filesystem::path& path, const KeptAddress& address) {
    return settings::write_json_text_atomically(path, json::record_text(address, json::Layout::Pretty) + "\n",
                                                {.owner_only = true});
}

// Members are destroyed in reverse order, and that order matters: the server, whose handler points
// back here, goes before the bridge, and the bridge goes before `ops`, to which it holds a
// reference.
struct BrowserHost::Impl {
    std::string token;
    std::shared_ptr<std::atomic<std::uint16_t>> port = std::make_shared<std::atomic<std::uint16_t>>(0);
    std::string cookie_name;
    std::string csp;
    AssetTable assets;
    std::shared_ptr<App> app;
    BrowserOperations ops;
    std::unique_ptr<Bridge> bridge;
    std::unique_ptr<net::Server> server;
    std::atomic<bool> stopped{false};

    void handle(net::HttpRequest& req, net::Router::Respond respond);
};

namespace {

// One page's bridge over its WebSocket: the bridge's texts are written in order, one at
// a time; each message of the page goes to the bridge.
class BridgeSocket : public std::enable_shared_from_this<BridgeSocket> {
public:
    BridgeSocket(BrowserHost::Impl* host, std::shared_ptr<net::WebSocket> ws) : host_(host), ws_(std::move(ws)) {}

    // Separate from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object.
    void open(std::string label) {
        std::weak_ptr<BridgeSocket> weak = shared_from_this();
        std::weak_ptr<net::WebSocket> ws = ws_;
        // The sender holds weak pointers: this socket owns `page_`, so a strong one back would
        // form a cycle that is never freed. A text sent after either object is gone is dropped.
        page_ = std::make_shared<BridgeConnection>(std::move(label), true, [weak, ws](std::string text) {
            if (auto w = ws.lock())
                w->post([weak, text = std::move(text)]() mutable {
                    if (auto s = weak.lock()) s->queue(std::move(text));
                });
        });
        host_->bridge->attach(page_);
        ws_->on_stop([weak] {
            if (auto s = weak.lock()) s->end(true);
        });
        read();
    }

private:
    void read() {
        // One read is outstanding at a time; the next starts after handle() returns, so messages
        // reach the bridge in the order they came. At the end of the connection no new read
        // starts.
        ws_->read([self = shared_from_this()](net::WebSocket::Message m) {
            if (m.end != net::WebSocket::Message::End::None) return self->end(false);
            self->ws_->mark_used();
            self->host_->bridge->handle(self->page_, m.data);
            self->read();
        });
    }

    void queue(std::string text) {
        if (closed_) return;
        out_.push_back(std::make_shared<const std::string>(std::move(text)));
        // A size of 1 means that nothing was being written. With more, a write is under way and
        // its completion picks this text up.
        if (out_.size() == 1) write();
    }

    // The front text stays in the queue until its write completes, which is how queue() can tell
    // that one is running. Popping it earlier would let two writes overlap.
    void write() {
        ws_->write(out_.front(), [self = shared_from_this()](bool ok) {
            // Ended meanwhile: what was queued is gone already.
            if (!ok || self->closed_) return self->end(false);
            self->out_.pop_front();
            if (!self->out_.empty()) self->write();
        });
    }

    // May be reached from a failed read, a failed write and a stop of the server; the flag lets
    // the first do the work. The connection is closed before it is detached, so later sends to it
    // are dropped.
    void end(bool say_close) {
        if (closed_) return;
        closed_ = true;
        out_.clear();
        page_->close();
        host_->bridge->detach(page_.get());
        if (say_close) ws_->close(std::chrono::milliseconds(200), nullptr);
    }

    BrowserHost::Impl* host_;
    std::shared_ptr<net::WebSocket> ws_;
    std::shared_ptr<BridgeConnection> page_;
    std::deque<std::shared_ptr<const std::string>> out_;
    bool closed_ = false;
};

}  // namespace

// The order of the checks matters. An upgrade is judged by cookie and origin alone; for other
// requests a "t" parameter is judged before the cookie, so a wrong token is refused even in a
// browser that already holds a valid cookie.
void BrowserHost::Impl::handle(net::HttpRequest& req, net::Router::Respond respond) {
    const Target target = parse_target(req.target);
    const std::string* cookies = req.header("Cookie");
    const auto cookie = cookies ? net::cookie_value(*cookies, cookie_name) : std::nullopt;
    const bool authorised = cookie && net::same_secret(*cookie, token);

    if (net::is_websocket_upgrade(req)) {
        if (target.path != "/bridge") return respond(refusal(404, "No such bridge."));
        if (!authorised) return respond(refusal(403, kNeedLink));
        // Browsers do not separate cookies by port, so a page from another local server could
        // bring this cookie along. The origin is therefore checked against this server's port, and
        // a request without one is refused.
        const std::string* origin = req.header("Origin");
        if (!origin || !net::is_loopback_origin(*origin, port->load()))
            return respond(refusal(403, "The bridge answers only the pages of this server."));
        net::HttpResponse up;
        up.status = 101;
        up.ws.handshake_timeout = std::chrono::seconds(30);
        up.ws.idle_timeout = std::chrono::seconds(300);
        // The label is copied out now, because `target` is gone by the time the upgrade runs. A
        // page that names no window counts as "main".
        up.upgrade = [this, label = target.param("window").value_or("main")](std::shared_ptr<net::WebSocket> ws) {
            std::make_shared<BridgeSocket>(this, std::move(ws))->open(label);
        };
        return respond(std::move(up));
    }
    if (req.method != "GET" && req.method != "HEAD")
        return respond(refusal(405, "Only GET and HEAD are answered here."));

    if (auto t = target.param("t")) {
        if (!net::same_secret(*t, token)) return respond(refusal(403, kNeedLink));
        // Keep the token as a cookie and drop it from the address bar.
        net::HttpResponse res;
        // Status 303 makes the browser fetch the new location with GET, this time with the cookie.
        res.status = 303;
        res.headers.emplace_back("Location", local_location(target));
        // HttpOnly hides the token from page scripts, and SameSite=Strict keeps browsers from
        // sending it with requests that other sites start.
        res.headers.emplace_back("Set-Cookie", cookie_name + "=" + token + "; Path=/; HttpOnly; SameSite=Strict");
        res.headers.emplace_back("Cache-Control", "no-store");
        return respond(std::move(res));
    }
    if (!authorised) return respond(refusal(403, kNeedLink));

    auto asset = serve_asset(assets, target.path);
    if (!asset) return respond(refusal(404, "The front-end is missing from this build."));
    // "no-cache" lets the browser store the asset but makes it ask again before each use.
    auto res = net::file_response(asset->content_type, std::move(asset->body), "no-cache");
    res.headers.emplace_back("Content-Security-Policy", csp);
    res.headers.emplace_back("Referrer-Policy", "no-referrer");
    respond(std::move(res));
}

BrowserHost::BrowserHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserHost::~BrowserHost() { stop(); }

std::uint16_t BrowserHost::port() const { return impl_->port->load(); }
const std::string& BrowserHost::token() const { return impl_->token; }
// The link contains the token, so whoever has it can open the front-end; treat the text as a
// secret.
std::string BrowserHost::url() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/?t=" + impl_->token;
}

// The exchange lets one caller through, so an explicit stop followed by the destructor works once.
// Pages are closed first, so nothing more is sent to them while the server shuts down.
void BrowserHost::stop() {
    if (impl_->stopped.exchange(true)) return;
    impl_->bridge->close_all();
    if (impl_->server) impl_->server->shutdown();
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
    // A token passed in, such as one read from the kept address, keeps earlier links and cookies
    // valid; otherwise each run makes its own.
    impl->token = options.token.empty() ? random_token() : options.token;
    impl->bridge = std::make_unique<Bridge>(app, impl->ops);

    auto listen_on = [](std::uint16_t port) { return net::Listener::open(net::SocketAddr::v4(127, 0, 0, 1, port)); };
    auto listener = listen_on(options.port);
    // If the wanted port, say 4100, cannot be had, a second try with 0 lets the system choose. A
    // request for port 0 is not retried, as it already meant any port.
    if (!listener && options.any_port_if_taken && options.port != 0) {
        log::info(kTarget, "shell: port {} is taken ({}); the browser front-end takes a free one", options.port,
                  listener.error().error.message());
        listener = listen_on(0);
    }
    if (!listener)
        return fail("The browser front-end could not listen on 127.0.0.1 port " + std::to_string(options.port) +
                    ": " + listener.error().error.message());
    // Read back from the listener, since the requested number may have been 0 or replaced by the
    // fallback.
    const std::uint16_t port = listener->local_address().port;
    impl->port->store(port);
    // Cookies are shared between the ports of one host, so the port in the name keeps two running
    // instances from overwriting each other's token.
    impl->cookie_name = "bnk_token_" + std::to_string(port);
    const std::string p = std::to_string(port);
    // 'self': a page whose bridge is refused asks this server why.
    impl->csp = content_security_policy(impl->assets, "'self' ws://127.0.0.1:" + p + " ws://localhost:" + p);

    auto router = std::make_shared<net::Router>();
    // A page elsewhere that renames this address (DNS rebinding) is not answered.
    router->outer(net::own_host_guard(net::names_loopback_host, port, [](const net::HttpRequest&) {
        return refusal(403, "This server answers only its own address.");
    }));
    // A plain pointer, because `impl` owns the server and a shared one kept in its handler would
    // form a cycle.
    router->fallback([raw = impl.get()](net::HttpRequest& req, net::Router::Respond respond) {
        raw->handle(req, std::move(respond));
    });

    net::ServerOptions o;
    o.label = "browser";
    o.log_target = kTarget;
    o.peers = net::PeerRule::of(net::PeerClass::Loopback);
    o.io_threads = 1;
    o.log_lifecycle = false;
    o.limits.max_connections = kMaxConnections;
    // All clients come from loopback, so a lower limit per peer would take effect before the total
    // one.
    o.limits.max_per_peer = kMaxConnections;
    o.limits.blocking_threads = 0;
    // Leaves room for an upload piece at its default limit: 8 MiB, or 8388608 bytes, grows to
    // 11184812 base64 characters, which with the JSON around them stay below 16777216.
    o.limits.ws_message_max = 16u << 20;
    o.limits.stop_grace = std::chrono::milliseconds(500);
    auto server = net::Server::start(std::move(*listener), router, std::move(o));
    if (!server) return fail("The browser front-end could not start: " + server.error());
    impl->server = std::move(*server);
    log::info(kTarget, "shell: the browser front-end listens on 127.0.0.1:{}", port);
    return std::shared_ptr<BrowserHost>(new BrowserHost(std::move(impl)));
}

}  // namespace bnk::shell
