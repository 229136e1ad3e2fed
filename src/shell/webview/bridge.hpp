#pragma once
// The command bridge shared by both front-end hosts: a page sends one JSON message
// per call ({"id", "cmd", "args"}); program commands go to the dispatcher unchecked,
// "shell:" operations pass the permission table first. Answers go back as
// {"id", "ok", "value"}; events as {"event", "payload"} to pages that listen.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::shell {

class App;

// One connected page.
class BridgeConnection : public std::enable_shared_from_this<BridgeConnection> {
public:
    using Task = std::function<void()>;
    using Spawn = std::function<void(Task)>;
    using Send = std::function<void(std::string)>;
    BridgeConnection(std::string label, bool local_origin, Send send);

    const std::string& label() const { return label_; }
    bool local_origin() const { return local_; }
    // Thread-safe; the host queues the text for its page.
    void send(std::string text) const;
    // The page is gone: later sends are dropped.
    void close();

    bool listens(std::string_view event) const;
    void listen(std::string event);
    void unlisten(std::string_view event);

    // Runs the page's calls one after another in the order they came, on tasks that
    // `spawn` starts, so a host's own thread never waits for a command.
    void run_in_order(Task call, const Spawn& spawn);

private:
    void drain();

    std::string label_;
    bool local_;
    mutable std::mutex mutex_;
    Send send_;
    std::set<std::string, std::less<>> events_;
    std::mutex calls_mutex_;
    std::deque<Task> calls_;
    bool draining_ = false;
};

using OperationDone = std::function<void(Result<nlohmann::json>)>;

// The shell operations that depend on the host (window geometry, dialogs, dragging).
class HostOperations {
public:
    virtual ~HostOperations() = default;
    // Runs `op` for the page; false when this host does not offer it. `done` is called
    // exactly once when true is returned, from any thread.
    virtual bool run_operation(const std::shared_ptr<BridgeConnection>& page, std::string_view op,
                               const nlohmann::json& args, OperationDone done) = 0;
    // Opens an address (already checked against the link scope) with the user's handler.
    virtual Status open_url(std::string_view url);
};

class Bridge {
public:
    Bridge(std::shared_ptr<App> app, HostOperations& ops);

    void attach(const std::shared_ptr<BridgeConnection>& page);
    void detach(const BridgeConnection* page);
    // Closes every page's connection: nothing more is sent to any of them.
    void close_all();

    // One message of a page. Every call whose id can be read is answered once, also
    // when the rest of it cannot be read; command bodies run off the caller's thread.
    void handle(const std::shared_ptr<BridgeConnection>& page, std::string_view text);

    // An event of the back end (`window` empty: every window).
    void deliver_event(std::string_view window, std::string_view event, std::string_view payload);

    // The texts sent to the page.
    static std::string answer_text(std::int64_t id, bool ok, std::string_view json_value);
    // The same with the id as the caller sent it (JSON text: a string, a fraction, a big number).
    static std::string answer_text_as_sent(std::string_view id_json, bool ok, std::string_view json_value);
    static std::string event_text(std::string_view event, std::string_view payload);

private:
    void shell_call(const std::shared_ptr<BridgeConnection>& page, std::int64_t id, std::string_view op,
                    const nlohmann::json& args);

    std::shared_ptr<App> app_;
    HostOperations& ops_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<BridgeConnection>> pages_;
};

}  // namespace bnk::shell
