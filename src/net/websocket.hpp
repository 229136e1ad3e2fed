#pragma once
// One WebSocket connection, after the frame accepted its upgrade. Its owner reads and
// writes one message at a time; every completion, timer and posted call runs on the
// connection's own turn, never two at once, so the owner needs no lock of its own for
// what only these callbacks touch.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/address.hpp"

namespace bnk::net {

class WebSocket {
public:
    virtual ~WebSocket() = default;

    struct Message {
        enum class End { None, Closed, Failed };
        End end = End::None;  // None: a message arrived
        bool text = true;
        std::string data;
        std::string error;  // why the read failed (End::Failed)
    };
    using Done = std::function<void(bool ok)>;

    // The next message (or how the stream ended). One read at a time.
    virtual void read(std::function<void(Message)> done) = 0;
    // One text message. One write (or ping) at a time.
    virtual void write(std::shared_ptr<const std::string> text, Done done) = 0;
    virtual void ping(Done done) = 0;
    // A Close frame (no status code), the peer's answer awaited at most `wait`, then the
    // socket goes. Errors are not reported.
    virtual void close(std::chrono::milliseconds wait, std::function<void()> done) = 0;

    // Runs `fn` on the connection's turn, from any thread; dropped once the server is gone.
    virtual void post(std::function<void()> fn) = 0;
    // One timer: `fn` runs on the connection's turn after `wait`; a new call replaces the
    // last one, and cancel_timer() drops it.
    virtual void after(std::chrono::milliseconds wait, std::function<void()> fn) = 0;
    virtual void cancel_timer() = 0;
    // The peer has sent something useful: a full server no longer takes this
    // connection's place for a newcomer.
    virtual void mark_used() = 0;
    // What the server's stop asks of this connection (on its turn); without it the
    // connection is simply closed.
    virtual void on_stop(std::function<void()> fn) = 0;

    virtual const SocketAddr& peer() const = 0;
};

}  // namespace bnk::net
