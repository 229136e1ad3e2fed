#pragma once
// A broadcast channel of finished message texts: every receiver sees each message sent
// after it subscribed, the texts are shared rather than copied, a send with no receiver
// is dropped, and a receiver that falls more than `capacity` messages behind loses the
// oldest ones and is told how many. Senders never wait for receivers.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bnk::remote {

using SharedText = std::shared_ptr<const std::string>;

class BroadcastReceiver;

class BroadcastChannel {
public:
    explicit BroadcastChannel(std::size_t capacity);
    BroadcastChannel(const BroadcastChannel&) = delete;
    BroadcastChannel& operator=(const BroadcastChannel&) = delete;

    // Returns how many receivers will see the message; 0 means it was dropped.
    std::size_t send(SharedText message);
    // `notify` is called (from the sender's thread, without any lock held) after each
    // message the receiver can take; it must not block.
    std::shared_ptr<BroadcastReceiver> subscribe(std::function<void()> notify = {});
    std::size_t receiver_count() const;
    std::size_t capacity() const;

private:
    friend class BroadcastReceiver;
    struct State;
    std::shared_ptr<State> state_;
};

class BroadcastReceiver {
public:
    struct Item {
        SharedText message;      // null when nothing is waiting (or after a loss)
        std::uint64_t lost = 0;  // messages skipped because the receiver fell behind
    };
    ~BroadcastReceiver();
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;

    // The next message, or the number lost (then the next call gives the oldest kept).
    Item try_recv();
    bool pending() const;

private:
    friend class BroadcastChannel;
    struct Token {};

public:
    BroadcastReceiver(Token, std::shared_ptr<BroadcastChannel::State> state, std::uint64_t next,
                      std::shared_ptr<std::function<void()>> notify);

private:
    std::shared_ptr<BroadcastChannel::State> state_;
    std::uint64_t next_;
    std::shared_ptr<std::function<void()>> notify_;
};

}  // namespace bnk::remote
