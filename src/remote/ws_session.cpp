// One WebSocket connection of an API server: the hello, then one turn at a time among
// the client's messages, the answers of finished calls, the hub's events, the reactive
// stream, the close signal and the keep-alive Ping. Calls run side by side on the
// server's blocking workers: each answer goes out as soon as its call ends, so a slow
// call holds up no other. A client with many calls running, or many answers not yet
// taken, is read no further until some are done.
#include <deque>

#include "log/log.hpp"
#include "net/websocket.hpp"
#include "remote/ws.hpp"

namespace bnk::remote {

namespace {

// Calls one connection may have running at once.
constexpr std::size_t kCallsInFlight = 128;
// Answers waiting to be written before the next message is read.
constexpr std::size_t kAnswersQueued = 64;

// Two flags carry the design: `busy_` allows one outgoing frame at a time and `reading_` one read.
// `pump` picks the next piece of work, and the completion of each write or Ping calls it again.
// Other threads do not touch the members; they post a task to the socket. The strong references in
// pending callbacks keep the object alive.
class WsConnection final : public std::enable_shared_from_this<WsConnection> {
public:
    WsConnection(std::shared_ptr<ApiHub> hub, std::shared_ptr<net::WebSocket> ws, ApiClient client,
                 std::shared_ptr<CloseSignal> close, std::shared_ptr<PendingClient> pending,
                 std::shared_ptr<net::Blocking> runner)
        : hub_(std::move(hub)),
          ws_(std::move(ws)),
          client_(std::move(client)),
          close_(std::move(close)),
          pending_(std::move(pending)),
          runner_(std::move(runner)) {}

    // Needs an object already owned by a shared_ptr, as `poke` and the write callback take
    // references to it. Until the hello is written `running_` is false, so a poke arriving early
    // finds `pump` doing nothing.
    void open() {
        // Set before the reference is dropped: the destructor of `PendingClient` would otherwise
        // take the client off the list. From here on this class removes it.
        pending_->taken = true;
        pending_.reset();
        // The server's stop closes a client as the desktop does: with a goodbye.
        ws_->on_stop([c = close_] { c->fire(); });
        // Subscribed before the hello goes out, so that events sent during that write are found by
        // the first `pump`.
        events_ = hub_->channels->events.subscribe(poke());
        auto hello = std::make_shared<const std::string>(
            ServerMessage::hello(hub_->context->version, client_.id, server_time_ms()).to_json());
        busy_ = true;
        ws_->write(hello, [self = shared_from_this()](bool ok) {
            self->busy_ = false;
            if (!ok) {
                // Gone before the greeting: unlisted without a line.
                self->ending_ = true;
                self->events_.reset();
                remove_api_client(*self->hub_, self->client_.id);
                return;
            }
            self->running_ = true;
            // A signal fired before this call is not missed, because the `pump` below asks
            // `fired()` itself.
            self->close_->watch(self->poke());
            self->arm_keepalive();
            self->maybe_read();
            self->pump();
        });
    }

private:
    // Wakes the connection from any thread.
    std::function<void()> poke() {
        // Weak on both sides: the receivers and the close signal keep this function, and a strong
        // reference would let them hold the connection that holds them.
        return [weak = weak_from_this(), ws = std::weak_ptr<net::WebSocket>(ws_)] {
            if (auto w = ws.lock())
                w->post([weak] {
                    if (auto s = weak.lock()) s->pump();
                });
        };
    }

    void arm_keepalive() {
        // The interval is read at each arming, so a changed setting counts from the next round.
        // The timer fires once; `ping` arms it again.
        ws_->after(std::chrono::milliseconds(hub_->keepalive_ms.load()), [weak = weak_from_this()] {
            if (auto s = weak.lock()) {
                s->keepalive_due_ = true;
                s->pump();
            }
        });
    }

    void maybe_read() {
        // Reading stops at either limit. With 127 calls running one more message is read; if it
        // starts call 128, reading waits until a call ends. The answer limit only holds back
        // reading: calls already running can still push the queue past 64.
        if (reading_ || message_ready_ || read_end_ || ending_ || in_flight_ >= kCallsInFlight ||
            answers_.size() >= kAnswersQueued)
            return;
        reading_ = true;
        ws_->read([self = shared_from_this()](net::WebSocket::Message m) {
            self->reading_ = false;
            if (m.end == net::WebSocket::Message::End::None) {
                self->incoming_ = std::move(m);
                self->message_ready_ = true;
            } else {
                // The end is only noted here. `take_message` acts on it in its turn, and no
                // further read is started.
                self->read_end_ = true;
                if (m.end == net::WebSocket::Message::End::Failed) {
                    log::debug(kRemoteLog, "{}: client #{} socket error: {}", self->hub_->label, self->client_.id,
                               m.error);
                    self->read_reason_ = "socket error";
                }
            }
            self->pump();
        });
    }

    // Runs turns until a frame is being written, nothing is ready or the connection ends. A turn
    // that writes nothing, such as starting a call, leaves `busy_` false and the loop goes
    // straight on.
    void pump() {
        while (running_ && !busy_ && !ending_) {
            // Built anew for each turn, since the turn before may have emptied a queue or replaced
            // `reactive_`. The positions match the cases of the switch below.
            const bool ready[6] = {message_ready_ || read_end_,         !answers_.empty(),
                                   events_ && events_->pending(),        reactive_ && reactive_->pending(),
                                   close_->fired(),                      keepalive_due_};
            int pick = -1;
            for (int i = 0; i < 6; ++i) {
                // After an answer (slot 1) the search starts at 2. If slots 1 and 4 are ready, 4
                // wins and `next_` becomes 5; the following search goes 5, 0, 1 and takes the
                // answer.
                const int k = (next_ + i) % 6;
                if (ready[k]) {
                    pick = k;
                    break;
                }
            }
            if (pick < 0) return;
            // Take turns so no source can starve the others.
            next_ = (pick + 1) % 6;
            switch (pick) {
                case 0: take_message(); break;
                case 1: take_answer(); break;
                case 2: take_event(*events_, true); break;
                case 3: take_event(*reactive_, false); break;
                case 4: say_bye(); break;
                case 5: ping(); break;
            }
        }
    }

    void take_message() {
        // No message means the read has ended. The two are never pending together, as `maybe_read`
        // starts no read while a message waits.
        if (!message_ready_) return leave(read_reason_);
        // The flag is cleared and the message moved out before `maybe_read`, which would refuse to
        // read otherwise and whose read fills `incoming_` again.
        message_ready_ = false;
        auto m = std::move(incoming_);
        // Binary messages get no answer.
        if (m.text) handle_text(m.data);
        maybe_read();
    }

    // Only queues the text; a later turn of `pump` writes it.
    void answer(std::string text) { answers_.push_back(std::make_shared<const std::string>(std::move(text))); }

    void handle_text(const std::string& text) {
        ws_->mark_used();
        auto msg = read_client_message(text);
        // An unreadable message costs an error reply, not the connection.
        if (!msg) return answer(ServerMessage::reply_error(client_message_id(text), "bad message: " + msg.error()).to_json());
        switch (msg->type) {
            case ClientMessage::Type::Ping: return answer(ServerMessage::pong().to_json());
            case ClientMessage::Type::Subscribe:
            case ClientMessage::Type::Unsubscribe: return topics(*msg);
            case ClientMessage::Type::Cmd: break;
        }
        // Counted before the call starts and given back in the posted task below, even when the
        // connection is ending.
        ++in_flight_;
        // The answer comes back on this connection's turn; the action always runs to its
        // end, and its answer is dropped when the client has gone meanwhile.
        run_command(hub_, msg->cmd, std::move(msg->args), runner_,
                    [self = shared_from_this(), id = msg->id](ApiTextResult r) mutable {
                        // The text is built before the hop to the connection, so writing out a
                        // large result does not take up its turn.
                        auto text = ServerMessage::reply_text(std::move(id), std::move(r)).to_json();
                        // A pointer of its own, because `self` is moved into the task being
                        // posted.
                        auto ws = self->ws_;
                        ws->post([self = std::move(self), text = std::move(text)]() mutable {
                            --self->in_flight_;
                            if (self->ending_) return;
                            self->answer(std::move(text));
                            self->maybe_read();
                            self->pump();
                        });
                    });
    }

    // Checks every name before changing anything: ["reactive", "x"] is refused because of "x" and
    // leaves the subscription as it was. An empty list changes nothing and just reports the
    // current state.
    void topics(const ClientMessage& msg) {
        for (const auto& name : msg.events) {
            if (std::find(OPT_IN_EVENTS.begin(), OPT_IN_EVENTS.end(), name) == OPT_IN_EVENTS.end()) {
                std::string list;
                for (auto t : OPT_IN_EVENTS) list += (list.empty() ? "" : ", ") + std::string(t);
                return answer(
                    ServerMessage::reply_error(msg.id, "\"" + name + "\" is not an opt-in event (" + list + ")").to_json());
            }
        }
        if (!msg.events.empty()) {
            // Subscribing again replaces the receiver, so whatever waited in the old one is
            // dropped.
            reactive_.reset();
            if (msg.type == ClientMessage::Type::Subscribe) reactive_ = hub_->channels->reactive.subscribe(poke());
        }
        nlohmann::json now = nlohmann::json::array();
        if (reactive_) now.push_back("reactive");
        answer(ServerMessage::reply(msg.id, nlohmann::json{{"subscribed", now}}).to_json());
    }

    void take_answer() {
        auto text = std::move(answers_.front());
        answers_.pop_front();
        write(std::move(text));
    }

    void take_event(BroadcastReceiver& rx, bool log_losses) {
        auto item = rx.try_recv();
        // A report of losses uses up the turn without a write, and `pump` carries on. Losses on
        // the reactive stream are not logged.
        if (item.lost) {
            if (log_losses)
                log::debug(kRemoteLog, "{}: client #{} skipped {} events", hub_->label, client_.id, item.lost);
            return;
        }
        if (item.message) write(std::move(item.message));
    }

    void say_bye() {
        busy_ = true;
        auto bye = std::make_shared<const std::string>(ServerMessage::bye(std::string(kByeReason)).to_json());
        // Leaves whether or not the goodbye could be written.
        ws_->write(bye, [self = shared_from_this()](bool) {
            self->busy_ = false;
            self->leave(std::string(kByeReason));
        });
    }

    void ping() {
        // Cleared before the Ping, and the timer is armed again only after it succeeds, so no two
        // keep-alive timers run together.
        keepalive_due_ = false;
        busy_ = true;
        ws_->ping([self = shared_from_this()](bool ok) {
            self->busy_ = false;
            if (!ok) return self->leave("keepalive failed");
            self->arm_keepalive();
            self->pump();
        });
    }

    void write(SharedText text) {
        busy_ = true;
        ws_->write(std::move(text), [self = shared_from_this()](bool ok) {
            self->busy_ = false;
            if (!ok) return self->leave("send failed");
            // Taking an answer may have brought the queue from 64 to 63, which lets reading
            // resume.
            self->maybe_read();
            self->pump();
        });
    }

    // The single way out after the hello; `ending_` makes later calls do nothing. Answers not yet
    // written are dropped, and the client stays listed until the close has finished.
    void leave(std::string reason) {
        if (ending_) return;
        ending_ = true;
        running_ = false;
        close_->unwatch();
        reactive_.reset();
        events_.reset();
        answers_.clear();
        // A client that does not answer the Close frame is not waited for long.
        ws_->close(std::chrono::milliseconds(1000), [self = shared_from_this(), reason = std::move(reason)] {
            remove_api_client(*self->hub_, self->client_.id);
            log::info(kRemoteLog, "{}: client #{} from {} disconnected ({})", self->hub_->label, self->client_.id,
                      self->client_.peer, reason);
        });
    }

    std::shared_ptr<ApiHub> hub_;
    std::shared_ptr<net::WebSocket> ws_;
    ApiClient client_;
    std::shared_ptr<CloseSignal> close_;
    std::shared_ptr<PendingClient> pending_;
    std::shared_ptr<net::Blocking> runner_;
    std::shared_ptr<BroadcastReceiver> events_;
    std::shared_ptr<BroadcastReceiver> reactive_;
    // Holds a message only while `message_ready_` is set.
    net::WebSocket::Message incoming_;
    std::deque<SharedText> answers_;
    std::size_t in_flight_ = 0;

    // True from the written hello until `leave`.
    bool running_ = false;
    bool busy_ = false;
    bool ending_ = false;
    bool reading_ = false;
    bool message_ready_ = false;
    bool read_end_ = false;
    bool keepalive_due_ = false;
    std::string read_reason_ = "closed by the client";
    // The slot of `ready` where the next search begins.
    int next_ = 0;
};

}  // namespace

// The pointer made here is gone when `open` returns; the callback of the hello's write then keeps
// the connection alive.
void run_api_ws_connection(std::shared_ptr<ApiHub> hub, std::shared_ptr<net::WebSocket> ws, ApiClient client,
                           std::shared_ptr<CloseSignal> close, std::shared_ptr<PendingClient> pending,
                           std::shared_ptr<net::Blocking> runner) {
    std::make_shared<WsConnection>(std::move(hub), std::move(ws), std::move(client), std::move(close),
                                   std::move(pending), std::move(runner))
        ->open();
}

}  // namespace bnk::remote
