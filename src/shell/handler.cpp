/*
 * Answers calls whose command is left out or whose body throws: run_blocking queues the body on
 * the blocking pool, where run_guarded turns what it throws into a rejection.
 */
#include "shell/handler.hpp"

#include <exception>
#include <string>

#include "shell/command_entry.hpp"

namespace bnk::shell {

void not_built(App&, InvokeRequest&& req) { req.reply.reject(missing_state_text("state", req.command)); }

void run_guarded(InvokeRequest& req, std::string_view task, const std::function<void(InvokeRequest&)>& body,
                 AbortWording wording) {
    const char* const ended = wording == AbortWording::DidNotFinish ? " did not finish: " : " failed: ";
    try {
        body(req);
    } catch (const std::exception& e) {
        // Has no effect if the body answered before it threw, since a Reply takes one answer.
        req.reply.reject(std::string(task) + ended + e.what());
    } catch (...) {
        req.reply.reject(std::string(task) + ended + "unknown failure");
    }
}

void run_blocking(App& app, InvokeRequest&& req, std::string_view task, std::function<void(InvokeRequest&)> body,
                  AbortWording wording) {
    // Shared because InvokeRequest is move-only while a std::function must be copyable; `task` is
    // copied below since its view may not outlive this call.
    auto shared = std::make_shared<InvokeRequest>(std::move(req));
    app.spawn_blocking([shared, task = std::string(task), body = std::move(body), wording] {
        run_guarded(*shared, task, body, wording);
    });
}

}  // namespace bnk::shell
