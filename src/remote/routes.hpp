#pragma once
// The phone remote's HTTP surface: the action routes and /api/cmd behind the
// local-network and pairing guards, the pairing endpoint, the ping and the page.
#include <array>
#include <memory>
#include <string_view>

#include "remote/http.hpp"

namespace bnk::remote {

struct RemoteRoute {
    std::string_view method;
    std::string_view path;
    std::string_view action;
};
extern const std::array<RemoteRoute, 58> REMOTE_ROUTES;

// The phone page's own handlers (its manifest and every other path); without them
// those paths answer 404.
struct RemotePage {
    Router::Handler manifest;
    Router::Handler fallback;
};

std::shared_ptr<Router> remote_router(std::shared_ptr<ApiHub> hub, RemotePage page = {});

// The guards and handlers, for servers that mount them.
std::optional<HttpResponse> local_network_guard(const ApiHub& hub, const HttpRequest& req);
std::optional<HttpResponse> require_pairing(ApiHub& hub, const HttpRequest& req);
void pair_handler(const std::shared_ptr<ApiHub>& hub, HttpRequest& req, Router::Respond respond);

// GET routes: the query as arguments; POST routes: the body.
void action_get_handler(const std::shared_ptr<ApiHub>& hub, std::string action, HttpRequest& req,
                        Router::Respond respond);
void action_post_handler(const std::shared_ptr<ApiHub>& hub, std::string action, HttpRequest& req,
                         Router::Respond respond);
// GET /api/ping, open to unpaired phones.
HttpResponse ping_handler(const ApiHub& hub);
// {"cmd": name, "args": value}: any action by name.
void cmd_handler(const std::shared_ptr<ApiHub>& hub, HttpRequest& req, Router::Respond respond);

}  // namespace bnk::remote
