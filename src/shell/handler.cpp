#include "shell/handler.hpp"

#include <exception>
#include <string>

namespace bnk::shell {

void run_guarded(InvokeRequest& req, std::string_view task, const std::function<void(InvokeRequest&)>& body) {
    try {
        body(req);
    } catch (const std::exception& e) {
        req.reply.reject(std::string(task) + " failed: " + e.what());
    } catch (...) {
        req.reply.reject(std::string(task) + " failed: unknown failure");
    }
}

void run_blocking(App& app, InvokeRequest&& req, std::string_view task, std::function<void(InvokeRequest&)> body) {
    auto shared = std::make_shared<InvokeRequest>(std::move(req));
    app.spawn_blocking([shared, task = std::string(task), body = std::move(body)] { run_guarded(*shared, task, body); });
}

}  // namespace bnk::shell
