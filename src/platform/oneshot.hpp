#pragma once
// A one-shot reply channel: a request carries the Sender, the asking thread keeps the
// Receiver and waits (with a time-out) or polls for the one answer.
//
// This channel takes a lock and may block: it is for control threads (requests to a
// module's thread, open reports of device threads), never for a real-time audio
// thread. Timed waits go through the platform clock, so simulated time drives them.
//
// The sender answers at most once; a second send is refused. A sender dropped without
// answering closes the channel and wakes the receiver with RecvError::closed.
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"

namespace bnk::rt::oneshot {

enum class RecvError {
    empty,      // polled before an answer arrived
    timed_out,  // the wait's deadline passed without an answer
    closed,     // the sender went away without answering, or the answer was already taken
};

enum class SendError {
    already_sent,     // this channel was answered before; the value is dropped
    receiver_closed,  // nobody listens any more; the value is dropped
};

std::string_view describe(RecvError e) noexcept;
std::string_view describe(SendError e) noexcept;

namespace detail {
template <class T>
struct State {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool sent = false;
    bool taken = false;
    bool sender_gone = false;
    bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::State<T>> s) noexcept : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            close();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { close(); }

    // Answers the channel. Only the first send of a channel counts; later ones are
    // refused with already_sent. An answer nobody waits for any more is dropped and
    // reported as receiver_closed (it still counts as the answer).
    std::expected<void, SendError> send(T value) {
        if (!s_) return std::unexpected(SendError::already_sent);
        {
            std::lock_guard lk(s_->m);
            if (s_->sent) return std::unexpected(SendError::already_sent);
            s_->sent = true;
            if (s_->receiver_gone) return std::unexpected(SendError::receiver_closed);
            s_->value.emplace(std::move(value));
        }
        s_->cv.notify_all();
        return {};
    }

    // Whether the channel was answered already.
    bool answered() const {
        if (!s_) return true;
        std::lock_guard lk(s_->m);
        return s_->sent;
    }
    // Whether the receiver is gone (the asker gave up), so the work may be skipped.
    bool receiver_closed() const {
        if (!s_) return true;
        std::lock_guard lk(s_->m);
        return s_->receiver_gone;
    }
    explicit operator bool() const noexcept { return s_ != nullptr; }

private:
    void close() noexcept {
        if (!s_) return;
        {
            std::lock_guard lk(s_->m);
            s_->sender_gone = true;
        }
        s_->cv.notify_all();
        s_.reset();
    }

    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
class Receiver {
public:
    using Outcome = std::expected<T, RecvError>;

    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::State<T>> s) noexcept : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            s_ = std::move(other.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // The answer if it is there; empty while the sender may still answer.
    Outcome try_recv() {
        if (!s_) return std::unexpected(RecvError::closed);
        std::lock_guard lk(s_->m);
        return take(RecvError::empty);
    }

    // Waits until the answer arrives, the sender goes away, or the platform clock's
    // steady time reaches `deadline`.
    Outcome recv_until(platform::SteadyTime deadline) {
        if (!s_) return std::unexpected(RecvError::closed);
        std::unique_lock lk(s_->m);
        platform::clock().wait_until(lk, s_->cv, deadline, [this] { return settled(); });
        return take(RecvError::timed_out);
    }
    Outcome recv_for(platform::Nanos timeout) {
        return recv_until(platform::clock().steady_now() + timeout);
    }

    // Waits with no time-out: returns when the sender answers or goes away.
    Outcome recv() {
        if (!s_) return std::unexpected(RecvError::closed);
        std::unique_lock lk(s_->m);
        s_->cv.wait(lk, [this] { return settled(); });
        return take(RecvError::closed);
    }

    explicit operator bool() const noexcept { return s_ != nullptr; }

private:
    // Lock held.
    bool settled() const noexcept { return s_->value.has_value() || s_->sender_gone || s_->taken; }
    Outcome take(RecvError otherwise) {
        if (s_->value) {
            Outcome out(std::move(*s_->value));
            s_->value.reset();
            s_->taken = true;
            return out;
        }
        if (s_->sender_gone || s_->taken) return std::unexpected(RecvError::closed);
        return std::unexpected(otherwise);
    }
    void close() noexcept {
        if (!s_) return;
        std::optional<T> unread;  // an unread answer dies with its receiver, outside the lock
        {
            std::lock_guard lk(s_->m);
            s_->receiver_gone = true;
            unread = std::move(s_->value);
            s_->value.reset();
        }
        s_.reset();
    }

    std::shared_ptr<detail::State<T>> s_;
};

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
Channel<T> channel() {
    auto s = std::make_shared<detail::State<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace bnk::rt::oneshot
