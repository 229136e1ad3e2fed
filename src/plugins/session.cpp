#include "plugins/session.hpp"

#include "log/log.hpp"
#include "log/threads.hpp"
#include "platform/child_process.hpp"
#include "platform/clock.hpp"
#include "plugins/host/protocol.hpp"
#include "plugins/mod.hpp"
#include "settings_files/files.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <unistd.h>

namespace bnk::plugins {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {


// A one-shot channel: the first value sent wins; dropping the sender closes it. A value
// sent after the receiver gave up is simply lost.
template <class T>
struct OneShot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;

    void send(T v) {
        {
            std::lock_guard g(m);
            if (!value && !closed) value = std::move(v);
        }
        cv.notify_all();
    }
    void close() {
        {
            std::lock_guard g(m);
            closed = true;
        }
        cv.notify_all();
    }
    bool ended() {
        std::lock_guard g(m);
        return closed;
    }
    // The value, or nothing after the deadline or once closed without one.
    std::optional<T> receive(platform::SteadyTime deadline) {
        std::unique_lock l(m);
        host_clock().wait_until(l, cv, deadline, [&] { return value.has_value() || closed; });
        return std::move(value);
    }
};

// The sending end: dropping it without a value closes the channel.
template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<OneShot<T>> c) : c_(std::move(c)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender() {
        if (c_) c_->close();
    }
    void send(T v) {
        if (!c_) return;
        c_->send(std::move(v));
        c_.reset();
    }
    explicit operator bool() const { return c_ != nullptr; }

private:
    std::shared_ptr<OneShot<T>> c_;
};

using Outcome = Result<json>;

std::string seconds_text(std::chrono::milliseconds t) {
    return fmt::format("{}", static_cast<long long>(std::llround(static_cast<double>(t.count()) / 1000.0)));
}

}  // namespace

namespace session_detail {

struct PendingTable {
    std::mutex m;
    std::map<std::uint64_t, Sender<Outcome>> entries;
};

struct EventQueue {
    std::mutex m;
    std::deque<json> items;
    bool closed = false;
};

}  // namespace session_detail

using session_detail::EventQueue;
using session_detail::PendingTable;

platform::Clock& host_clock() {
    static platform::SystemClock c;
    return c;
}

// ---- lines -----------------------------------------------------------------------

std::optional<json> parse_host_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.size() <= 3) return std::nullopt;
    auto parsed = host::parse_line(line);
    if (!parsed) return std::nullopt;
    return std::move(parsed->value);
}

namespace {

// The body of "bnk-plugin-reader": replies to their requests, "ready" and "fatal" to the
// start, every other event to the queue; at the end every waiting request hears that the
// host stopped.
void reader_loop(int fd, Sender<Status> start, std::shared_ptr<EventQueue> events,
                 std::shared_ptr<PendingTable> pending) {
    std::string buffer;
    char chunk[8192];
    bool ended = false;
    auto handle = [&](std::string_view line) -> bool {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!settings::is_valid_utf8(line)) return false;
        auto value = parse_host_line(line);
        if (!value || !value->is_object()) return true;
        const json& o = *value;
        auto ev = o.find("event");
        auto id = o.find("id");
        if (ev == o.end() && id != o.end() && id->is_number_unsigned()) {
            std::optional<Sender<Outcome>> waiter;
            {
                std::lock_guard g(pending->m);
                auto it = pending->entries.find(id->get<std::uint64_t>());
                if (it != pending->entries.end()) {
                    waiter.emplace(std::move(it->second));
                    pending->entries.erase(it);
                }
            }
            if (!waiter) return true;
            auto ok = o.find("ok");
            if (ok != o.end() && ok->is_boolean() && ok->get<bool>()) {
                auto result = o.find("result");
                waiter->send(result == o.end() ? json(nullptr) : *result);
            } else {
                auto err = o.find("error");
                waiter->send(fail(err != o.end() && err->is_string() ? err->get<std::string>() : std::string(kHostFailed)));
            }
            return true;
        }
        if (ev != o.end() && ev->is_string()) {
            const std::string& name = ev->get_ref<const std::string&>();
            if (name == "ready") {
                if (start) start.send(Status{});
            } else if (name == "fatal") {
                if (start) {
                    auto msg = o.find("message");
                    start.send(fail(msg != o.end() && msg->is_string() ? msg->get<std::string>()
                                                                       : std::string(kHostFailedToStart)));
                }
            } else {
                std::lock_guard g(events->m);
                events->items.push_back(o);
            }
        }
        return true;
    };
    while (!ended) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (;;) {
            const std::size_t nl = buffer.find('\n', from);
            if (nl == std::string::npos) break;
            if (!handle(std::string_view(buffer).substr(from, nl - from))) {
                ended = true;
                break;
            }
            from = nl + 1;
        }
        buffer.erase(0, from);
    }
    // A last line without its line feed still counts.
    if (!ended && !buffer.empty()) (void)handle(buffer);
    ::close(fd);
    // The queue closes first, so that whoever hears the host stopped finds it closed.
    {
        std::lock_guard g(events->m);
        events->closed = true;
    }
    std::map<std::uint64_t, Sender<Outcome>> waiting;
    {
        std::lock_guard g(pending->m);
        waiting.swap(pending->entries);
    }
    for (auto& [id, w] : waiting) w.send(fail(std::string(kHostStopped)));
    // `start`, when still held, closes here without a value.
}

}  // namespace

// ---- starting ----------------------------------------------------------------------

Result<std::unique_ptr<platform::ChildProcess>> spawn_plugin_host(const fs::path& host_exe,
                                                                  const std::vector<std::string>& args) {
    std::error_code ec;
    if (!fs::exists(host_exe, ec) || fs::is_directory(host_exe, ec)) {
        return fail(fmt::format("{} is missing next to Brannock (reinstall, or build it with `{}`)", kHostFileName,
                                kHostBuildCommand));
    }
    auto child = platform::ChildProcess::spawn(host_exe, args);
    if (!child) return fail("Could not start the plugin host: " + child.error());
    return std::move(*child);
}

PluginHostSession::~PluginHostSession() = default;

Result<json> PluginHostSession::request(json request, std::chrono::milliseconds timeout,
                                        const std::function<std::optional<std::string>()>& stuck) {
    const std::uint64_t id = next_id_.fetch_add(1);
    request["id"] = id;
    auto channel = std::make_shared<OneShot<Outcome>>();
    {
        std::lock_guard g(pending_->m);
        pending_->entries.emplace(id, Sender<Outcome>(channel));
    }
    auto forget = [&] {
        std::optional<Sender<Outcome>> dropped;
        std::lock_guard g(pending_->m);
        auto it = pending_->entries.find(id);
        if (it != pending_->entries.end()) {
            dropped.emplace(std::move(it->second));
            pending_->entries.erase(it);
        }
    };
    {
        std::lock_guard g(input_m_);
        if (!input_open_) {
            forget();
            return fail(std::string(kHostClosed));
        }
        if (auto w = child_->write_all(host::format_line(request)); !w) {
            forget();
            return fail(fmt::format("the plugin host is not listening ({})", w.error()));
        }
    }
    const auto deadline = host_clock().steady_now() + timeout;
    for (;;) {
        const auto slice = stuck ? std::min(deadline, host_clock().steady_now() + 100ms) : deadline;
        auto outcome = channel->receive(slice);
        if (outcome) return std::move(*outcome);
        if (channel->ended()) break;
        if (stuck)
            if (auto why = stuck()) {
                forget();
                return fail(*why);
            }
        if (host_clock().steady_now() >= deadline) break;
    }
    forget();
    return fail(fmt::format("{} in {} s (a plugin window may have a dialog open)", kNotAnswered, seconds_text(timeout)));
}

void PluginHostSession::terminate() {
    std::lock_guard g(child_m_);
    if (child_) child_->terminate();
}

void PluginHostSession::terminate_and_wait() {
    std::lock_guard g(child_m_);
    if (!child_) return;
    child_->terminate();
    child_->wait();
}

int PluginHostSession::exit_status() {
    std::lock_guard g(child_m_);
    return child_ ? child_->exit_status() : 0;
}

bool PluginHostSession::has_exited() {
    std::lock_guard g(child_m_);
    return !child_ || child_->has_exited();
}

bool PluginHostSession::poll_event(json& out) {
    std::lock_guard g(events_->m);
    if (events_->items.empty()) return false;
    out = std::move(events_->items.front());
    events_->items.pop_front();
    return true;
}

bool PluginHostSession::events_closed() {
    std::lock_guard g(events_->m);
    return events_->closed && events_->items.empty();
}

void PluginHostSession::send_quit() {
    std::lock_guard g(input_m_);
    if (!input_open_) return;
    (void)child_->write_all(host::format_line(json{{"cmd", "quit"}}));
    child_->close_stdin();
    input_open_ = false;
}

void PluginHostSession::quit(const std::shared_ptr<PluginHostSession>& s, std::chrono::milliseconds timeout) {
    if (s) quit_all({s}, timeout);
}

void PluginHostSession::quit_all(const std::vector<std::shared_ptr<PluginHostSession>>& sessions,
                                 std::chrono::milliseconds timeout) {
    for (const auto& s : sessions)
        if (s) s->send_quit();
    const auto start = host_clock().steady_now();
    for (;;) {
        bool all_ended = true;
        for (const auto& s : sessions)
            if (s && !s->has_exited()) all_ended = false;
        if (all_ended) return;
        if (host_clock().steady_now() - start >= timeout) break;
        host_clock().sleep_for(20ms);
    }
    for (const auto& s : sessions) {
        if (!s) continue;
        std::lock_guard g(s->child_m_);
        if (s->child_ && !s->child_->has_exited()) {
            s->child_->terminate();
            s->child_->wait();
        }
    }
}

// Steps 6 to 9 of a rack load: a new host on the rack's mapping, up to its "ready".
struct SessionStarter {
    static Result<std::shared_ptr<PluginHostSession>> start(PluginManager& m, RackRuntime& r) {
        r.shared->loaded.store(false);
        r.mapping->reset_for_new_host();
        {
            std::lock_guard g(r.state_m);
            r.status = "starting";
            r.load_reports.clear();
            r.open_editors.clear();
            r.stall_start.reset();
        }
        const std::string channels = r.index == 2 ? "2" : "1";
        auto child = spawn_plugin_host(m.host_exe, {"rack", r.mapping->name(), channels});
        if (!child) return fail(child.error());
        auto& c = *child;

        auto started = std::make_shared<OneShot<Status>>();
        auto session = std::shared_ptr<PluginHostSession>(new PluginHostSession());
        session->pending_ = std::make_shared<PendingTable>();
        session->events_ = std::make_shared<EventQueue>();
        session->pid_ = c->pid();
        const int out = c->take_stdout();
        if (out < 0) {
            c->terminate();
            c->wait();
            return fail("no stdout from the plugin host");
        }
        try {
            crash::start_thread("bnk-plug-reader",
                                [out, start = Sender<Status>(started), events = session->events_,
                                 pending = session->pending_]() mutable {
                                    reader_loop(out, std::move(start), std::move(events), std::move(pending));
                                })
                .detach();
        } catch (...) {
            ::close(out);
            // The closure carrying the start channel is gone: the wait below ends at once.
        }
        auto result = started->receive(host_clock().steady_now() + 10s);
        if (!result || !*result) {
            c->terminate();
            c->wait();
            return fail(result ? result->error() : std::string(kNoStartAnswer));
        }
        session->child_ = std::move(c);
        session->input_open_ = true;
        {
            std::lock_guard g(r.session_m);
            r.session = session;
        }
        m.wake_supervisor();
        {
            std::lock_guard g(r.state_m);
            r.started_at = platform::clock().steady_now();
            r.error.reset();
        }
        log::info(kPluginsLog, "plugins: {} host started (pid {})", kRackNames[r.index], session->pid_);
        return session;
    }

    // A start that failed (or a first load that did): the back-off decides when the next
    // start may come.
    static void mark_failed(PluginManager& m, RackRuntime& r, const std::string& text) {
        std::lock_guard g(r.state_m);
        r.status = "failed";
        r.error = text;
        const std::uint64_t delay =
            m.backoff_ms.empty() ? 0 : m.backoff_ms[std::min<std::size_t>(r.restart_attempts, m.backoff_ms.size() - 1)];
        ++r.restart_attempts;
        r.restart_at = platform::clock().steady_now() + std::chrono::milliseconds(delay);
    }
};

Status PluginHostSession::start_and_load(PluginManager& m, std::size_t index) {
    RackRuntime& r = m.rack(index);
    std::lock_guard op(r.operation_m);

    // 2. The rack's settings and its enabled slots, copied.
    std::vector<Slot> slots;
    bool rack_bypass = false;
    {
        std::lock_guard g(m.config_m);
        const Rack& rack = m.config.racks.at(index);
        apply_rack_settings(*r.shared, rack);
        for (const auto& s : rack.slots)
            if (!s.disabled) slots.push_back(s);
        rack_bypass = rack.bypass;
    }

    // 3. Nothing to run: the host goes.
    if (slots.empty()) {
        take_rack_out(r);
        {
            std::lock_guard g(r.session_m);
            std::shared_ptr<PluginHostSession> s = std::move(r.session);
            if (s) quit(s, 800ms);
        }
        {
            std::lock_guard g(r.state_m);
            r.status = "off";
            r.load_reports.clear();
            r.open_editors.clear();
            r.restart_at.reset();
            r.gave_up = false;
            r.crashes_in_row = 0;
        }
        refresh_latency_table(m);
        emit_plugins_state(m);
        return {};
    }

    // 4. A running host is kept.
    std::shared_ptr<PluginHostSession> session;
    {
        std::lock_guard g(r.session_m);
        if (r.session && !r.session->has_exited()) session = r.session;
    }
    bool fresh = false;
    if (!session) {
        // 5. Not before the restart time.
        bool wait = false;
        {
            std::lock_guard g(r.state_m);
            // A rack supervision gave up on waits for Retry, which clears it.
            wait = r.gave_up || (r.restart_at && platform::clock().steady_now() < *r.restart_at);
        }
        if (wait) {
            emit_plugins_state(m);
            return {};
        }
        // 6-8. A new host.
        auto started = SessionStarter::start(m, r);
        if (!started) {
            // 9. Failed: status, error and the back-off.
            SessionStarter::mark_failed(m, r, started.error());
            emit_plugins_state(m);
            return fail(started.error());
        }
        session = std::move(*started);
        fresh = true;
    }

    // 10. The slot list; plug-ins the host already runs keep their live state.
    std::set<std::uint32_t> running;
    {
        std::lock_guard g(r.state_m);
        for (const auto& [key, report] : r.load_reports)
            if (report.ok) running.insert(key);
    }
    json wanted = json::array();
    for (const auto& s : slots) {
        host::SlotSpec want;
        want.key = s.key;
        want.kind = s.kind;
        want.path = s.path;
        want.uid = s.uid;
        want.bypass = s.bypass;
        want.fold = s.fold;
        if (s.state && !running.contains(s.key)) want.state = s.state;
        wanted.push_back(host::to_json(want));
    }

    // 11-12. "setRack". A plug-in that keeps the host's command thread in its load for
    // longer than the load limit has hung: the host is ended and supervision books it.
    struct Watch {
        std::int32_t key = -1;
        platform::SteadyTime since{};
    } watch;
    bool hung = false;
    auto stuck = [&]() -> std::optional<std::string> {
        const std::int32_t key = r.mapping->i32(host::layout::kSlotControlOff).load();
        const auto now = host_clock().steady_now();
        if (key != watch.key) watch = {key, now};
        if (key < 0 || now - watch.since <= m.load_limit) return std::nullopt;
        hung = true;
        return fmt::format("the plugin did not finish loading in {} s", seconds_text(m.load_limit));
    };
    r.loading.store(true);
    auto reply = session->request(json{{"cmd", "setRack"}, {"slots", std::move(wanted)}},
                                  std::chrono::milliseconds(m.set_rack_timeout_ms), stuck);
    // Slots that came up from their saved states get the changes made since, before the
    // rack goes live (no states save runs meanwhile: the rack still counts as loading).
    std::vector<host::SlotReport> reports;
    if (reply) {
        reports = host::read_slot_reports(*reply);
        std::set<std::uint32_t> reloaded;
        for (const auto& rep : reports)
            if (rep.ok && !running.contains(rep.key)) reloaded.insert(rep.key);
        m.reapply_unsaved_params(index, *session, reloaded);
    }
    r.loading.store(false);
    if (!reply && hung) {
        {
            std::lock_guard g(r.state_m);
            r.load_hung = true;
        }
        session->terminate();
        m.wake_supervisor();
        emit_plugins_state(m);
        return fail(reply.error());
    }
    if (!reply) {
        // Whether the host died by itself on the load, before a silent one is ended here.
        const bool died = session->has_exited();
        if (reply.error().starts_with(kNotAnswered)) session->terminate();
        if (died) {
            // The host ended during the load (a plug-in crashed while loading, or supervision
            // ended a host that stopped answering): supervision books it, says why and
            // schedules the restart, whichever of us hears of it first.
        } else if (fresh) {
            // A host that never took its first rack is a failed start, so that it is
            // started again rather than left "starting".
            SessionStarter::mark_failed(m, r, reply.error());
        } else {
            std::lock_guard g(r.state_m);
            r.error = reply.error();
        }
        emit_plugins_state(m);
        return fail(reply.error());
    }

    // 13. The reports.
    bool any_ok = false;
    {
        std::lock_guard g(r.state_m);
        r.load_reports.clear();
        for (const auto& rep : reports) {
            r.load_reports[rep.key] = rep;
        }
        for (const auto& [key, rep] : r.load_reports) any_ok = any_ok || rep.ok;
        r.status = "running";
        r.error.reset();
        r.restart_at.reset();
    }
    // 14. Names and vendors the slots did not have yet.
    {
        std::lock_guard g(m.config_m);
        for (auto& s : m.config.racks.at(index).slots) {
            for (const auto& rep : reports) {
                if (!rep.ok || rep.key != s.key) continue;
                if (s.name.empty()) s.name = rep.name;
                if (s.vendor.empty()) s.vendor = rep.vendor;
            }
        }
    }
    // 15-16. Into the signal path.
    r.shared->loaded.store(true);
    r.mapping->u32(host::layout::kRackInUseOff).store(any_ok && !rack_bypass ? 1 : 0);
    refresh_latency_table(m);
    emit_plugins_state(m);
    return {};
}

}  // namespace bnk::plugins
