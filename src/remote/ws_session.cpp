// One WebSocket connection of an API server: the hello, then one turn at a time among
// the client's messages, the hub's events, the reactive stream, the close signal and
// the keep-alive Ping. A turn ends when its message has been written, so an action's
// reply goes out before the next message is read or the next event forwarded.
#include <boost/beast/websocket.hpp>

#include "crash/log.hpp"
#include "remote/beast_glue.hpp"
#include "remote/ws.hpp"

namespace bnk::remote {

namespace websocket = beast::websocket;

namespace {

class WsConnection final : public Stoppable, public std::enable_shared_from_this<WsConnection> {
public:
    WsConnection(std::shared_ptr<ApiHub> hub, UpgradedStream& up, ApiClient client, std::shared_ptr<CloseSignal> close,
                 std::shared_ptr<PendingClient> pending)
        : hub_(std::move(hub)),
          core_(up.core),
          core_raw_(*up.core_raw),
          ws_(std::move(up.stream)),
          request_(std::move(up.request)),
          keepalive_(ws_.get_executor()),
          client_(std::move(client)),
          close_(std::move(close)),
          pending_(std::move(pending)) {
        ++core_raw_.connections;
    }
    ~WsConnection() override { core_raw_.session_ended(); }

    void start() {
        core_raw_.track(shared_from_this());
        beast::get_lowest_layer(ws_).expires_never();
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(10);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.read_message_max(core_raw_.limits.ws_message_max);
        ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
            // A failed hand-over drops the pending entry, which unlists the client.
            if (!ec) self->open();
        });
    }

    void stop() override { close_->fire(); }

private:
    // Wakes the connection from any thread.
    std::function<void()> poke() {
        std::weak_ptr<WsConnection> weak = shared_from_this();
        auto ex = ws_.get_executor();
        auto core = core_;
        return [weak, ex, core] {
            post_if_alive(core, ex, [weak] {
                if (auto s = weak.lock()) s->pump();
            });
        };
    }

    void open() {
        pending_->taken = true;
        pending_.reset();
        events_ = hub_->channels->events.subscribe(poke());
        auto hello = std::make_shared<const std::string>(
            ServerMessage::hello(hub_->context->version, client_.id, server_time_ms()).to_json());
        busy_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(*hello), [self = shared_from_this(), hello](beast::error_code ec, std::size_t) {
            self->busy_ = false;
            if (ec) {
                // Gone before the greeting: unlisted without a line.
                self->ending_ = true;
                self->events_.reset();
                remove_api_client(*self->hub_, self->client_.id);
                return;
            }
            self->running_ = true;
            self->close_->watch(self->poke());
            self->arm_keepalive();
            self->arm_read();
            self->pump();
        });
    }

    void arm_keepalive() {
        const auto ms = std::chrono::milliseconds(hub_->keepalive_ms.load());
        keepalive_.expires_after(ms);
        keepalive_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (ec) return;
            if (auto s = weak.lock()) {
                s->keepalive_due_ = true;
                s->pump();
            }
        });
    }

    void arm_read() {
        if (reading_ || ending_) return;
        reading_ = true;
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->reading_ = false;
            if (ec) {
                self->read_end_ = true;
                if (ec == websocket::error::closed || ec == net::error::eof || ec == beast::error::timeout ||
                    ec == net::error::connection_reset || ec == net::error::operation_aborted) {
                    self->read_reason_ = "closed by the client";
                } else {
                    log::debug(kRemoteLog, "{}: client #{} socket error: {}", self->hub_->label, self->client_.id,
                               ec.message());
                    self->read_reason_ = "socket error";
                }
            } else {
                self->message_ready_ = true;
            }
            self->pump();
        });
    }

    void pump() {
        while (running_ && !busy_ && !ending_) {
            const bool ready[5] = {message_ready_ || read_end_, events_ && events_->pending(),
                                   reactive_ && reactive_->pending(), close_->fired(), keepalive_due_};
            int pick = -1;
            for (int i = 0; i < 5; ++i) {
                const int k = (next_ + i) % 5;
                if (ready[k]) {
                    pick = k;
                    break;
                }
            }
            if (pick < 0) return;
            // Take turns so no source can starve the others.
            next_ = (pick + 1) % 5;
            switch (pick) {
                case 0: take_message(); break;
                case 1: take_event(*events_, true); break;
                case 2: take_event(*reactive_, false); break;
                case 3: say_bye(); break;
                case 4: ping(); break;
            }
        }
    }

    void take_message() {
        if (read_end_ && !message_ready_) return leave(read_reason_);
        message_ready_ = false;
        const bool text = ws_.got_text();
        std::string body = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        if (!text) return arm_read();  // binary messages get no answer
        handle_text(body);
    }

    void handle_text(const std::string& text) {
        used.store(true);
        auto msg = read_client_message(text);
        if (!msg)
            return reply(ServerMessage::reply_error(client_message_id(text), "bad message: " + msg.error()).to_json());
        switch (msg->type) {
            case ClientMessage::Type::Ping: return reply(ServerMessage::pong().to_json());
            case ClientMessage::Type::Subscribe:
            case ClientMessage::Type::Unsubscribe: return topics(*msg);
            case ClientMessage::Type::Cmd: break;
        }
        busy_ = true;
        // The running action holds the connection: no read is outstanding meanwhile.
        auto self = shared_from_this();
        auto ex = ws_.get_executor();
        auto core = core_;
        auto id = msg->id;
        run_command(hub_, msg->cmd, std::move(msg->args), core_raw_.runner(), [self, ex, core, id](ApiResult r) mutable {
            post_if_alive(core, ex, [self = std::move(self), id, r = std::move(r)] {
                self->busy_ = false;
                if (!self->ending_) self->reply(ServerMessage::reply(id, r).to_json());
            });
        });
    }

    void topics(const ClientMessage& msg) {
        for (const auto& name : msg.events) {
            if (std::find(OPT_IN_EVENTS.begin(), OPT_IN_EVENTS.end(), name) == OPT_IN_EVENTS.end()) {
                std::string list;
                for (auto t : OPT_IN_EVENTS) list += (list.empty() ? "" : ", ") + std::string(t);
                return reply(ServerMessage::reply_error(msg.id, "\"" + name + "\" is not an opt-in event (" + list + ")").to_json());
            }
        }
        if (!msg.events.empty()) {
            reactive_.reset();
            if (msg.type == ClientMessage::Type::Subscribe) reactive_ = hub_->channels->reactive.subscribe(poke());
        }
        nlohmann::json now = nlohmann::json::array();
        if (reactive_) now.push_back("reactive");
        reply(ServerMessage::reply(msg.id, nlohmann::json{{"subscribed", now}}).to_json());
    }

    // A reply, then the next message may be read.
    void reply(std::string text) {
        write(std::make_shared<const std::string>(std::move(text)), [this] { arm_read(); });
    }

    void take_event(BroadcastReceiver& rx, bool log_losses) {
        auto item = rx.try_recv();
        if (item.lost) {
            if (log_losses)
                log::debug(kRemoteLog, "{}: client #{} skipped {} events", hub_->label, client_.id, item.lost);
            return;
        }
        if (item.message) write(std::move(item.message), nullptr);
    }

    void say_bye() {
        busy_ = true;
        auto bye = std::make_shared<const std::string>(ServerMessage::bye(std::string(kByeReason)).to_json());
        ws_.text(true);
        ws_.async_write(net::buffer(*bye), [self = shared_from_this(), bye](beast::error_code, std::size_t) {
            self->busy_ = false;
            self->leave(std::string(kByeReason));
        });
    }

    void ping() {
        keepalive_due_ = false;
        busy_ = true;
        ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
            self->busy_ = false;
            if (ec) return self->leave("keepalive failed");
            self->arm_keepalive();
            self->pump();
        });
    }

    void write(SharedText text, std::function<void()> then) {
        busy_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(*text), [self = shared_from_this(), text, then = std::move(then)](
                                                beast::error_code ec, std::size_t) {
            self->busy_ = false;
            if (ec) return self->leave("send failed");
            if (then) then();
            self->pump();
        });
    }

    void leave(std::string reason) {
        if (ending_) return;
        ending_ = true;
        running_ = false;
        close_->unwatch();
        keepalive_.cancel();
        reactive_.reset();
        events_.reset();
        // A client that does not answer the Close frame is not waited for long.
        websocket::stream_base::timeout t{};
        t.handshake_timeout = std::chrono::seconds(1);
        t.idle_timeout = websocket::stream_base::none();
        t.keep_alive_pings = false;
        ws_.set_option(t);
        ws_.async_close(websocket::close_reason{},
                        [self = shared_from_this(), reason = std::move(reason)](beast::error_code) {
                            remove_api_client(*self->hub_, self->client_.id);
                            log::info(kRemoteLog, "{}: client #{} from {} disconnected ({})", self->hub_->label,
                                      self->client_.id, self->client_.peer, reason);
                        });
    }

    std::shared_ptr<ApiHub> hub_;
    std::weak_ptr<ServerCore> core_;
    ServerCore& core_raw_;
    websocket::stream<beast::tcp_stream> ws_;
    http::request<http::string_body> request_;
    net::steady_timer keepalive_;
    beast::flat_buffer buffer_;
    ApiClient client_;
    std::shared_ptr<CloseSignal> close_;
    std::shared_ptr<PendingClient> pending_;
    std::shared_ptr<BroadcastReceiver> events_;
    std::shared_ptr<BroadcastReceiver> reactive_;

    bool running_ = false;
    bool busy_ = false;
    bool ending_ = false;
    bool reading_ = false;
    bool message_ready_ = false;
    bool read_end_ = false;
    bool keepalive_due_ = false;
    std::string read_reason_ = "closed by the client";
    int next_ = 0;
};

}  // namespace

void run_api_ws_connection(std::shared_ptr<ApiHub> hub, std::shared_ptr<UpgradedStream> stream, ApiClient client,
                             std::shared_ptr<CloseSignal> close, std::shared_ptr<PendingClient> pending) {
    auto c = std::make_shared<WsConnection>(std::move(hub), *stream, std::move(client), std::move(close),
                                            std::move(pending));
    c->start();
}

}  // namespace bnk::remote
