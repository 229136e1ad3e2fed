#pragma once
// A private PulseAudio daemon for tests, with null sinks only: its own runtime folder and
// socket, started once per test executable and stopped at the end, and a foreign player
// (pacat) playing a tone. Where the daemon cannot start, start() says why.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/processes.hpp"
#include "platform_rt/kit_bus.hpp"
#include "platform/sim/sim_platform.hpp"

namespace bnk::test {

inline constexpr const char* kToneSink = "bnk_test_in";

// A process's playback (kind "sink") or recording (kind "source") stream as the server
// shows it: the stream's index and the name of the device it is on, both empty when it has
// none.
struct StreamPlace {
    std::string index, device;
};
inline StreamPlace stream_place_of(pid_t pid, std::string_view kind) {
    const std::string title = kind == "sink" ? "Sink Input #" : "Source Output #";
    const std::string key = kind == "sink" ? "Sink: " : "Source: ";
    const std::string all = run_output(kind == "sink" ? "LC_ALL=C pactl list sink-inputs" : "LC_ALL=C pactl list source-outputs");
    std::size_t at = 0;
    while ((at = all.find(title, at)) != std::string::npos) {
        const std::size_t next = all.find(title, at + 1);
        const std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? all.size() : next;
        if (block.find("application.process.id = \"" + std::to_string(pid) + "\"") == std::string::npos) continue;
        const auto s = block.find(key);
        if (s == std::string::npos) continue;
        StreamPlace place;
        place.index = block.substr(title.size(), block.find('\n') - title.size());
        const std::string device = block.substr(s + key.size(), block.find('\n', s) - s - key.size());
        std::istringstream in(run_output(std::string("LC_ALL=C pactl list short ") + std::string(kind) + "s"));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string idx, name;
            f >> idx >> name;
            if (idx == device) place.device = name;
        }
        if (!place.device.empty()) return place;
    }
    return {};
}

// The name of the sink or source a process's stream is on; empty when it has none.
inline std::string stream_device_of(pid_t pid, std::string_view kind) { return stream_place_of(pid, kind).device; }

// Puts every thread of a process in real-time scheduling, as a desktop's sound server
// runs (threads it starts later inherit it); nothing happens where that is not allowed.
inline void make_realtime(pid_t pid, int priority = 20) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        sched_param p{};
        p.sched_priority = priority;
        (void)::sched_setscheduler(std::stoi(t.path().filename().string()), SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
    }
}

// Which sound server a test runs against: PulseAudio itself, or PipeWire with its
// PulseAudio server and session manager (the default of current desktops).
enum class ServerKind { PulseAudio, PipeWire };

inline const char* server_name(ServerKind k) { return k == ServerKind::PulseAudio ? "PulseAudio" : "PipeWire"; }

// The devices every private server offers: a null sink as an output, a null sink fed by
// the tone players with a remapped source over its monitor as the microphone. All carry
// float samples, so what a test plays arrives unchanged.
inline std::vector<std::string> test_device_modules() {
    return {"module-null-sink sink_name=bnk_test_out format=float32le rate=48000 channels=2 "
            "sink_properties='device.description=\"Test Output\"'",
            cat({"module-null-sink sink_name=", kToneSink,
                 " format=float32le rate=48000 channels=2 sink_properties='device.description=\"Test Tone Sink\"'"}),
            cat({"module-remap-source master=", kToneSink,
                 ".monitor source_name=bnk_test_mic source_properties='device.description=\"Test Mic\"'"})};
}

// Why a server could not start: only a missing package skips a test; any other reason
// is a failure of the test.
struct StartFailure {
    std::string why;
    bool missing_package = false;
};

// The private server: its own runtime folder and socket, restartable on the same socket.
struct Daemon {
    ServerKind kind = ServerKind::PulseAudio;
    std::string dir;
    std::string socket;
    std::string server;
    std::string log;
    pid_t pid = -1;  // the process that serves the PulseAudio protocol
    std::vector<pid_t> helpers;  // PipeWire: the bus, the graph and the session manager
    std::string binary;
    bool drop_root = false;
    // A system bus with RealtimeKit on it, which the server asks for real-time scheduling of
    // the threads it starts (a sink's, say), as a desktop's server does; set before start(),
    // or start() brings up one of its own where it drops root and RealtimeKit can run
    // (unless `realtime_kit` is false). Without one, the threads it starts later run at
    // normal priority.
    std::string system_bus;
    bool realtime_kit = true;
    // On PipeWire, who makes the microphone "bnk_test_mic" ("Test Mic"), set before start():
    // a client, its node lingering after it (as `pw-cli create-node ... object.linger=true`
    // makes one); the session manager (its configuration makes the node, which goes and
    // comes with it, as a device it makes does); or the PulseAudio server's module (a source
    // remapped from the tone sink's monitor, as `pactl load-module module-remap-source`).
    enum class MicMaker { LingeringClient, SessionManager, PulseModule };
    MicMaker mic_maker = MicMaker::LingeringClient;
    StartFailure failure;

    Daemon() = default;
    explicit Daemon(ServerKind k) : kind(k) {}

    // Empty when the server answers; else why not (see `failure` for the kind).
    std::string start() {
        failure = {};
        auto missing = [&](std::string why) {
            failure = {why, true};
            return why;
        };
        if (find_program("pactl").empty() || find_program("pacat").empty())
            return missing("pactl and pacat are not installed (Debian package pulseaudio-utils)");
        if (kind == ServerKind::PulseAudio) {
            binary = find_program("pulseaudio");
            if (binary.empty()) return missing("the pulseaudio daemon is not installed (Debian package pulseaudio)");
        } else {
            for (auto [prog, pkg] : {std::pair{"pipewire", "pipewire"}, std::pair{"pipewire-pulse", "pipewire-pulse"},
                                     std::pair{"wireplumber", "wireplumber"}, std::pair{"dbus-daemon", "dbus-daemon"}})
                if (find_program(prog).empty())
                    return missing(fmt::format("{} is not installed (Debian package {})", prog, pkg));
            binary = find_program("pipewire");
            if (graph_probe().empty()) return fail("the rig's graph probe (bnk_graph_probe) is not built");
        }
        char tmpl[] = "/tmp/bnk-pulse-XXXXXX";
        if (!::mkdtemp(tmpl)) return fail("no temporary folder for the sound server");
        dir = tmpl;
        std::filesystem::create_directories(dir + "/home");
        std::filesystem::create_directories(dir + "/run");
        ::chmod((dir + "/run").c_str(), 0700);
        socket = kind == ServerKind::PulseAudio ? dir + "/native" : dir + "/run/pulse/native";
        server = "unix:" + socket;
        log = dir + "/daemon.log";
        // The PulseAudio daemon refuses to run as root outside system mode: it runs as "nobody".
        if (kind == ServerKind::PulseAudio && ::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (!pw) return fail("running as root and no unprivileged user \"nobody\" to run the daemon as");
            if (find_program("setpriv").empty()) return missing("running as root and setpriv is missing (util-linux)");
            for (auto& p : std::filesystem::recursive_directory_iterator(dir))
                (void)::chown(p.path().c_str(), pw->pw_uid, pw->pw_gid);
            (void)::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
            drop_root = true;
            if (system_bus.empty() && realtime_kit) {
                own_kit_ = std::make_unique<KitBus>();
                if (own_kit_->start({}).empty()) system_bus = own_kit_->address();
                else own_kit_.reset();
            }
        }
        // Run by an ordinary user, the server takes the session's system bus (and RealtimeKit
        // on it) as a desktop's does.
        if (system_bus.empty() && ::geteuid() != 0)
            if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) system_bus = bus;
        ::setenv("PULSE_SERVER", server.c_str(), 1);
        return launch();
    }

    std::string launch() {
        return kind == ServerKind::PulseAudio ? launch_pulseaudio() : launch_pipewire();
    }

    // The server's environment: nothing of the user's session leaks in.
    std::vector<std::string> environment() const {
        std::vector<std::string> env{cat({"HOME=", dir, "/home"}), cat({"XDG_RUNTIME_DIR=", dir, "/run"}),
                                     cat({"XDG_CONFIG_HOME=", dir, "/home/.config"}),
                                     cat({"XDG_STATE_HOME=", dir, "/home/.state"}), "PATH=/usr/bin:/bin"};
        if (kind == ServerKind::PipeWire) env.push_back(cat({"DBUS_SESSION_BUS_ADDRESS=unix:path=", dir, "/run/bus"}));
        if (!system_bus.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_bus);
        return env;
    }

    // PipeWire's graph process (PipeWire only; -1 before it runs).
    pid_t graph_pid() const { return kind == ServerKind::PipeWire && helpers.size() > kGraph ? helpers[kGraph] : -1; }

    // PipeWire's own socket (its native clients connect there).
    std::string graph_socket() const { return dir + "/run/pipewire-0"; }

    // pw-link with `args` on this daemon's graph; what it printed.
    std::string pw_link(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{find_program("env"), "PIPEWIRE_RUNTIME_DIR=" + dir + "/run", find_program("pw-link")};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_argv(argv);
    }

    // The rig's own tool on the graph (graph_probe.cpp), beside the test executables; empty
    // where it was not built. The servers' own tools bind every object they list, which can
    // hold them, and the servers after them, for good across a session manager's restart.
    static std::string graph_probe() {
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return {};
        // A test's folder is a sibling of the rig's; a benchmark's is beside the tests'.
        for (const auto& rig : {std::filesystem::path("platform_pulse"), std::filesystem::path("tests/platform_pulse")})
            if (const auto probe = self.parent_path().parent_path() / rig / "bnk_graph_probe"; ::access(probe.c_str(), X_OK) == 0)
                return probe.string();
        return {};
    }
    // One object of the graph as the registry tells it.
    struct GraphObject {
        std::uint32_t id = 0;
        std::string type;  // "Node", "Port", ...
        std::map<std::string, std::string> props;
        std::string prop(const std::string& key) const {
            const auto it = props.find(key);
            return it == props.end() ? std::string() : it->second;
        }
    };
    // The graph's objects of the types asked ("Node", "Metadata", "Client"); none when it
    // did not answer.
    std::optional<std::vector<GraphObject>> graph_objects(std::initializer_list<std::string> types) const {
        std::vector<std::string> argv{graph_probe(), graph_socket(), "ls"};
        argv.insert(argv.end(), types.begin(), types.end());
        int status = 0;
        const std::string out = run_argv(argv, &status);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
        std::vector<GraphObject> all;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string id;
            GraphObject o;
            if (!std::getline(f, id, '\t') || !std::getline(f, o.type, '\t')) continue;
            o.id = static_cast<std::uint32_t>(std::strtoul(id.c_str(), nullptr, 10));
            for (std::string field; std::getline(f, field, '\t');)
                if (const auto eq = field.find('='); eq != std::string::npos)
                    o.props[field.substr(0, eq)] = field.substr(eq + 1);
            all.push_back(std::move(o));
        }
        return all;
    }
    bool graph_has(const std::string& type, const std::string& key, const std::string& value) const {
        const auto all = graph_objects({type});
        return all && std::any_of(all->begin(), all->end(), [&](const GraphObject& o) { return o.prop(key) == value; });
    }
    // The graph by names, of the nodes named (all where none is): each node's ports (with
    // their control ports and formats) and the links between them, a line each.
    std::set<std::string> graph_ports_and_links(const std::set<std::string>& names = {}) const {
        std::set<std::string> out;
        const auto all = graph_objects({"Node", "Port", "Link"});
        if (!all) return {"(the graph did not answer)"};
        const auto named = [&](const std::string& node) { return names.empty() || names.contains(node); };
        std::map<std::string, std::string> node_of, port_of;  // by id
        for (const auto& o : *all)
            if (o.type == "Node") node_of[std::to_string(o.id)] = o.prop("node.name");
        for (const auto& o : *all) {
            if (o.type != "Port") continue;
            const auto node = node_of[o.prop("node.id")];
            port_of[std::to_string(o.id)] = node + ":" + o.prop("port.name");
            if (named(node))
                out.insert("port " + node + ":" + o.prop("port.name") + " " + o.prop("port.direction") + " " +
                           o.prop("format.dsp") + (o.prop("port.monitor") == "true" ? " monitor" : "") +
                           (o.prop("port.control") == "true" ? " control" : ""));
        }
        for (const auto& o : *all) {
            if (o.type != "Link") continue;
            if (named(node_of[o.prop("link.output.node")]) && named(node_of[o.prop("link.input.node")]))
                out.insert("link " + port_of[o.prop("link.output.port")] + " -> " + port_of[o.prop("link.input.port")]);
        }
        return out;
    }
    bool graph_call(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{graph_probe(), graph_socket()};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = 0;
        run_argv(argv, &status);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // On PipeWire the test devices are nodes of the graph that linger after the tool that
    // made them (those of a module of the PulseAudio server are left pending by a session
    // manager that starts after them, which then links no stream): the null sinks
    // "bnk_test_out" ("Test Output") and the tone sink, and the microphone "bnk_test_mic"
    // ("Test Mic"), a virtual source linked to the tone sink's monitor. Those missing are
    // made; empty when all are there, else why not.
    std::string graph_microphone() const {
        const auto nodes = graph_objects({"Node"});
        if (!nodes) return "the private PipeWire did not list its nodes";
        const auto has_node = [&](std::string_view name) {
            return std::any_of(nodes->begin(), nodes->end(), [&](const GraphObject& o) { return o.prop("node.name") == name; });
        };
        // The microphone drives where it is linked, as a sound card's would.
        std::vector<std::string> create{"create-node"};
        for (auto [name, description, klass, priority] :
             {std::tuple{"bnk_test_out", "Test Output", "Audio/Sink", "1000"},
              std::tuple{kToneSink, "Test Tone Sink", "Audio/Sink", "1000"},
              std::tuple{"bnk_test_mic", "Test Mic", "Audio/Source/Virtual", "2000"}}) {
            if (has_node(name) || std::find(away_.begin(), away_.end(), name) != away_.end()) continue;
            if (std::string_view(name) == "bnk_test_mic" && mic_maker != MicMaker::LingeringClient) continue;
            if (create.size() > 1) create.push_back("--");
            for (std::string prop : {std::string("factory.name=support.null-audio-sink"), cat({"node.name=", name}),
                                     cat({"node.description=", description}), cat({"media.class=", klass}),
                                     cat({"priority.driver=", priority}), std::string("audio.position=FL,FR"),
                                     std::string("audio.rate=48000")})
                create.push_back(prop);
        }
        if (create.size() > 1) graph_call(create);
        if (mic_maker == MicMaker::PulseModule) {
            if (has_node("bnk_test_mic")) return {};
            return load_module(cat({"module-remap-source master=", kToneSink,
                                    ".monitor source_name=bnk_test_mic source_properties='device.description=\"Test Mic\"'"}));
        }
        // The session manager's microphone comes once its configuration ran.
        if (mic_maker == MicMaker::SessionManager &&
            !eventually([&] { return graph_has("Node", "node.name", "bnk_test_mic"); }, std::chrono::seconds(20)))
            return "the session manager made no microphone";
        // The tone sink's monitor channels not yet linked to the microphone's inputs.
        const auto unlinked = [&]() -> std::optional<std::vector<std::string>> {
            const auto all = graph_objects({"Node", "Port", "Link"});
            if (!all) return std::nullopt;
            std::string mic;
            for (const auto& o : *all)
                if (o.type == "Node" && o.prop("node.name") == "bnk_test_mic") mic = std::to_string(o.id);
            std::vector<std::string> left;
            for (const char* ch : {"FL", "FR"}) {
                const std::string in = std::string("input_") + ch;
                const bool linked = std::any_of(all->begin(), all->end(), [&](const GraphObject& p) {
                    return p.type == "Port" && p.prop("node.id") == mic && p.prop("port.name") == in &&
                           std::any_of(all->begin(), all->end(), [&](const GraphObject& l) {
                               return l.type == "Link" && l.prop("link.input.port") == std::to_string(p.id);
                           });
                });
                if (!linked) left.push_back(ch);
            }
            return left;
        };
        const bool made = eventually(
            [&] {
                const auto left = unlinked();
                if (left && left->empty()) return true;
                if (!left) return false;
                std::vector<std::string> link{"link"};
                for (const auto& ch : *left)
                    for (std::string part : {std::string(kToneSink), "monitor_" + ch, std::string("bnk_test_mic"), "input_" + ch})
                        link.push_back(part);
                graph_call(link);
                return false;
            },
            std::chrono::seconds(5));
        if (!made) {
            // What the graph has of the two (or that it no longer answers: the server ended).
            std::string seen;
            for (const auto& x : graph_ports_and_links({"bnk_test_mic", std::string(kToneSink)})) seen += "\n  " + x;
            return "the private PipeWire's test microphone could not be linked to " + std::string(kToneSink) + ":" + seen;
        }
        return {};
    }

    // A native PipeWire client playing a WAV file into `sink`, as a program on the graph
    // plays (PipeWire only; -1 where pw-cat is missing).
    pid_t native_player(const std::string& sink, const std::string& wav) const {
        const std::string cat = find_program("pw-cat");
        if (cat.empty() || kind != ServerKind::PipeWire) return -1;
        return spawn({cat, "--playback", "-R", graph_socket(), "--target", sink, wav});
    }

    // Loads a module ("module-null-sink sink_name=..."), as another program would; empty
    // when the server took it, else what pactl said.
    std::string load_module(const std::string& line) const {
        const auto space = line.find(' ');
        const std::string out = run_argv({find_program("pactl"), "--server=" + server, "load-module",
                                          line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)});
        const bool index = !out.empty() && out.find_first_not_of("0123456789\n") == std::string::npos;
        return index ? std::string() : out.empty() ? std::string("no answer") : out;
    }

    // Makes the server's default source the configured one, so that a source loaded
    // after it does not take over: on PipeWire a recording made on the default (or moved
    // there) follows the default wherever it goes, and the session manager takes a remapped
    // source for the new default.
    void keep_default_source() const {
        std::string name = run_argv({find_program("pactl"), "--server=" + server, "get-default-source"});
        while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
        if (!name.empty()) run_argv({find_program("pactl"), "--server=" + server, "set-default-source", name});
    }

    void shut() {
        stop(pid);
        for (auto it = helpers.rbegin(); it != helpers.rend(); ++it) stop(*it);
        helpers.clear();
    }

    ~Daemon() {
        shut();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

private:
    std::unique_ptr<KitBus> own_kit_;  // stopped after the server, with the Daemon
    std::vector<std::string> away_;    // test devices not to make (see make_test_devices_but)

    std::string fail(std::string why) {
        failure = {why, false};
        return why;
    }

    std::string log_text() const { return file_text(log).substr(0, 600); }

    pid_t run(const std::vector<std::string>& args, const std::string& log_file) {
        std::vector<std::string> argv;
        if (drop_root)
            argv = {find_program("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
        argv.push_back(find_program("env"));
        argv.push_back("-i");
        for (auto& e : environment()) argv.push_back(e);
        for (auto& a : args) argv.push_back(a);
        return spawn(argv, log_file);
    }

    bool answers() const {
        return platform::pulse::pulse_server_answers(std::chrono::milliseconds(100), server);
    }

    std::string launch_pulseaudio() {
        std::vector<std::string> args{binary, "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
                                      "--use-pid-file=no", "--log-target=stderr", "--log-level=error", "-L",
                                      cat({"module-native-protocol-unix socket=", socket, " auth-anonymous=1"}),
                                      // As a desktop's daemon does: an idle sink sleeps, so the first
                                      // stream after a pause starts at once instead of behind the
                                      // two seconds an idle null sink renders ahead.
                                      "-L", "module-suspend-on-idle"};
        for (auto& m : test_device_modules()) {
            args.push_back("-L");
            args.push_back(m);
        }
        pid = run(args, log);
        if (pid < 0) return fail("the daemon could not be started");
        if (!eventually([&] { return answers(); }, std::chrono::seconds(5))) {
            stop(pid, SIGKILL);
            return fail("the private PulseAudio daemon did not answer: " + log_text());
        }
        make_realtime(pid);
        return {};
    }

    // PipeWire's processes, in `helpers` (the PulseAudio server is `pid`).
    static constexpr std::size_t kBus = 0, kGraph = 1, kSession = 2;

    std::string launch_pipewire() {
        const std::string run_dir = dir + "/run";
        helpers.push_back(run({find_program("dbus-daemon"), "--session", cat({"--address=unix:path=", run_dir, "/bus"}),
                               "--nofork", "--nopidfile"},
                              dir + "/dbus.log"));
        if (!eventually([&] { return std::filesystem::exists(run_dir + "/bus"); }, std::chrono::seconds(5))) {
            shut();
            return fail("the private session bus did not start");
        }
        helpers.push_back(-1);
        helpers.push_back(-1);
        auto why = start_graph();
        if (why.empty()) why = start_session_manager();
        if (why.empty()) why = start_pulse_server();
        if (why.empty()) why = make_test_devices();
        if (!why.empty()) {
            shut();
            return fail(why);
        }
        return {};
    }

public:
    // Restarts of one of PipeWire's processes while clients stay, as a desktop's update or
    // a user's `systemctl --user restart` does; the test devices that went with it are
    // made again. Empty when all is back, else why not.
    std::string restart_graph() {
        // Its PulseAudio server and session manager end with it; all three start again.
        stop(pid);
        stop(helpers[kSession]);
        stop(helpers[kGraph]);
        auto why = start_graph();
        if (why.empty()) why = start_session_manager();
        if (why.empty()) why = start_pulse_server();
        if (why.empty()) why = make_test_devices();
        return why;
    }
    // The devices a desktop's session manager makes (a USB microphone's) go and come with
    // it. (A node another session manager had linked is never taken up by the next, which
    // then links no stream at all: none of the test's devices may stay.) A test ends its
    // players of the PulseAudio server first: on this PipeWire a session manager that starts
    // beside such a stream can hold itself and the PulseAudio server for good (it sets the
    // stream's volume and waits for the PulseAudio server, which meanwhile bound its new
    // metadata and waits for it; the server reads neither again).
    // `keep`: the test's devices stay, as a desktop's do that another program made (the
    // program makes the next session manager take them up; on this PipeWire it takes up none
    // on its own, and then links no stream at all).
    std::string restart_session_manager(bool keep = false) {
        const pid_t old = helpers[kSession];
        stop(helpers[kSession]);
        // Gone from the graph (its connections, and the metadata they owned) before a new
        // one starts: a session manager binds every metadata object it finds, and one whose
        // owner leaves before it answered holds it for good.
        if (!eventually([&] { return !graph_has("Client", "application.process.id", std::to_string(old)); },
                        std::chrono::seconds(10)))
            return "the session manager's connections outlived it";
        if (!keep) destroy_nodes({"bnk_test_mic", kToneSink, "bnk_test_out"});
        auto why = start_session_manager();
        if (why.empty()) why = make_test_devices();
        return why;
    }
    // The session manager ends, and later starts again (the test's devices made again where
    // they went); empty when done, else why not.
    std::string stop_session_manager() {
        const pid_t old = helpers[kSession];
        stop(helpers[kSession]);
        if (!eventually([&] { return !graph_has("Client", "application.process.id", std::to_string(old)); },
                        std::chrono::seconds(10)))
            return "the session manager's connections outlived it";
        return {};
    }
    std::string start_session_manager_again() {
        auto why = start_session_manager();
        if (why.empty()) why = make_test_devices();
        return why;
    }
    // The test's devices made again but those named (a device of the machine still away);
    // empty when they are there, else why not.
    std::string make_test_devices_but(std::vector<std::string> away) {
        away_ = std::move(away);
        auto why = make_test_devices();
        away_.clear();
        return why;
    }
    std::string restart_pulse_server() {
        stop(pid);
        auto why = start_pulse_server();
        if (why.empty()) why = make_test_devices();
        return why;
    }
    // The microphone's node goes, and comes back after `away`, as a USB microphone
    // unplugged and plugged in again.
    std::string replug_microphone(std::chrono::milliseconds away) {
        destroy_nodes({"bnk_test_mic"});
        if (!eventually([&] { return run_output("pactl list short sources").find("bnk_test_mic") == std::string::npos; },
                        std::chrono::seconds(5)))
            return "the test microphone did not go";
        std::this_thread::sleep_for(away);
        return make_test_devices();
    }

    // Destroys the graph's nodes of these names.
    void destroy_nodes(std::initializer_list<std::string_view> names) const {
        const auto nodes = graph_objects({"Node"});
        if (!nodes) return;
        std::vector<std::string> destroy{"destroy"};
        for (const auto& n : *nodes)
            if (std::find(names.begin(), names.end(), n.prop("node.name")) != names.end()) destroy.push_back(std::to_string(n.id));
        if (destroy.size() > 1) graph_call(destroy);
    }

private:
    std::string start_graph() {
        helpers[kGraph] = run({binary}, dir + "/pipewire.log");
        if (!eventually(
                [&] {
                    return std::filesystem::exists(graph_socket()) && graph_objects({"Core"}).has_value();
                },
                std::chrono::seconds(5)))
            return "the private PipeWire did not start";
        // The bus and the graph real-time, as a desktop's; the session manager, a policy
        // daemon, runs at normal priority as on a desktop (real-time, it took whole cores
        // from the audio threads each time a stream came or went, for its scripts).
        make_realtime(helpers[kBus]);
        make_realtime(helpers[kGraph]);
        return {};
    }
    // Up once it has made its metadata (the one before it took its own along).
    std::string start_session_manager() {
        const auto metadata = [&] { return graph_has("Metadata", "metadata.name", "default"); };
        if (!eventually([&] { return !metadata(); }, std::chrono::seconds(5)))
            return "the session manager's metadata outlived it";
        if (mic_maker == MicMaker::SessionManager) session_manager_microphone();
        helpers[kSession] = run({find_program("wireplumber")}, dir + "/wireplumber.log");
        // Its scripts take seconds of a core to start: beside a compile on every core more
        // than 5 s.
        if (!eventually(metadata, std::chrono::seconds(20))) return "the private PipeWire's session manager did not start";
        return {};
    }
    std::string start_pulse_server() {
        pid = run({find_program("pipewire-pulse")}, log);
        if (!eventually([&] { return answers(); }, std::chrono::seconds(5)))
            return "the private PipeWire's PulseAudio server did not answer: " + log_text();
        make_realtime(pid);
        return {};
    }
    // The session manager's configuration: a script that makes the microphone's node, owned
    // by the session manager (see MicMaker).
    void session_manager_microphone() const {
        const std::string config = dir + "/home/.config/wireplumber";
        std::filesystem::create_directories(config + "/main.lua.d");
        std::filesystem::create_directories(config + "/scripts");
        std::ofstream(config + "/main.lua.d/99-bnk-test-mic.lua") << "load_script(\"bnk-test-mic.lua\")\n";
        std::ofstream(config + "/scripts/bnk-test-mic.lua")
            << "mic = Node(\"adapter\", {\n"
               "  [\"factory.name\"] = \"support.null-audio-sink\", [\"node.name\"] = \"bnk_test_mic\",\n"
               "  [\"node.description\"] = \"Test Mic\", [\"media.class\"] = \"Audio/Source/Virtual\",\n"
               "  [\"audio.position\"] = \"FL,FR\", [\"audio.rate\"] = 48000, [\"priority.driver\"] = 2000,\n"
               "})\n"
               "mic:activate(Feature.Proxy.BOUND)\n";
    }
    // The same devices as the PulseAudio daemon's (see graph_microphone), those missing.
    // (The PulseAudio server's remapped source is a loopback whose playback runs a cycle
    // after its capture, a delay the graph does not report.)
    std::string make_test_devices() const {
        if (auto why = graph_microphone(); !why.empty()) return why;
        // (`listed`: the name as the list shows it.)
        const auto there = [&](const std::string& list, const std::string& name, const std::string& listed) {
            return std::find(away_.begin(), away_.end(), name) != away_.end() || list.find(listed) != std::string::npos;
        };
        if (!eventually(
                [&] {
                    const std::string sinks = run_output("pactl list short sinks");
                    return there(sinks, "bnk_test_out", "bnk_test_out\t") &&
                           there(sinks, kToneSink, cat({kToneSink, "\t"})) &&
                           there(run_output("pactl list short sources"), "bnk_test_mic", "bnk_test_mic");
                },
                std::chrono::seconds(5)))
            return "the private PipeWire's test devices did not appear";
        return {};
    }
};

// Skips the test when a package is missing; fails it when the server would not start.
#define BNK_REQUIRE_SERVER(failure)                                          \
    do {                                                                     \
        const ::bnk::test::StartFailure& bnk_f_ = (failure);                 \
        if (!bnk_f_.why.empty()) {                                           \
            if (bnk_f_.missing_package) GTEST_SKIP() << bnk_f_.why;          \
            else FAIL() << bnk_f_.why;                                       \
        }                                                                    \
    } while (0)

// A 48 kHz 16-bit stereo WAV file of interleaved samples.
inline void write_wav_stereo16(const std::string& path, const std::vector<std::int16_t>& pcm) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto data = static_cast<std::uint32_t>(pcm.size() * 2);
    out.write("RIFF", 4);
    u32(36 + data);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48000);
    u32(48000 * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(data);
    out.write(reinterpret_cast<const char*>(pcm.data()), data);
}

// A raw mono float tone in the daemon's folder (half a second of silence first), made once.
inline std::string tone_file(const Daemon& d, double seconds, double hz, float level) {
    const std::string file = fmt::format("{}/tone-{}-{}-{}.raw", d.dir, seconds, hz, level);
    if (!std::filesystem::exists(file)) {
        std::vector<float> s(static_cast<std::size_t>(48000 * (0.5 + seconds)), 0.0f);
        for (std::size_t i = 24000; i < s.size(); ++i)
            s[i] = level * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * (i - 24000) / 48000.0));
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(s.data()),
                                                    static_cast<std::streamsize>(s.size() * sizeof(float)));
    }
    return file;
}


// A foreign application: pacat playing a 1 kHz tone (peak 0.5) after 0.5 s of silence.
// An idle null sink has rendered up to two seconds ahead when the first stream arrives,
// so what is played there reaches its monitor after that warm-up.
struct TonePlayer {
    pid_t pid = -1;
    explicit TonePlayer(const Daemon& d, const std::string& device = kToneSink, double seconds = 6.0,
                        double hz = 1000.0, float level = 0.5f, int latency_ms = 20) {
        pid = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                     "--channels=1", "--latency-msec=" + std::to_string(latency_ms), "--device=" + device, "--client-name=Tone",
                     tone_file(d, seconds, hz, level)});
    }
    // On a busy machine a player with a 20 ms buffer runs dry now and then, and the sink
    // plays silence in its place: a test that counts every frame played gives it a longer
    // buffer (`latency_ms`) and keeps it fed, as the server is.
    void steady() {
        if (pid > 0) make_realtime(pid, 10);
    }
    ~TonePlayer() { stop(pid); }
};

// A parecord of one source into a raw float stereo file, ended with the object.
struct Recording {
    pid_t pid = -1;
    std::string file;
    Recording(const std::string& source, std::string path, std::vector<std::string> extra = {})
        : file(std::move(path)), source_(source) {
        std::vector<std::string> argv{find_program("parecord"), "--raw", "--format=float32le", "--rate=48000",
                                      "--channels=2", "--device=" + source, "--client-name=Recorder"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(file);
        pid = spawn(argv);
    }
    // Waits until the server shows the recording on its source, moving it there where the
    // session manager put it elsewhere (`placed_elsewhere` names where). Empty once it is
    // there, else why not.
    std::string settle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        StreamPlace place;
        const bool shown = eventually([&] { return !(place = stream_place_of(pid, "source")).device.empty(); }, limit);
        if (!shown) return "the server shows no recording of " + source_;
        if (place.device == source_) return {};
        placed_elsewhere = place.device;
        run_output("pactl move-source-output " + place.index + " " + source_);
        if (!eventually([&] { return stream_device_of(pid, "source") == source_; }, limit))
            return "the recording of " + source_ + " stays on " + stream_device_of(pid, "source");
        return {};
    }
    void finish() { stop(pid, SIGINT); }
    const std::string& source() const { return source_; }
    std::string placed_elsewhere;
    ~Recording() { finish(); }

private:
    std::string source_;
};

// Settles each of `recordings` (see Recording::settle), telling those that were moved;
// empty once all are on their sources, else the first why not.
inline std::string settle_all(std::initializer_list<Recording*> recordings) {
    for (Recording* r : recordings) {
        if (auto why = r->settle(); !why.empty()) return why;
        if (!r->placed_elsewhere.empty())
            std::printf("the session manager put the recording %s on %s; it was moved\n", r->file.c_str(),
                        r->placed_elsewhere.c_str());
    }
    return {};
}

// `count` foreign players of one tone on `device` with the client library's default
// buffering, as ordinary applications play. keep() restarts those that ended (a busy
// server's listen queue refuses some connections); all stop at the end.
class TonePlayers {
public:
    TonePlayers(const Daemon& d, std::string device, std::size_t count, double seconds = 120.0)
        : device_(std::move(device)), file_(tone_file(d, seconds, 440.0, 0.3f)), pids_(count, -1) {
        keep();
    }
    ~TonePlayers() {
        for (auto& p : pids_) stop(p);
    }
    void keep() {
        for (auto& p : pids_) {
            int status = 0;
            if (p > 0 && ::waitpid(p, &status, WNOHANG) == 0) continue;
            p = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                       "--channels=1", "--device=" + device_, file_});
            // Spaced, so that the players do not all knock on the listen queue at once.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    }

private:
    std::string device_;
    std::string file_;
    std::vector<pid_t> pids_;
};

// A suite that shares one daemon, started before its first case and stopped after its
// last. Each case's SetUp starts with BNK_REQUIRE_SERVER(daemon->failure).
template <ServerKind Kind = ServerKind::PulseAudio>
class DaemonSuiteOf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        daemon = new Daemon(Kind);
        daemon->start();
    }
    static void TearDownTestSuite() {
        delete daemon;
        daemon = nullptr;
    }
    // A client of the daemon, connected (or not, when `connected()` says so after 5 s).
    static std::shared_ptr<platform::pulse::PulseAudioSystem> client(bool virtual_endpoints = true) {
        platform::pulse::PulseOptions o;
        o.server = daemon->server;
        o.virtual_endpoints = virtual_endpoints;
        auto audio = std::make_shared<platform::pulse::PulseAudioSystem>(o);
        audio->wait_connected(std::chrono::seconds(5));
        return audio;
    }

    static inline Daemon* daemon = nullptr;
};
using DaemonSuite = DaemonSuiteOf<>;

// The real server's audio on the system clock; the rest of the machine simulated.
class PulsePlatform final : public platform::Platform {
public:
    explicit PulsePlatform(std::shared_ptr<platform::AudioSystem> audio)
        : audio_(std::move(audio)), rest_(std::make_shared<platform::sim::SimPlatform>(true)) {}
    platform::Kind kind() const override { return platform::Kind::Linux; }
    platform::Clock& clock() override { return clock_; }
    platform::AudioSystem& audio() override { return *audio_; }
    std::shared_ptr<platform::AudioSystem> audio_ptr() override { return audio_; }
    platform::Desktop& desktop() override { return rest_->desktop(); }
    platform::GlobalShortcuts& shortcuts() override { return rest_->shortcuts(); }
    platform::PowerEvents& power() override { return rest_->power(); }
    platform::ForegroundWindow& foreground() override { return rest_->foreground(); }

private:
    platform::SystemClock clock_;
    std::shared_ptr<platform::AudioSystem> audio_;
    std::shared_ptr<platform::sim::SimPlatform> rest_;
};

}  // namespace bnk::test
