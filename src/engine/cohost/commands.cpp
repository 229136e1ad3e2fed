/*
 * Answers the front end's co-host requests: each handler fetches the engine, calls into the module
 * and resolves or rejects the reply with JSON.
 */
#include "engine/cohost/commands.hpp"

#include <nlohmann/json.hpp>

#include "engine/cohost/calibrate.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/engine_shared.hpp"
#include "json/writer.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/handler.hpp"

namespace bnk::engine::cohost {
namespace {

// On null the request has already been refused, so callers just return without replying.
std::shared_ptr<EngineShared> need_engine(shell::App& app, shell::InvokeRequest& req) {
    return shell::state_or_refuse<EngineShared>(app, req);
}

}  // namespace

void cohost_status(shell::App& app, shell::InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve(cohost_status_to_value(clone_cohost_status(*e)));
}

void cohost_meters(shell::App& app, shell::InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    req.reply.resolve(cohost_meters_value(*e));
}

void cohost_check(shell::App& app, shell::InvokeRequest&& req) {
    auto e = need_engine(app, req);
    if (!e) return;
    std::int64_t mic = 0;
    if (!shell::take_arg(req, "mic", mic)) return;
    // The reply carries only the opening record; later progress and the result arrive as
    // "cohost:check" events.
    auto first = start_cohost_check(e, app.shared_from_this(), mic);
    if (!first) {
        req.reply.reject(first.error());
        return;
    }
    req.reply.resolve(check_progress_to_value(*first));
}

}  // namespace bnk::engine::cohost
