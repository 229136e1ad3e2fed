#include "remote/server.hpp"

#include "log/log.hpp"
#include "remote/hub.hpp"

namespace bnk::remote {

ServerLimits api_server_limits() {
    ServerLimits l;
    l.blocking_threads = 128;
    return l;
}

namespace {

// A page elsewhere that holds the token still gets no answer, and a request that names
// two hosts is not read as naming the first.
std::shared_ptr<const Router> behind_request_checks(std::shared_ptr<const Router> router, const std::string& label,
                                                    RequestRefusals refusals) {
    if (!refusals.two_hosts) {
        refusals.two_hosts = [label](const HttpRequest&) {
            log::warn(kRemoteLog, "{}: refused a request with more than one Host header", label);
            return text_response(400, "A request names one host: this one has more than one Host header");
        };
    }
    if (!refusals.other_site) {
        refusals.other_site = [label](const HttpRequest& req) {
            log::warn(kRemoteLog, "{}: refused a request sent by the page {}", label,
                      std::string_view(*req.header("Origin")).substr(0, 100));
            return api_error_response(ApiError{"Brannock answers its own pages and programs, not the pages of other sites", 403});
        };
    }
    auto framed = std::make_shared<Router>();
    framed->outer(net::one_host_guard(std::move(refusals.two_hosts)));
    framed->outer(net::own_origin_guard(std::move(refusals.other_site)));
    framed->fallback([router = std::move(router)](HttpRequest& req, Router::Respond respond) {
        router->handle(std::move(req), std::move(respond));
    });
    return framed;
}

}  // namespace

Result<std::unique_ptr<ApiServer>> spawn_api_server(const SocketAddr& address, std::shared_ptr<const Router> router,
                                                    std::string label, ServerLimits limits, net::PeerClass peers,
                                                    RequestRefusals refusals) {
    router = behind_request_checks(std::move(router), label, std::move(refusals));
    net::ServerOptions o;
    o.label = std::move(label);
    o.log_target = kRemoteLog;
    o.peers = net::PeerRule::of(peers);
    o.io_threads = 2;
    o.limits = limits;
    auto s = net::spawn_server(address, std::move(router), std::move(o));
    if (!s) return fail(s.error());
    return std::move(*s);
}

void stop_api_server(ServerModule& module) {
    std::lock_guard apply(module.apply_lock);
    std::unique_ptr<ApiServer> server;
    {
        std::lock_guard g(module.server_lock);
        server = std::move(module.server);
    }
    if (!server) return;
    close_all_api_clients(*module.hub);
    server->shutdown();
}

void replace_api_server(ServerModule& module, std::uint16_t port, const std::function<bool(const ApiServer&)>& keep,
                        const std::function<void(std::uint16_t)>& before_stop,
                        const std::function<Result<std::unique_ptr<ApiServer>>()>& spawn,
                        const std::function<std::string(const std::string&)>& failed) {
    std::unique_ptr<ApiServer> old;
    {
        std::lock_guard g(module.server_lock);
        if (module.server && module.server->local_address().port == port && keep(*module.server)) return;
        old = std::move(module.server);
    }
    if (old) {
        if (before_stop) before_stop(old->local_address().port);
        close_all_api_clients(*module.hub);
        old->shutdown();
    }
    auto spawned = spawn();
    if (spawned) {
        {
            std::lock_guard g(module.server_lock);
            module.server = std::move(*spawned);
        }
        std::lock_guard b(module.bind_error_lock);
        module.bind_error.reset();
        return;
    }
    const std::string kept = failed(spawned.error());
    std::lock_guard b(module.bind_error_lock);
    module.bind_error = kept;
}

std::optional<std::uint16_t> running_port(ServerModule& module) {
    std::lock_guard g(module.server_lock);
    if (!module.server) return std::nullopt;
    return module.server->local_address().port;
}

}  // namespace bnk::remote
