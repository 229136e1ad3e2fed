#include "remote/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>

#include "crash/log.hpp"
#include "crash/threads.hpp"
#include "remote/beast_glue.hpp"
#include "settings/mod.hpp"

namespace bnk::remote {

// ---- blocking pool ----

struct BlockingPool::State {
    std::string name;
    std::size_t max_threads;
    std::mutex m;
    std::condition_variable cv;       // work or quit
    std::condition_variable done_cv;  // a worker ended
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool quit = false;
};

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(thread_name);
    state_->max_threads = max_threads < 1 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() { stop(std::chrono::milliseconds(0)); }

namespace {

// How long a connection may sit without completing a request (or, for a WebSocket,
// without sending anything) before a full server closes it to admit another.
constexpr platform::Nanos kIdleBeforeEviction = std::chrono::seconds(3);

void worker(std::shared_ptr<BlockingPool::State> s);

}  // namespace

bool BlockingPool::post(std::function<void()> task) {
    std::unique_lock lk(state_->m);
    if (state_->quit) return false;
    state_->queue.push_back(std::move(task));
    if (state_->idle == 0 && state_->threads < state_->max_threads) {
        try {
            crash::start_thread(crash::ThreadName::fit(state_->name), [s = state_] { worker(s); }).detach();
            ++state_->threads;
        } catch (const std::system_error&) {
            // The running workers take it in turn.
            if (state_->threads == 0) {
                state_->queue.pop_back();
                return false;
            }
        }
    }
    state_->cv.notify_one();
    return true;
}

void BlockingPool::stop(std::chrono::milliseconds limit) {
    std::unique_lock lk(state_->m);
    state_->quit = true;
    state_->queue.clear();
    state_->cv.notify_all();
    state_->done_cv.wait_for(lk, limit, [&] { return state_->threads == 0; });
}

namespace {

void worker(std::shared_ptr<BlockingPool::State> s) {
    std::unique_lock lk(s->m);
    while (true) {
        ++s->idle;
        s->cv.wait(lk, [&] { return s->quit || !s->queue.empty(); });
        --s->idle;
        if (s->queue.empty()) break;
        auto task = std::move(s->queue.front());
        s->queue.pop_front();
        lk.unlock();
        task();
        task = nullptr;
        lk.lock();
    }
    --s->threads;
    s->done_cv.notify_all();
}

}  // namespace

// ---- the core ----

namespace {

class WeakRunner final : public ActionRunner {
public:
    explicit WeakRunner(std::weak_ptr<ServerCore> core) : core_(std::move(core)) {}
    void run(std::function<ApiResult()> work, std::function<void(ApiResult)> done) override {
        if (auto c = core_.lock()) c->run_action(std::move(work), std::move(done));
    }

private:
    std::weak_ptr<ServerCore> core_;
};

}  // namespace

ServerCore::ServerCore(std::string l, ServerLimits lim, std::shared_ptr<const Router> r)
    : label(std::move(l)), limits(lim), router(std::move(r)), pool("bnk-" + label + "-cmd", lim.blocking_threads) {}

ServerCore::~ServerCore() {
    finished.store(true);
    acceptor.reset();
    grace.reset();
}

void ServerCore::track(const std::shared_ptr<Stoppable>& s) {
    std::lock_guard g(sessions_m);
    sessions.erase(std::remove_if(sessions.begin(), sessions.end(), [](const auto& w) { return w.expired(); }),
                   sessions.end());
    sessions.push_back(s);
}

bool ServerCore::evict_idle(platform::Nanos idle_for) {
    const auto now = platform::clock().steady_now();
    std::shared_ptr<Stoppable> oldest;
    {
        std::lock_guard g(sessions_m);
        for (const auto& w : sessions) {
            auto s = w.lock();
            if (!s || s->used.load() || now - s->opened < idle_for) continue;
            if (!oldest || s->opened < oldest->opened) oldest = std::move(s);
        }
        if (oldest) {
            // Never chosen twice while it closes.
            oldest->used.store(true);
        }
    }
    if (!oldest) return false;
    oldest->stop();
    return true;
}

void ServerCore::session_ended() {
    if (--connections == 0 && stopping.load() && !finished.load()) {
        // The last connection is gone: the stop need not wait out its grace period.
        net::post(ioc, [w = weak_from_this()] {
            if (auto c = w.lock(); c && c->grace) c->grace->cancel();
        });
    }
}

void ServerCore::run_action(std::function<ApiResult()> work, std::function<void(ApiResult)> done) {
    auto task = [work = std::move(work), done = std::move(done)]() mutable {
        ApiResult r;
        try {
            r = work();
        } catch (const std::exception& e) {
            r = api_fail(std::string("command task failed: ") + e.what(), 500);
        } catch (...) {
            r = api_fail("command task failed: the action ended abnormally", 500);
        }
        done(std::move(r));
    };
    // While stopping the pool takes nothing more; the request then ends with the runtime.
    (void)pool.post(std::move(task));
}

std::shared_ptr<ActionRunner> ServerCore::runner() { return std::make_shared<WeakRunner>(weak_from_this()); }

SocketAddr to_socket_addr(const tcp::endpoint& ep) {
    SocketAddr a;
    a.port = ep.port();
    const auto addr = ep.address();
    if (addr.is_v4()) {
        const auto b = addr.to_v4().to_bytes();
        for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = b[i];
    } else {
        a.v6 = true;
        const auto b = addr.to_v6().to_bytes();
        for (std::size_t i = 0; i < 16; ++i) a.bytes[i] = b[i];
    }
    return a;
}

// ---- HTTP sessions ----

namespace {

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

class HttpSession final : public Stoppable, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(ServerCore& core, tcp::socket&& socket, SocketAddr peer)
        : core_(core), weak_core_(core.weak_from_this()), stream_(std::move(socket)), peer_(peer) {
        ++core_.connections;
    }
    ~HttpSession() override { core_.session_ended(); }

    void start() {
        core_.track(shared_from_this());
        read_header();
    }

    void stop() override {
        net::post(stream_.get_executor(), [self = shared_from_this()] {
            self->stop_requested_ = true;
            // An idle connection ends now; a busy one after its answer.
            if (!self->busy_) self->close();
        });
    }

private:
    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    void read_header() {
        if (stop_requested_) return close();
        parser_.emplace();
        parser_->body_limit(core_.limits.body_limit);
        parser_->header_limit(static_cast<std::uint32_t>(core_.limits.header_limit));
        stream_.expires_after(core_.limits.header_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec) return refuse_read(ec);
        if (auto len = parser_->content_length(); len && *len > core_.limits.body_limit)
            return send_plain(413, "Request body too large (at most 2 MiB)", false, true);
        auto& req = parser_->get();
        busy_ = true;
        if (iequal(std::string_view(req[http::field::expect].data(), req[http::field::expect].size()),
                   "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
            http::async_write(stream_, *cont, [self = shared_from_this(), cont](beast::error_code ec2, std::size_t) {
                if (ec2) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        stream_.expires_after(core_.limits.body_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void refuse_read(beast::error_code ec) {
        if (ec == http::error::body_limit) return send_plain(413, "Request body too large (at most 2 MiB)", false, true);
        if (ec == http::error::header_limit) return send_plain(431, "Request header fields too large", false);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
            ec == net::error::operation_aborted || ec == net::error::connection_reset ||
            ec == net::error::bad_descriptor)
            return close();
        send_plain(400, "Bad request: " + ec.message(), false);
    }

    void on_body(beast::error_code ec) {
        if (ec) return refuse_read(ec);
        used.store(true);
        stream_.expires_never();
        auto& r = parser_->get();
        HttpRequest req;
        req.method = std::string(r.method_string());
        req.target = std::string(r.target());
        const auto q = req.target.find('?');
        req.path = req.target.substr(0, q);
        if (q != std::string::npos) req.query = req.target.substr(q + 1);
        for (const auto& f : r) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        req.body = std::move(r.body());
        req.peer = peer_;
        req.runner = core_.runner();
        head_ = r.method() == http::verb::head;
        keep_alive_ = r.keep_alive();
        version_ = r.version();
        // The answer holds the session until it is written (or dropped unanswered).
        auto self = shared_from_this();
        auto ex = stream_.get_executor();
        auto core = weak_core_;
        core_.router->handle(std::move(req), [self, ex, core](HttpResponse res) mutable {
            post_if_alive(core, ex, [self = std::move(self), res = std::move(res)]() mutable {
                self->answer(std::move(res));
            });
        });
    }

    void answer(HttpResponse res) {
        if (res.upgrade) {
            // The WebSocket side answers 101 and owns the connection from here.
            auto up = std::shared_ptr<UpgradedStream>(
                new UpgradedStream{std::move(stream_), parser_->release(), weak_core_, &core_});
            res.upgrade(std::move(up));
            return;
        }
        auto msg = std::make_shared<http::response<http::string_body>>();
        msg->version(version_);
        msg->result(res.status);
        if (!res.content_type.empty()) msg->set(http::field::content_type, res.content_type);
        for (const auto& [k, v] : res.headers) msg->set(k, v);
        const std::size_t length = res.body.size();
        msg->body() = std::move(res.body);
        msg->prepare_payload();
        if (head_) {
            msg->body().clear();
            msg->content_length(length);
        }
        const bool keep = keep_alive_ && !stop_requested_ && !core_.stopping.load();
        msg->keep_alive(keep);
        write(msg, keep);
    }

    void send_plain(unsigned status, std::string text, bool keep, bool linger = false) {
        busy_ = true;
        auto msg = std::make_shared<http::response<http::string_body>>();
        msg->version(11);
        msg->result(status);
        msg->set(http::field::content_type, "text/plain; charset=utf-8");
        msg->body() = std::move(text);
        msg->prepare_payload();
        msg->keep_alive(keep);
        write(msg, keep, linger);
    }

    void write(std::shared_ptr<http::response<http::string_body>> msg, bool keep, bool linger = false) {
        stream_.expires_after(core_.limits.body_timeout);
        http::async_write(stream_, *msg,
                          [self = shared_from_this(), msg, keep, linger](beast::error_code ec, std::size_t) {
                              self->busy_ = false;
                              if (!ec && linger) return self->linger();
                              if (ec || !keep) return self->close();
                              self->read_header();
                          });
    }

    // After refusing a request whose body is still arriving: stop sending and read the
    // rest away for a moment, so the client gets to read the answer.
    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }

    void drain() {
        auto buf = std::make_shared<std::array<char, 16384>>();
        stream_.async_read_some(net::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > 8 * kMiB) return self->close();
            self->drain();
        });
    }
    static constexpr std::size_t kMiB = 1024 * 1024;
    std::size_t drained_ = 0;

    ServerCore& core_;
    std::weak_ptr<ServerCore> weak_core_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    SocketAddr peer_;
    bool busy_ = false;
    bool stop_requested_ = false;
    bool head_ = false;
    bool keep_alive_ = true;
    unsigned version_ = 11;
};

void accept_next(const std::shared_ptr<ServerCore>& core) {
    if (core->stopping.load() || !core->acceptor) return;
    std::weak_ptr<ServerCore> weak = core;
    core->acceptor->async_accept(net::make_strand(core->ioc), [weak](beast::error_code ec, tcp::socket socket) {
        auto c = weak.lock();
        if (!c || c->stopping.load()) return;
        if (ec) {
            if (ec == net::error::operation_aborted) return;
            log::debug(kRemoteLog, "{}: accept failed: {}", c->label, ec.message());
            // Out of descriptors and the like: try again shortly rather than spin.
            auto t = std::make_shared<net::steady_timer>(c->ioc, std::chrono::milliseconds(100));
            t->async_wait([weak, t](beast::error_code) {
                if (auto c2 = weak.lock()) accept_next(c2);
            });
            return;
        }
        beast::error_code pe;
        const auto remote = socket.remote_endpoint(pe);
        if (pe) {
            socket.close(pe);
        } else if (c->connections.load() >= c->limits.max_connections && !c->evict_idle(kIdleBeforeEviction)) {
            log::debug(kRemoteLog, "{}: refused a connection from {} (too many connections)", c->label,
                       to_socket_addr(remote).text());
            socket.close(pe);
        } else {
            // Answers go out as soon as they are written.
            socket.set_option(tcp::no_delay(true), pe);
            std::make_shared<HttpSession>(*c, std::move(socket), to_socket_addr(remote))->start();
        }
        accept_next(c);
    });
}

void begin_stop(const std::shared_ptr<ServerCore>& core) {
    if (core->stopping.exchange(true)) return;
    beast::error_code ec;
    if (core->acceptor) core->acceptor->close(ec);
    std::vector<std::shared_ptr<Stoppable>> live;
    {
        std::lock_guard g(core->sessions_m);
        for (const auto& w : core->sessions)
            if (auto s = w.lock()) live.push_back(std::move(s));
    }
    for (const auto& s : live) s->stop();
    live.clear();
    core->grace = std::make_unique<net::steady_timer>(core->ioc, core->limits.stop_grace);
    std::weak_ptr<ServerCore> weak = core;
    core->grace->async_wait([weak](beast::error_code ec2) {
        auto c = weak.lock();
        if (!c) return;
        if (!ec2) {
            log::debug(kRemoteLog, "{}: requests still running after {} ms; stopping without them", c->label,
                       c->limits.stop_grace.count());
            c->ioc.stop();
        }
    });
    if (core->connections.load() == 0) core->grace->cancel();
}

std::string os_error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

void server_thread(std::shared_ptr<ServerCore> core, int fd, bool v6) {
    try {
        core->acceptor = std::make_unique<tcp::acceptor>(core->ioc);
        core->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), fd);
    } catch (const std::exception& e) {
        log::error(kRemoteLog, "{}: listener: {}", core->label, e.what());
        core->fail_with(std::string("The server's listener failed: ") + e.what());
        core->acceptor.reset();
        ::close(fd);
        return;
    }
    accept_next(core);
    std::thread second;
    try {
        second = crash::start_thread(crash::ThreadName::fit("bnk-" + core->label + "-io"), [core] {
            core->ioc.run();
        });
    } catch (const std::system_error& e) {
        log::error(kRemoteLog, "{}: could not start the runtime: {}", core->label, e.what());
        core->fail_with(std::string("Could not start the server's runtime: ") + e.what());
        core->acceptor.reset();
        return;
    }
    try {
        core->ioc.run();
    } catch (const std::exception& e) {
        log::warn(kRemoteLog, "{}: server stopped with an error: {}", core->label, e.what());
        core->fail_with(std::string("The server stopped with an error: ") + e.what());
        core->ioc.stop();
    }
    second.join();
    core->finished.store(true);
    core->acceptor.reset();
}

}  // namespace

// ---- spawning and stopping ----

Result<std::unique_ptr<ApiServer>> spawn_api_server(const SocketAddr& address, std::shared_ptr<const Router> router,
                                                    std::string label, ServerLimits limits) {
    const int family = address.v6 ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("Could not listen on " + address.text() + ": " + os_error_text(errno));
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(address.port);
        std::memcpy(&s6->sin6_addr, address.bytes.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(address.port);
        std::memcpy(&s4->sin_addr, address.bytes.data(), 4);
        len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, static_cast<int>(std::min<std::size_t>(limits.max_connections, SOMAXCONN))) != 0) {
        const int err = errno;
        ::close(fd);
        return fail("Could not listen on " + address.text() + ": " + os_error_text(err));
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return fail("Could not configure the listener: " + os_error_text(err));
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
        const int err = errno;
        ::close(fd);
        return fail("Could not read the listener address: " + os_error_text(err));
    }
    SocketAddr local = address;
    if (bound.ss_family == AF_INET6) local.port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    else local.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    auto core = std::make_shared<ServerCore>(label, limits, std::move(router));
    std::thread t;
    try {
        t = crash::start_thread(crash::ThreadName::fit("bnk-" + label),
                                [core, fd, v6 = address.v6] { server_thread(core, fd, v6); });
    } catch (const std::system_error& e) {
        ::close(fd);
        return fail(std::string("Could not spawn the server thread: ") + e.what());
    }
    log::info(kRemoteLog, "{}: listening on http://{}/", label, local.text());
    return std::make_unique<ApiServer>(std::move(core), std::move(t), local, std::move(label));
}

ApiServer::ApiServer(std::shared_ptr<ServerCore> core, std::thread thread, SocketAddr local, std::string label)
    : core_(std::move(core)), thread_(std::move(thread)), local_(local), label_(std::move(label)) {}

ApiServer::~ApiServer() {
    signal();
    if (thread_.joinable()) thread_.detach();
}

void ApiServer::signal() {
    if (signalled_ || !core_) return;
    signalled_ = true;
    net::post(core_->ioc, [core = core_] { begin_stop(core); });
}

void ApiServer::shutdown() {
    signal();
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (...) {
        }
    }
    if (core_) core_->pool.stop(std::chrono::milliseconds(0));
    core_.reset();
    log::info(kRemoteLog, "{}: stopped ({})", label_, local_.text());
}

std::optional<std::string> ApiServer::failure() const {
    if (!core_) return std::nullopt;
    std::lock_guard g(core_->failure_m);
    return core_->failure;
}

void stop_api_server(ServerModule& module) {
    std::unique_ptr<ApiServer> server;
    {
        std::lock_guard g(module.server_lock);
        server = std::move(module.server);
    }
    if (!server) return;
    close_all_api_clients(*module.hub);
    server->shutdown();
}

std::optional<std::uint16_t> running_port(ServerModule& module) {
    std::lock_guard g(module.server_lock);
    if (!module.server) return std::nullopt;
    return module.server->local_address().port;
}

}  // namespace bnk::remote
