/*
 * Opens a listening socket, accepts connections on it within limits per host and in total, and
 * winds the server down in a fixed order. Server::start hands the listener's descriptor to a
 * thread that runs the ioc; its accept handler passes a new socket through the peer check and
 * Admission before a session starts. These parts share one ServerCore, which timers and accept
 * handlers hold weakly. A stop is posted to core->control, closes the acceptor, asks connections
 * to end and arms a grace timer; the runtime is torn down once the io threads have joined.
 * Blocking work runs apart, on detached pool threads.
 */
#include "net/server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "net/frame.hpp"

#include <boost/asio/bind_executor.hpp>

namespace bnk::net {

// ---- blocking pool ----

struct BlockingPool::State {
    std::string name;
    std::size_t max_threads;
    // Guards the queue, the counts and quit. Workers share ownership of the State, so it outlives
    // a pool that is destroyed while one of them is still busy.
    std::mutex m;
    std::condition_variable cv;       // work or quit
    std::condition_variable done_cv;  // a worker ended
    std::deque<std::function<void()>> queue;
    // Workers alive, busy or not; idle below counts those waiting for work, including one that was
    // notified but has not yet got the lock back.
    std::size_t threads = 0;
    std::size_t idle = 0;
    bool quit = false;
};

namespace {

// Body of a pool thread. The lock is held except while a task runs, so the counts stay true
// whenever another thread can read them.
void worker(std::shared_ptr<BlockingPool::State> s) {
    std::unique_lock lk(s->m);
    while (true) {
        ++s->idle;
        s->cv.wait(lk, [&] { return s->quit || !s->queue.empty(); });
        --s->idle;
        // Awake with nothing queued means quit: stop() empties the queue as it sets the flag, and
        // post() adds nothing afterwards.
        if (s->queue.empty()) break;
        auto task = std::move(s->queue.front());
        s->queue.pop_front();
        lk.unlock();
        task();
        // What the task captured is destroyed before the lock is taken again. Under the lock, a
        // destructor that posts to this pool would deadlock.
        task = nullptr;
        lk.lock();
    }
    --s->threads;
    s->done_cv.notify_all();
}

}  // namespace

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads) : state_(std::make_shared<State>()) {
    state_->name = std::move(thread_name);
    state_->max_threads = max_threads < 1 ? 1 : max_threads;
}

BlockingPool::~BlockingPool() { stop(std::chrono::milliseconds(0)); }

// Queues work and starts a thread when the waiting ones cannot cover the queue. False means that
// the task will not run: the pool is stopping, or no thread exists and none could be started.
bool BlockingPool::post(std::function<void()> task) {
    std::unique_lock lk(state_->m);
    if (state_->quit) return false;
    state_->queue.push_back(std::move(task));
    // Compared with the queue's length rather than with zero, because a notified worker still
    // counts as idle until it wakes. With one idle worker and two tasks queued, 1 < 2 starts
    // another thread instead of leaving the second task behind the first.
    if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
        try {
            crash::start_thread(crash::ThreadName::fit(state_->name), [s = state_] { worker(s); }).detach();
            // Counting after the start is sound because the new worker first needs the lock held
            // here, so it cannot lower the count before this raises it.
            ++state_->threads;
        } catch (const std::system_error&) {
            // The running workers take it in turn.
            if (state_->threads == 0) {
                state_->queue.pop_back();
                return false;
            }
        }
    }
    state_->cv.notify_one();
    return true;
}

// Drops queued tasks and waits up to the limit for running ones. Workers are detached, so one that
// takes longer simply goes on and ends by itself; the destructor calls this with a limit of zero
// and does not wait.
void BlockingPool::stop(std::chrono::milliseconds limit) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lk(state_->m);
    state_->quit = true;
    dropped.swap(state_->queue);
    state_->cv.notify_all();
    state_->done_cv.wait_for(lk, limit, [&] { return state_->threads == 0; });
    lk.unlock();
    // What the dropped work holds goes outside the lock.
}

// ---- connections and admission ----

platform::SteadyTime::rep steady_ticks() { return platform::clock().steady_now().time_since_epoch().count(); }

// Changes the phase unless the connection is already Closing, which is final: Admission::pick sets
// it from another thread, and a session moving on at that moment must not undo it. A failed
// exchange reloads cur, so the loop checks again before it retries.
void Connection::enter(Phase p) {
    Phase cur = phase.load();
    while (cur != Phase::Closing)
        if (phase.compare_exchange_weak(cur, p)) {
            since.store(steady_ticks());
            return;
        }
}

Slot::Slot(std::shared_ptr<Admission> admission, std::list<AdmissionEntry>::iterator it)
    : admission_(std::move(admission)), it_(it) {}

// The place is given back by ownership alone: whoever holds the Slot last, be it a session or the
// side that took over its connection, releases the entry by letting go of it.
Slot::~Slot() { admission_->release(it_); }

// Until this is called the entry's weak pointer is empty, and pick() passes over it: the place
// counts against the limits but cannot be chosen for eviction.
void Slot::bind(const std::shared_ptr<Connection>& c) {
    std::lock_guard g(admission_->m);
    it_->connection = c;
}

void Slot::make_room() { admission_->make_room(it_); }

namespace {

// The key under which a host's connections are counted: a byte for the address family, then the
// address bytes. The port is left out, so connections from different ports of one host share a
// count, and the family byte keeps IPv4 and IPv6 keys apart.
std::array<std::uint8_t, 17> host_key(const SocketAddr& a) {
    std::array<std::uint8_t, 17> k{};
    k[0] = a.v6 ? 6 : 4;
    std::copy(a.bytes.begin(), a.bytes.end(), k.begin() + 1);
    return k;
}

// A WebSocket that never said anything is given this long before a newcomer may take
// its place: a page's bridge or an API client that only listens is opened just so.
constexpr platform::Nanos kQuietSocketGrace = std::chrono::seconds(3);

}  // namespace

// Takes an entry out of the limits at most once. A chosen victim is uncounted in pick() and comes
// through here again when its Slot is released; the flag makes that second call do nothing. A host
// whose count reaches zero is erased, so per_host does not grow with hosts long gone. Call with m
// held.
void Admission::uncount(AdmissionEntry& e) {
    if (!e.counted) return;
    e.counted = false;
    --counted;
    if (auto h = per_host.find(e.host); h != per_host.end() && --h->second == 0) per_host.erase(h);
}

// Chooses the connection to give up, marks it Closing and uncounts it, or returns null when none
// qualifies. Call with m held and evict the result after unlocking. With a host given, only that
// host's connections are considered; spare is never chosen. The held list must outlive the lock,
// since dropping the last reference under it would make release() lock m a second time.
std::shared_ptr<Connection> Admission::pick(const std::array<std::uint8_t, 17>* host, Held& held, Choice choice,
                                            const AdmissionEntry* spare) {
    const auto now = steady_ticks();
    const auto quiet = std::chrono::duration_cast<platform::SteadyTime::duration>(kQuietSocketGrace).count();
    for (;;) {
        std::shared_ptr<Connection> best;
        AdmissionEntry* best_entry = nullptr;
        // Lower ranks go first: 0 idle, 1 receiving a body, 2 a WebSocket, 3 not eligible. Within
        // a rank the smallest since wins, the one longest in its phase. An idle connection since
        // tick 500 thus goes before a body since tick 100.
        int best_rank = 3;
        platform::SteadyTime::rep best_since = 0;
        Phase best_phase = Phase::Idle;
        for (auto& e : entries) {
            if (!e.counted || (host && e.host != *host) || &e == spare) continue;
            auto c = e.connection.lock();
            if (!c) continue;
            // Let go of only after the lock: the last holder of a connection gives its place back.
            held.push_back(c);
            const Phase p = c->phase.load();
            const auto since = c->since.load();
            int rank = 3;
            // On this path only WebSockets qualify, and the quiet grace does not apply to them.
            if (choice == Choice::Silent) {
                if (p == Phase::Socket) rank = 2;
            } else if (p == Phase::Idle) rank = 0;
            else if (p == Phase::Body) rank = 1;
            else if (p == Phase::Socket && now - since >= quiet) rank = 2;
            if (rank == 3) continue;
            // Asked twice: first with the plain rank, so that input_waiting(), a system call, is
            // made only for an entry that would win, then again because waiting input may have
            // moved it from rank 0 to 1.
            const auto better = [&] { return rank < best_rank || (rank == best_rank && since < best_since); };
            if (!better()) continue;
            // One whose request came in but is not read yet (a loaded server) is no idler.
            if (rank == 0 && c->input_waiting()) rank = 1;
            if (better()) {
                best = std::move(c);
                best_entry = &e;
                best_rank = rank;
                best_since = since;
                best_phase = p;
            }
        }
        if (!best) return nullptr;
        // Never chosen twice; one that moved on meanwhile is looked at again.
        if (best->phase.compare_exchange_strong(best_phase, Phase::Closing)) {
            uncount(*best_entry);
            return best;
        }
    }
}

// Gives a newcomer a place, if need be by evicting another connection, or returns null to refuse
// it. The limit per host is checked first, and a host at that limit can only displace its own
// connections, not those of others.
std::unique_ptr<Slot> Admission::admit(std::shared_ptr<Admission> self, const SocketAddr& peer) {
    const auto key = host_key(peer);
    Held held;
    std::shared_ptr<Connection> victim;
    std::unique_ptr<Slot> slot;
    {
        std::lock_guard g(m);
        const auto have = per_host.find(key);
        bool at_limit = true;
        if (have != per_host.end() && have->second >= limits.max_per_peer) {
            // pick() erases from per_host only when it returns a victim, so have is still valid
            // where may_overrun() reads it.
            victim = pick(&key, held);
            if (!victim && !may_overrun(&key, have->second, limits.max_per_peer, held)) return nullptr;
        } else if (counted >= limits.max_connections) {
            victim = pick(nullptr, held);
            if (!victim && !may_overrun(nullptr, counted, limits.max_connections, held)) return nullptr;
        } else {
            at_limit = false;
        }
        // A victim was uncounted inside pick(). At a limit of 8 the count goes from 8 to 7 and
        // back to 8, although both connections exist until the victim has closed; live counts both
        // of them.
        ++per_host[key];
        ++counted;
        ++live;
        entries.push_back(AdmissionEntry{{}, key, true, at_limit});
        slot = std::make_unique<Slot>(std::move(self), std::prev(entries.end()));
    }
    // Called after the lock is gone, since a connection that ends takes m through its Slot.
    if (victim) victim->evict();
    return slot;
}

// Frees a descriptor when the system has run out of them, whatever the counts say. The victim is
// only asked to close, so the caller has to wait a little before it accepts again.
bool Admission::evict_one() {
    Held held;
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard g(m);
        victim = pick(nullptr, held);
    }
    if (!victim) return false;
    victim->evict();
    return true;
}

// Decides, after pick() found no victim, whether a newcomer may still come in above the limit.
// That needs a WebSocket within the same scope, the host or the whole server, since that is the
// kind make_room() can later evict. Call with m held.
bool Admission::may_overrun(const std::array<std::uint8_t, 17>* host, std::size_t used, std::size_t limit,
                            Held& held) {
    // Beyond the limit by an eighth at most: those that come in so and do nothing are
    // the first to go for the next newcomer.
    if (used >= limit + std::max<std::size_t>(1, limit / 8)) return false;
    for (const auto& e : entries) {
        if (!e.counted || (host && e.host != *host)) continue;
        auto c = e.connection.lock();
        if (!c) continue;
        held.push_back(c);
        if (c->phase.load() == Phase::Socket) return true;
    }
    return false;
}

// Brings the count back within the limits on behalf of a connection that was admitted when they
// were full. Its own entry is already counted, so the test is for more than the limit, not for
// reaching it, and the entry is passed as spare so that it cannot evict itself.
void Admission::make_room(std::list<AdmissionEntry>::iterator it) {
    Held held;
    std::shared_ptr<Connection> victim;
    {
        std::lock_guard g(m);
        // Whether it came in full, not what the count is when its handshake ends: by then
        // newcomers beyond the limit may be in, and they are not its to make room for.
        if (!it->counted || !it->at_limit) return;
        const auto have = per_host.find(it->host);
        if (have != per_host.end() && have->second > limits.max_per_peer)
            victim = pick(&it->host, held, Choice::Silent, &*it);
        else if (counted > limits.max_connections)
            victim = pick(nullptr, held, Choice::Silent, &*it);
    }
    if (victim) victim->evict();
}

// Hands out strong references, so the caller can call into the connections without holding m.
std::vector<std::shared_ptr<Connection>> Admission::all() {
    std::vector<std::shared_ptr<Connection>> out;
    std::lock_guard g(m);
    for (const auto& e : entries)
        if (auto c = e.connection.lock()) out.push_back(std::move(c));
    return out;
}

// Ends an entry's life; its iterator is dead afterwards. The number left is taken under the lock,
// so of several threads releasing at once only the one that brings live to zero reports zero. The
// callback runs after unlocking and may use the admission again.
void Admission::release(std::list<AdmissionEntry>::iterator it) {
    std::size_t left = 0;
    {
        std::lock_guard g(m);
        uncount(*it);
        entries.erase(it);
        left = --live;
    }
    if (on_release) on_release(left);
}

// ---- the core ----

namespace {

// The runner a request carries. It refers to the core weakly, so a handler that keeps it does not
// keep the server alive; once the core is gone, post() returns false.
class CoreBlocking final : public Blocking {
public:
    explicit CoreBlocking(std::weak_ptr<ServerCore> core) : core_(std::move(core)) {}
    bool post(std::function<void()> task) override {
        auto c = core_.lock();
        return c && c->run_blocking(std::move(task));
    }

private:
    std::weak_ptr<ServerCore> core_;
};

// Blocking work with the core it came from: what the work holds (a connection, its
// socket) goes first, the core (and with it the runtime) after.
struct HeldWork {
    std::shared_ptr<ServerCore> core;
    std::function<void()> task;
    ~HeldWork() { task = nullptr; }
};

}  // namespace

ServerCore::ServerCore(ServerOptions o, std::shared_ptr<const Router> r)
    : options(std::move(o)), prefix(options.label + ": "), router(std::move(r)), admission(std::make_shared<Admission>()) {
    admission->limits = options.limits;
    if (options.limits.blocking_threads > 0)
        pool = std::make_unique<BlockingPool>("bnk-" + options.label + "-cmd", options.limits.blocking_threads);
}

void ServerCore::close_runtime() {
    {
        std::lock_guard g(post_m);
        closed = true;
    }
    // Outside the lock: a connection that goes here gives its place back, and that may
    // try to post. No connection a worker lets go of meanwhile closes its socket until
    // the queues are dropped.
    std::lock_guard hold(teardown_m);
    ioc.drop_pending();
}

std::shared_ptr<Blocking> ServerCore::blocking() {
    if (!pool) return nullptr;
    return std::make_shared<CoreBlocking>(weak_from_this());
}

// Runs the task on the pool with the core kept alive while it is queued or running. The shared
// holder is there because std::function must be copyable: copies share one task and one reference.
// False if the server has no pool or the pool refuses.
bool ServerCore::run_blocking(std::function<void()> task) {
    if (!pool) return false;
    auto held = std::make_shared<HeldWork>(HeldWork{shared_from_this(), std::move(task)});
    return pool->post([held]() mutable {
        held->task();
        held.reset();
    });
}

// Lets through at most one refusal message a second across all threads; 0 means none was logged
// yet. After one at 10.0 s, a refusal at 10.6 s stays silent and one at 11.0 s is logged. If two
// threads pass the time check together, the exchange lets only one of them win.
bool ServerCore::refusal_log_due() {
    const auto now = steady_ticks();
    auto last = last_refusal_log.load();
    const auto second = std::chrono::duration_cast<platform::SteadyTime::duration>(std::chrono::seconds(1)).count();
    if (last != 0 && now - last < second) return false;
    return last_refusal_log.compare_exchange_strong(last, now);
}

SocketAddr to_socket_addr(const tcp::endpoint& ep) {
    SocketAddr a;
    a.port = ep.port();
    const auto addr = ep.address();
    if (addr.is_v4()) {
        const auto b = addr.to_v4().to_bytes();
        for (std::size_t i = 0; i < 4; ++i) a.bytes[i] = b[i];
    } else {
        a.v6 = true;
        const auto b = addr.to_v6().to_bytes();
        for (std::size_t i = 0; i < 16; ++i) a.bytes[i] = b[i];
    }
    return a;
}

// ---- accepting ----

namespace {

// Out of descriptors (or memory for one): accepting again at once would only spin.
bool accept_starved(const boost::system::error_code& ec) {
    // Error numbers mean something only within their category: another category may use the same
    // value for an unrelated condition.
    if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category())
        return false;
    const int v = ec.value();
    return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Whether a connection is queued on the listener (asking needs no descriptor).
bool connection_waiting(tcp::acceptor& acceptor) {
    // A timeout of zero makes this a look, not a wait, so it does not hold up the thread running
    // the handlers.
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void accept_next(const std::shared_ptr<ServerCore>& core);

// Tries the accept again after a pause. There is one timer for the whole core, and setting a new
// expiry cancels a wait still pending, whose handler then returns on its error; so no two retries
// run side by side.
void accept_later(const std::shared_ptr<ServerCore>& core, std::chrono::milliseconds wait) {
    if (!core->retry) core->retry = std::make_unique<asio::steady_timer>(core->ioc);
    core->retry->expires_after(wait);
    core->retry->async_wait(asio::bind_executor(core->control, [weak = std::weak_ptr<ServerCore>(core)](beast::error_code ec) {
        if (ec) return;
        if (auto c = weak.lock()) accept_next(c);
    }));
}

void on_accepted(const std::shared_ptr<ServerCore>& c, tcp::socket socket) {
    beast::error_code pe;
    const auto remote = socket.remote_endpoint(pe);
    if (pe) return;
    const SocketAddr peer = to_socket_addr(remote);
    // Peers outside the server's class are never read from.
    if (!c->options.peers.admits(peer)) {
        if (c->refusal_log_due())
            log::warn(c->options.log_target, "{}refused a connection from {} (not {})", c->prefix, peer.text(),
                      c->options.peers.words);
        socket.close(pe);
        return;
    }
    // Admission comes after the peer check, so a peer outside the allowed class takes no place and
    // pushes nobody out.
    auto slot = c->admission->admit(c->admission, peer);
    if (!slot) {
        if (c->refusal_log_due())
            log::debug(c->options.log_target, "{}refused a connection from {} (every connection is in use)", c->prefix,
                       peer.text());
        socket.close(pe);
        return;
    }
    // Answers go out as soon as they are written.
    socket.set_option(tcp::no_delay(true), pe);
    start_http_session(c, std::move(socket), peer, std::move(slot));
}

void accept_next(const std::shared_ptr<ServerCore>& core) {
    if (core->stopping.load() || !core->acceptor) return;
    std::weak_ptr<ServerCore> weak = core;
    // The accepted socket gets a strand of its own, so one session's handlers do not overlap
    // although several threads may run the ioc. The accept handler itself runs on core->control,
    // as the retry timer and the stop do.
    core->acceptor->async_accept(asio::make_strand(core->ioc), asio::bind_executor(core->control, [weak](beast::error_code ec, tcp::socket socket) {
        auto c = weak.lock();
        if (!c || c->stopping.load()) return;
        if (ec) {
            if (ec == asio::error::operation_aborted) return;
            if (accept_starved(ec)) {
                // The system refuses a descriptor before it looks for a connection, so
                // starved, an accept fails with nobody waiting: look again soon, and
                // take nothing from anyone for it.
                if (!connection_waiting(*c->acceptor)) return accept_later(c, std::chrono::milliseconds(20));
                // A connection that has done least gives its descriptor back for the
                // one waiting; with none such, wait, and longer while it lasts.
                if (c->admission->evict_one()) return accept_later(c, std::chrono::milliseconds(5));
                if (c->starved.count() == 0)
                    log::warn(c->options.log_target, "{}cannot accept connections: {}; waiting", c->prefix,
                              ec.message());
                // The pause doubles while starvation lasts: 50, 100, 200, 400, 800, then 1000 ms
                // each time. Zero marks the start of a spell, which is when the warning is logged;
                // a successful accept sets it back.
                c->starved = std::min<std::chrono::milliseconds>(
                    std::max<std::chrono::milliseconds>(c->starved * 2, std::chrono::milliseconds(50)),
                    std::chrono::milliseconds(1000));
                return accept_later(c, c->starved);
            }
            log::debug(c->options.log_target, "{}accept failed: {}", c->prefix, ec.message());
            return accept_later(c, std::chrono::milliseconds(100));
        }
        c->starved = std::chrono::milliseconds(0);
        on_accepted(c, std::move(socket));
        // Take what else is waiting at once, so a burst of connections never fills the
        // listen queue (where the system would drop a newcomer for a second or more).
        for (int i = 0; i < 64 && !c->stopping.load(); ++i) {
            tcp::socket next(asio::make_strand(c->ioc));
            beast::error_code aec;
            c->acceptor->accept(next, aec);
            if (aec) break;
            on_accepted(c, std::move(next));
        }
        accept_next(c);
    }));
}

// Runs on core->control and acts only once. Closing the acceptor aborts the pending accept. The
// grace timer then has two outcomes: if it expires, the ioc is stopped with requests still
// running; if it is cancelled, the handler does nothing and run() returns when no work is left.
void begin_stop(const std::shared_ptr<ServerCore>& core) {
    if (core->stopping.exchange(true)) return;
    beast::error_code ec;
    if (core->acceptor) core->acceptor->close(ec);
    if (core->retry) core->retry->cancel();
    for (const auto& s : core->admission->all()) s->stop();
    core->grace = std::make_unique<asio::steady_timer>(core->ioc, core->options.limits.stop_grace);
    std::weak_ptr<ServerCore> weak = core;
    core->grace->async_wait(asio::bind_executor(core->control, [weak](beast::error_code ec2) {
        auto c = weak.lock();
        if (!c) return;
        if (!ec2) {
            log::debug(c->options.log_target, "{}requests still running after {} ms; stopping without them", c->prefix,
                       c->options.limits.stop_grace.count());
            c->ioc.stop();
        }
    }));
    // With no connection alive, no release will come to cancel the timer, and an idle server would
    // sit out the whole grace period.
    if (core->admission->live.load() == 0) core->grace->cancel();
}

std::string listen_address_text(const SocketAddr& a) { return a.text(); }

// Main function of the server's thread: it sets up the acceptor, runs the ioc beside the other io
// threads, and cleans up on every way out. It owns fd until assign() succeeds; from then on the
// acceptor closes it, which is why only the first catch closes it by hand.
void server_thread(std::shared_ptr<ServerCore> core, int fd, bool v6) {
    try {
        core->acceptor = std::make_unique<tcp::acceptor>(core->ioc);
        core->acceptor->assign(v6 ? tcp::v6() : tcp::v4(), fd);
    } catch (const std::exception& e) {
        log::error(core->options.log_target, "{}listener: {}", core->prefix, e.what());
        core->fail_with(std::string("The server's listener failed: ") + e.what());
        core->acceptor.reset();
        ::close(fd);
        core->close_runtime();
        return;
    }
    beast::error_code nb;
    core->acceptor->non_blocking(true, nb);
    // Issued before any thread runs the ioc, so no handler can touch the acceptor at the same
    // time. A stop posted this early waits in the queue until run().
    accept_next(core);
    std::vector<std::thread> others;
    try {
        // Counting starts at 1 because this thread runs the ioc too: io_threads of 4 starts three
        // more, and 0 or 1 starts none.
        for (std::size_t i = 1; i < std::max<std::size_t>(1, core->options.io_threads); ++i)
            others.push_back(crash::start_thread(crash::ThreadName::fit("bnk-" + core->options.label + "-io"),
                                                 [core] { core->ioc.run(); }));
    } catch (const std::system_error& e) {
        log::error(core->options.log_target, "{}could not start the runtime: {}", core->prefix, e.what());
        core->fail_with(std::string("Could not start the server's runtime: ") + e.what());
        // Some threads may already be running. They are stopped and joined before the acceptor
        // goes, so that none is still using it.
        core->ioc.stop();
        for (auto& t : others) t.join();
        core->acceptor.reset();
        core->close_runtime();
        return;
    }
    try {
        core->ioc.run();
    } catch (const std::exception& e) {
        log::warn(core->options.log_target, "{}server stopped with an error: {}", core->prefix, e.what());
        core->fail_with(std::string("The server stopped with an error: ") + e.what());
        core->ioc.stop();
    }
    for (auto& t : others) t.join();
    // Set before the teardown, in which dropped connections release their places: on_release sees
    // the flag and no longer posts a cancel for the grace timer.
    core->finished.store(true);
    core->acceptor.reset();
    // Connections still held elsewhere (a worker finishing a reply) keep the runtime
    // alive; those only its queues held go now, on this thread.
    core->close_runtime();
}

}  // namespace

// ---- listening, spawning and stopping ----

std::string OsError::message() const { return std::strerror(code); }
std::string OsError::text() const { return message() + " (os error " + std::to_string(code) + ")"; }

// Creates, binds and configures the socket, and reports which step failed. The descriptor is a
// bare number until the Listener takes it at the end, so each failure after socket() closes it,
// having saved errno first because close() may overwrite it.
std::expected<Listener, Listener::Failure> Listener::open(const SocketAddr& address) {
    using Step = Failure::Step;
    auto failed = [](Step step, int err) { return std::unexpected(Failure{step, OsError{err}}); };
    const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(Step::Listen, errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (address.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(address.port);
        std::memcpy(&s6->sin6_addr, address.bytes.data(), 16);
        len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(address.port);
        std::memcpy(&s4->sin_addr, address.bytes.data(), 4);
        len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(Step::Listen, err);
    }
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(Step::Configure, err);
    }
    // Read back because binding to port 0 lets the system pick a port; local_ then carries the
    // real number, while the address stays as it was asked for.
    sockaddr_storage bound{};
    socklen_t blen = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(Step::Address, err);
    }
    Listener l;
    l.fd_ = fd;
    l.local_ = address;
    if (bound.ss_family == AF_INET6) l.local_.port = ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    else l.local_.port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return l;
}

std::string Listener::Failure::text(const SocketAddr& address) const {
    switch (step) {
        case Step::Configure: return "Could not configure the listener: " + error.text();
        case Step::Address: return "Could not read the listener address: " + error.text();
        // Covers socket(), bind() and listen() alike, and falls through to the one message that
        // names the address.
        case Step::Listen: break;
    }
    return "Could not listen on " + address.text() + ": " + error.text();
}

// A descriptor of -1 marks a listener that owns nothing, so the one moved from closes nothing when
// it is destroyed.
Listener::Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), local_(o.local_) {}

Listener& Listener::operator=(Listener&& o) noexcept {
    // Without this test, assigning a listener to itself would close its own descriptor.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        local_ = o.local_;
    }
    return *this;
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<Server>, std::string> Server::start(Listener listener,
                                                                  std::shared_ptr<const Router> router,
                                                                  ServerOptions options) {
    raise_descriptor_limit();
    auto core = std::make_shared<ServerCore>(std::move(options), std::move(router));
    std::weak_ptr<ServerCore> weak = core;
    // Stored inside the admission, which the core owns: a strong reference here would form a
    // cycle, and the core would never be freed.
    core->admission->on_release = [weak](std::size_t left) {
        auto c = weak.lock();
        if (!c || left != 0 || !c->stopping.load() || c->finished.load()) return;
        // The last connection is gone: the stop need not wait out its grace period.
        c->post(c->control, [weak] {
            if (auto c2 = weak.lock(); c2 && c2->grace) c2->grace->cancel();
        });
    };
    const SocketAddr local = listener.local_;
    // Taken out of the listener, whose destructor would otherwise close it on return. It belongs
    // to the new thread if that starts, and is closed here if not.
    const int fd = std::exchange(listener.fd_, -1);
    std::thread t;
    try {
        t = crash::start_thread(crash::ThreadName::fit("bnk-" + core->options.label),
                                [core, fd, v6 = local.v6] { server_thread(core, fd, v6); });
    } catch (const std::system_error& e) {
        ::close(fd);
        return std::unexpected(std::string("Could not spawn the server thread: ") + e.what());
    }
    if (core->options.log_lifecycle)
        log::info(core->options.log_target, "{}listening on http://{}/", core->prefix, listen_address_text(local));
    return std::make_unique<Server>(std::move(core), std::move(t), local);
}

std::expected<std::unique_ptr<Server>, std::string> spawn_server(const SocketAddr& address,
                                                                 std::shared_ptr<const Router> router,
                                                                 ServerOptions options) {
    auto listener = Listener::open(address);
    if (!listener) return std::unexpected(listener.error().text(address));
    return Server::start(std::move(*listener), std::move(router), std::move(options));
}

Server::Server(std::shared_ptr<ServerCore> core, std::thread thread, SocketAddr local)
    : core_(std::move(core)), thread_(std::move(thread)), local_(local), label_(core_->options.label) {}

// Asks the server to stop but does not wait. The thread holds its own reference to the core, so
// once detached it can finish without this object. After shutdown() there is no core left and
// normally no thread either.
Server::~Server() {
    signal();
    if (thread_.joinable()) thread_.detach();
}

// Sends the stop through core->control rather than running it here, so that it does not overlap
// with accepting. The posted handler holds the core until it has run.
void Server::signal() {
    if (signalled_ || !core_) return;
    signalled_ = true;
    core_->post(core_->control, [core = core_] { begin_stop(core); });
}

// Stops the server and waits for it: first the io threads, then the blocking pool, then this
// object's hold on the core. Further calls return at once, as core_ is empty by then.
void Server::shutdown() {
    if (!core_) return;
    const auto began = std::chrono::steady_clock::now();
    signal();
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (...) {
        }
    }
    // Actions still running get what is left of the grace to finish; they end on their
    // own after that, holding what they need.
    if (core_->pool) {
        // One grace period covers both waits. With 5000 ms of grace and 1200 ms spent joining the
        // thread, the pool gets 3800 ms; if the join took longer than the grace, it gets zero.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        core_->pool->stop(std::max(core_->options.limits.stop_grace - spent, std::chrono::milliseconds(0)));
    }
    const bool log_it = core_->options.log_lifecycle;
    // Copied because letting go of core_ may destroy the options and the prefix that the last
    // message still needs.
    const std::string target(core_->options.log_target), prefix = core_->prefix;
    core_.reset();
    if (log_it) log::info(target, "{}stopped ({})", prefix, local_.text());
}

// The failure is set from the server's thread, hence the lock and the copy. After shutdown() the
// core is gone and the answer is none, so ask before that.
std::optional<std::string> Server::failure() const {
    if (!core_) return std::nullopt;
    std::lock_guard g(core_->failure_m);
    return core_->failure;
}

// Raises the soft limit on open descriptors to the hard one, which takes no special rights, and
// does so once per process however many servers start. If either call fails, the old limit stays
// and the server starts anyway.
void raise_descriptor_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        rlimit lim{};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
        const auto before = lim.rlim_cur;
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &lim) == 0)
            log::debug("brannock_lib::net", "net: open descriptors may now reach {} (were {})",
                       static_cast<unsigned long long>(lim.rlim_cur), static_cast<unsigned long long>(before));
    });
}

}  // namespace bnk::net
