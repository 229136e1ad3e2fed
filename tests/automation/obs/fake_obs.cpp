/*
 * Runs a WebSocket server on the loopback address in one background thread and speaks JSON
 * messages tagged by an "op" number, so a test can drive a client against it. The thread accepts
 * one connection at a time and serves it until it closes. Test threads never touch the socket:
 * they change the options or script, or queue outgoing messages, under a mutex, and the server
 * thread picks these up as it loops. It records what the client did in lists and counters under
 * the same mutex and signals a condition variable, which wait() uses to recheck a test's
 * predicate.
 */
#include "automation/obs/fake_obs.hpp"

#include <poll.h>
#include <sodium.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace bnk::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

std::string b64(const unsigned char* p, std::size_t n) {
    std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes the terminating NUL, so a 32-byte digest gives 45 and the string
    // keeps 44 characters.
    out.resize(out.size() - 1);
    return out;
}

std::string sha_b64(const std::string& s) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return b64(d, sizeof d);
}

}  // namespace

struct FakeObs::Impl {
    explicit Impl(std::uint16_t port) : acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), port)) {}
    // Must stay declared before the acceptor, which is built from it and has to be destroyed
    // first.
    net::io_context ioc;
    tcp::acceptor acceptor;
    // Guards the options, script, records, counters and outgoing queue, which the server and test
    // threads share.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    Options options;
    Script script;
    std::vector<json> received;
    int connections = 0;
    // Connections that sent bytes while the handshake was being withheld; each counts once,
    // however many reads it takes.
    int unanswered = 0;
    int identified = 0;
    std::vector<int> client_closes;
    // Outgoing work for the current connection: a text or a close code.
    std::deque<std::variant<std::string, std::uint16_t>> out;
    // Atomic because the loops poll it without taking the mutex.
    std::atomic<bool> stop{false};
    std::thread thread;

    void note(json v) {
        {
            std::lock_guard g(m);
            received.push_back(std::move(v));
        }
        cv.notify_all();
    }

    // Reads and drops what the client sends until it hangs up or the server stops.
    void hold(tcp::socket& sock) {
        beast::error_code ec;
        // Non-blocking reads return would_block when idle, so the loop can look at the stop flag
        // about every 10 ms.
        sock.non_blocking(true, ec);
        bool counted = false;
        char buf[4096];
        while (!stop.load()) {
            const std::size_t n = sock.read_some(net::buffer(buf), ec);
            if (ec == net::error::would_block) {
                pollfd p{sock.native_handle(), POLLIN, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            if (ec) return;
            if (n > 0 && !counted) {
                counted = true;
                {
                    std::lock_guard g(m);
                    ++unanswered;
                }
                cv.notify_all();
            }
        }
    }

    // One connection: a read always pending on the io, writes and closes in between.
    void serve(tcp::socket sock) {
        bool answer = true;
        {
            std::lock_guard g(m);
            answer = options.answerHandshake;
        }
        if (!answer) return hold(sock);
        websocket::stream<tcp::socket> ws(std::move(sock));
        beast::error_code ec;
        ws.accept(ec);
        if (ec) return;
        Options o;
        {
            std::lock_guard g(m);
            // This copy lasts for the whole connection, so a later set_options() only affects the
            // next one. Clearing the queue under the same lock that raises the count means that
            // anything queued after connections() shows the new value belongs to this client,
            // while anything queued earlier is dropped.
            o = options;
            ++connections;
            out.clear();
        }
        cv.notify_all();
        ws.text(true);
        // Starts an asynchronous write and pumps the io_context until it completes, so the caller
        // sees it as blocking and the text outlives the operation. One run_one() may run another
        // pending handler instead, hence the loop on done. A failure lands in ec, which ends the
        // connection.
        auto write = [&](const std::string& text) {
            bool done = false;
            ws.async_write(net::buffer(text), [&](beast::error_code e, std::size_t) {
                if (e) ec = e;
                done = true;
            });
            while (!done) {
                // An io_context that ran out of work stays stopped until restarted, and run_one()
                // would then return at once.
                ioc.restart();
                ioc.run_one();
            }
        };
        // Allows the close handshake at most 50 rounds of 10 ms, about half a second, then closes
        // the socket regardless. The final run() lets cancelled handlers finish while the locals
        // they capture by reference still exist; otherwise they would fire during a later
        // connection.
        auto close = [&](std::uint16_t code) {
            bool done = false;
            ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code)), [&](beast::error_code) { done = true; });
            for (int i = 0; i < 50 && !done; ++i) {
                ioc.restart();
                ioc.run_one_for(std::chrono::milliseconds(10));
            }
            beast::error_code ignored;
            ws.next_layer().close(ignored);
            ioc.restart();
            ioc.run();
        };
        if (o.wrongGreeting) write(json{{"op", 2}, {"d", json::object()}}.dump());
        else if (o.sayHello) {
            json d = {{"obsWebSocketVersion", o.version}, {"rpcVersion", 1}};
            if (o.password) d["authentication"] = {{"challenge", o.challenge}, {"salt", o.salt}};
            write(json{{"op", 0}, {"d", d}}.dump());
        }
        beast::flat_buffer buf;
        bool reading = false, got = false;
        beast::error_code read_ec;
        while (!stop.load() && !ec) {
            for (;;) {
                std::optional<std::variant<std::string, std::uint16_t>> item;
                {
                    // The lock covers only the pop, so a slow write does not hold up test threads.
                    // Items leave in order, so texts queued before a close code are sent first.
                    std::lock_guard g(m);
                    if (!out.empty()) {
                        item = std::move(out.front());
                        out.pop_front();
                    }
                }
                if (!item) break;
                if (auto* text = std::get_if<std::string>(&*item)) write(*text);
                else return close(std::get<std::uint16_t>(*item));
                if (ec) return close(1011);
            }
            if (!reading) {
                reading = true;
                buf.clear();
                ws.async_read(buf, [&](beast::error_code e, std::size_t) {
                    read_ec = e;
                    reading = false;
                    got = true;
                });
            }
            ioc.restart();
            ioc.run_one_for(std::chrono::milliseconds(10));
            if (!got) continue;
            got = false;
            if (read_ec) {
                {
                    std::lock_guard g(m);
                    const int code = static_cast<int>(ws.reason().code);
                    // A close frame carrying 4000 is recorded as 4000, one without a code as 1005,
                    // and a connection lost without a close frame as 1006.
                    client_closes.push_back(read_ec == websocket::error::closed ? (code == 0 ? 1005 : code) : 1006);
                }
                cv.notify_all();
                return close(1000);
            }
            json msg = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
            // Recorded before it is acted on, so even an identify that gets refused shows up in
            // received().
            note(msg);
            const int op = msg.value("op", -1);
            const json d = msg.value("d", json::object());
            if (op == 1) {
                // Takes precedence over both the withheld answer and the password check.
                if (o.closeOnIdentify) return close(*o.closeOnIdentify);
                if (!o.answerIdentify) continue;
                if (o.password) {
                    // The second hash runs over the 44-character base64 text of the first digest
                    // followed by the challenge, not over raw digest bytes.
                    const std::string want = sha_b64(sha_b64(*o.password + o.salt) + o.challenge);
                    if (d.value("authentication", std::string()) != want) return close(4009);
                }
                write(json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump());
                {
                    std::lock_guard g(m);
                    ++identified;
                }
                cv.notify_all();
                // The option is a length: 5 sends a text message of five spaces.
                if (o.messageAfterIdentified > 0) write(std::string(o.messageAfterIdentified, ' '));
            } else if (op == 6) {
                Script sc;
                {
                    std::lock_guard g(m);
                    // Copied so the script runs on the server thread without the lock; it can
                    // therefore call methods such as event() that lock the same mutex. Fetching it
                    // per request lets set_script() take effect mid-connection.
                    sc = script;
                }
                const std::string type = d.value("requestType", std::string());
                // Without a script the request gets a default Answer. A script that returns
                // nullopt leaves it unanswered, and the test can reply later through answer().
                std::optional<Answer> a = sc ? sc(type, d.value("requestData", json(nullptr)))
                                             : std::optional<Answer>(Answer{});
                if (a) {
                    json status = {{"result", a->result}, {"code", a->result ? 100 : 600}};
                    if (a->comment) status["comment"] = *a->comment;
                    json rd = {{"requestType", type}, {"requestId", d.value("requestId", std::string())},
                               {"requestStatus", status}};
                    if (!a->responseData.is_null()) rd["responseData"] = a->responseData;
                    write(json{{"op", 7}, {"d", rd}}.dump());
                }
            }
        }
        close(1001);
    }

    void run() {
        acceptor.non_blocking(true);
        while (!stop.load()) {
            beast::error_code ec;
            tcp::socket sock(ioc);
            acceptor.accept(sock, ec);
            if (ec) {
                pollfd p{acceptor.native_handle(), POLLIN, 0};
                ::poll(&p, 1, 10);
                continue;
            }
            // The handshake in serve() uses a synchronous accept, which needs a blocking socket;
            // hold() switches back to non-blocking.
            sock.non_blocking(false);
            serve(std::move(sock));
        }
    }
};

FakeObs::FakeObs() : FakeObs(Options{}) {}

// The port is read before the options are moved from, and the options are stored before the thread
// starts, so no lock is needed here.
FakeObs::FakeObs(Options options) : impl_(std::make_shared<Impl>(options.port)) {
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    impl_->options = std::move(options);
    impl_->thread = std::thread([i = impl_] { i->run(); });
}

FakeObs::~FakeObs() {
    impl_->stop.store(true);
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Asks the bound socket, so a requested port of 0 yields the one the system chose.
std::uint16_t FakeObs::port() const { return impl_->acceptor.local_endpoint().port(); }

void FakeObs::set_script(Script script) {
    std::lock_guard g(impl_->m);
    impl_->script = std::move(script);
}

// The port in the new options has no effect, since the acceptor is already bound.
void FakeObs::set_options(Options options) {
    std::lock_guard g(impl_->m);
    impl_->options = std::move(options);
}

// Only queues the message; the server thread sends it on a later pass of its loop.
void FakeObs::event(const std::string& type, json data) {
    std::lock_guard g(impl_->m);
    impl_->out.emplace_back(json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 1}, {"eventData", data}}}}.dump());
}

// Queues a response matched to its request by requestId alone; unlike the scripted reply, it
// carries no requestType.
void FakeObs::answer(const std::string& requestId, Answer a) {
    json status = {{"result", a.result}, {"code", a.result ? 100 : 600}};
    if (a.comment) status["comment"] = *a.comment;
    json rd = {{"requestId", requestId}, {"requestStatus", status}};
    if (!a.responseData.is_null()) rd["responseData"] = a.responseData;
    std::lock_guard g(impl_->m);
    impl_->out.emplace_back(json{{"op", 7}, {"d", rd}}.dump());
}

void FakeObs::close(std::uint16_t code) {
    std::lock_guard g(impl_->m);
    impl_->out.emplace_back(code);
}

std::vector<json> FakeObs::received() const {
    std::lock_guard g(impl_->m);
    return impl_->received;
}

std::vector<json> FakeObs::requests() const {
    std::vector<json> out;
    for (const json& m : received())
        if (m.value("op", -1) == 6) out.push_back(m["d"]);
    return out;
}

int FakeObs::connections() const {
    std::lock_guard g(impl_->m);
    return impl_->connections;
}

int FakeObs::unanswered() const {
    std::lock_guard g(impl_->m);
    return impl_->unanswered;
}

int FakeObs::identified() const {
    std::lock_guard g(impl_->m);
    return impl_->identified;
}

std::vector<int> FakeObs::client_closes() const {
    std::lock_guard g(impl_->m);
    return impl_->client_closes;
}

// The predicate runs without the lock because it will typically call accessors that take the same
// non-recursive mutex. A notification can thus slip in between the check and the wait, and the 10
// ms cap bounds that delay. The last call after the deadline means that even a zero limit
// evaluates the predicate once.
bool FakeObs::wait(const std::function<bool()>& pred, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::unique_lock lk(impl_->m);
        impl_->cv.wait_for(lk, std::chrono::milliseconds(10));
    }
    return pred();
}

}  // namespace bnk::test
