// This process's costs on Linux: processor time from /proc/self/stat, memory from
// /proc/self/status, and the GPU from the DRM clients' fdinfo ("drm-engine-<name>"
// busy nanoseconds, "drm-total-"/"drm-memory-<region>" sizes), the kernel's standard
// per-client usage report.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "platform/costs.hpp"

namespace bnk::platform {

namespace {

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// "123 KiB" and friends as bytes.
std::optional<double> size_bytes(const std::string& text) {
    std::istringstream in(text);
    double n = 0;
    std::string unit;
    if (!(in >> n)) return std::nullopt;
    in >> unit;
    if (unit == "KiB" || unit == "kB") return n * 1024.0;
    if (unit == "MiB") return n * 1048576.0;
    if (unit == "GiB") return n * 1073741824.0;
    // A missing or unknown unit means the number already counts bytes: "512" gives 512, while "8
    // MiB" gives 8388608.
    return n;
}

// One DRM client as its fdinfo tells it.
struct DrmClient {
    // Keyed by the engine's name, the part of the key after "drm-engine-"; the values are running
    // totals, so a load needs two readings.
    std::map<std::string, std::uint64_t> busy_ns;
    // Shares its keys with busy_ns, but an engine may be absent here; collect_gpu then counts it
    // as one.
    std::map<std::string, std::uint64_t> capacity;
    double dedicated = 0, shared = 0;
    // Tells a client that reports zero bytes from one that reports no memory at all.
    bool any_memory = false;
};

// Clients are keyed by their DRM client id. Several descriptors can belong to one client and
// repeat its counters, so a later one replaces the earlier instead of adding to it. The map is
// empty when the folder cannot be opened.
std::map<std::string, DrmClient> read_drm_clients() {
    std::map<std::string, DrmClient> out;
    DIR* dir = opendir("/proc/self/fdinfo");
    if (!dir) return out;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/fdinfo/") + e->d_name);
        std::string line, client;
        DrmClient c;
        bool drm = false;
        // drm-total-* supersedes the older drm-memory-* lines when both appear.
        bool totals = false;
        while (std::getline(f, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos || !line.starts_with("drm-")) continue;
            const std::string key = line.substr(0, colon);
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            // Only descriptors with this line are kept at the end; the others, such as plain files
            // and sockets, have none.
            if (key == "drm-driver") drm = true;
            else if (key == "drm-client-id") client = value;
            else if (key.starts_with("drm-engine-capacity-")) c.capacity[key.substr(20)] = std::strtoull(value.c_str(), nullptr, 10);
            else if (key.starts_with("drm-engine-")) c.busy_ns[key.substr(11)] = std::strtoull(value.c_str(), nullptr, 10);
            else if (key.starts_with("drm-total-") || (key.starts_with("drm-memory-") && !totals)) {
                const bool total = key.starts_with("drm-total-");
                // The first total discards what drm-memory lines had added, and the flag keeps
                // later ones out, so the order of the lines does not matter and nothing is counted
                // twice.
                if (total && !totals) {
                    totals = true;
                    c.dedicated = c.shared = 0;
                }
                // The prefixes are 10 and 11 characters long: "drm-total-vram0" leaves "vram0",
                // which counts as dedicated by its start. Regions that begin with neither "vram"
                // nor "local" count as shared.
                const std::string region = key.substr(total ? 10 : 11);
                if (auto b = size_bytes(value)) {
                    c.any_memory = true;
                    (region.starts_with("vram") || region.starts_with("local") ? c.dedicated : c.shared) += *b;
                }
            }
        }
        // A DRM descriptor without a client id is keyed by its descriptor number instead.
        if (drm) out[client.empty() ? std::string(e->d_name) : client] = std::move(c);
    }
    closedir(dir);
    return out;
}

class ProcCosts final : public ProcessCosts {
public:
    Result<std::uint64_t> cpu_time_100ns() override {
        std::ifstream f("/proc/self/stat");
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // The command name may itself hold blanks and parentheses, so fields are counted from the
        // last closing one.
        const auto close = text.rfind(')');
        if (close == std::string::npos) return fail("/proc/self/stat could not be read");
        std::istringstream in(text.substr(close + 1));
        std::string field;
        std::uint64_t utime = 0, stime = 0;
        // After the command name: state is field 3, utime 14 and stime 15.
        for (int i = 3; i <= 15 && (in >> field); ++i) {
            if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
            if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
        }
        // The stream has failed if the line ended before field 15; reaching the end just after
        // that field is no failure.
        if (!in) return fail("/proc/self/stat could not be read");
        const long tick = sysconf(_SC_CLK_TCK);
        if (tick <= 0) return fail("the clock tick is unknown");
        // At 100 ticks a second one tick is 100,000 units of 100 ns, so 250 ticks give 25,000,000,
        // or 2.5 seconds.
        return (utime + stime) * (10'000'000ull / static_cast<std::uint64_t>(tick));
    }

    Result<ProcessMemory> memory() override {
        std::ifstream f("/proc/self/status");
        if (!f) return fail("/proc/self/status could not be read");
        ProcessMemory m;
        bool rss = false;
        std::string line;
        while (std::getline(f, line)) {
            // Matches the key at the line's start; strtoull skips the blanks after it and stops at
            // the unit. "VmRSS: 2048 kB" gives 2,097,152 bytes.
            auto kb = [&](std::string_view key) -> std::optional<std::uint64_t> {
                if (!line.starts_with(key)) return std::nullopt;
                return std::strtoull(line.c_str() + key.size(), nullptr, 10) * 1024ull;
            };
            if (auto v = kb("VmRSS:")) {
                m.working_set_bytes = *v;
                rss = true;
            }
            // Memory only this process holds: its anonymous pages.
            if (auto v = kb("RssAnon:")) m.private_bytes = *v;
        }
        // VmRSS is required, while a missing RssAnon only leaves private_bytes as it was
        // initialised.
        if (!rss) return fail("/proc/self/status has no VmRSS");
        return m;
    }

    std::uint32_t logical_processors() override {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        // Falls back to one, so the count is never zero.
        return n > 0 ? static_cast<std::uint32_t>(n) : 1u;
    }

    // Succeeds if a card or render node exists, then takes one collection and drops its result:
    // that stores the baseline the next collection measures against.
    Status open_gpu() override {
        DIR* dir = opendir("/dev/dri");
        if (!dir) return fail("this machine has no GPU device (/dev/dri is missing)");
        bool any = false;
        while (dirent* e = readdir(dir)) {
            const std::string_view n = e->d_name;
            if (n.starts_with("card") || n.starts_with("renderD")) any = true;
        }
        closedir(dir);
        if (!any) return fail("this machine has no GPU device under /dev/dri");
        (void)collect_gpu();
        return {};
    }

    GpuCollection collect_gpu() override {
        // Held for the whole collection, because the stored counters and their time must be read
        // and replaced as a pair.
        std::lock_guard g(m_);
        GpuCollection out;
        out.any_engine = true;
        const std::uint64_t now = monotonic_ns();
        auto clients = read_drm_clients();
        // Zero on the first collection or when the clock has not advanced; the loads below then
        // stay at 0 and nothing is divided by zero.
        const std::uint64_t elapsed = prev_at_ && now > prev_at_ ? now - prev_at_ : 0;
        const std::string prefix = "pid_" + std::to_string(getpid()) + "_";
        std::map<std::string, std::uint64_t> seen;
        for (const auto& [id, c] : clients) {
            for (const auto& [engine, ns] : c.busy_ns) {
                const std::string key = id + "/" + engine;
                seen[key] = ns;
                double pct = 0;
                // An engine not seen last time has no baseline, and a counter that went backwards
                // would wrap in the unsigned subtraction; both report 0.
                if (auto it = prev_.find(key); it != prev_.end() && elapsed > 0 && ns >= it->second) {
                    const auto cap = c.capacity.contains(engine) ? std::max<std::uint64_t>(c.capacity.at(engine), 1) : 1;
                    // Capacity is the number of like engines behind one counter. With 50 ms busy
                    // in 100 ms and a capacity of 2, the load is 25 percent.
                    pct = static_cast<double>(ns - it->second) / static_cast<double>(elapsed * cap) * 100.0;
                }
                out.engines.emplace_back(prefix + "client_" + id + "_engtype_" + engine, pct);
            }
            if (c.any_memory) {
                // The totals stay empty until a client reports memory, so "unknown" remains
                // distinct from zero.
                out.dedicated_bytes = out.dedicated_bytes.value_or(0) + c.dedicated;
                out.shared_bytes = out.shared_bytes.value_or(0) + c.shared;
            }
        }
        // Replaced rather than merged, so engines of closed clients drop out.
        prev_ = std::move(seen);
        prev_at_ = now;
        return out;
    }

private:
    std::mutex m_;
    std::map<std::string, std::uint64_t> prev_;
    // Zero means no collection has been made yet.
    std::uint64_t prev_at_ = 0;
};

}  // namespace

std::unique_ptr<ProcessCosts> make_proc_costs() { return std::make_unique<ProcCosts>(); }

}  // namespace bnk::platform
