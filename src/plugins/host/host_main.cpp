#include "plugins/host/host_main.hpp"
#include "log/threads.hpp"

#include "platform/clock.hpp"
#include "json/tree.hpp"
#include "plugins/host/audio_thread.hpp"
#include "plugins/host/commands.hpp"
#include "plugins/host/editor.hpp"
#include "plugins/host/protocol.hpp"
#include "plugins/host/scan.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace bnk::plugins::host {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a failed write is ignored
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// What the input thread hands the main thread: a request line, a line refused with an
// error sentence (answered with id null), or the end of input.
struct InputItem {
    enum class Kind { Line, Refused, End };
    Kind kind = Kind::End;
    std::string text;
};

struct InputQueue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<InputItem> items;

    void push(InputItem item) {
        {
            std::lock_guard g(m);
            items.push_back(std::move(item));
        }
        cv.notify_one();
    }
};

// "BNP" alone is the prefix with its blank cut off: an empty request, answered as one.
bool has_prefix(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line.substr(0, kLinePrefix.size()) == kLinePrefix || line == kLinePrefix.substr(0, kLinePrefix.size() - 1);
}

// One complete line (without its line feed). Lines without the prefix are not requests
// and are dropped here; a request that is not UTF-8 gets an error answer.
void deliver(InputQueue& queue, std::string line) {
    if (!has_prefix(line)) return;
    if (!valid_utf8(line)) {
        queue.push({InputItem::Kind::Refused, std::string(kNotUtf8)});
        return;
    }
    queue.push({InputItem::Kind::Line, std::move(line)});
}

void read_input_lines(std::shared_ptr<InputQueue> queue) {
    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` known to hold no line feed
    bool skipping = false;    // inside a line that grew past the limit, until its end
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(0, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The last line may lack its line feed.
            if (!skipping && !pending.empty()) deliver(*queue, std::move(pending));
            break;
        }
        pending.append(buf.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            const std::size_t nl = pending.find('\n', scanned);
            if (nl == std::string::npos) break;
            if (!skipping) deliver(*queue, pending.substr(start, nl - start));
            skipping = false;
            start = nl + 1;
            scanned = start;
        }
        pending.erase(0, start);
        scanned = pending.size();
        if (!skipping && pending.size() > kMaxLineBytes) {
            // Answered now; the rest of the line is read and thrown away as it comes.
            if (has_prefix(pending)) queue->push({InputItem::Kind::Refused, std::string(kLineTooLong)});
            skipping = true;
        }
        if (skipping) {
            pending.clear();
            scanned = 0;
        }
    }
    queue->push({InputItem::Kind::End, {}});
}

int message_loop(RackRuntime& runtime, InputQueue& queue) {
    auto& clock = platform::clock();
    auto next_tick = clock.steady_now() + 20ms;
    HostRack& rack = runtime.rack();
    for (;;) {
        {
            std::unique_lock lk(queue.m);
            clock.wait_until(lk, queue.cv, next_tick, [&] { return !queue.items.empty(); });
        }
        if (auto now = clock.steady_now(); now >= next_tick) next_tick = now + 20ms;
        for (;;) {
            InputItem entry;
            {
                std::lock_guard g(queue.m);
                if (queue.items.empty()) break;
                entry = std::move(queue.items.front());
                queue.items.pop_front();
            }
            // The end of input ends the process at once, with nothing torn down.
            if (entry.kind == InputItem::Kind::End) return kExitOk;
            if (entry.kind == InputItem::Kind::Refused) {
                write_line(make_reply(nullptr, fail(std::move(entry.text))));
                continue;
            }
            auto read = read_request_line(entry.text);
            if (!read.parsed) {
                write_line(make_reply(read.id, fail(std::move(read.error))));
                continue;
            }
            auto& parsed = read.parsed;
            const json& request = parsed->value;
            if (request.is_object()) {
                auto cmd = request.find("cmd");
                if (cmd != request.end() && cmd->is_string() && cmd->get_ref<const std::string&>() == "quit") {
                    runtime.shutdown();
                    return kExitOk;
                }
            }
            json id = nullptr;
            if (request.is_object()) {
                if (auto it = request.find("id"); it != request.end()) id = *it;
            }
            write_line(make_reply(id, handle_request(rack, request, parsed->duplicates)));
        }
        pump_events(rack);
    }
}

int run_rack(const std::string& name, unsigned channels) {
    auto mapping = PluginAudioMapping::open(name);
    if (!mapping) {
        write_line(json{{"event", "fatal"}, {"message", mapping.error()}});
        return kExitFatal;
    }
    (*mapping)->u32(layout::kHostPidOff).store(static_cast<std::uint32_t>(getpid()));
    auto runtime = RackRuntime::start(*mapping, channels, [](const json& line) { write_line(line); });
    if (!runtime) return kExitNoAudioThread;
    mapping->reset();

    auto queue = std::make_shared<InputQueue>();
    try {
        crash::start_thread("bnk-plug-stdin", [queue] { read_input_lines(queue); }).detach();
    } catch (...) {
        // Without the input thread no request is ever read; the host still runs.
    }
    write_line(json{{"event", "ready"}, {"pid", static_cast<std::uint32_t>(getpid())}});
    int code = message_loop(**runtime, *queue);
    // Final release: the input thread may still be blocked reading; the caller ends
    // the process right away, so nothing waits for it.
    runtime->release();
    return code;
}

}  // namespace

unsigned parse_channel_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 1;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 1;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return 1;
        v = v * 10 + d;
    }
    return v >= 2 ? 2 : 1;
}

void write_line(const json& value) {
    std::string line = format_line(value);
    std::lock_guard g(stdout_mutex());
    write_all(1, line);
}

bool valid_utf8(std::string_view s) { return bnk::json::is_valid_utf8(s); }

Result<std::unique_ptr<RackRuntime>> RackRuntime::start(std::shared_ptr<PluginAudioMapping> mapping,
                                                        unsigned channels, EmitLine emit) {
    auto link = std::make_shared<AudioLink>();
    std::unique_ptr<RackRuntime> rt(new RackRuntime());
    try {
        auto engine = std::make_shared<RackAudioThread>(link, mapping);
        rt->audio_ = crash::start_thread("bnk-plug-audio", [engine]() mutable {
            engine->run();
            engine.reset();
        });
    } catch (...) {
        return fail("could not start the audio thread");
    }
    rt->rack_ = std::make_unique<HostRack>(link, std::move(mapping), channels, std::move(emit));
    rt->rack_->hand_back_rack();
    return rt;
}

bool RackRuntime::shutdown(std::chrono::milliseconds wait) {
    if (!rack_) return ended_;
    for (auto& s : rack_->slots) close_editor_window(*rack_, *s);
    if (!rack_->quit_audio(wait)) return false;
    ended_ = true;
    rack_->slots.clear();
    return true;
}

void RackRuntime::release() {
    // A stuck audio thread may still be inside a plug-in: never tear its slots down.
    if (!ended_) {
        audio_.detach();
        (void)rack_.release();
        return;
    }
    rack_.reset();
}

RackRuntime::~RackRuntime() {
    if (ended_) {
        if (audio_.joinable()) audio_.join();
        rack_.reset();
        return;
    }
    if (audio_.joinable()) audio_.detach();
    (void)rack_.release();  // deliberately leaked: the audio thread may still use its slots
}

int host_main(const std::vector<std::string>& args) {
    std::signal(SIGPIPE, SIG_IGN);
    if (!args.empty() && args[0] == "scan") {
        if (args.size() < 2) return kExitUsage;
        return run_scan(args[1], [](const json& line) { write_line(line); });
    }
    if (!args.empty() && args[0] == "rack") {
        if (args.size() < 3) return kExitUsage;
        return run_rack(args[1], parse_channel_count(args[2]));
    }
    write_all(2, kUsage);
    return kExitUsage;
}

}  // namespace bnk::plugins::host
