#pragma once
// The graph connection's insides, for the backend's pipewire .cpp files only (they bring in
// the libpipewire headers): the thread loop, the registry's view of nodes and ports, the
// devices this connection owns, and who is told when a node or the connection goes.
#include "platform/linux/pipewire/graph.hpp"
#include "platform/linux/pipewire/timeline.hpp"

#include <pipewire/pipewire.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <mutex>

namespace bnk::platform::pipewire {

inline constexpr std::string_view kLog = "brannock_lib::platform::pipewire";

class Graph;

// Told, on the loop's thread with its lock held, when a node of the graph or the whole
// connection went away (a stream whose device that was), and asked there to come back on
// `now` (the same connection, or the one that took over from it) while it is away.
struct LossWatcher {
    virtual ~LossWatcher() = default;
    virtual void node_gone(std::uint32_t id) = 0;
    virtual void graph_gone() = 0;
    // The session manager went, its links with it (lock held).
    virtual void session_gone(const std::shared_ptr<Graph>& now) = 0;
    // False while it is still away (its device not there yet), or back but not yet linked.
    virtual bool revive(const std::shared_ptr<Graph>& now) = 0;
    // Its driver's clock stands still while its node runs (see GraphStream::watch_clock).
    virtual bool clock_stands_still() const = 0;
    // Its node dropped, to be made anew as when its device went.
    virtual void renew() = 0;
};

class Graph : public std::enable_shared_from_this<Graph> {
public:
    Graph() = default;
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    ~Graph();

    pw_thread_loop* loop = nullptr;
    pw_context* ctx = nullptr;
    pw_core* core = nullptr;
    // The program's streams' own connection, made anew when the server mapped a clock
    // wrongly for it (see renew_streams).
    pw_core* stream_core = nullptr;
    pw_registry* registry = nullptr;
    spa_hook core_listener{};
    spa_hook registry_listener{};
    std::atomic<bool> lost{false};
    std::string group;  // node.group of every node of ours: one driver, one clock
    std::string app_name;

    std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
    // The data thread's loop, and the event there that runs the followers' triggers (see
    // run_followers).
    pw_loop* data_loop = nullptr;
    spa_source* pace = nullptr;
    // The data thread's watch (see Timeline::tell_wait), set by the first node of each cycle.
    spa_source* watch = nullptr;
    GraphOptions options;  // as connected: a lost connection is made again with them
    // Looks after what went away (see LossWatcher::revive) while anything is away.
    spa_source* revive_timer = nullptr;
    bool reviving = false;
    // Set off from the data thread: a stream found its clock standing still (see
    // GraphStream::watch_clock).
    spa_source* revive_event = nullptr;
    void revive_soon();  // lock held

    // The registry's view, under the loop's lock.
    struct Node {
        std::string name;
        std::string klass;
    };
    struct Port {
        std::uint32_t node = 0;
        std::string name;
        std::string channel;
        bool output = false;
        bool monitor = false;
    };
    std::map<std::uint32_t, Node> nodes;
    std::map<std::uint32_t, Port> ports;
    struct Link {
        std::uint32_t out_node = 0, in_node = 0, out_port = 0, in_port = 0;
        bool lingers = false;  // its maker went (the server tells of no client): it outlived it
    };
    std::map<std::uint32_t, Link> links;
    // Nodes this connection removed that the server has not told gone yet: none is taken
    // for a device of its name (a stream on it would be linked to a node on its way out).
    std::set<std::uint32_t> going;
    // The session manager's metadata ("default"), and whether it went since; whether one
    // runs now, for the streams' threads.
    std::uint32_t session_metadata = SPA_ID_INVALID;
    bool session_gone = false;
    std::atomic<bool> session_running{false};
    std::chrono::steady_clock::time_point session_since{};  // when the one there now came
    std::chrono::steady_clock::time_point session_gone_at{};
    // For other threads (see session_settling): whether one went since this connection was
    // made, and when the one there now came (steady clock, ns).
    std::atomic<bool> session_went{false};
    std::atomic<std::int64_t> session_came_ns{0};

    // A session manager that starts takes up no node whose ports one before it configured:
    // it sets the same configuration again, which changes nothing, and waits for ports that
    // never come; while it waits for a device it links nothing at all, and a stream it
    // waits for stays unlinked. So as one goes, the ports of every audio node it may have
    // configured are made anew in another form (see refresh_ports), which the next one's
    // configuration then changes. That goes through a connection of its own: the server
    // reads nothing more from a client that set a parameter of a node another client
    // implements (a stream's) until that client answered, and this one answers for its own
    // streams on the main connection.
    struct PortRefresh;
    std::unique_ptr<PortRefresh> refresh;
    // Links another program made to stay on those nodes (a patchbay's), which the ports made
    // anew take with them: made again, to stay, while they are missing, until the next
    // session manager had a while to configure the nodes.
    struct KeptLink {
        std::string out_node, out_port, in_node, in_port;
        pw_proxy* proxy = nullptr;  // the newest try, let go of once the server took it
        spa_hook hook{};
        bool bound = false;
        std::chrono::steady_clock::time_point asked{};
    };
    std::vector<std::unique_ptr<KeptLink>> kept_links;
    std::chrono::steady_clock::time_point keep_links_until{};
    std::vector<VirtualDevice> asked;  // the devices last asked for
    // While the session manager is away, and until the next one has configured the devices
    // of ours (their ports made anew after it came: `ports_since`), the links from the feeds'
    // monitors wait: linked, the devices run, and a node that runs takes no new form.
    bool feeds_wait = false;
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> ports_since;  // by node
    bool linked(std::uint32_t node) const {
        for (const auto& [id, l] : links)
            if (l.out_node == node || l.in_node == node) return true;
        return false;
    }
    std::vector<std::weak_ptr<LossWatcher>> watchers;

    // What this connection created (nodes and links), under the loop's lock.
    struct Owned {
        Graph* graph = nullptr;
        std::string name;  // a node's; empty for a link
        pw_proxy* proxy = nullptr;
        spa_hook hook{};
        std::uint32_t id = SPA_ID_INVALID;  // once the server bound it
        bool failed = false;
    };
    std::vector<std::unique_ptr<Owned>> owned;
    // The links from each virtual mic's feed this connection asked for, by their ports (out,
    // in): the newest try and how many were made since it was last there. A link that
    // failed, or went (someone removed it), is made again, up to kFeedLinkTries times.
    static constexpr int kFeedLinkTries = 5;
    struct FeedLink {
        Owned* last = nullptr;
        int tries = 0;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, FeedLink> feed_links;

    // Round trips, under the loop's lock.
    int sync_seq = -1;
    bool sync_done = false;

    class Lock {
    public:
        explicit Lock(const Graph& g) : l_(g.loop) { pw_thread_loop_lock(l_); }
        ~Lock() { pw_thread_loop_unlock(l_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* l_;
    };

    // Waits on the loop (lock held) until `done` or the time is up; false on the time-out
    // or the connection's loss.
    template <class Done>
    bool wait_until(Done&& done, std::chrono::milliseconds timeout) {
        timespec until{};
        pw_thread_loop_get_time(loop, &until, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
        while (!done()) {
            if (lost.load()) return false;
            if (pw_thread_loop_timed_wait_full(loop, &until) != 0) return done();
        }
        return true;
    }
    // Everything the server had to say before now has been heard (lock held).
    bool roundtrip(std::chrono::milliseconds timeout);

    std::optional<std::uint32_t> node_id(std::string_view name) const;
    void add_watcher(const std::shared_ptr<LossWatcher>& w);
};

// Triggers the playbacks that follow the capture's cycle on `g` (its data thread, outside
// any node's cycle).
void run_followers(Graph& g);
// The data thread's watch went off (see Timeline::tell_wait).
void watch_rang(Graph& g);

}  // namespace bnk::platform::pipewire
