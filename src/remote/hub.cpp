/*
 * Keeps the state of one API server and moves events and client changes through it. An event is
 * wrapped once as message text and sent to the channel as a shared string, with meter events
 * thinned out first. Client changes are made under the list lock and reported to a callback after
 * that lock is released, while connections are ended through their CloseSignal. SharedBuildOf lets
 * callers who ask for the same snapshot during a build share the next one.
 */
#include "remote/hub.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "json/writer.hpp"
#include "remote/auth.hpp"
#include "remote/ws.hpp"
#include "settings_files/files.hpp"
#include "shell/app.hpp"

namespace bnk::remote {

bool MetersGate::pass() {
    platform::Clock& c = clock ? *clock : platform::clock();
    // Read before the lock is taken, so another thread may already have stored a later instant
    // when this one gets in.
    const auto now = c.steady_now();
    std::lock_guard g(lock);
    if (last_meters) {
        // A clock that reads earlier than the stored instant counts as no time passed.
        const auto elapsed = now > *last_meters ? now - *last_meters : platform::Nanos{0};
        if (elapsed < meters_interval) return false;
    }
    // Only an event that passes moves the mark; otherwise a steady fast stream would block itself
    // for good. With 100 ms, events at 0, 60, 110 and 170 ms give pass, drop, pass, drop.
    last_meters = now;
    return true;
}

ApiChannels::ApiChannels() : events(256), reactive(8) {}

void CloseSignal::fire() {
    // The flag is set before the watcher is read, while watch() stores the watcher before it reads
    // the flag. Whichever way the two calls interleave, at least one sees the other's write, so no
    // close is lost.
    fired_.store(true);
    std::function<void()> w;
    {
        std::lock_guard g(m_);
        w = watcher_;
    }
    // Called on a copy without the lock, so the watcher may itself call watch() or unwatch(). A
    // call already under way is not stopped by unwatch().
    if (w) w();
}

void CloseSignal::watch(std::function<void()> fn) {
    {
        std::lock_guard g(m_);
        watcher_ = fn;
    }
    if (fired_.load() && fn) fn();
}

void CloseSignal::unwatch() {
    std::lock_guard g(m_);
    watcher_ = nullptr;
}

std::shared_ptr<ApiHub> ApiHub::create(std::shared_ptr<ApiContext> context, std::string token, std::string label) {
    auto hub = std::make_shared<ApiHub>();
    hub->context = std::move(context);
    hub->channels = std::make_shared<ApiChannels>();
    hub->clients = std::make_shared<ApiClientList>();
    hub->label = std::move(label);
    // Written without pairing_lock, since no other thread can have this hub yet.
    hub->pairing.token = std::move(token);
    hub->pairing.code = new_pairing_code();
    return hub;
}

platform::Clock& ApiHub::clock_ref() const { return clock ? *clock : platform::clock(); }

template <class R>
R SharedBuildOf<R>::get(const std::function<R()>& build) {
    std::unique_lock lk(m_);
    // The first build to begin from now on, or any after it.
    const std::uint64_t need = started_ + 1;
    ++waiting_;
    while (building_ && !(shared_ && shared_at_ >= need)) cv_.wait(lk);
    --waiting_;
    // Holding the pointer keeps this result alive even if a later build replaces shared_ during
    // the copy.
    if (shared_ && shared_at_ >= need) {
        // Copied outside the lock, so that those who share a build do not copy in turn.
        const auto shared = shared_;
        lk.unlock();
        return *shared;
    }
    // The flag and the number are set under the lock, so two builds never overlap. The build
    // itself runs unlocked, which lets later callers queue up and be counted in waiting_.
    building_ = true;
    const std::uint64_t at = ++started_;
    lk.unlock();
    R r;
    try {
        r = build();
    } catch (...) {
        lk.lock();
        // Without this the waiters would sleep for good. The exception goes to this caller only; a
        // waiter finds no result new enough and builds for itself.
        building_ = false;
        cv_.notify_all();
        throw;
    }
    lk.lock();
    building_ = false;
    // Kept only for those already waiting: one who asks later needs a build of its own.
    if (waiting_ > 0) {
        shared_ = std::make_shared<const R>(r);
        shared_at_ = at;
    } else {
        // A waiter leaves the count only after it has woken and holds the lock again, so zero
        // means nobody still needs a stored result.
        shared_.reset();
    }
    cv_.notify_all();
    return r;
}

// The body of get() is visible only in this source file, so each result type used elsewhere needs
// an instantiation here.
template class SharedBuildOf<ApiResult>;
template class SharedBuildOf<ApiTextResult>;

std::string ApiHub::token() {
    std::lock_guard g(pairing_lock);
    return pairing.token;
}

// ---- event fan-out ----

std::string event_message_text(std::string_view name, std::string_view payload_text) {
    std::string out = R"({"type":"event","name":)";
    // A name that is not text cannot be a JSON string.
    if (settings::is_valid_utf8(name)) json::append_quoted(out, name);
    else out += "\"?\"";
    out += ",\"payload\":";
    // Inserted unchecked, so the caller must pass valid JSON text or the whole message is broken.
    out += payload_text;
    out += '}';
    return out;
}

void broadcast_api_event(ApiChannels& channels, std::string_view name, const nlohmann::json& payload) {
    // The gate belongs to the channels and is also used by forward_event_text, so meter events on
    // both paths share one interval.
    if (name == "engine:meters" && !channels.meters.pass()) return;
    // Nobody would receive it: the text is not worth writing.
    if (channels.events.receiver_count() == 0) return;
    std::string text;
    try {
        text = ServerMessage::event(std::string(name), payload).to_json();
    } catch (...) {
        return;  // a payload the writer cannot write is dropped
    }
    channels.events.send(std::make_shared<const std::string>(std::move(text)));
}

void forward_event_text(ApiChannels& channels, std::string_view name, std::string_view payload_text) {
    if (name == "engine:meters" && !channels.meters.pass()) return;
    channels.events.send(std::make_shared<const std::string>(event_message_text(name, payload_text)));
}

std::size_t reactive_sink_has_listeners(const ApiChannels& channels) { return channels.reactive.receiver_count(); }

void send_reactive_frame(ApiChannels& channels, const nlohmann::json& payload) {
    // Nothing is built while nobody listens.
    if (channels.reactive.receiver_count() == 0) return;
    std::string text;
    try {
        text = ServerMessage::event("reactive", payload).to_json();
    } catch (...) {
        return;
    }
    channels.reactive.send(std::make_shared<const std::string>(std::move(text)));
}

std::string api_clients_text(const std::vector<ApiClient>& clients) {
    json::Writer w;
    w.begin_array();
    for (const auto& c : clients) {
        w.begin_object();
        w.key("id").u64(c.id);
        w.key("peer").str(c.peer);
        w.key("userAgent").str(c.userAgent);
        w.key("connectedAt").str(c.connectedAt);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

nlohmann::json api_clients_value(const std::vector<ApiClient>& clients) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& c : clients)
        out.push_back({{"id", c.id}, {"peer", c.peer}, {"userAgent", c.userAgent}, {"connectedAt", c.connectedAt}});
    return out;
}

namespace {

// The latest "engine:meters" payload, kept for the control APIs' meter readings.
struct LatestMeterFrame {
    std::mutex m;
    std::optional<std::string> text;
};

}  // namespace

std::shared_ptr<ApiContext> make_api_context(shell::App& app, std::string version,
                                             std::shared_ptr<engine::EngineShared> engine,
                                             std::shared_ptr<history::HistoryStore> history) {
    auto ctx = std::make_shared<ApiContext>();
    ctx->version = std::move(version);
    ctx->engine = std::move(engine);
    ctx->history = std::move(history);
    // Held weakly, so the context does not keep the application alive.
    ctx->app = app.weak_from_this();
    // Owned by both lambdas below, so the stored frame lives as long as either the listener or the
    // reader.
    auto frame = std::make_shared<LatestMeterFrame>();
    app.listen("engine:meters", [frame](std::string_view, const std::string& payload) {
        std::lock_guard g(frame->m);
        frame->text = payload;
    });
    ctx->meter_frame = [frame]() -> std::optional<std::string> {
        std::lock_guard g(frame->m);
        return frame->text;
    };
    return ctx;
}

void emit_remote_clients(shell::App& app, const std::vector<ApiClient>& clients) {
    try {
        app.emit("remote:clients", api_clients_text(clients));
    } catch (...) {
    }
}

// ---- the client list ----

namespace {

std::vector<ApiClient> snapshot_locked(const ApiClientList& list) {
    std::vector<ApiClient> out;
    out.reserve(list.entries.size());
    for (const auto& e : list.entries) out.push_back(e.client);
    return out;
}

void changed(ApiHub& hub) {
    // The copy is taken before on_change_lock, so the list lock is free during the callback, which
    // may list or count clients. It must not add or remove them on the same thread: that would
    // lead back here and lock on_change_lock twice.
    const auto copy = list_api_clients(hub);
    std::lock_guard g(hub.clients->on_change_lock);
    if (hub.clients->on_change) hub.clients->on_change(copy);
}

}  // namespace

void add_api_client(ApiHub& hub, ApiClientEntry entry) {
    {
        std::lock_guard g(hub.clients->lock);
        hub.clients->entries.push_back(std::move(entry));
    }
    changed(hub);
}

void remove_api_client(ApiHub& hub, std::uint64_t id) {
    // Collected first because erasing destroys the entries, and fired after the list lock is
    // released because watchers run on this thread and may need that lock.
    std::vector<std::shared_ptr<CloseSignal>> gone;
    {
        std::lock_guard g(hub.clients->lock);
        auto& es = hub.clients->entries;
        for (const auto& e : es)
            if (e.client.id == id) gone.push_back(e.close);
        es.erase(std::remove_if(es.begin(), es.end(), [id](const ApiClientEntry& e) { return e.client.id == id; }),
                 es.end());
    }
    // A connection whose entry went away ends as if closed.
    for (const auto& s : gone)
        if (s) s->fire();
    changed(hub);
}

std::vector<ApiClient> list_api_clients(ApiHub& hub) {
    std::lock_guard g(hub.clients->lock);
    return snapshot_locked(*hub.clients);
}

std::size_t count_api_clients(ApiHub& hub) {
    std::lock_guard g(hub.clients->lock);
    return hub.clients->entries.size();
}

// Only signals the connection; the entry stays in the list until remove_api_client is called.
void close_api_client(const ApiClientEntry& entry) {
    if (entry.close) entry.close->fire();
}

void close_all_api_clients(ApiHub& hub) {
    std::lock_guard g(hub.clients->lock);
    // Watchers run inside this loop with the list lock held, so they must not call functions that
    // take it, such as remove_api_client, on this thread.
    for (const auto& e : hub.clients->entries) close_api_client(e);
}

}  // namespace bnk::remote
