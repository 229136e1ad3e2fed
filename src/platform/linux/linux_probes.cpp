// The real machine's probes: a 1 ms clock_nanosleep loop at real-time priority where the
// system or RealtimeKit grants it, power-profiles-daemon over D-Bus, and /sys for the power supplies
// and USB autosuspend.
#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/probes.hpp"
#include "platform/realtime.hpp"

namespace bnk::platform {

namespace {

// Tells an unopenable file (nothing) from one that opens but yields no line (an empty string).
// Trailing spaces and carriage returns are cut so callers can compare the text exactly.
std::optional<std::string> read_line(const std::filesystem::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::string();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// The daemon's active profile; nothing when no daemon answers on the system bus.
std::optional<std::string> active_power_profile() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
        if (err) g_error_free(err);
        return std::nullopt;
    }
    std::optional<std::string> out;
    struct Name {
        const char* service;
        const char* path;
    };
    // The two bus names are tried in order and the first string answer wins. Each call waits at
    // most 1000 ms, so a silent daemon can hold the caller for about two seconds.
    for (Name n : {Name{"org.freedesktop.UPower.PowerProfiles", "/org/freedesktop/UPower/PowerProfiles"},
                   Name{"net.hadess.PowerProfiles", "/net/hadess/PowerProfiles"}}) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, n.service, n.path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", n.service, "ActiveProfile"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000,
            nullptr, &err);
        if (!reply) {
            if (err) g_error_free(err);
            // GLib needs the error pointer to be null before it is passed to the next call.
            err = nullptr;
            continue;
        }
        GVariant* inner = nullptr;
        // Unpacking "(v)" gives a reference of its own to the inner value, released separately
        // from the reply. The string belongs to that value, so it is copied into out before the
        // release.
        g_variant_get(reply, "(v)", &inner);
        if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(inner, nullptr);
        if (inner) g_variant_unref(inner);
        g_variant_unref(reply);
        if (out) break;
    }
    g_object_unref(bus);
    return out;
}

class LinuxProbes final : public SystemProbes {
public:
    // Blocks the calling thread for up to span, sleeping to a deadline every millisecond and
    // recording how late each wake-up came. The thread's scheduling is raised for the loop and put
    // back afterwards.
    Result<JitterResult> measure_jitter(Clock&, const std::atomic<bool>& cancel, Nanos span) override {
        timespec probe{};
        // Tried once here so that now_ns below can leave the return value unchecked.
        if (clock_gettime(CLOCK_MONOTONIC, &probe) != 0)
            return fail(std::string(kJitterTimerError) + std::strerror(errno));
        // Real-time priority where the system grants it; otherwise the result says so.
        std::optional<std::string> note;
        int old_policy = 0;
        sched_param old_param{};
        // Read before the raise, since these are the values restored after the loop.
        pthread_getschedparam(pthread_self(), &old_policy, &old_param);
        const bool raised = make_realtime_now(80);
        if (!raised)
            note = "Measured at normal priority: this system did not grant the probe real-time scheduling, so the "
                   "figures include ordinary scheduling delays.";

        auto now_ns = [] {
            timespec t{};
            clock_gettime(CLOCK_MONOTONIC, &t);
            return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
        };
        std::vector<std::uint32_t> samples;
        // Room is taken up front so that the loop never allocates while it measures; a 10 s span
        // reserves at least 10,000 + 16 entries. The capacity test at the push keeps to that.
        samples.reserve(static_cast<std::size_t>(span.count() / 1'000'000) + 16);
        const std::int64_t start = now_ns();
        std::int64_t deadline = start + 1'000'000;
        while (now_ns() - start < span.count() && !cancel.load(std::memory_order_relaxed)) {
            // The sleep is to an absolute time, so the lateness of one wake-up does not push back
            // the following deadlines.
            timespec ts{static_cast<time_t>(deadline / 1'000'000'000), static_cast<long>(deadline % 1'000'000'000)};
            const int rc = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
            if (rc != 0 && rc != EINTR) break;
            // A signal cut the sleep short: no sample is taken, and the same deadline is slept for
            // again after span and cancel are checked.
            if (rc == EINTR) continue;
            const std::int64_t now = now_ns();
            // Whole microseconds: a deadline at 5,000,000 ns met at 5,083,400 ns gives 83.
            const std::int64_t late_us = now > deadline ? (now - deadline) / 1000 : 0;
            if (samples.size() < samples.capacity())
                samples.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(late_us, 4294967295LL)));
            deadline += 1'000'000;
            // After a stall longer than a period the schedule starts again from now. With a
            // deadline at 5 ms and a wake-up at 8.3 ms, the next would be 6 ms, already past, so
            // it becomes 9.3 ms; otherwise one stall would be counted as several late wake-ups.
            if (deadline < now) deadline = now + 1'000'000;
        }
        // Given back before the statistics are worked out, so that work does not run at real-time
        // priority.
        if (raised) pthread_setschedparam(pthread_self(), old_policy, &old_param);
        // The time really spent, which is shorter than span after a cancel or a failed sleep.
        const float ran = static_cast<float>(now_ns() - start) / 1e9f;
        JitterResult r = jitter_stats(std::move(samples), ran);
        r.note = std::move(note);
        return r;
    }

    PowerInfo power() override { return linux_power_from("/sys", active_power_profile()); }
};

}  // namespace

// Builds the answer from a profile name and a sysfs tree under sys_root. Whatever cannot be read
// leaves its field as PowerInfo initialises it, and a profile name not known here is passed on as
// the plan's own text.
PowerInfo linux_power_from(const std::string& sys_root, const std::optional<std::string>& profile) {
    PowerInfo p;
    if (profile) {
        if (*profile == "power-saver") {
            p.planKind = "powerSaver";
            p.plan = "Power saver";
        } else if (*profile == "balanced") {
            p.planKind = "balanced";
            p.plan = "Balanced";
        } else if (*profile == "performance") {
            p.planKind = "highPerformance";
            p.plan = "Performance";
        } else {
            p.planKind = "other";
            p.plan = *profile;
        }
    }
    // A mains supply online means plugged in; otherwise a discharging battery means on
    // battery; with neither (a desktop without supplies listed) it is not known.
    namespace fs = std::filesystem;
    std::error_code ec;
    bool mains_seen = false, mains_online = false, discharging = false, battery_seen = false;
    // With the error code given, a missing directory yields an empty range instead of an
    // exception, so the loop simply does not run.
    for (const auto& e : fs::directory_iterator(fs::path(sys_root) / "class" / "power_supply", ec)) {
        const auto type = read_line(e.path() / "type");
        if (!type) continue;
        if (*type == "Mains" || *type == "USB") {
            if (auto online = read_line(e.path() / "online")) {
                mains_seen = true;
                if (*online == "1") mains_online = true;
            }
        } else if (*type == "Battery") {
            battery_seen = true;
            if (auto status = read_line(e.path() / "status"); status && *status == "Discharging") discharging = true;
        }
    }
    // An online supply wins even over a discharging battery. A battery reading "Full" beside an
    // offline supply counts as on battery, while a battery reading "Charging" with no supply
    // listed leaves the answer open.
    if (mains_online) p.onBattery = false;
    else if (battery_seen && (discharging || mains_seen)) p.onBattery = true;
    else if (mains_seen) p.onBattery = false;
    // usbcore's default autosuspend delay: a negative value switches autosuspend off.
    if (auto delay = read_line(fs::path(sys_root) / "module" / "usbcore" / "parameters" / "autosuspend")) {
        try {
            // "2" gives true and "-1" gives false; text that is not a number throws and leaves the
            // field untouched.
            p.usbSelectiveSuspend = std::stol(*delay) >= 0;
        } catch (...) {
        }
    }
    return p;
}

std::shared_ptr<SystemProbes> linux_probes() { return std::make_shared<LinuxProbes>(); }

}  // namespace bnk::platform
