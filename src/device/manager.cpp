/*
 * Carries requests from many threads to one receiver, and carries state and events back out. Each
 * device_*_request call makes a one-shot reply pair, puts the sending half into a DeviceRequest
 * and queues it on the shared DeviceChannel; the caller keeps the receiving half, to wait on or to
 * attach a callback to. The published MicState travels separately, copied under its own mutex, so
 * reading it never goes through the queue. Once the receiver is closed, sends are refused and
 * requests still queued are destroyed, which answers their waiters. The event sink at the end
 * turns states, presence and offers into JSON for the shell.
 */
#include "device/manager.hpp"

#include "log/log.hpp"
#include "device/events.hpp"
#include "device/gate.hpp"
#include "json/writer.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"

namespace bnk::device {

// ---- channel -------------------------------------------------------------------------------------

bool DeviceChannel::send(DeviceRequest r) {
    {
        // The check and the push share one lock, so a request is either refused or in the queue
        // when close_receiver() empties it; none can slip in afterwards and leave its waiter
        // hanging.
        std::lock_guard g(m_);
        if (receiver_gone_) return false;
        queue_.push_back(std::move(r));
    }
    cv_.notify_all();
    return true;
}

// Only a queued request ends this wait; receiver_gone_ is not part of the condition. A thread
// parked here has to be sent something, such as req::Stop, to move on.
DeviceRequest DeviceChannel::receive() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return !queue_.empty(); });
    DeviceRequest r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

std::optional<DeviceRequest> DeviceChannel::receive_until(platform::SteadyTime deadline) {
    std::unique_lock lk(m_);
    // The wait goes through the platform clock, so `deadline` must be a time of that clock. The
    // queue is looked at again afterwards, so a request that arrives right at the deadline is
    // still returned.
    platform::clock().wait_until(lk, cv_, deadline, [&] { return !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    DeviceRequest r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

std::optional<DeviceRequest> DeviceChannel::try_receive() {
    std::lock_guard g(m_);
    if (queue_.empty()) return std::nullopt;
    DeviceRequest r = std::move(queue_.front());
    queue_.pop_front();
    return r;
}

void DeviceChannel::close_receiver() {
    // Declared ahead of the locked block so that it outlives the guard. Destroying a request can
    // run a then() callback on this thread, and a callback that sends again would lock m_ a second
    // time and deadlock.
    std::deque<DeviceRequest> dropped;
    {
        std::lock_guard g(m_);
        receiver_gone_ = true;
        dropped.swap(queue_);
    }
    // Dropped outside the lock: each waiter hears that the thread went away.
}

bool DeviceChannel::closed() const {
    std::lock_guard g(m_);
    return receiver_gone_;
}

std::size_t DeviceChannel::queued() const {
    std::lock_guard g(m_);
    return queue_.size();
}

DeviceReceiver::~DeviceReceiver() {
    // A moved-from receiver holds no channel, so handing the receiver on does not close it.
    if (channel_) channel_->close_receiver();
}

// ---- shared state -----------------------------------------------------------------------------------

PublishedState::PublishedState() { state.hwWritesEnabled = hw_writes_allowed(); }

DeviceManager::DeviceManager()
    : sender(std::make_shared<DeviceChannel>()),
      persist(std::make_shared<std::atomic<bool>>(true)),
      restore(std::make_shared<DeviceStatus>()),
      published(std::make_shared<PublishedState>()) {
    // While the receiver is parked here, sends succeed and requests queue up even though no thread
    // is reading them yet.
    pending.emplace(sender);
}

bool hw_writes_allowed() { return settings::hw_writes_effective(); }

std::string restore_offer_json(const RestoreOffer& o) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("serial").str(o.serial);
    w.key("savedAt").str(o.savedAt);
    w.key("diff").begin_array();
    for (const auto& p : o.diff) w.str(p);
    w.end_array();
    w.key("reason").str(o.reason);
    w.end_object();
    return w.take();
}

std::string presence_json(const DevicePresence& p) {
    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("connected").boolean(p.connected);
    w.key("serial").str(p.serial);
    w.end_object();
    return w.take();
}

// ---- requests ---------------------------------------------------------------------------------------

MicState device_state_snapshot(const DeviceManager& dm) {
    MicState copy;
    {
        std::lock_guard g(dm.published->mutex);
        copy = dm.published->state;
    }
    // Overwrites the published flag after the lock is released, so a changed permission shows
    // without a new state being published.
    copy.hwWritesEnabled = hw_writes_allowed();
    return copy;
}

namespace {

// Sends one request; when the thread is gone the reply says so at once.
template <class T, class Make>
ReplyRx<T> request(const DeviceManager& dm, Make make) {
    auto [tx, rx] = make_reply<T>();
    if (!dm.sender->send(make(std::move(tx)))) {
        // The first pair is spent: its sender went into the refused request and answered "went
        // away" when that was destroyed. A fresh pair carries the kNotRunning reply instead.
        auto [tx2, rx2] = make_reply<T>();
        tx2.send(fail(std::string(kNotRunning)));
        return rx2;
    }
    return rx;
}

}  // namespace

ReplyRx<MicState> device_set_request(const DeviceManager& dm, std::string path, nlohmann::json value) {
    // Capturing by reference and moving out is fine because request() calls this once, before it
    // returns.
    return request<MicState>(dm, [&](ReplyTx<MicState> tx) {
        return DeviceRequest(req::Set{std::move(path), std::move(value), std::move(tx)});
    });
}

// Must not be called on the thread that serves the channel: it would wait without a time-out for a
// reply only it can give.
Result<MicState> device_send_set(const DeviceManager& dm, std::string path, nlohmann::json value) {
    return device_set_request(dm, std::move(path), std::move(value)).wait();
}

ReplyRx<MicState> device_refresh_request(const DeviceManager& dm) {
    return request<MicState>(dm, [](ReplyTx<MicState> tx) { return DeviceRequest(req::Refresh{std::move(tx)}); });
}

ReplyRx<MicState> device_apply_request(const DeviceManager& dm, MicState state) {
    return request<MicState>(dm, [&](ReplyTx<MicState> tx) {
        return DeviceRequest(req::Apply{std::move(state), std::move(tx)});
    });
}

ReplyRx<std::vector<DeviceListEntry>> device_list_request(const DeviceManager& dm) {
    return request<std::vector<DeviceListEntry>>(
        dm, [](ReplyTx<std::vector<DeviceListEntry>> tx) { return DeviceRequest(req::List{std::move(tx)}); });
}

Result<MicState> device_thread_wait_reply(ReplyRx<MicState> rx) { return rx.wait(); }

Result<MicState> device_profile_apply(const DeviceManager& dm, MicState state) {
    return device_apply_request(dm, std::move(state)).wait();
}

// ---- the event sink over the shell ------------------------------------------------------------------

namespace {

// Holds the application weakly, so the sink does not keep it alive. A failed emit is logged and
// dropped, and the std::exception behind it does not reach the caller.
class AppEventSink final : public DeviceEventSink {
public:
    explicit AppEventSink(std::weak_ptr<shell::App> app) : app_(std::move(app)) {}

    void emit_state(const MicState& s) override {
        std::string text;
        text.reserve(4096);
        try {
            s.to_json_compact(text);
        } catch (const std::exception& e) {
            log::warn(kDeviceTarget, "device:state emit failed: {}", e.what());
            return;
        }
        send("device:state", std::move(text));
    }
    void emit_presence(const DevicePresence& p) override { send("device:presence", presence_json(p)); }
    void emit_restore_available(const RestoreOffer& o) override {
        send("device:restore-available", restore_offer_json(o));
    }

private:
    void send(std::string_view name, std::string payload) {
        // The locked pointer keeps the application alive until emit() returns.
        auto app = app_.lock();
        if (!app) {
            log::warn(kDeviceTarget, "{} emit failed: the application is gone", name);
            return;
        }
        try {
            app->emit(name, std::move(payload));
        } catch (const std::exception& e) {
            log::warn(kDeviceTarget, "{} emit failed: {}", name, e.what());
        }
    }
    std::weak_ptr<shell::App> app_;
};

}  // namespace

std::unique_ptr<DeviceEventSink> make_app_event_sink(std::weak_ptr<shell::App> app) {
    return std::make_unique<AppEventSink>(std::move(app));
}

}  // namespace bnk::device
