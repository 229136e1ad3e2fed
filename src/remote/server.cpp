#include "remote/server.hpp"

#include "remote/hub.hpp"

namespace bnk::remote {

ServerLimits api_server_limits() {
    ServerLimits l;
    l.blocking_threads = 128;
    return l;
}

Result<std::unique_ptr<ApiServer>> spawn_api_server(const SocketAddr& address, std::shared_ptr<const Router> router,
                                                    std::string label, ServerLimits limits, net::PeerClass peers) {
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
