// Real-time scheduling for audio threads: SCHED_FIFO where the kernel lets this user set
// it, else RealtimeKit's MakeThreadRealtime on the system bus. RealtimeKit only serves a
// process whose RLIMIT_RTTIME is at most its RTTimeUSecMax, so that limit is lowered to
// match before the first request; an audio thread blocks every few milliseconds, far below it.
#include "platform/realtime.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "log/log.hpp"
#include "log/threads.hpp"

namespace bnk::platform {

namespace {

constexpr std::string_view kLog = "brannock_lib::platform::realtime";
constexpr const char* kKitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kKitPath = "/org/freedesktop/RealtimeKit1";
constexpr int kCallTimeoutMs = 3000;

struct Answer {
    bool granted = false;
    int priority = 0;
    std::string why;
};

std::mutex g_tally_m;
RealtimeTally g_tally;
std::optional<bool> g_last_logged;  // the last outcome the log told of

// SCHED_FIFO from the kernel, counted when granted.
bool set_fifo(int priority) {
    sched_param p{};
    p.sched_priority = std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) return false;
    std::lock_guard g(g_tally_m);
    ++g_tally.direct;
    g_tally.normal_priority = false;
    return true;
}

// A request that never reached RealtimeKit: counted, not logged (the caller is an audio
// thread starting).
void refuse_unasked(std::string why) {
    std::lock_guard g(g_tally_m);
    ++g_tally.refused;
    g_tally.last_refusal = std::move(why);
    g_tally.normal_priority = true;
}

void count(const Answer& a, bool was_pending) {
    std::string line;
    {
        std::lock_guard g(g_tally_m);
        if (was_pending && g_tally.pending > 0) --g_tally.pending;
        if (a.granted) {
            ++g_tally.kit;
        } else {
            ++g_tally.refused;
            g_tally.last_refusal = a.why;
        }
        g_tally.normal_priority = !a.granted;
        // One line when the outcome changes, not one per thread.
        if (g_last_logged != a.granted) {
            g_last_logged = a.granted;
            line = a.granted ? fmt::format("audio threads: real-time scheduling from RealtimeKit at priority {}",
                                           a.priority)
                             : fmt::format("audio threads: running at normal priority: the system refused real-time "
                                           "scheduling and RealtimeKit did too ({})",
                                           a.why);
        }
    }
    if (line.empty()) return;
    if (a.granted) log::info(kLog, "{}", line);
    else log::warn(kLog, "{}", line);
}

std::string take_error(GError*& err, std::string_view fallback) {
    std::string text = err && err->message ? err->message : std::string(fallback);
    if (err) g_error_free(err);
    err = nullptr;
    return text;
}

// A property of RealtimeKit's object; nothing (and the bus's reason) when it does not answer.
std::optional<std::int64_t> kit_property(GDBusConnection* bus, const char* name, std::string& why) {
    GError* err = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, kKitName, kKitPath, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", kKitName, name), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
    if (!reply) {
        why = take_error(err, "no answer");
        return std::nullopt;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    std::optional<std::int64_t> out;
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) out = g_variant_get_int32(inner);
    else if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_INT64)) out = g_variant_get_int64(inner);
    else why = std::string(name) + " is not a number";
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    return out;
}

// RLIMIT_RTTIME at most `usec`, soft and hard alike (RealtimeKit checks both). Lowering
// a limit needs no rights; it stays lowered for the process.
std::optional<std::string> limit_rttime(std::int64_t usec) {
    static std::mutex m;
    std::lock_guard g(m);
    rlimit rl{};
    if (getrlimit(RLIMIT_RTTIME, &rl) != 0) return std::string("could not read RLIMIT_RTTIME: ") + std::strerror(errno);
    const auto want = static_cast<rlim_t>(std::max<std::int64_t>(usec, 1));
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= want) return std::nullopt;
    const rlimit lowered{rl.rlim_cur == RLIM_INFINITY ? want : std::min(rl.rlim_cur, want), want};
    if (setrlimit(RLIMIT_RTTIME, &lowered) != 0)
        return std::string("could not lower RLIMIT_RTTIME: ") + std::strerror(errno);
    return std::nullopt;
}

// One request to RealtimeKit for thread `tid` of this process, on a connection of its own
// (a shared bus connection would end the program if the bus went away).
Answer ask_kit(pid_t tid, int priority) {
    Answer a;
    GError* err = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!address) {
        a.why = "no system bus: " + take_error(err, "no address");
        return a;
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!bus) {
        a.why = "no system bus: " + take_error(err, "could not connect");
        return a;
    }
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    // Both limits come from the daemon: the RTTIME limit is lowered only where one serves.
    std::string why;
    const auto max_priority = kit_property(bus, "MaxRealtimePriority", why);
    const auto rttime_max = max_priority ? kit_property(bus, "RTTimeUSecMax", why) : std::nullopt;
    if (!max_priority || !rttime_max) {
        a.why = "RealtimeKit does not answer: " + why;
    } else if (auto failed = limit_rttime(*rttime_max)) {
        a.why = *failed;
    } else {
        a.priority = std::clamp<int>(priority, 1, static_cast<int>(std::max<std::int64_t>(*max_priority, 1)));
        GVariant* reply = g_dbus_connection_call_sync(
            bus, kKitName, kKitPath, kKitName, "MakeThreadRealtime",
            g_variant_new("(tu)", static_cast<guint64>(tid), static_cast<guint32>(a.priority)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &err);
        if (reply) {
            g_variant_unref(reply);
            a.granted = true;
        } else {
            a.why = take_error(err, "no answer");
        }
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return a;
}

// Takes threads' requests and asks RealtimeKit for each, off the audio threads.
class KitBroker {
public:
    static KitBroker& get() {
        static KitBroker* b = new KitBroker;  // lives as long as the process: threads may ask at exit
        return *b;
    }

    void post(pid_t tid, int priority) {
        {
            std::lock_guard g(m_);
            if (count_ == queue_.size()) return refuse_unasked("too many requests at once");
            if (!started_) {
                try {
                    crash::start_thread("bnk-rtkit", [this] { run(); }).detach();
                    started_ = true;
                } catch (const std::system_error& e) {
                    return refuse_unasked(std::string("no thread to ask RealtimeKit: ") + e.what());
                }
            }
            queue_[(head_ + count_) % queue_.size()] = {tid, priority};
            ++count_;
            std::lock_guard t(g_tally_m);
            ++g_tally.pending;
        }
        cv_.notify_one();
    }

private:
    struct Request {
        pid_t tid = 0;
        int priority = 0;
    };

    [[noreturn]] void run() {
        for (;;) {
            Request r;
            {
                std::unique_lock l(m_);
                cv_.wait(l, [&] { return count_ > 0; });
                r = queue_[head_];
                head_ = (head_ + 1) % queue_.size();
                --count_;
            }
            count(ask_kit(r.tid, r.priority), true);
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::array<Request, 64> queue_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    bool started_ = false;
};

}  // namespace

void join_pro_audio(int priority) {
    if (!set_fifo(priority)) KitBroker::get().post(static_cast<pid_t>(::gettid()), priority);
}

bool make_realtime_now(int priority, std::string* why) {
    if (set_fifo(priority)) return true;
    const Answer a = ask_kit(static_cast<pid_t>(::gettid()), priority);
    count(a, false);
    if (!a.granted && why) *why = a.why;
    return a.granted;
}

RealtimeTally realtime_tally() {
    std::lock_guard g(g_tally_m);
    return g_tally;
}

}  // namespace bnk::platform
