// One HTTP connection: requests read one after another (headers within the header
// deadline, then the body), each handed to the router and answered before the next is
// read; an accepted upgrade hands the connection to the WebSocket side.
#include <sys/ioctl.h>

#include <array>
#include <optional>

#include "net/frame.hpp"

namespace bnk::net {

namespace {

constexpr std::string_view kTooLarge = "Request body too large (at most 2 MiB)";

class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(const std::shared_ptr<ServerCore>& core, tcp::socket&& socket, SocketAddr peer, std::unique_ptr<Slot> slot)
        : core_(core), stream_(std::move(socket)), peer_(peer), slot_(std::move(slot)) {
        since.store(steady_ticks());
        fd_.store(stream_.socket().native_handle());
    }
    ~HttpSession() override { hold_ = TeardownHold(core_->teardown_m); }

    void start() {
        slot_->bind(shared_from_this());
        // What the peer sent before it was taken in is read now: a request that is
        // already whole is not one that has done least.
        beast::error_code ec;
        const std::size_t ready = stream_.socket().available(ec);
        if (!ec && ready > 0) {
            const std::size_t n =
                stream_.socket().read_some(buffer_.prepare(std::min(ready, limits().header_limit)), ec);
            if (!ec) buffer_.commit(n);
        }
        read_header();
    }

    void stop() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            self->stop_requested_ = true;
            // An idle connection ends now; a busy one after its answer.
            if (!self->busy_) self->close();
        });
    }

    bool input_waiting() const override {
        const int fd = fd_.load();
        int n = 0;
        return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
    }

    void evict() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            self->stop_requested_ = true;
            self->close();
        });
    }

private:
    void close() {
        enter(Phase::Closing);
        fd_.store(-1);
        // Its place is free before the peer can see the close: a client that reconnects
        // at once finds it.
        slot_.reset();
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    const Limits& limits() const { return core_->options.limits; }

    // The buffer holds a request's whole header already.
    bool header_waiting() const {
        const auto data = buffer_.cdata();
        const std::string_view text(static_cast<const char*>(data.data()), data.size());
        return text.find("\r\n\r\n") != std::string_view::npos;
    }

    void read_header() {
        if (stop_requested_) return close();
        enter(header_waiting() ? Phase::Busy : Phase::Idle);
        parser_.emplace();
        parser_->body_limit(limits().body_limit);
        parser_->header_limit(static_cast<std::uint32_t>(limits().header_limit));
        stream_.expires_after(limits().header_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec) return refuse_read(ec);
        if (auto len = parser_->content_length(); len && *len > limits().body_limit)
            return send_plain(413, std::string(kTooLarge), false, true);
        auto& req = parser_->get();
        busy_ = true;
        enter(Phase::Body);
        if (iequals(std::string_view(req[http::field::expect].data(), req[http::field::expect].size()),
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
        stream_.expires_after(limits().body_timeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); });
    }

    void refuse_read(beast::error_code ec) {
        if (ec == http::error::body_limit) return send_plain(413, std::string(kTooLarge), false, true);
        if (ec == http::error::header_limit) return send_plain(431, "Request header fields too large", false);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
            ec == asio::error::bad_descriptor)
            return close();
        send_plain(400, "Bad request: " + ec.message(), false);
    }

    void on_body(beast::error_code ec) {
        if (ec) return refuse_read(ec);
        enter(Phase::Busy);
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
        req.runner = core_->blocking();
        head_ = r.method() == http::verb::head;
        keep_alive_ = r.keep_alive();
        version_ = r.version();
        // The answer holds the session until it is written (or dropped unanswered), and
        // holds nothing of the runtime but the session: were it to keep an executor, a
        // worker letting go of it after the session's core would touch a runtime gone.
        core_->router->handle(std::move(req), [self = shared_from_this()](HttpResponse res) {
            self->core_->post(self->stream_.get_executor(),
                              [self, res = std::move(res)]() mutable { self->answer(std::move(res)); });
        });
    }

    void answer(HttpResponse res) {
        if (res.upgrade) {
            // The WebSocket side answers 101 and owns the connection (and its place) from here.
            fd_.store(-1);
            start_websocket(core_, std::move(stream_), parser_->release(), peer_, std::move(slot_), std::move(res));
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
        const bool keep = keep_alive_ && !res.close && !stop_requested_ && !core_->stopping.load();
        msg->keep_alive(keep);
        write(msg, keep);
    }

    void send_plain(unsigned status, std::string text, bool keep, bool linger = false) {
        busy_ = true;
        enter(Phase::Busy);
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
        stream_.expires_after(limits().body_timeout);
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
        enter(Phase::Idle);
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }

    void drain() {
        auto buf = std::make_shared<std::array<char, 16384>>();
        stream_.async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, std::size_t n) {
            self->drained_ += n;
            if (ec || self->drained_ > 8 * kMiB) return self->close();
            self->drain();
        });
    }
    static constexpr std::size_t kMiB = 1024 * 1024;
    std::size_t drained_ = 0;

    // Declared first, so destroyed last: the socket goes while its runtime is there,
    // whichever thread lets go of this session last (an answer dropped on a worker), and
    // never while it tears down.
    std::shared_ptr<ServerCore> core_;
    TeardownHold hold_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    SocketAddr peer_;
    std::unique_ptr<Slot> slot_;
    std::atomic<int> fd_{-1};  // the socket's, for input_waiting() from other threads
    bool busy_ = false;
    bool stop_requested_ = false;
    bool head_ = false;
    bool keep_alive_ = true;
    unsigned version_ = 11;
};

}  // namespace

void start_http_session(const std::shared_ptr<ServerCore>& core, tcp::socket&& socket, SocketAddr peer,
                        std::unique_ptr<Slot> slot) {
    std::make_shared<HttpSession>(core, std::move(socket), peer, std::move(slot))->start();
}

}  // namespace bnk::net
