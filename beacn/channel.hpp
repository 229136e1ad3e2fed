/*
 * Handles on both ends share one ChannelState through a shared_ptr and count themselves in its
 * senders and receivers. Sending, receiving and dropping a handle change that state under its
 * mutex, then notify after unlocking. A thread waiting on one channel sleeps on changed; a thread
 * waiting on several sleeps on a Waker and checks ready() on each receiver. Messages still queued
 * when the last sender goes can be received; dropping a receiver discards them.
 */
#pragma once
// Multi-producer channels with the semantics the hot-plug watcher needs: an
// optional capacity, disconnection when every sender or every receiver is gone,
// and an optional shared waker so one thread can wait on several channels.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace beacn {

// Lets one thread wait for any of several channels (and a deadline) at once.
struct Waker {
    std::mutex m;
    std::condition_variable cv;
    void notify() {
        // Taking m keeps the notification from falling between a waiter's check of its condition
        // and its sleep, where it would be lost.
        std::lock_guard lock(m);
        cv.notify_all();
    }
};

enum class SendError { Full, Disconnected };

namespace detail {
template <class T>
struct ChannelState {
    std::mutex m;
    std::condition_variable changed;
    std::deque<T> items;
    std::size_t capacity = 0;  // 0: unlimited
    int senders = 0;
    int receivers = 0;
    std::shared_ptr<Waker> waker;

    // Must be called with m released, since it locks m itself to copy the waker. Notifying the
    // waker outside m matters too: a waiter holds the waker's mutex while ready() locks m, and the
    // opposite order could deadlock.
    void wake() {
        changed.notify_all();
        std::shared_ptr<Waker> w;
        {
            std::lock_guard lock(m);
            w = waker;
        }
        if (w) w->notify();
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        if (s_) {
            std::lock_guard lock(s_->m);
            ++s_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.s_) {}
    // A move transfers the count with the pointer: the source becomes null, so its destructor
    // subtracts nothing.
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() { reset(); }

    void reset() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            --s_->senders;
        }
        // The count is already lowered, so woken receivers see senders == 0 if this was the last
        // one.
        s_->wake();
        s_.reset();
    }
    bool valid() const { return s_ != nullptr; }

    // Never waits: refused when full or when no receiver is left.
    std::optional<SendError> try_send(T v) {
        if (!s_) return SendError::Disconnected;
        {
            std::lock_guard lock(s_->m);
            if (s_->receivers == 0) return SendError::Disconnected;
            // With capacity 1, the first message is queued and a second gets Full until the first
            // is received.
            if (s_->capacity != 0 && s_->items.size() >= s_->capacity) return SendError::Full;
            s_->items.push_back(std::move(v));
        }
        s_->wake();
        return std::nullopt;
    }
    // Waits while the channel is full; refused only when no receiver is left.
    bool send(T v) {
        if (!s_) return false;
        {
            std::unique_lock lock(s_->m);
            s_->changed.wait(lock, [&] {
                return s_->receivers == 0 || s_->capacity == 0 || s_->items.size() < s_->capacity;
            });
            // The wait also ends when the receiver goes, so the reason has to be checked before
            // queuing.
            if (s_->receivers == 0) return false;
            s_->items.push_back(std::move(v));
        }
        s_->wake();
        return true;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
        if (s_) {
            std::lock_guard lock(s_->m);
            ++s_->receivers;
        }
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    void reset() {
        if (!s_) return;
        {
            std::lock_guard lock(s_->m);
            --s_->receivers;
            // Unread messages are destroyed with m held, so their destructors must not use this
            // channel.
            s_->items.clear();
        }
        s_->wake();
        s_.reset();
    }

    void attach_waker(std::shared_ptr<Waker> w) {
        std::lock_guard lock(s_->m);
        s_->waker = std::move(w);
    }

    // A message is waiting or every sender is gone.
    bool ready() const {
        std::lock_guard lock(s_->m);
        return !s_->items.empty() || s_->senders == 0;
    }
    bool disconnected() const {
        std::lock_guard lock(s_->m);
        // Stays false while messages remain, even with no sender left, so they are drained first.
        return s_->items.empty() && s_->senders == 0;
    }

    std::optional<T> try_recv() {
        std::optional<T> out;
        {
            std::lock_guard lock(s_->m);
            if (s_->items.empty()) return std::nullopt;
            out.emplace(std::move(s_->items.front()));
            s_->items.pop_front();
        }
        // Frees a sender blocked in send(). The waker is left alone, since taking a message makes
        // no receiver ready.
        s_->changed.notify_all();
        return out;
    }
    // Waits (in real time) for a message; none when disconnected or timed out.
    std::optional<T> recv_timeout(std::chrono::milliseconds limit) {
        std::optional<T> out;
        {
            std::unique_lock lock(s_->m);
            // The predicate absorbs spurious wake-ups, and limit covers the whole wait rather than
            // each wake-up.
            s_->changed.wait_for(lock, limit, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (s_->items.empty()) return std::nullopt;
            out.emplace(std::move(s_->items.front()));
            s_->items.pop_front();
        }
        s_->changed.notify_all();
        return out;
    }
    std::optional<T> recv() {
        std::optional<T> out;
        {
            std::unique_lock lock(s_->m);
            s_->changed.wait(lock, [&] { return !s_->items.empty() || s_->senders == 0; });
            if (s_->items.empty()) return std::nullopt;
            out.emplace(std::move(s_->items.front()));
            s_->items.pop_front();
        }
        s_->changed.notify_all();
        return out;
    }

private:
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// capacity 0: unlimited.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0) {
    auto s = std::make_shared<detail::ChannelState<T>>();
    s->capacity = capacity;
    // Each handle counts itself, so the channel starts with one sender and one receiver.
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace beacn
