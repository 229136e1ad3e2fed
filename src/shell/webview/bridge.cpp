#include "shell/webview/bridge.hpp"
#include "crash/threads.hpp"

#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>

#include "crash/log.hpp"
#include "json/writer.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "shell/webview/permissions.hpp"

extern char** environ;

namespace bnk::shell {

namespace {
constexpr std::string_view kTarget = "brannock_lib::shell";
constexpr std::string_view kShellPrefix = "shell:";
}  // namespace

BridgeConnection::BridgeConnection(std::string label, bool local_origin, Send send)
    : label_(std::move(label)), local_(local_origin), send_(std::move(send)) {}

void BridgeConnection::send(std::string text) const {
    Send fn;
    {
        std::lock_guard g(mutex_);
        fn = send_;
    }
    if (fn) fn(std::move(text));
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
    if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
        return fail("Could not open the link: no program to open it was found");
    crash::start_thread("bnk-reap", [pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
}

Bridge::Bridge(std::shared_ptr<App> app, HostOperations& ops) : app_(std::move(app)), ops_(ops) {}

void Bridge::attach(const std::shared_ptr<BridgeConnection>& page) {
    std::lock_guard g(mutex_);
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
    std::lock_guard g(mutex_);
    for (const auto& w : pages_)
        if (auto p = w.lock()) p->close();
    pages_.clear();
}

std::string Bridge::answer_text(std::int64_t id, bool ok, std::string_view json_value) {
    std::string out;
    out.reserve(json_value.size() + 40);
    out += "{\"id\":";
    out += std::to_string(id);
    out += ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"value\":";
    out += json_value.empty() ? std::string_view("null") : json_value;
    out += '}';
    return out;
}

std::string Bridge::event_text(std::string_view event, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + event.size() + 24);
    out += "{\"event\":";
    json::append_quoted(out, event);
    out += ",\"payload\":";
    out += payload.empty() ? std::string_view("null") : payload;
    out += '}';
    return out;
}

void Bridge::deliver_event(std::string_view window, std::string_view event, std::string_view payload) {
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
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number_integer() ||
        !msg.contains("cmd") || !msg["cmd"].is_string()) {
        log::warn(kTarget, "shell: a page sent a message that is not a call");
        return;
    }
    const std::int64_t id = msg["id"].get<std::int64_t>();
    std::string cmd = msg["cmd"].get<std::string>();
    nlohmann::json args = msg.contains("args") ? std::move(msg["args"]) : nlohmann::json::object();
    if (args.is_null()) args = nlohmann::json::object();

    if (cmd.starts_with(kShellPrefix)) {
        shell_call(page, id, std::string_view(cmd).substr(kShellPrefix.size()), args);
        return;
    }
    // The program's own commands pass without a check.
    std::weak_ptr<BridgeConnection> weak = page;
    Reply reply(cmd, [weak, id](Outcome o) {
        if (auto p = weak.lock()) p->send(answer_text(id, o.ok, o.json));
    });
    InvokeRequest req(std::move(cmd), page->label(), std::move(args), std::move(reply));
    req.access.local = page->local_origin();
    app_->invoke(std::move(req));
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
    switch (check_shell_call(page->label(), page->local_origin(), op)) {
        case Verdict::Unknown: answer(false, "Command " + std::string(op) + " not found"); return;
        case Verdict::Refused: answer(false, acl_refusal_text(op)); return;
        case Verdict::Allowed: break;
    }
    auto text_arg = [&args](const char* key) -> std::string {
        auto it = args.find(key);
        return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };

    if (op == "event.listen" || op == "event.unlisten") {
        const std::string event = text_arg("event");
        if (event.empty()) return answer(false, "command " + std::string(op) + " missing required key event");
        if (op == "event.listen") page->listen(event);
        else page->unlisten(event);
        return answer(true, nullptr);
    }
    if (op == "event.emit" || op == "event.emit_to") {
        const std::string event = text_arg("event");
        if (event.empty()) return answer(false, "command " + std::string(op) + " missing required key event");
        auto it = args.find("payload");
        std::string payload = it == args.end() ? "null" : json::dump(*it, json::Layout::Compact);
        if (op == "event.emit") app_->emit(event, std::move(payload));
        else app_->emit_to(text_arg("target"), event, std::move(payload));
        return answer(true, nullptr);
    }
    if (op == "app.version") return answer(true, std::string_view(BNK_VERSION));
    if (op == "app.name") return answer(true, "Brannock");
    if (op == "app.identifier") return answer(true, "com.moravel.brannock");
    if (op == "app.shell_version") return answer(true, std::string_view(BNK_VERSION));
    if (op == "app.bundle_type") return answer(true, "deb");
    if (op == "app.supports_multiple_windows") return answer(true, true);
    if (op == "window.get_all_windows") return answer(true, app_->window_labels());
    if (op == "window.title" || op == "window.is_visible") {
        auto w = app_->window(page->label());
        if (!w) return answer(false, "The window " + page->label() + " is not open");
        if (op == "window.title") return answer(true, w->title);
        return answer(true, w->visible);
    }
    if (op == "opener.open_url") {
        const std::string url = text_arg("url");
        if (!link_in_scope(url)) return answer(false, "Not allowed to open url " + url);
        if (auto st = ops_.open_url(url); !st) return answer(false, st.error());
        return answer(true, nullptr);
    }
    std::weak_ptr<BridgeConnection> weak = page;
    const bool taken = ops_.run_operation(page, op, args, [weak, id](Result<nlohmann::json> r) {
        auto p = weak.lock();
        if (!p) return;
        if (r) p->send(answer_text(id, true, json::dump(*r, json::Layout::Compact)));
        else p->send(answer_text(id, false, json::dump(nlohmann::json(r.error()), json::Layout::Compact)));
    });
    if (!taken) answer(false, "The operation " + std::string(op) + " is not available in this window");
}

}  // namespace bnk::shell
