#pragma once
// The steps most command handlers share: the module's state or a refusal, one argument
// read into a variable, and a body on the blocking pool whose abnormal end still
// answers the call.
#include <functional>
#include <memory>
#include <string_view>

#include "shell/app.hpp"
#include "shell/args.hpp"

namespace bnk::shell {

// The state start-up registered for the module, or null with the call refused.
template <class T>
std::shared_ptr<T> state_or_refuse(App& app, InvokeRequest& req) {
    auto s = app.try_state<T>();
    if (!s) req.reply.reject(missing_state_text("state", req.command));
    return s;
}

// Reads one argument; false when it failed and the call has been answered.
template <class T>
bool take_arg(InvokeRequest& req, std::string_view key, T& out) {
    auto v = arg<T>(req, key);
    if (!v) {
        req.reply.reject(v.error());
        return false;
    }
    out = std::move(*v);
    return true;
}

// How an abnormal end is worded: "<task> failed: <reason>", or for a task whose caller
// waits on a longer piece of work (a check pass, an installer) "<task> did not finish: <reason>".
enum class AbortWording { Failed, DidNotFinish };

// Runs `body` on this thread. A body that throws answers "<task> failed: " (or "<task> did
// not finish: ") and what it threw ("unknown failure" for anything that is not an exception).
void run_guarded(InvokeRequest& req, std::string_view task, const std::function<void(InvokeRequest&)>& body,
                 AbortWording wording = AbortWording::Failed);

// Runs `body` on the blocking pool, guarded as above.
void run_blocking(App& app, InvokeRequest&& req, std::string_view task, std::function<void(InvokeRequest&)> body,
                  AbortWording wording = AbortWording::Failed);

}  // namespace bnk::shell
