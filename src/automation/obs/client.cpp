// `bnk-obs`: connects to OBS's WebSocket server, greets it, forwards requests, routes
// the answers, hands events to the rule application, mirrors the mic's mute and
// publishes the status; waits with a growing back-off between attempts, looking every
// second meanwhile whether OBS went away and is listening again.
//
// The socket work runs on an io_context that only this thread drives, in short slices,
// so every time limit is kept by this thread's own deadlines on the platform clock and
// a request or a settings change wakes a wait at once.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <map>

#include "automation/obs/mod.hpp"
#include "automation/obs/protocol.hpp"
#include "log/log.hpp"
#include "log/threads.hpp"
#include "settings/mod.hpp"

namespace bnk::automation::obs {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using platform::Nanos;
using platform::SteadyTime;

struct ObsIo {
    net::io_context ioc;
    std::atomic<bool> woken{false};
};

void ObsClientState::wake() {
    {
        std::lock_guard g(req_m);
        woken_ = true;
    }
    req_cv.notify_all();
    std::lock_guard g(wake_m);
    if (io) {
        io->woken.store(true);
        net::post(io->ioc, [] {});
    }
}

namespace {

constexpr Nanos kConnectLimit = 2s;
constexpr Nanos kGreetLimit = 4s;
constexpr Nanos kPass = 50ms;
constexpr Nanos kWriteLimit = 4s;
constexpr Nanos kCloseLimit = 100ms;
// Off: the connection commands wake the thread; a setting changed by another writer is
// seen within this.
constexpr Nanos kOffWait = 1s;
constexpr std::array<int, 5> kBackoffS = {1, 2, 5, 10, 30};
// A wait asks every second whether anyone listens at OBS's address: OBS that went away
// and listens again is connected to at once, not at the end of a wait of up to 30 s.
constexpr Nanos kListenProbe = 1s;
// A connection that stayed up longer than the longest wait starts the back-off again, and
// so does OBS found back after it went away; a server that stays up and fails the same way
// after every greeting goes on with it, so it is not connected to every second for ever.
constexpr Nanos kSteadyConnection = 30s;
// obs-websocket's Hello and Identified are a few hundred bytes; a server that sends more
// while greeting is not one to hand a password's hash to. Once identified, scene and
// input lists may be large.
constexpr std::size_t kGreetingMax = 64 * 1024;
constexpr std::size_t kMessageMax = 16 * 1024 * 1024;

enum class Waited { Done, Timeout, Woken };

enum class OnStop { GiveUp, Finish };

// Drives the io until `done`, the deadline, or (when asked) a wake of the thread. The
// exit does not wait for a connect or a greeting to give up, but lets the close frame
// go out within its own short limit.
Waited run_until(ObsClientState& s, ObsIo& io, const bool& done, SteadyTime deadline, bool wakeable,
                 OnStop on_stop = OnStop::GiveUp) {
    for (;;) {
        if (done) return Waited::Done;
        if (wakeable && io.woken.exchange(false)) return Waited::Woken;
        if (on_stop == OnStop::GiveUp && s.stop.load()) return Waited::Timeout;
        const auto now = s.clock().steady_now();
        if (now >= deadline) return Waited::Timeout;
        io.ioc.restart();
        io.ioc.run_one_for(std::min<Nanos>(deadline - now, kPass));
    }
}

// One connection's socket and its outstanding read.
struct Conn {
    explicit Conn(ObsIo& io_) : io(io_), ws(io_.ioc) {}
    ~Conn() {
        beast::error_code ec;
        ws.next_layer().close(ec);
        // Cancelled operations finish here, before what they refer to is gone.
        io.ioc.restart();
        io.ioc.run();
    }
    ObsIo& io;
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    bool reading = false;
    bool read_done = false;
    beast::error_code read_ec;

    // A read that finished while a write ran the loop stays until it is taken.
    void start_read() {
        if (reading || read_done) return;
        reading = true;
        read_done = false;
        buf.clear();
        ws.async_read(buf, [this](beast::error_code ec, std::size_t) {
            read_ec = ec;
            reading = false;
            read_done = true;
        });
    }
};

struct Ended {
    std::optional<std::string> error;
    bool exitStarted = false;
    // OBS accepted the identification and the connection lasted (kSteadyConnection).
    bool steady = false;
    // The address resolved but nothing took the TCP connection.
    bool nobody_listened = false;
};

std::string endpoint_text(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// Connects to one of the resolved addresses in turn; the error of the last one.
// `resolved` tells a failure to connect from one to resolve.
std::optional<std::string> connect_tcp(ObsClientState& s, Conn& c, const std::string& host, std::uint16_t port,
                                       bool& resolved) {
    resolved = false;
    tcp::resolver resolver(c.io.ioc);
    beast::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return "Could not resolve the OBS host \"" + host + "\": " + ec.message();
    std::vector<tcp::endpoint> eps;
    for (const auto& r : results) eps.push_back(r.endpoint());
    if (eps.empty()) return "Could not resolve the OBS host \"" + host + "\"";
    resolved = true;
    // "localhost" answers on ::1 first, as OBS listens on both.
    std::stable_partition(eps.begin(), eps.end(), [](const tcp::endpoint& e) { return e.address().is_v6(); });
    std::string last;
    for (const auto& ep : eps) {
        auto& sock = c.ws.next_layer();
        sock.close(ec);
        sock.open(ep.protocol(), ec);
        if (ec) {
            last = "Could not reach OBS at " + endpoint_text(host, port) + ": " + ec.message();
            continue;
        }
        bool done = false;
        beast::error_code cec;
        sock.async_connect(ep, [&](beast::error_code e) {
            cec = e;
            done = true;
        });
        const Waited w = run_until(s, c.io, done, s.clock().steady_now() + kConnectLimit, false);
        if (w == Waited::Done && !cec) {
            sock.set_option(tcp::no_delay(true), ec);  // a failure here is harmless
            return std::nullopt;
        }
        sock.close(ec);
        if (!done) {
            c.io.ioc.restart();
            c.io.ioc.run();
        }
        if (w == Waited::Timeout)
            last = "No answer from " + endpoint_text(host, port) + ". Is OBS on that computer, and the port right?";
        else if (cec == net::error::connection_refused)
            last = "OBS is not running, or its WebSocket server is off (OBS \u203a Tools \u203a WebSocket Server Settings), at " +
                   endpoint_text(host, port);
        else
            last = "Could not reach OBS at " + endpoint_text(host, port) + ": " + cec.message();
    }
    return last;
}

std::optional<std::string> write_text(ObsClientState& s, Conn& c, const std::string& text) {
    bool done = false;
    beast::error_code ec;
    c.ws.text(true);
    c.ws.async_write(net::buffer(text), [&](beast::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    const SteadyTime deadline = s.clock().steady_now() + kWriteLimit;
    Waited w = run_until(s, c.io, done, deadline, false);
    // At the exit a write under way still gets the close's grace: the close frame can
    // only follow a whole frame, and cutting the socket here would end it unclean.
    if (w != Waited::Done && s.stop.load())
        w = run_until(s, c.io, done, std::min(deadline, s.clock().steady_now() + kCloseLimit), false, OnStop::Finish);
    if (w != Waited::Done) {
        beast::error_code ignored;
        c.ws.next_layer().close(ignored);
        c.io.ioc.restart();
        c.io.ioc.run();
        return std::string("the write timed out");
    }
    if (ec) return ec.message();
    return std::nullopt;
}

// Sends a close frame without a code; the socket closes once OBS has answered it or
// after a short grace, so OBS sees a clean end also at the program's exit.
void send_close(ObsClientState& s, Conn& c) {
    bool done = false;
    c.ws.async_close(websocket::close_reason{}, [&](beast::error_code) { done = true; });
    run_until(s, c.io, done, s.clock().steady_now() + kCloseLimit, false, OnStop::Finish);
    beast::error_code ec;
    c.ws.next_layer().close(ec);
    c.io.ioc.restart();
    c.io.ioc.run();
}

std::uint16_t close_code_of(Conn& c) {
    const auto code = static_cast<std::uint16_t>(c.ws.reason().code);
    return code == 0 ? 1000 : code;
}

// The next text message while greeting OBS; `silence` is the error when none comes.
Result<std::string> obs_read_text(ObsClientState& s, Conn& c, std::string_view silence) {
    for (;;) {
        c.start_read();
        if (run_until(s, c.io, c.read_done, s.clock().steady_now() + kGreetLimit, false) != Waited::Done)
            return fail(std::string(silence));
        c.read_done = false;
        if (c.read_ec == websocket::error::closed) {
            const auto code = close_code_of(c);
            if (auto t = obs_close_text(code)) return fail(std::string(*t));
            return fail("OBS closed the connection (code " + std::to_string(code) + ")");
        }
        if (c.read_ec == websocket::error::message_too_big)
            return fail("OBS sent a greeting larger than 64 KiB, which obs-websocket never does; the connection was "
                        "closed");
        if (c.read_ec) return fail("OBS connection failed: " + c.read_ec.message());
        if (c.ws.got_text()) return beast::buffers_to_string(c.buf.data());
    }
}

Result<ObsMessage> greeting_message(ObsClientState& s, Conn& c, std::string_view silence) {
    auto text = obs_read_text(s, c, silence);
    if (!text) return fail(text.error());
    return obs_parse_frame(*text);
}

std::optional<std::string> send_request(ObsClientState& s, Conn& c, std::string_view type, std::string_view id,
                                        const std::optional<json>& data) {
    std::string text;
    try {
        text = obs_request_text(type, id, data);
    } catch (const std::exception& e) {
        return "OBS connection lost: " + std::string(e.what());
    }
    if (auto e = write_text(s, c, text)) return "OBS connection lost: " + *e;
    return std::nullopt;
}

Ended obs_connection_loop(ObsClientState& s, ObsIo& io, const std::string& host, std::uint16_t port,
                          std::uint64_t generation) {
    Conn c(io);
    std::optional<SteadyTime> identified_at;
    auto lasted = [&] { return identified_at && s.clock().steady_now() - *identified_at >= kSteadyConnection; };
    auto with_error = [&](std::string text) { return Ended{std::move(text), false, lasted(), false}; };
    bool resolved = false;
    if (auto e = connect_tcp(s, c, host, port, resolved)) return Ended{*e, false, false, resolved};
    {
        std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        bool done = false;
        beast::error_code ec;
        c.ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "Brannock");
        }));
        c.ws.read_message_max(kGreetingMax);
        c.ws.async_handshake(target + ":" + std::to_string(port), "/", [&](beast::error_code e) {
            ec = e;
            done = true;
        });
        if (run_until(s, io, done, s.clock().steady_now() + kGreetLimit, false) != Waited::Done) {
            // The handshake's completion writes to `done` and `ec`: it runs here, not after them.
            beast::error_code ignored;
            c.ws.next_layer().close(ignored);
            io.ioc.restart();
            io.ioc.run();
            return with_error("OBS refused the WebSocket connection: no answer to the handshake within 4 s");
        }
        if (ec) return with_error("OBS refused the WebSocket connection: " + ec.message());
    }
    auto hello = greeting_message(s, c, "OBS opened the WebSocket connection but sent no Hello within 4 s");
    if (!hello) return with_error(hello.error());
    if (hello->kind != ObsKind::Hello) return with_error("OBS did not greet as obs-websocket v5 (OBS 28 or newer is needed)");
    {
        std::lock_guard g(s.status_m);
        s.status.obsVersion = hello->obsWebSocketVersion;
    }
    std::optional<std::string> auth;
    if (hello->authentication) {
        auto password = obs_password_entry(s);
        if (!password)
            return with_error("OBS asks for a password. Enter it in Settings \u203a OBS (OBS \u203a Tools \u203a WebSocket "
                              "Server Settings \u203a Show Connect Info).");
        auth = obs_auth_string(*password, hello->authentication->salt, hello->authentication->challenge);
        std::fill(password->begin(), password->end(), '\0');
    }
    if (auto e = write_text(s, c, obs_identify_message(auth))) return with_error("OBS connection failed: " + *e);
    auto identified_msg = greeting_message(s, c, "OBS greeted Brannock but did not answer its identification in time");
    if (!identified_msg) return with_error(identified_msg.error());
    if (identified_msg->kind != ObsKind::Identified) return with_error("OBS did not accept the identification");
    identified_at = s.clock().steady_now();
    c.ws.read_message_max(kMessageMax);
    {
        std::lock_guard g(s.status_m);
        s.status.connected = true;
        s.status.error.reset();
        s.status.retryAt.reset();
    }
    log::info(kObsLog, "obs: connected to {}:{}", host, port);
    obs_publish_status(s);

    std::map<std::string, ObsReply> pending;
    std::uint64_t counter = 0;
    std::optional<std::pair<std::string, bool>> last_mute;
    for (auto [type, id] : {std::pair{"GetCurrentProgramScene", kInitScene}, std::pair{"GetRecordStatus", kInitRecord},
                            std::pair{"GetStreamStatus", kInitStream}})
        if (auto e = send_request(s, c, type, id, std::nullopt)) return with_error(*e);

    for (;;) {
        if (s.stop.load() || s.generation.load() != generation) {
            send_close(s, c);
            return Ended{std::nullopt, false, true, false};
        }
        for (ObsRequest& r : s.take_requests()) {
            const std::string id = "bnk-" + std::to_string(++counter);
            if (auto e = send_request(s, c, r.requestType, id, r.requestData)) return with_error(*e);
            pending[id] = std::move(r.reply);
        }
        // The mute source follows the mic; the rules lock is not held across the send.
        std::optional<std::string> source;
        {
            std::lock_guard g(s.rules_m);
            source = s.rules.muteSource;
        }
        if (source && s.hooks_installed() && s.hooks().mic_muted) {
            const bool muted = s.hooks().mic_muted();
            if (!last_mute || last_mute->first != *source || last_mute->second != muted) {
                if (auto e = send_request(s, c, "SetInputMute", kMuteId, json{{"inputName", *source}, {"inputMuted", muted}}))
                    return with_error(*e);
                last_mute = std::pair{*source, muted};
            }
        }
        c.start_read();
        if (run_until(s, io, c.read_done, s.clock().steady_now() + kPass, true) != Waited::Done) continue;
        c.read_done = false;
        if (c.read_ec == websocket::error::closed) {
            if (auto t = obs_close_text(close_code_of(c))) return with_error(std::string(*t));
            return with_error("OBS closed the connection");
        }
        if (c.read_ec) return with_error("OBS connection lost: " + c.read_ec.message());
        if (!c.ws.got_text()) continue;
        auto msg = obs_parse_frame(beast::buffers_to_string(c.buf.data()));
        if (!msg) {
            log::debug(kObsLog, "obs: {}", msg.error());
            continue;
        }
        if (msg->kind == ObsKind::Event) {
            if (msg->eventType == "ExitStarted") {
                log::info(kObsLog, "obs: OBS is closing");
                return Ended{"OBS was closed", true, lasted(), false};
            }
            obs_handle_event(s, msg->eventType, msg->eventData);
        } else if (msg->kind == ObsKind::RequestResponse) {
            auto it = pending.find(msg->requestId);
            if (it != pending.end()) {
                ObsReply reply = std::move(it->second);
                pending.erase(it);
                if (msg->result) reply.send(std::move(msg->responseData));
                else reply.send(fail(msg->comment.value_or("OBS refused the request")));
            } else {
                obs_handle_response(s, msg->requestId, msg->result, msg->comment, msg->responseData);
            }
        }
    }
}

void answer_all(ObsClientState& s, std::string_view text) {
    for (ObsRequest& r : s.take_requests()) r.reply.send(fail(std::string(text)));
}

// Returns at the deadline, the stop or a new generation; answers what is queued meanwhile.
void obs_wait_until(ObsClientState& s, SteadyTime deadline, std::uint64_t generation) {
    for (;;) {
        const auto now = s.clock().steady_now();
        if (now >= deadline || s.stop.load() || s.generation.load() != generation) return;
        answer_all(s, "OBS is not connected right now");
        // A queued request, new settings and the stop each wake the thread.
        s.wait_wake(deadline);
    }
}

// obs_wait_until, asking every kListenProbe whether something takes a TCP connection at
// the address (closed again at once). Once nothing has (`gone`: OBS went away), the first
// that does is OBS back: the wait ends there, and true says so.
bool obs_wait_for_return(ObsClientState& s, ObsIo& io, SteadyTime deadline, std::uint64_t generation,
                         const std::string& host, std::uint16_t port, bool gone) {
    const auto show_looking = [&s](bool looking) {
        {
            std::lock_guard g(s.status_m);
            if (s.status.looking == looking) return;
            s.status.looking = looking;
        }
        obs_publish_status(s);
    };
    for (;;) {
        obs_wait_until(s, std::min(deadline, s.clock().steady_now() + kListenProbe), generation);
        if (s.clock().steady_now() >= deadline || s.stop.load() || s.generation.load() != generation) return false;
        Conn probe(io);
        bool resolved = false;
        const bool listening = !connect_tcp(s, probe, host, port, resolved);
        if (!listening) {
            gone = true;
            show_looking(true);
        } else if (gone) {
            return true;
        }
    }
}

}  // namespace

void obs_run(const std::shared_ptr<ObsClientState>& sp) {
    ObsClientState& s = *sp;
    auto io = std::make_shared<ObsIo>();
    {
        std::lock_guard g(s.wake_m);
        s.io = io;
    }
    std::uint32_t failures = 0;
    std::optional<std::string> previous;
    while (!s.stop.load()) {
        if (s.before_settings_read) s.before_settings_read();
        // Together under the settings' mutex, as obs_configure writes them.
        std::uint64_t generation = 0;
        settings::Settings copy;
        if (s.settings) {
            std::lock_guard g(s.settings->mutex);
            generation = s.generation.load();
            copy = s.settings->settings;
        } else {
            generation = s.generation.load();
        }
        if (!copy.obsEnabled) {
            previous.reset();
            obs_wait_until(s, s.clock().steady_now() + kOffWait, generation);
            failures = 0;
            continue;
        }
        const Ended end = obs_connection_loop(s, *io, copy.obsHost, copy.obsPort, generation);
        if (s.stop.load()) break;
        if (end.steady) failures = 0;
        if (!end.error) {
            previous.reset();
            failures = 0;
            std::lock_guard g(s.status_m);
            s.status.error.reset();
        } else {
            if (end.error != previous) {
                log::info(kObsLog, "obs: {}", *end.error);
                previous = end.error;
            }
            ++failures;
            std::lock_guard g(s.status_m);
            s.status.error = end.error;
        }
        bool recording = false, streaming = false;
        {
            std::lock_guard g(s.status_m);
            recording = s.status.recording;
            streaming = s.status.streaming;
            s.status.connected = s.status.recording = s.status.streaming = false;
        }
        // Only OBS closing stops its outputs; after a drop they may still run, and the
        // next connection's record and stream states settle what the rules hold.
        if (end.exitStarted) {
            if (recording) obs_output_changed(s, ObsOutput::Recording, false);
            if (streaming) obs_output_changed(s, ObsOutput::Streaming, false);
        }
        answer_all(s, "OBS disconnected");
        obs_publish_status(s);
        if (s.generation.load() != generation) continue;
        const auto wait = std::chrono::seconds(kBackoffS[std::min<std::uint32_t>(std::max<std::uint32_t>(failures, 1) - 1, 4)]);
        const auto until = s.clock().steady_now() + wait;
        {
            std::lock_guard g(s.status_m);
            s.status.retryAt = until;
            s.status.looking = end.nobody_listened;
        }
        obs_publish_status(s);
        if (obs_wait_for_return(s, *io, until, generation, copy.obsHost, copy.obsPort, end.nobody_listened))
            failures = 0;
        std::lock_guard g(s.status_m);
        s.status.retryAt.reset();
        s.status.looking = false;
    }
    {
        std::lock_guard g(s.wake_m);
        s.io.reset();
    }
    {
        std::lock_guard g(s.status_m);
        s.status.connected = false;
    }
    s.receiver_alive.store(false);
    answer_all(s, "OBS disconnected");
}

void obs_start(const std::shared_ptr<ObsClientState>& s, ObsHooks hooks) {
    if (s->started.exchange(true)) return;
    s->install_hooks(std::move(hooks));
    try {
        s->thread = crash::start_thread("bnk-obs", [s] { obs_run(s); });
    } catch (const std::exception& e) {
        log::warn(kObsLog, "obs: could not start its thread: {}", e.what());
    }
}

void obs_stop(ObsClientState& s) {
    s.stop.store(true);
    s.wake();
    if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id()) s.thread.join();
}

}  // namespace bnk::automation::obs
