/*
 * Numbers messages in one growing sequence and keeps the newest in a ring that the channel and its
 * receivers share through one State. A send appends under the State's mutex, trims the front, and
 * runs the wake callbacks after unlocking. A receiver holds only its position in the sequence,
 * which try_recv turns into a ring index, or into a loss count once the front has moved past it.
 */
#include "remote/broadcast.hpp"

#include <algorithm>

namespace bnk::remote {

// While m is free, end - first equals ring.size(), so message n sits at ring[n - first].
struct BroadcastChannel::State {
    explicit State(std::size_t cap) : capacity(cap < 1 ? 1 : cap) {}
    const std::size_t capacity;
    mutable std::mutex m;
    std::deque<SharedText> ring;
    std::uint64_t first = 0;  // sequence number of ring.front()
    std::uint64_t end = 0;    // sequence number of the next message
    // The raw pointer is an identity for the destructor's erase and is not dereferenced.
    std::vector<std::pair<const BroadcastReceiver*, std::shared_ptr<std::function<void()>>>> receivers;
};

BroadcastChannel::BroadcastChannel(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}

std::size_t BroadcastChannel::send(SharedText message) {
    std::vector<std::shared_ptr<std::function<void()>>> wake;
    std::size_t count = 0;
    {
        std::lock_guard g(state_->m);
        if (state_->receivers.empty()) return 0;
        state_->ring.push_back(std::move(message));
        ++state_->end;
        // With capacity 2, three sends leave messages 1 and 2, first = 1 and end = 3; a receiver
        // still at 0 is told it lost 1.
        while (state_->ring.size() > state_->capacity) {
            state_->ring.pop_front();
            ++state_->first;
        }
        count = state_->receivers.size();
        wake.reserve(count);
        for (const auto& r : state_->receivers)
            if (r.second) wake.push_back(r.second);
    }
    // The shared pointers keep a callback alive if its receiver goes away meanwhile, and with the
    // mutex free it may call try_recv.
    for (const auto& w : wake)
        if (*w) (*w)();
    return count;
}

std::shared_ptr<BroadcastReceiver> BroadcastChannel::subscribe(std::function<void()> notify) {
    auto fn = notify ? std::make_shared<std::function<void()>>(std::move(notify)) : nullptr;
    std::lock_guard g(state_->m);
    // Position and registration are set under one lock, so no send can fall between them.
    auto r = std::make_shared<BroadcastReceiver>(BroadcastReceiver::Token{}, state_, state_->end, fn);
    state_->receivers.emplace_back(r.get(), std::move(fn));
    return r;
}

std::size_t BroadcastChannel::receiver_count() const {
    std::lock_guard g(state_->m);
    return state_->receivers.size();
}

std::size_t BroadcastChannel::capacity() const { return state_->capacity; }

BroadcastReceiver::BroadcastReceiver(Token, std::shared_ptr<BroadcastChannel::State> state, std::uint64_t next,
                                     std::shared_ptr<std::function<void()>> notify)
    : state_(std::move(state)), next_(next), notify_(std::move(notify)) {}

BroadcastReceiver::~BroadcastReceiver() {
    std::lock_guard g(state_->m);
    auto& rs = state_->receivers;
    rs.erase(std::remove_if(rs.begin(), rs.end(), [this](const auto& r) { return r.first == this; }), rs.end());
    // Messages nobody can still read are let go.
    if (rs.empty()) {
        state_->ring.clear();
        state_->first = state_->end;
    }
}

BroadcastReceiver::Item BroadcastReceiver::try_recv() {
    std::lock_guard g(state_->m);
    if (next_ < state_->first) {
        const std::uint64_t lost = state_->first - next_;
        next_ = state_->first;
        return {nullptr, lost};
    }
    if (next_ >= state_->end) return {};
    SharedText m = state_->ring[static_cast<std::size_t>(next_ - state_->first)];
    ++next_;
    return {std::move(m), 0};
}

bool BroadcastReceiver::pending() const {
    std::lock_guard g(state_->m);
    return next_ < state_->end;
}

}  // namespace bnk::remote
