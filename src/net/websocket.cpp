/*
 * Runs one upgraded WebSocket on Boost.Beast. start_websocket builds the object around the stream
 * and its slot, and accept() answers the handshake and then hands the object to the owner's start
 * callback. From there the owner drives it through read, write, ping and close, each of which
 * holds a shared pointer until it completes. Timer and posted callbacks hold weak pointers, so
 * they do not prolong the connection. stop() and evict() first move to the stream's executor and
 * touch the socket there.
 */
#include "net/websocket.hpp"

#include <boost/beast/websocket.hpp>

#include "net/frame.hpp"

namespace bnk::net {

namespace {

namespace websocket = beast::websocket;

class WebSocketImpl final : public WebSocket, public Connection, public std::enable_shared_from_this<WebSocketImpl> {
public:
    WebSocketImpl(const std::shared_ptr<ServerCore>& core, beast::tcp_stream&& stream, SocketAddr peer,
                  std::unique_ptr<Slot> slot)
        : core_(core), ws_(std::move(stream)), timer_(ws_.get_executor()), peer_(peer), slot_(std::move(slot)) {
        // A new connection counts as silent until mark_used(), and its age runs from this moment.
        phase.store(Phase::Socket);
        since.store(steady_ticks());
    }
    // The hold is taken before any member is destroyed. Members go in reverse order, so timer_ and
    // ws_ are destroyed under it, and core_, which has teardown_m, goes last.
    ~WebSocketImpl() override { hold_ = TeardownHold(core_->teardown_m); }

    void accept(const std::shared_ptr<ServerCore>& core, http::request<http::string_body>&& request,
                HttpResponse&& accepted) {
        // shared_from_this() does not work in a constructor, which is why this step is in
        // accept().
        slot_->bind(shared_from_this());
        // The websocket stream keeps its own timeouts; a deadline left on the TCP stream would
        // still cut the connection.
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = accepted.ws.handshake_timeout;
        // With an idle timeout Beast pings a silent peer at half the time: for 30 s, a ping after
        // 15 s, and the end at 30 s if nothing comes back.
        if (accepted.ws.idle_timeout) {
            t.idle_timeout = *accepted.ws.idle_timeout;
            t.keep_alive_pings = true;
        } else {
            t.idle_timeout = websocket::stream_base::none();
            t.keep_alive_pings = false;
        }
        ws_.set_option(t);
        ws_.read_message_max(core->options.limits.ws_message_max);
        request_ = std::move(request);
        ws_.async_accept(request_, [self = shared_from_this(), start = std::move(accepted.upgrade)](
                                       beast::error_code ec) mutable {
            // A failed hand-over drops `start` unused.
            if (ec) return self->enter(Phase::Closing);
            // Reached only after a successful handshake, so a failed one displaces nobody.
            self->slot_->make_room();
            start(self);
        });
    }

    // Ordinary endings, such as a close, a reset, a timeout or a cancelled read, come back as
    // Closed without text. Other errors are Failed with their message, for example a message
    // longer than ws_message_max.
    void read(std::function<void(Message)> done) override {
        ws_.async_read(buffer_, [self = shared_from_this(), done = std::move(done)](beast::error_code ec, std::size_t) {
            Message m;
            if (ec) {
                if (ec == websocket::error::closed || ec == asio::error::eof || ec == beast::error::timeout ||
                    ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
                    m.end = Message::End::Closed;
                } else {
                    m.end = Message::End::Failed;
                    m.error = ec.message();
                }
            } else {
                m.text = self->ws_.got_text();
                m.data = beast::buffers_to_string(self->buffer_.data());
            }
            // Emptied before done runs, because done may start the next read at once and that read
            // appends to this same buffer.
            self->buffer_.consume(self->buffer_.size());
            done(std::move(m));
        });
    }

    void write(std::shared_ptr<const std::string> text, Done done) override {
        ws_.text(true);
        // asio::buffer only points at the bytes; the captured `text` keeps them alive until the
        // write completes.
        ws_.async_write(asio::buffer(*text), [self = shared_from_this(), text, done = std::move(done)](
                                                 beast::error_code ec, std::size_t) { done(!ec); });
    }

    void ping(Done done) override {
        ws_.async_ping({}, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) { done(!ec); });
    }

    void close(std::chrono::milliseconds wait, std::function<void()> done) override {
        enter(Phase::Closing);
        cancel_timer();
        websocket::stream_base::timeout t{};
        // Beast applies the handshake timeout to the closing handshake too, so this bounds the
        // wait for the peer's answer.
        t.handshake_timeout = wait;
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        // The socket is closed whether the handshake succeeded or not. `done` may be null, as it
        // is from stop().
        ws_.async_close(websocket::close_reason{}, [self = shared_from_this(), done = std::move(done)](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
            if (done) done();
        });
    }

    void post(std::function<void()> fn) override {
        std::weak_ptr<WebSocketImpl> weak = shared_from_this();
        core_->post(ws_.get_executor(), [weak, fn = std::move(fn)] {
            if (auto s = weak.lock()) fn();
        });
    }

    void after(std::chrono::milliseconds wait, std::function<void()> fn) override {
        timer_.expires_after(wait);
        // A new expires_after() cancels the pending wait, which then arrives with an error and
        // returns without running its `fn`.
        timer_.async_wait([weak = std::weak_ptr<WebSocketImpl>(shared_from_this()), fn = std::move(fn)](beast::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) fn();
        });
    }

    void cancel_timer() override { timer_.cancel(); }

    void mark_used() override {
        // A connection already in Closing stays there, so a late message cannot bring it back into
        // use.
        if (phase.load() == Phase::Socket) enter(Phase::SocketUsed);
    }

    void on_stop(std::function<void()> fn) override { stop_fn_ = std::move(fn); }

    const SocketAddr& peer() const override { return peer_; }

    void stop() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            if (self->stop_fn_) {
                // Taken out before the call, so one registered function runs once; a further
                // stop() falls through to the plain close.
                auto fn = std::move(self->stop_fn_);
                self->stop_fn_ = nullptr;
                fn();
            } else {
                self->close(std::chrono::milliseconds(1000), nullptr);
            }
        });
    }

    void evict() override {
        asio::post(ws_.get_executor(), [self = shared_from_this()] {
            beast::error_code ignored;
            // No Close frame is sent. A pending read ends with operation_aborted, which read()
            // reports as Closed.
            beast::get_lowest_layer(self->ws_).socket().close(ignored);
        });
    }

private:
    // Declared first, so destroyed last: the socket and the timer go while their
    // runtime is there, whichever thread lets go of this connection last, and never
    // while it tears down.
    std::shared_ptr<ServerCore> core_;
    TeardownHold hold_;
    websocket::stream<beast::tcp_stream> ws_;
    // Must stay declared after ws_, whose executor it is built from.
    asio::steady_timer timer_;
    http::request<http::string_body> request_;
    beast::flat_buffer buffer_;
    SocketAddr peer_;
    std::unique_ptr<Slot> slot_;
    std::function<void()> stop_fn_;
};

}  // namespace

void start_websocket(const std::shared_ptr<ServerCore>& core, beast::tcp_stream&& stream,
                     http::request<http::string_body>&& request, SocketAddr peer, std::unique_ptr<Slot> slot,
                     HttpResponse&& accepted) {
    auto ws = std::make_shared<WebSocketImpl>(core, std::move(stream), peer, std::move(slot));
    ws->accept(core, std::move(request), std::move(accepted));
}

}  // namespace bnk::net
