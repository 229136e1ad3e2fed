/*
 * Puts a router behind the frame's request checks, starts a server for it on a bound listener, and
 * manages the slot in which a module keeps that server. Starting goes through spawn_api_server,
 * which a caller hands to replace_api_server as its `spawn` step. Replacing and stopping both move
 * the handle out under `server_lock` and do the slow closing after that lock is released.
 * `apply_lock` is what keeps a stop and a replacement from overlapping.
 */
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

// A page elsewhere that holds the token still gets no answer; a request that names two
// hosts is not read as naming the first, nor one with two tokens as holding the first.
std::shared_ptr<const Router> behind_request_checks(std::shared_ptr<const Router> router, const std::string& label,
                                                    std::uint16_t port, RequestChecks checks) {
    // The defaults fill only the members the caller left empty. Each default answer captures
    // `label` by value, because it runs long after this call has returned.
    if (!checks.own_host) checks.own_host = net::names_loopback_host;
    if (!checks.two_hosts) {
        checks.two_hosts = [label](const HttpRequest&) {
            log::warn(kRemoteLog, "{}: refused a request with more than one Host header", label);
            return text_response(400, "A request names one host: this one has more than one Host header");
        };
    }
    if (!checks.other_host) {
        checks.other_host = [label](const HttpRequest& req) {
            // The value is null when there is no single Host header, which the log shows as
            // "none". The cut at 100 bytes keeps a long header from filling the log line.
            const std::string* host = req.sole_header("Host");
            log::warn(kRemoteLog, "{}: refused a request for another host name ({})", label,
                      host ? std::string_view(*host).substr(0, 100) : std::string_view("none"));
            return api_error_response(ApiError{"Brannock answers only requests for this computer's own addresses", 403});
        };
    }
    if (!checks.two_tokens) {
        checks.two_tokens = [label](const HttpRequest&) {
            log::warn(kRemoteLog, "{}: refused a request with more than one Authorization header", label);
            return text_response(400, "A request holds one token: this one has more than one Authorization header");
        };
    }
    if (!checks.other_site) {
        checks.other_site = [label](const HttpRequest& req) {
            log::warn(kRemoteLog, "{}: refused a request sent by the page {}", label,
                      std::string_view(*req.header("Origin")).substr(0, 100));
            return api_error_response(ApiError{"Brannock answers its own pages and programs, not the pages of other sites", 403});
        };
    }
    auto framed = std::make_shared<Router>();
    framed->outer(net::one_header_guard("Host", std::move(checks.two_hosts)));
    // `own_host` is copied here because the origin guard below needs the same rule; that later use
    // may move it.
    framed->outer(net::own_host_guard(checks.own_host, port, std::move(checks.other_host)));
    framed->outer(net::one_header_guard("Authorization", std::move(checks.two_tokens)));
    framed->outer(net::own_origin_guard(std::move(checks.own_host), port, std::move(checks.other_site)));
    // The outer router has no routes of its own, so a request that passes the guards lands in this
    // fallback and is handed whole to the real router.
    framed->fallback([router = std::move(router)](HttpRequest& req, Router::Respond respond) {
        router->handle(std::move(req), std::move(respond));
    });
    return framed;
}

}  // namespace

Result<std::unique_ptr<ApiServer>> spawn_api_server(const SocketAddr& address, std::shared_ptr<const Router> router,
                                                    std::string label, ServerLimits limits, net::PeerClass peers,
                                                    RequestChecks checks) {
    // Bound first: the checks know the port a request must name.
    auto listener = net::Listener::open(address);
    if (!listener) return fail(listener.error().text(address));
    // The port comes from the open listener, not from `address`, so asking for port 0 still gives
    // the checks a real port. `label` is only read here; it is moved into the options afterwards.
    router = behind_request_checks(std::move(router), label, listener->local_address().port, std::move(checks));
    net::ServerOptions o;
    o.label = std::move(label);
    o.log_target = kRemoteLog;
    o.peers = net::PeerRule::of(peers);
    o.io_threads = 2;
    o.limits = limits;
    auto s = net::Server::start(std::move(*listener), std::move(router), std::move(o));
    if (!s) return fail(s.error());
    return std::move(*s);
}

// Takes `apply_lock` itself, so the caller must not hold it, unlike with replace_api_server: the
// mutex is not recursive. A second stop finds the slot empty and does nothing.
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
        // `keep` runs with `server_lock` held, so it must not call running_port or anything else
        // that takes that lock. It is asked only when the port already matches.
        if (module.server && module.server->local_address().port == port && keep(*module.server)) return;
        old = std::move(module.server);
    }
    if (old) {
        if (before_stop) before_stop(old->local_address().port);
        close_all_api_clients(*module.hub);
        old->shutdown();
    }
    // The old server is shut down before this, so a restart on the same port does not compete with
    // it for the address.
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
    // The slot stays empty after a failed start, since the old server is already gone.
    const std::string kept = failed(spawned.error());
    std::lock_guard b(module.bind_error_lock);
    module.bind_error = kept;
}

// The answer is a snapshot: the server may be stopped or replaced as soon as the lock is released.
std::optional<std::uint16_t> running_port(ServerModule& module) {
    std::lock_guard g(module.server_lock);
    if (!module.server) return std::nullopt;
    return module.server->local_address().port;
}

}  // namespace bnk::remote
