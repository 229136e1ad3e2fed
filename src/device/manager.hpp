#pragma once
// The hardware microphone's device manager as every part of the program shares it: the
// request channel of the device thread with its one-shot replies, the published MicState,
// the device status (open result, restore offer, persistence folder, unclean flag) and
// the thread's slot. Start-up makes it; the setup hook starts the thread.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "beacn/manager.hpp"
#include "device/mic_state.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::shell {
class App;
}

namespace bnk::device {

inline constexpr std::string_view kDeviceTarget = "brannock_lib::device";
inline constexpr std::string_view kNotRunning = "device thread is not running";
inline constexpr std::string_view kWentAway = "device thread went away";
inline constexpr std::string_view kNoMic = "no BEACN Mic is connected";

// ---- one-shot replies ----------------------------------------------------------------------

template <class T>
struct OneShotState {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<T>> value;
    std::function<void(Result<T>)> on_ready;  // the waiter that does not block
};

// The receiving end: a blocking wait, or a callback run once the reply is there.
template <class T>
class ReplyRx {
public:
    ReplyRx() = default;
    explicit ReplyRx(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}

    // Waits without a time-out until the reply (or its loss) arrives.
    Result<T> wait() {
        std::unique_lock lk(s_->m);
        s_->cv.wait(lk, [&] { return s_->value.has_value(); });
        return *s_->value;
    }
    // Runs `fn` with the reply, at once when it is already there.
    void then(std::function<void(Result<T>)> fn) {
        std::unique_lock lk(s_->m);
        if (s_->value) {
            auto v = *s_->value;
            lk.unlock();
            fn(std::move(v));
            return;
        }
        s_->on_ready = std::move(fn);
    }

private:
    std::shared_ptr<OneShotState<T>> s_;
};

// The sending end; dropped unanswered, the waiter hears "device thread went away".
template <class T>
class ReplyTx {
public:
    ReplyTx() = default;
    explicit ReplyTx(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
    ReplyTx(ReplyTx&&) noexcept = default;
    ReplyTx& operator=(ReplyTx&& o) noexcept {
        if (this != &o) {
            abandon();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~ReplyTx() { abandon(); }

    void send(Result<T> v) {
        if (!s_) return;
        std::function<void(Result<T>)> cb;
        {
            std::lock_guard g(s_->m);
            if (s_->value) return;
            s_->value = v;
            cb = std::move(s_->on_ready);
        }
        s_->cv.notify_all();
        if (cb) cb(std::move(v));
        s_.reset();
    }
    explicit operator bool() const { return s_ != nullptr; }

private:
    void abandon() {
        if (s_) send(fail(std::string(kWentAway)));
    }
    std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
std::pair<ReplyTx<T>, ReplyRx<T>> make_reply() {
    auto s = std::make_shared<OneShotState<T>>();
    return {ReplyTx<T>(s), ReplyRx<T>(s)};
}

// ---- requests --------------------------------------------------------------------------------

struct DeviceListEntry {
    std::string kind;
    std::string serial;
    std::string firmware;
};

namespace req {
struct HotPlug {
    beacn::HotPlugMessage message;
};
struct Refresh {
    ReplyTx<MicState> reply;
};
struct Set {
    std::string path;
    nlohmann::json value;
    ReplyTx<MicState> reply;
};
struct Apply {
    MicState state;
    ReplyTx<MicState> reply;
};
struct List {
    ReplyTx<std::vector<DeviceListEntry>> reply;
};
struct Resume {};
struct ReconnectAttempt {
    std::uint32_t attempt = 0;
};
struct Stop {};
}  // namespace req

using DeviceRequest = std::variant<req::HotPlug, req::Refresh, req::Set, req::Apply, req::List, req::Resume,
                                   req::ReconnectAttempt, req::Stop>;

// Unbounded, many senders, one receiver. Sending fails once the receiving side is gone;
// requests still queued then are dropped, so their waiters hear "device thread went away".
class DeviceChannel {
public:
    bool send(DeviceRequest r);
    // Waits without a time-out for the next request.
    DeviceRequest receive();
    // Waits until the platform clock reaches `deadline`; none when it passes first.
    std::optional<DeviceRequest> receive_until(platform::SteadyTime deadline);
    std::optional<DeviceRequest> try_receive();
    void close_receiver();
    bool closed() const;
    // Requests waiting (for tests that pace the thread).
    std::size_t queued() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<DeviceRequest> queue_;
    bool receiver_gone_ = false;
};

// The receiving side; dropping it closes the channel for senders.
class DeviceReceiver {
public:
    explicit DeviceReceiver(std::shared_ptr<DeviceChannel> c) : channel_(std::move(c)) {}
    DeviceReceiver(DeviceReceiver&&) = default;
    DeviceReceiver& operator=(DeviceReceiver&& o) noexcept {
        if (this != &o) {
            if (channel_) channel_->close_receiver();
            channel_ = std::move(o.channel_);
        }
        return *this;
    }
    ~DeviceReceiver();
    DeviceChannel& channel() { return *channel_; }

private:
    std::shared_ptr<DeviceChannel> channel_;
};

// ---- shared state --------------------------------------------------------------------------------

// What the device thread found, offers and where it keeps its files.
struct RestoreOffer {
    std::string serial;
    std::string savedAt;
    std::vector<std::string> diff;
    std::string reason;
    friend bool operator==(const RestoreOffer&, const RestoreOffer&) = default;
};
std::string restore_offer_json(const RestoreOffer& o);

struct DeviceStatus {
    std::mutex mutex;
    std::string open_result = "not attempted";
    std::optional<std::filesystem::path> folder;  // where session.lock and last-known-good live
    bool unclean_shutdown = false;
    std::optional<RestoreOffer> offer;
};

struct PublishedState {
    PublishedState();
    std::mutex mutex;
    MicState state;
};

// What the device thread's body is given.
struct DeviceThreadArgs {
    DeviceReceiver receiver;
    std::shared_ptr<DeviceChannel> sender;
    std::shared_ptr<std::atomic<bool>> persist;
    std::shared_ptr<DeviceStatus> restore;
    std::shared_ptr<PublishedState> published;
    std::weak_ptr<shell::App> events;
    // Removes the run lock when it still names this process.
    std::function<void()> release_lock;
};

struct DeviceManager {
    DeviceManager();
    std::shared_ptr<DeviceChannel> sender;
    std::shared_ptr<std::atomic<bool>> persist;
    std::shared_ptr<DeviceStatus> restore;
    std::shared_ptr<PublishedState> published;
    // The device thread's body; without it no device thread runs.
    std::function<void(DeviceThreadArgs)> body;

    std::mutex pending_mutex;
    std::optional<DeviceReceiver> pending;

    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex join_mutex;
    std::optional<Running> join;
};

// ---- operations of other parts -------------------------------------------------------------------

// The published state, "hwWritesEnabled" as the gate decides now. Never waits.
MicState device_state_snapshot(const DeviceManager& dm);
// Blocking Set; the AI producer and the control APIs use it.
Result<MicState> device_send_set(const DeviceManager& dm, std::string path, nlohmann::json value);
ReplyRx<MicState> device_set_request(const DeviceManager& dm, std::string path, nlohmann::json value);
ReplyRx<MicState> device_refresh_request(const DeviceManager& dm);
ReplyRx<MicState> device_apply_request(const DeviceManager& dm, MicState state);
ReplyRx<std::vector<DeviceListEntry>> device_list_request(const DeviceManager& dm);
Result<MicState> device_thread_wait_reply(ReplyRx<MicState> rx);
// The blocking apply of a profile's state (the control API's form of profile_load).
Result<MicState> device_profile_apply(const DeviceManager& dm, MicState state);

}  // namespace bnk::device
