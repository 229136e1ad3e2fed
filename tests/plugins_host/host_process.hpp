/*
 * Drives the real host the way the main program would, over two separate paths. Requests go out as
 * JSON lines on the child's stdin and come back from its stdout through a line buffer, while audio
 * blocks travel through a shared mapping guarded by sequence numbers. Waits are bounded by a
 * time-out, except for reading stderr and reaping a killed child. RackSession joins both paths: it
 * creates the mapping first, passes its name to the host on the command line and then reads the
 * first line the host sends.
 */
#pragma once
// The main program's side for tests against the real host executable: the host as a
// child process with pipes, and the audio mapping the main program owns.
#include "plugins/host/mapping.hpp"
#include "plugins/host/protocol.hpp"
#include "support/idle_wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <optional>
#include <string_view>

extern char** environ;

namespace bnk::plugins::host::test_support {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HostProcess {
public:
    // `env` entries "NAME=value" set a variable for the host, a bare "NAME" removes it.
    explicit HostProcess(const std::vector<std::string>& args, bool internal = true,
                         const std::vector<std::string>& extra_env = {}) {
        // All six ends are close-on-exec, and the dup2 actions give the child plain copies as 0, 1
        // and 2. Without the flag the child would also inherit the write end of its own stdin and
        // would never see end of input after close_input().
        int in[2], out[2], err[2];
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        std::vector<std::string> env;
        // Matches on the name alone, so both "HOME=/x" and a bare "HOME" in extra_env drop the
        // inherited HOME. The internal switch is dropped in every case: a value set in the shell
        // that runs the tests must not decide what the host does.
        auto overridden = [&](std::string_view var) {
            std::string_view name = var.substr(0, var.find('='));
            if (name == "BNK_PLUGINHOST_INTERNAL") return true;
            for (const auto& e : extra_env) {
                if (std::string_view(e).substr(0, e.find('=')) == name) return true;
            }
            return false;
        };
        for (char** e = environ; *e; ++e) {
            if (!overridden(*e)) env.emplace_back(*e);
        }
        if (internal) env.emplace_back("BNK_PLUGINHOST_INTERNAL=1");
        for (const auto& e : extra_env) {
            // A bare name has already done its work by keeping the inherited variable out, so it
            // adds nothing here.
            if (e.find('=') != std::string::npos) env.push_back(e);
        }
        // Both arrays point into the strings of env and all, so neither vector may change between
        // here and the spawn. The null at the end of each is required by posix_spawn.
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = BNK_PLUGINHOST_PATH;
        std::vector<std::string> all{exe};
        all.insert(all.end(), args.begin(), args.end());
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent lets go of the child's ends. If it kept out[1] or err[1] open, reads would
        // never report end of output after the host exits.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }

    ~HostProcess() {
        // A stored status means the child has been reaped and its pid may belong to another
        // process by now, so it is killed only when no status is known. The waitpid after the kill
        // keeps a zombie from staying behind.
        if (!status_) {
            kill(pid, SIGKILL);
            int st;
            waitpid(pid, &st, 0);
        }
        close_input();
        close(out_);
        close(err_);
    }

    void send(std::string_view bytes) {
        // A pipe may accept only part of the bytes, so the rest is offered again until nothing is
        // left.
        while (!bytes.empty()) {
            ssize_t n = write(in_, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void send_json(const json& request) { send(format_line(request)); }

    // Gives the host end of input while its output can still be read. Setting -1 makes a second
    // call harmless, which the destructor relies on.
    void close_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // The next output line without its line feed; nothing at the end of output or time-out.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 5s) {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            // The buffer is searched before the clock is checked, so a line that has already
            // arrived is returned even when no time is left. One read may bring "a\nb": "a" is
            // returned and "b" waits in buf_ for its line feed, across calls and time-outs.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            // A time-out or an interrupted poll goes round again, and the check of the time left
            // ends the loop.
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Failures come back as a JSON string rather than an exception, so a failed comparison prints
    // the reason. Callers tell them from protocol messages with is_object().
    json value(std::chrono::milliseconds timeout = 5s) {
        auto l = line(timeout);
        if (!l) return json("<no line>");
        auto p = parse_line(*l);
        if (!p) return json("<not a protocol line: " + *l + ">");
        return p->value;
    }

    // Sends a request and gives its reply; events before it are collected.
    json request(json req, std::vector<json>* events = nullptr) {
        send_json(req);
        // The 5 s limit applies to each line, not to the whole request, so a host that keeps
        // sending events extends the wait. A string from value() is no object and is returned as
        // if it were the reply.
        for (;;) {
            json v = value();
            if (!v.is_object() || !v.contains("event")) return v;
            if (events) events->push_back(v);
        }
    }

    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 5s) {
        // A child can be reaped only once, so the first status is kept and given again on later
        // calls. It is the raw wait status; exit_code() unpacks it.
        if (status_) return status_;
        (void)bnk::test::eventually(
            [&] {
                int st;
                if (waitpid(pid, &st, WNOHANG) != pid) return false;
                status_ = st;
                return true;
            },
            timeout);
        return status_;
    }

    // Reads until the write end is closed and blocks until then, so call it once the host has
    // exited or is sure to.
    std::string stderr_text() {
        std::string all;
        char chunk[512];
        ssize_t n;
        while ((n = read(err_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
        return all;
    }

    pid_t pid = -1;

private:
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buf_;
    std::optional<int> status_;
};

// Gives -1 both for no status and for death by a signal. Real exit codes lie in 0 to 255, so the
// two cannot be confused.
inline int exit_code(std::optional<int> st) {
    if (!st || !WIFEXITED(*st)) return -1;
    return WEXITSTATUS(*st);
}

// The main program's part of the audio exchange.
struct MainSide {
    explicit MainSide(std::uint32_t channels = 1) {
        auto created = PluginAudioMapping::create("harness", channels);
        EXPECT_TRUE(created) << created.error();
        m = *created;
        this->channels = channels;
    }

    bool wait_active(std::chrono::milliseconds timeout = 3s) {
        return bnk::test::eventually([&] { return m->u32(layout::kRackActiveOff).load() == 1; }, timeout);
    }

    // Each vector must hold at least kFrames samples, as that many are copied. With a write
    // sequence of 7 this fills block 8 and then publishes 8. The samples must be in place before
    // the release store, because the reader may start as soon as it sees the new number. Taking
    // the load plus one assumes a single sender.
    std::uint64_t send(const std::vector<float>& ch0, const std::vector<float>& ch1 = {}) {
        std::uint64_t seq = m->u64(layout::kWriteSeqOff).load() + 1;
        std::memcpy(m->input_channel(seq, 0), ch0.data(), layout::kFrames * sizeof(float));
        if (!ch1.empty()) std::memcpy(m->input_channel(seq, 1), ch1.data(), layout::kFrames * sizeof(float));
        m->u64(layout::kWriteSeqOff).store(seq, std::memory_order_release);
        m->signal();
        return seq;
    }

    // The tag has to match as well: a processed sequence of 9 passes the first test for block 8,
    // but only a tag of 8 shows that the output is that block's.
    bool ready(std::uint64_t seq) const {
        return m->u64(layout::kProcessedSeqOff).load(std::memory_order_acquire) >= seq &&
               m->output_tag(seq).load(std::memory_order_acquire) == seq;
    }

    std::optional<std::vector<float>> receive(std::uint64_t seq, unsigned ch = 0, std::chrono::milliseconds timeout = 10s) {
        auto deadline = Clock::now() + timeout;
        while (!ready(seq)) {
            if (Clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(200us);  // a short poll: round trips come one after another
        }
        const float* p = m->output_channel(seq, ch);
        return std::vector<float>(p, p + layout::kFrames);
    }

    // Sends a block and waits for its result.
    std::vector<float> roundtrip(const std::vector<float>& ch0, const std::vector<float>& ch1 = {}, unsigned ch = 0) {
        auto out = receive(send(ch0, ch1), ch);
        EXPECT_TRUE(out) << "block not processed";
        return out.value_or(std::vector<float>());
    }

    std::shared_ptr<PluginAudioMapping> m;
    std::uint32_t channels = 1;
};

// Neighbouring samples differ by one, so ramp(10) is 10, 11, 12 and so on, and a block shifted by
// a single frame shows up in a comparison.
inline std::vector<float> ramp(float start) {
    std::vector<float> v(layout::kFrames);
    for (unsigned i = 0; i < layout::kFrames; ++i) v[i] = start + float(i);
    return v;
}

inline json slot(std::uint32_t key, const std::string& uid, bool bypass = false) {
    return json{{"key", key}, {"kind", "internal"}, {"path", ""}, {"uid", uid}, {"bypass", bypass}};
}

// A started rack host that has sent "ready".
struct RackSession {
    explicit RackSession(std::uint32_t channels = 1, bool internal = true, const std::vector<std::string>& env = {})
        : main(channels), host({"rack", main.m->name(), std::to_string(channels)}, internal, env) {
        ready = host.value();
    }
    // The order of these members matters: the mapping must exist before its name is passed to the
    // host, and destruction in reverse order ends the host before the mapping is let go.
    MainSide main;
    HostProcess host;
    json ready;
};

}  // namespace bnk::plugins::host::test_support
