/*
 * Carries JSON messages between the web pages and the back end. Text from a page enters at
 * Bridge::handle(), which checks its shape and passes it to shell_call() when the command starts
 * with "shell:", and otherwise to the App as an InvokeRequest. Commands and emitted events go
 * through the page's own queue, one after another, on what App::spawn() provides; the other shell
 * operations start on the calling thread. Answers are therefore matched by id, not by order. The
 * bridge and pending answers hold pages weakly, so a page that has gone gets nothing.
 */
#include "shell/webview/bridge.hpp"
#include "json/excerpt.hpp"
#include "log/threads.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <optional>
#include <thread>

#include "log/log.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "shell/app.hpp"
#include "net/message_id.hpp"
#include "shell/invoke.hpp"
#include "shell/webview/operation_args.hpp"
#include "shell/webview/permissions.hpp"

extern char** environ;

namespace bnk::shell {

namespace {
constexpr std::string_view kTarget = "brannock_lib::shell";
constexpr std::string_view kShellPrefix = "shell:";

// The message as a value tree, refused before anything recurses over it.
Result<nlohmann::json> read_call(std::string_view text) {
    if (!json::is_valid_utf8(text)) return fail("The call is not valid UTF-8 text");
    // The reader with the nesting limit goes first. If it fails, the depth is tested next, and the
    // plain parser runs only on text that passed that test, mainly to supply the reason for the
    // failure.
    if (auto tree = json::parse_tree(text, json::kMaxNesting)) return std::move(*tree);
    if (auto fault = json::nesting_fault(text))
        return fail(fmt::format("The call nests more than {} arrays or objects inside each other ({})",
                                json::kMaxNesting, *fault));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // The reader's reason without its echo of the text ("; last read: ..."), which
        // can hold any bytes the page sent.
        std::string_view what = e.what();
        if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
        if (const auto echo = what.find("; last read:"); echo != std::string_view::npos) what = what.substr(0, echo);
        return fail("The call is not valid JSON: " + json::to_valid_utf8(what));
    }
}

std::string quoted(std::string_view text) {
    std::string out;
    json::append_quoted(out, text);
    return out;
}
}  // namespace

BridgeConnection::BridgeConnection(std::string label, bool local_origin, Send send)
    : label_(std::move(label)), local_(local_origin), send_(std::move(send)) {}

void BridgeConnection::send(std::string text) const {
    Send fn;
    {
        std::lock_guard g(mutex_);
        // Copied under the lock and called outside it, so a slow send function does not hold up
        // listens() or close(). After close() messages are dropped silently, but a send that
        // already has its copy may still finish.
        fn = send_;
    }
    if (fn) fn(std::move(text));
}

void BridgeConnection::run_in_order(Task call, const Spawn& spawn) {
    {
        std::lock_guard g(calls_mutex_);
        calls_.push_back(std::move(call));
        // One drain at a time keeps the page's order. The first call sets draining_ and spawns the
        // drain; a second call queued while the first runs is only added, and the same drain picks
        // it up.
        if (draining_) return;
        draining_ = true;
    }
    // The task keeps the connection alive until the queue is empty. shared_from_this() needs the
    // connection to be owned by a shared_ptr already.
    spawn([self = shared_from_this()] { self->drain(); });
}

void BridgeConnection::drain() {
    for (;;) {
        Task call;
        {
            std::lock_guard g(calls_mutex_);
            // The test and the flag change happen under the lock that run_in_order() takes to add
            // a call, so no call can slip in between and be left without a drain.
            if (calls_.empty()) {
                draining_ = false;
                return;
            }
            call = std::move(calls_.front());
            calls_.pop_front();
        }
        // A call that throws must not end the drain: the page's later calls would
        // never run. Its answer is the dropped reply's error.
        try {
            // Runs with the lock released, so the call may queue further calls on the same page.
            call();
        } catch (const std::exception& e) {
            log::error(kTarget, "shell: a call of the page {} failed: {}", label_, e.what());
        } catch (...) {
            log::error(kTarget, "shell: a call of the page {} failed", label_);
        }
    }
}

void BridgeConnection::close() {
    std::lock_guard g(mutex_);
    send_ = nullptr;
}

bool BridgeConnection::listens(std::string_view event) const {
    std::lock_guard g(mutex_);
    return events_.contains(event);
}

void BridgeConnection::listen(std::string event) {
    std::lock_guard g(mutex_);
    events_.insert(std::move(event));
}

void BridgeConnection::unlisten(std::string_view event) {
    std::lock_guard g(mutex_);
    if (auto it = events_.find(event); it != events_.end()) events_.erase(it);
}

Status HostOperations::open_url(std::string_view url) {
    // The address goes to the desktop's opener as one argument, never through a shell.
    std::string arg(url);
    char prog[] = "xdg-open";
    char* argv[] = {prog, arg.data(), nullptr};
    pid_t pid = 0;
    // Success means that the opener was started, not that it could open the link.
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return fail("Could not open the link: no program to open it was found");
    // The wait collects the ended child, which would otherwise remain as a zombie. It has a
    // detached thread of its own because the opener may run for a long time.
    crash::start_thread("bnk-reap", [pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
}

Bridge::Bridge(std::shared_ptr<App> app, HostOperations& ops) : app_(std::move(app)), ops_(ops) {}

void Bridge::attach(const std::shared_ptr<BridgeConnection>& page) {
    std::lock_guard g(mutex_);
    // Entries of pages that have gone are cleared whenever a page is added. There is no test for
    // duplicates: a page attached twice would get each event twice.
    std::erase_if(pages_, [](const auto& w) { return w.expired(); });
    pages_.push_back(page);
}

void Bridge::detach(const BridgeConnection* page) {
    std::lock_guard g(mutex_);
    std::erase_if(pages_, [page](const auto& w) {
        auto p = w.lock();
        return !p || p.get() == page;
    });
}

void Bridge::close_all() {
    // Takes each page's lock while holding the bridge's, as deliver_event() does. Code that holds
    // a page's lock must not take this one, or two threads could block each other.
    std::lock_guard g(mutex_);
    for (const auto& w : pages_)
        if (auto p = w.lock()) p->close();
    pages_.clear();
}

std::string Bridge::answer_text(std::int64_t id, bool ok, std::string_view json_value) {
    return answer_text_as_sent(std::to_string(id), ok, json_value);
}

// Id and value are pasted in unchanged, so both must be JSON text already: id 7 with ok and an
// empty value gives {"id":7,"ok":true,"value":null}. Plain text has to go through quoted() or
// json::dump() first.
std::string Bridge::answer_text_as_sent(std::string_view id_json, bool ok, std::string_view json_value) {
    std::string out;
    out.reserve(json_value.size() + id_json.size() + 40);
    out += "{\"id\":";
    out += id_json;
    out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":";
    out += json_value.empty() ? std::string_view("null") : json_value;
    out += '}';
    return out;
}

std::string Bridge::event_text(std::string_view event, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + event.size() + 24);
    out += "{\"event\":";
    // The name is plain text and needs quoting, whereas the payload is JSON already and is copied
    // as it is.
    json::append_quoted(out, event);
    out += ",\"payload\":";
    out += payload.empty() ? std::string_view("null") : payload;
    out += '}';
    return out;
}

void Bridge::deliver_event(std::string_view window, std::string_view event, std::string_view payload) {
    // These owning pointers keep the pages alive once the lock is released, so the send functions
    // are called without mutex_ held. An empty window addresses every listening page.
    std::vector<std::shared_ptr<BridgeConnection>> targets;
    {
        std::lock_guard g(mutex_);
        for (const auto& w : pages_)
            if (auto p = w.lock(); p && (window.empty() || p->label() == window) && p->listens(event))
                targets.push_back(std::move(p));
    }
    if (targets.empty()) return;
    const std::string text = event_text(event, payload);
    for (const auto& p : targets) p->send(text);
}

void Bridge::handle(const std::shared_ptr<BridgeConnection>& page, std::string_view text) {
    // A refusal carries the call's id as it was sent (JSON text), whatever its type, so the
    // caller can match it; a text that is no object with an id is answered with id null.
    auto refuse = [&](std::string_view why, std::optional<std::string_view> id = std::nullopt) {
        log::warn(kTarget, "shell: a page sent a call that could not be read: {}", why.substr(0, 200));
        // Looked up in the raw text, because the message may not have parsed at all.
        if (!id) id = net::message_id_text(text);
        page->send(answer_text_as_sent(id.value_or("null"), false, quoted(why)));
    };
    auto msg = read_call(text);
    if (!msg) return refuse(msg.error());
    if (!msg->is_object()) return refuse("The call is not a JSON object");
    auto id_it = msg->find("id");
    if (id_it == msg->end()) return refuse("The call has no whole-number id");
    // The text as sent, not the parsed value: a huge number must come back digit for digit.
    if (!id_it->is_number_integer() ||
        (id_it->is_number_unsigned() && id_it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        return refuse("The call has no whole-number id");
    // Only values that fit get here: 9223372036854775807 passes, one more is refused above.
    const std::int64_t id = id_it->get<std::int64_t>();
    const std::string id_text = std::to_string(id);
    auto cmd_it = msg->find("cmd");
    if (cmd_it == msg->end() || !cmd_it->is_string()) return refuse("The call names no command", id_text);
    std::string cmd = cmd_it->get<std::string>();
    nlohmann::json args = nlohmann::json::object();
    // Missing and null arguments both count as an empty object; other non-objects are refused.
    if (auto it = msg->find("args"); it != msg->end() && !it->is_null()) {
        if (!it->is_object()) return refuse("The arguments of " + cmd + " are not a JSON object", id_text);
        args = std::move(*it);
    }

    // "shell:window.title" reaches shell_call() as "window.title".
    if (cmd.starts_with(kShellPrefix)) {
        shell_call(page, id, std::string_view(cmd).substr(kShellPrefix.size()), args);
        return;
    }
    // The program's own commands pass without a check, in the page's order, off this thread.
    std::weak_ptr<BridgeConnection> weak = page;
    // The weak pointer keeps a long command from holding a closed page alive. cmd is copied here
    // and may be moved from only on the next statement.
    Reply reply(cmd, [weak, id](Outcome o) {
        if (auto p = weak.lock()) p->send(answer_text(id, o.ok, o.json));
    });
    auto req = std::make_shared<InvokeRequest>(std::move(cmd), page->label(), std::move(args), std::move(reply));
    req->access.local = page->local_origin();
    std::weak_ptr<App> app = app_;
    // The spawn function may capture this, as run_in_order() calls it before returning and does
    // not keep it. The queued task can run much later and so holds the App weakly. It moves the
    // request out, so it must run only once.
    page->run_in_order(
        [app, req] {
            if (auto a = app.lock()) a->invoke(std::move(*req));
        },
        [this](BridgeConnection::Task t) { app_->spawn(std::move(t)); });
}

void Bridge::shell_call(const std::shared_ptr<BridgeConnection>& page, std::int64_t id, std::string_view op,
                        const nlohmann::json& args) {
    auto answer = [&page, id](bool ok, const nlohmann::json& v) {
        page->send(answer_text(id, ok, json::dump(v, json::Layout::Compact)));
    };
    // The window's own label is metadata every page gets.
    if (op == "window.label") {
        answer(true, page->label());
        return;
    }
    // Everything below depends on this check, so a new operation belongs after it unless every
    // page may use it.
    switch (check_shell_call(page->label(), page->local_origin(), op)) {
        case Verdict::Unknown:
            answer(false, "Command " + bnk::json::excerpt(op) + " not found");
            return;
        case Verdict::Refused: answer(false, acl_refusal_text(op)); return;
        case Verdict::Allowed: break;
    }
    if (op == "event.listen" || op == "event.unlisten") {
        auto event = operation_arg<std::string>(op, args, "event");
        if (!event) return answer(false, event.error());
        if (event->empty()) return answer(false, missing_key_text(op, "event"));
        // Takes effect before the answer is sent, so a page that has read the answer is already
        // subscribed.
        if (op == "event.listen") page->listen(*event);
        else page->unlisten(*event);
        return answer(true, nullptr);
    }
    if (op == "event.emit" || op == "event.emit_to") {
        auto read_event = operation_arg<std::string>(op, args, "event");
        if (!read_event) return answer(false, read_event.error());
        if (read_event->empty()) return answer(false, missing_key_text(op, "event"));
        const std::string event = std::move(*read_event);
        // Stays unset for event.emit. A set value, even an empty string, selects emit_to() in the
        // task below.
        std::optional<std::string> to;
        if (op == "event.emit_to") {
            auto target = operation_arg<std::string>(op, args, "target");
            if (!target) return answer(false, target.error());
            to = std::move(*target);
        }
        auto it = args.find("payload");
        std::string payload = it == args.end() ? "null" : json::dump(*it, json::Layout::Compact);
        // Back-end listeners hear it too: they run off the host's thread, in the page's order.
        std::weak_ptr<App> weak_app = app_;
        std::weak_ptr<BridgeConnection> weak_page = page;
        page->run_in_order(
            [weak_app, weak_page, id, to = std::move(to), event, payload = std::move(payload)]() mutable {
                if (auto a = weak_app.lock()) {
                    if (to) a->emit_to(*to, event, std::move(payload));
                    else a->emit(event, std::move(payload));
                }
                // Sent from within the queued task, so the page gets its answer after the emit
                // call has returned. If the App has gone, nothing is emitted but the answer still
                // goes out.
                if (auto p = weak_page.lock()) p->send(answer_text(id, true, "null"));
            },
            [this](BridgeConnection::Task t) { app_->spawn(std::move(t)); });
        return;
    }
    if (op == "app.version") return answer(true, std::string_view(BNK_VERSION));
    if (op == "app.name") return answer(true, "Brannock");
    if (op == "app.identifier") return answer(true, "com.moravel.brannock");
    if (op == "app.shell_version") return answer(true, std::string_view(BNK_VERSION));
    if (op == "app.bundle_type") return answer(true, "deb");
    if (op == "app.supports_multiple_windows") return answer(true, true);
    if (op == "window.get_all_windows") return answer(true, app_->window_labels());
    if (op == "window.title" || op == "window.is_visible") {
        // The label is the calling page's own, so a page can ask about its own window only.
        auto w = app_->window(page->label());
        if (!w) return answer(false, "The window " + page->label() + " is not open");
        if (op == "window.title") return answer(true, w->title);
        return answer(true, w->visible);
    }
    if (op == "opener.open_url") {
        auto read_url = operation_arg<std::string>(op, args, "url");
        if (!read_url) return answer(false, read_url.error());
        const std::string& url = *read_url;
        // The address comes from the page, so its scope is tested before the host sees it.
        if (!link_in_scope(url)) return answer(false, "Not allowed to open url " + bnk::json::excerpt(url));
        if (auto st = ops_.open_url(url); !st) return answer(false, st.error());
        return answer(true, nullptr);
    }
    std::weak_ptr<BridgeConnection> weak = page;
    // The callback may run during this call or later. args lives in the frame of handle(), so an
    // operation that continues after returning needs its own copy. One that returns false must
    // leave the callback unused, or the page gets two answers for one id.
    const bool taken = ops_.run_operation(page, op, args, [weak, id](Result<nlohmann::json> r) {
        auto p = weak.lock();
        if (!p) return;
        if (r) p->send(answer_text(id, true, json::dump(*r, json::Layout::Compact)));
        else p->send(answer_text(id, false, json::dump(nlohmann::json(r.error()), json::Layout::Compact)));
    });
    if (!taken) answer(false, "The operation " + bnk::json::excerpt(op) + " is not available in this window");
}

}  // namespace bnk::shell
