// Scanning: plug-in files are found in the standard and extra folders, each new or
// changed one is described by a short-lived host child ("scan <path>"), and the results
// go to the scan cache; a child that crashes or hangs puts its file on the blocklist.
#include "plugins/scan.hpp"

#include "log/threads.hpp"
#include "json/writer.hpp"
#include "platform/child_process.hpp"
#include "plugins/host/bundle.hpp"
#include "plugins/session.hpp"
#include "plugins/state.hpp"
#include "settings_files/files.hpp"
#include "settings_files/text.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace bnk::plugins {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Bytes outside A to Z stay as they are, so UTF-8 names come through intact.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string scan_time_text() {
    const auto now = std::chrono::floor<std::chrono::seconds>(platform::clock().system_now());
    return settings::local_rfc3339(now);
}

}  // namespace

// A .vst3 folder is measured by the binary inside it, as replacing that binary need not change the
// folder's own size or time. /x/Foo.vst3 leads to Contents, the architecture folder and then
// Foo.so. Other paths, and bundles when no architecture folder is defined, are measured directly.
fs::path measured_file(const std::string& path) {
    std::error_code ec;
    if (host::kVst3ArchFolder && ends_with(ascii_lower(path), ".vst3") && fs::is_directory(path, ec)) {
        const fs::path p(path);
        return p / "Contents" / host::kVst3ArchFolder / (p.stem().string() + ".so");
    }
    return fs::path(path);
}

namespace {

// Returns size and modification time in seconds. A file that cannot be measured gives {0, 0}, and
// a time before 1970 counts as 0.
std::pair<std::uint64_t, std::uint64_t> measure(const fs::path& p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return {0, 0};
    const auto when = fs::last_write_time(p, ec);
    if (ec) return {0, 0};
    const auto sys = std::chrono::file_clock::to_sys(when);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
    return {static_cast<std::uint64_t>(size), secs > 0 ? static_cast<std::uint64_t>(secs) : 0};
}

// A value that one reader hands over to the waiting scan.
struct Handover {
    // Guards line and ended, which the reader sets together.
    std::mutex m;
    std::condition_variable cv;
    std::optional<json> line;
    // Set when the reader has finished, with or without a line, so that the waiting side need not
    // sit out its time when no answer is coming.
    bool ended = false;
};

}  // namespace

json scan_status_value(const ScanStatus& s) {
    bnk::json::Writer w;
    write_scan_status(w, s);
    return json::parse(w.text());
}

void collect_plugin_files(const fs::path& folder, int depth, std::vector<std::string>& out) {
    if (depth >= 7) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path p = it->path();
        const std::string lower = ascii_lower(settings::path_text(p.filename()));
        std::error_code dir_ec;
        const bool is_dir = fs::is_directory(p, dir_ec) && !dir_ec;
        if (ends_with(lower, ".vst3")) {
            out.push_back(settings::path_text(p));
        } else if (ends_with(lower, ".clap")) {
            if (is_dir) collect_plugin_files(p, depth + 1, out);
            else out.push_back(settings::path_text(p));
        } else if (is_dir) {
            collect_plugin_files(p, depth + 1, out);
        }
    }
}

// The outcome depends on the first line that parses. No such line within the limit is a Hang, and
// a child that ends without one is a Crash. Error covers a child that could not be started or read
// and one that reports scanError itself. On each path where a child was started, it has exited or
// been terminated and waited for before the return.
ScanOutcome scan_plugin_file(const fs::path& host_exe, const std::string& path, std::chrono::milliseconds limit) {
    auto child = spawn_plugin_host(host_exe, {"scan", path});
    if (!child) return ScanOutcome{ScanOutcome::Kind::Error, {}, {}, child.error()};
    auto& c = *child;
    c->close_stdin();
    const int out = c->take_stdout();
    if (out < 0) {
        c->terminate();
        c->wait();
        return ScanOutcome{ScanOutcome::Kind::Error, {}, {}, "no stdout from the scanner"};
    }
    // Shared because the detached reader may outlive this call; a Handover on the stack would be
    // gone under it.
    auto hand = std::make_shared<Handover>();
    std::thread reader;
    try {
        // The reader takes over the descriptor and closes it. If the thread cannot be started, the
        // catch block has to close it instead.
        reader = crash::start_thread("bnk-scan-reader", [out, hand] {
            std::string buffer;
            char chunk[8192];
            std::optional<json> found;
            for (;;) {
                const ssize_t n = ::read(out, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                buffer.append(chunk, static_cast<std::size_t>(n));
                std::size_t nl;
                while (!found && (nl = buffer.find('\n')) != std::string::npos) {
                    // A line that does not parse is dropped and the next one is tried, so other
                    // text on stdout ahead of the answer does no harm.
                    found = parse_host_line(std::string_view(buffer).substr(0, nl));
                    buffer.erase(0, nl + 1);
                }
                if (found) break;
            }
            // The output may end without a line break, so the remainder is tried as a last line.
            if (!found && !buffer.empty()) found = parse_host_line(buffer);
            ::close(out);
            std::lock_guard g(hand->m);
            hand->line = std::move(found);
            hand->ended = true;
            hand->cv.notify_all();
        });
    } catch (...) {
        ::close(out);
        c->terminate();
        c->wait();
        return ScanOutcome{ScanOutcome::Kind::Error, {}, {}, "could not read the scanner's output"};
    }
    const auto deadline = host_clock().steady_now() + limit;
    auto answered = [&] {
        std::lock_guard g(hand->m);
        return hand->line.has_value();
    };
    bool hung = false;
    for (;;) {
        // Tested ahead of the exit and the deadline, so an answer that has arrived wins over both.
        if (answered()) break;
        if (c->has_exited()) {
            std::unique_lock l(hand->m);
            // The child may be gone while its last output is still in the pipe. The reader gets up
            // to 200 ms to deliver it; otherwise a finished scan could be taken for a crash.
            host_clock().wait_until(l, hand->cv, host_clock().steady_now() + 200ms,
                                       [&] { return hand->line.has_value() || hand->ended; });
            break;
        }
        if (host_clock().steady_now() >= deadline) {
            hung = true;
            break;
        }
        host_clock().sleep_for(10ms);
    }
    // The reader ends with the output; a grandchild that keeps it open must not hold
    // up the scan, so it is never waited for.
    reader.detach();
    if (hung) {
        c->terminate();
        c->wait();
        return ScanOutcome{ScanOutcome::Kind::Hang, {}, {}, {}};
    }
    // A child that answered ends by itself; one that lingers is ended after 5 s.
    const auto end_by = host_clock().steady_now() + 5s;
    while (!c->has_exited() && host_clock().steady_now() < end_by) host_clock().sleep_for(10ms);
    if (!c->has_exited()) {
        c->terminate();
        c->wait();
    }
    std::optional<json> line;
    {
        std::lock_guard g(hand->m);
        // Taken under the lock because the detached reader may still be running; a line that came
        // in since the loop ended still counts.
        line = std::move(hand->line);
    }
    if (!line) {
        const int st = c->exit_status();
        // A child ended by signal 11 is reported as "signal 11", and one that returned 3 as "exit
        // code 0x3". An exit code of 0 without an answer counts as a crash too.
        if (WIFSIGNALED(st))
            return ScanOutcome{ScanOutcome::Kind::Crash, {}, {}, fmt::format("crashed while scanning (signal {})", WTERMSIG(st))};
        return ScanOutcome{ScanOutcome::Kind::Crash, {}, {},
                           fmt::format("crashed while scanning (exit code 0x{:x})",
                                       static_cast<std::uint32_t>(WIFEXITED(st) ? WEXITSTATUS(st) : st))};
    }
    ScanOutcome o{ScanOutcome::Kind::Classes, {}, {}, {}};
    // An answer that is no object still counts as Classes, with nothing found.
    if (!line->is_object()) return o;
    if (auto e = line->find("scanError"); e != line->end() && e->is_string())
        return ScanOutcome{ScanOutcome::Kind::Error, {}, {}, e->get<std::string>()};
    if (auto list = line->find("scan"); list != line->end()) {
        if (list->is_array()) {
            std::vector<ScannedClass> classes;
            bool valid = true;
            for (const auto& e : *list) {
                auto c = read_scanned_class(e);
                if (!c) {
                    valid = false;
                    break;
                }
                classes.push_back(std::move(*c));
            }
            // The class list is taken whole or not at all: one unreadable entry leaves the outcome
            // without classes, though its kind stays Classes.
            if (valid) o.classes = std::move(classes);
        }
    }
    if (auto list = line->find("skipped"); list != line->end() && list->is_array()) {
        for (const auto& e : *list) {
            Skipped s;
            if (e.is_object()) {
                if (auto n = e.find("name"); n != e.end() && n->is_string()) s.name = n->get<std::string>();
                if (auto n = e.find("error"); n != e.end() && n->is_string()) s.error = n->get<std::string>();
            }
            // An entry of the wrong shape is kept with empty fields, so the number of skipped
            // items stays right.
            o.skipped.push_back(std::move(s));
        }
    }
    return o;
}

// The status is stored before the event goes out, so a listener that asks for it at once finds
// this state or a newer one. The lock is released before the event is sent.
void publish_scan_status(PluginManager& m, const ScanStatus& s) {
    {
        std::lock_guard g(m.scan_m);
        m.scan_status = s;
    }
    emit_plugin_event(m, "plugins:scan", scan_status_value(s));
}

// Works on copies of the cache and the blocklist, so neither lock is held while children run. With
// retry set, `files` is a selection and the entries of other files are kept; without it, the
// results for `files` replace the whole cache.
void update_scan_cache(std::vector<std::string> files, const std::shared_ptr<PluginManager>& mp, bool full, bool retry) {
    PluginManager& m = *mp;
    std::vector<CacheEntry> old;
    {
        std::lock_guard g(m.cache_m);
        old = m.cache.entries;
    }
    std::vector<Blocked> blocklist;
    {
        std::lock_guard g(m.config_m);
        blocklist = m.config.blocklist;
    }
    const std::string at = scan_time_text();
    ScanStatus st;
    st.running = true;
    st.total = files.size();
    std::vector<CacheEntry> fresh;
    std::vector<Blocked> blocked;
    for (const auto& file : files) {
        st.current = file;
        publish_scan_status(m, st);
        // A blocked file counts as done but gets no new entry, so a scan without retry also drops
        // its old one.
        if (std::any_of(blocklist.begin(), blocklist.end(), [&](const Blocked& b) { return b.path == file; })) {
            ++st.done;
            continue;
        }
        // Measured before the child runs, so a file replaced during its scan will differ from its
        // entry and be scanned again next time.
        const auto [size, mtime] = measure(measured_file(file));
        // An entry is reused only if path, size and time all agree: the same size with a time one
        // second later means a new scan. A full scan ignores the old entries.
        if (!full && !old.empty()) {
            auto hit = std::find_if(old.begin(), old.end(), [&](const CacheEntry& e) {
                return e.path == file && e.size == size && e.mtime == mtime;
            });
            if (hit != old.end()) {
                st.found += hit->classes.size();
                fresh.push_back(*hit);
                ++st.done;
                continue;
            }
        }
        ++st.scanned;
        ScanOutcome o = scan_plugin_file(m.host_exe, file, std::chrono::milliseconds(m.scan_timeout_ms));
        switch (o.kind) {
            case ScanOutcome::Kind::Classes:
                st.found += o.classes.size();
                fresh.push_back(CacheEntry{file, size, mtime, std::move(o.classes), std::move(o.skipped), std::nullopt});
                break;
            case ScanOutcome::Kind::Error:
                // The error is cached along with the file's measurements, so an unchanged file is
                // not tried again until a full scan.
                fresh.push_back(CacheEntry{file, size, mtime, {}, {}, std::move(o.text)});
                break;
            case ScanOutcome::Kind::Crash:
                // The file goes to the blocklist and not to the cache, so later scans pass over it
                // while it is listed there.
                blocked.push_back(Blocked{file, std::move(o.text), at});
                ++st.blocked;
                break;
            case ScanOutcome::Kind::Hang:
                blocked.push_back(Blocked{
                    file, fmt::format("stopped responding while scanning (no answer in {} s)", m.scan_timeout_ms / 1000),
                    at});
                ++st.blocked;
                break;
        }
        ++st.done;
    }
    std::vector<CacheEntry> result;
    if (retry) {
        // With A and B in the old cache and a retry of B, the result is A followed by the new B.
        // If B crashes this time, only A remains.
        for (auto& e : old)
            if (std::find(files.begin(), files.end(), e.path) == files.end()) result.push_back(std::move(e));
        for (auto& e : fresh) result.push_back(std::move(e));
    } else {
        result = std::move(fresh);
    }
    ScanCache cache{std::move(result), at};
    // Written whole through a temporary file; a failure leaves the old file and is
    // mended by the next scan.
    (void)settings::write_json_text_atomically(m.data_folder / kCacheFile, scan_cache_text(cache));
    {
        std::lock_guard g(m.cache_m);
        m.cache = std::move(cache);
    }
    if (!blocked.empty()) {
        {
            std::lock_guard g(m.config_m);
            // Appended to the live list rather than to the copy made at the start, so changes to
            // the blocklist during the scan are kept.
            for (auto& b : blocked) m.config.blocklist.push_back(std::move(b));
        }
        save_plugins_config(m);
    }
    // The end is announced once the cache and the blocklist hold the results, so that
    // whoever reads the catalogue on it finds the new plug-ins.
    st.current.reset();
    st.running = false;
    publish_scan_status(m, st);
    emit_plugins_state(m);
}

// The test and the running mark share one lock, so of two callers at once only one starts a
// thread; the other gets the status of the scan under way.
Result<ScanStatus> PluginManager::start_scan(std::vector<std::string> files, bool full, bool retry) {
    ScanStatus started;
    {
        std::lock_guard g(scan_m);
        if (scan_status && scan_status->running) return *scan_status;
        started.running = true;
        started.total = files.size();
        scan_status = started;
    }
    try {
        // The captured shared pointer keeps the manager alive until the detached thread has
        // finished.
        crash::start_thread("bnk-plugin-scan", [self = shared_from_this(), files = std::move(files), full, retry] {
            update_scan_cache(files, self, full, retry);
        }).detach();
    } catch (const std::exception& e) {
        // The running mark goes again, so a later scan can start.
        std::lock_guard g(scan_m);
        scan_status->running = false;
        return fail(e.what());
    }
    // Read afresh, because the thread may have published progress by now or even have ended.
    std::lock_guard g(scan_m);
    return *scan_status;
}

Result<ScanStatus> PluginManager::scan(bool full) {
    {
        std::lock_guard g(scan_m);
        // This early test just saves the walk through the folders. start_scan tests again, as
        // another scan may begin during the walk.
        if (scan_status && scan_status->running) return *scan_status;
    }
    std::vector<std::string> folders = default_plugin_folders();
    {
        std::lock_guard g(config_m);
        folders.insert(folders.end(), config.folders.begin(), config.folders.end());
    }
    std::vector<std::string> found;
    for (const auto& f : folders) collect_plugin_files(f, 0, found);
    // Sorted without regard to case; names that differ only in case keep the order in which they
    // were found.
    std::stable_sort(found.begin(), found.end(),
                     [](const std::string& a, const std::string& b) { return ascii_lower(a) < ascii_lower(b); });
    // On this system two spellings are two files: only exact repeats go.
    std::set<std::string> seen;
    // insert reports whether the path is new, so the first of several equal paths stays. Repeats
    // arise when an extra folder lies inside a standard one and its files are found twice.
    std::erase_if(found, [&](const std::string& p) { return !seen.insert(p).second; });
    return start_scan(std::move(found), full, false);
}

}  // namespace bnk::plugins
