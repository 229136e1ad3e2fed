#include "automation/localapi.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "automation/api_docs.hpp"
#include "log/log.hpp"
#include "json/writer.hpp"
#include "net/guards.hpp"
#include "platform/desktop.hpp"
#include "platform/install_layout.hpp"
#include "platform/platform.hpp"
#include "remote/auth.hpp"
#include "remote/ws.hpp"
#include "settings/commands.hpp"
#include "settings/mod.hpp"

namespace bnk::automation {

namespace fs = std::filesystem;
using remote::ApiError;
using remote::HttpRequest;
using remote::HttpResponse;
using remote::Router;

namespace {

constexpr std::string_view kNoRoute = "No such route. The API lives under /v1 (its page is /v1/docs).";
constexpr std::string_view kOnlyThisPc = "The Brannock API only answers on this PC (127.0.0.1)";
constexpr std::string_view kOtherSite =
    "The Brannock API answers programs on this PC and its own pages, not the pages of other sites";

// A directory set in the state wins. Otherwise the running executable's own link gives it, so the
// result does not depend on the working directory; where that link cannot be read there is no
// answer.
std::optional<fs::path> program_dir(const LocalApiState& state) {
    if (state.program_dir) return state.program_dir;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

// Gives a path only if a regular file, or a link to one, is there at this moment, so the status
// never shows a tool that is not installed.
std::optional<std::string> cli_path(const LocalApiState& state) {
    auto dir = program_dir(state);
    if (!dir) return std::nullopt;
    const fs::path p = *dir / "bnkctl";
    std::error_code ec;
    if (!fs::is_regular_file(p, ec) || ec) return std::nullopt;
    return p.string();
}

void reply_with(Router::Respond respond, remote::ApiTextResult r) { respond(remote::api_text_reply(std::move(r))); }

// The token is also the "apiToken" member of settings.json, which a script may read.
std::string wrong_token_text(const LocalApiState& state) {
    // The real path is shown only when settings exist and have one; the fallback wording covers a
    // state made without them. The text names the place of the token, never its value.
    const std::string where = state.settings && state.settings->path
                                  ? state.settings->path->string()
                                  : std::string("settings.json in Brannock's settings folder");
    return "Wrong or missing API token. Copy it from Brannock \u203a Settings \u203a Automation, or read \"apiToken\" in " +
           where + ".";
}

}  // namespace

std::string LocalApiStatus::to_json() const {
    json::Writer w;
    w.begin_object();
    w.key("enabled").boolean(enabled);
    w.key("running").boolean(running);
    w.key("port").u64(port);
    w.key("bindError").opt_str(bindError);
    w.key("baseUrl").str(baseUrl);
    w.key("token").str(token);
    w.key("apiVersion").str(apiVersion);
    w.key("clients").u64(clients);
    w.key("cliPath").opt_str(cliPath);
    w.end_object();
    return w.take();
}

std::shared_ptr<LocalApiState> make_local_api_state(std::shared_ptr<remote::ApiContext> context,
                                                    std::shared_ptr<settings::SettingsState> settings,
                                                    std::shared_ptr<platform::Platform> platform) {
    auto state = std::make_shared<LocalApiState>();
    // Read before settings is moved into the state below; after that move the pointer is null and
    // the stored token could not be found.
    const auto stored = settings ? settings->snapshot().apiToken : std::nullopt;
    state->hub = remote::ApiHub::create(std::move(context), remote::token_from_setting(stored), "api");
    state->settings = std::move(settings);
    state->platform = std::move(platform);
    // Every peer is this machine: one share for all.
    state->limits.max_per_peer = state->limits.max_connections;
    return state;
}

// Without a token in either place the answer is false and the hub is not asked.
bool local_api_token_matches(remote::ApiHub& hub, std::optional<std::string_view> authorization,
                             std::optional<std::string_view> query) {
    const auto token = remote::extract_request_token(authorization, query);
    return token && remote::hub_token_matches(hub, *token);
}

// An empty result lets the request go on; a response ends it there with 403. The test is on the
// peer's address, not on anything the request says about itself.
std::optional<HttpResponse> loopback_guard(const HttpRequest& req) {
    if (remote::is_loopback_peer(req.peer)) return std::nullopt;
    log::warn(kLocalApiLog, "api: refused {} (the local API only answers this PC)", req.peer.text());
    return remote::api_error_response(ApiError{std::string(kOnlyThisPc), 403});
}

// Same convention as loopback_guard: empty means go on. The query string is passed along with the
// header, which matters for browser WebSocket clients, as these cannot set an Authorization
// header.
std::optional<HttpResponse> local_api_require_token(const LocalApiState& state, const HttpRequest& req) {
    if (local_api_token_matches(*state.hub, req.text_header("Authorization"), req.query)) return std::nullopt;
    return remote::api_error_response(ApiError{wrong_token_text(state), 401});
}

HttpResponse local_api_no_route() { return remote::api_error_response(ApiError{std::string(kNoRoute), 404}); }

// The port is a shared atomic because the routes must exist before the server is bound; the docs
// page loads it per request and so picks up the value stored afterwards.
std::shared_ptr<Router> build_local_api_routes(LocalApiState& state,
                                               std::shared_ptr<std::atomic<std::uint16_t>> port) {
    auto hub = state.hub;
    auto router = std::make_shared<Router>();
    auto token = [st = &state](const HttpRequest& req) { return local_api_require_token(*st, req); };
    // The respond callback moves into the completion handler, so the reply is sent when the
    // command finishes, which may be after the route's handler has returned.
    auto run = [hub](std::string name, nlohmann::json args, HttpRequest& req, Router::Respond respond) {
        remote::run_command(hub, std::move(name), std::move(args), req.runner,
                            [respond = std::move(respond)](remote::ApiTextResult r) { reply_with(respond, std::move(r)); });
    };
    router->route("GET", "/v1/status",
                  [run](HttpRequest& req, Router::Respond respond) { run("status", nullptr, req, std::move(respond)); },
                  token);
    router->route("GET", "/v1/commands",
                  [run](HttpRequest& req, Router::Respond respond) { run("commands", nullptr, req, std::move(respond)); },
                  token);
    router->route("POST", "/v1/cmd",
                  [run](HttpRequest& req, Router::Respond respond) {
                      auto body = remote::parse_json_body(req.body);
                      if (!body) return respond(remote::api_error_response(body.error()));
                      // Tested in this order so that indexing happens only on an object that has
                      // the member. A body of [1] or {"cmd": 5} gets 400 here and reaches no
                      // command.
                      if (!body->is_object() || !body->contains("cmd") || !(*body)["cmd"].is_string())
                          return respond(remote::api_error_response(ApiError{"missing \"cmd\"", 400}));
                      std::string name = (*body)["cmd"].get<std::string>();
                      // A missing "args" becomes null, not an empty object; the command sees the
                      // difference.
                      nlohmann::json args = body->contains("args") ? (*body)["args"] : nlohmann::json(nullptr);
                      run(std::move(name), std::move(args), req, std::move(respond));
                  },
                  token);
    router->route_param("GET", "/v1/cmd/",
                        [run](HttpRequest& req, Router::Respond respond) {
                            // Unlike the fixed routes above, which pass null, a request without a
                            // query passes an empty object.
                            nlohmann::json args = nlohmann::json::object();
                            if (req.query) {
                                auto pairs = remote::decode_form_query(*req.query);
                                if (!pairs)
                                    return respond(remote::text_response(400, "Failed to deserialize query string"));
                                args = remote::query_to_args(*pairs);
                            }
                            run(req.param, std::move(args), req, std::move(respond));
                        },
                        token);
    router->route_param("POST", "/v1/cmd/",
                        [run](HttpRequest& req, Router::Respond respond) {
                            auto body = remote::parse_json_body(req.body);
                            if (!body) return respond(remote::api_error_response(body.error()));
                            // The whole body is the arguments here, with no "args" wrapper as in
                            // POST /v1/cmd. Its type is not checked, so an array or a number also
                            // reaches the command.
                            run(req.param, std::move(*body), req, std::move(respond));
                        },
                        token);
    router->route("GET", "/v1/ws",
                  [hub](HttpRequest& req, Router::Respond respond) { respond(remote::api_ws_handler(hub, req)); }, token);
    // This route and the ping below have no token check, so a browser can open the page directly.
    // Whatever they return must be fit for a caller without the token.
    router->route("GET", "/v1/docs", [port](HttpRequest&, Router::Respond respond) {
        HttpResponse page;
        page.content_type = "text/html; charset=utf-8";
        page.body = local_api_docs_page(port->load());
        // Blocks scripts, images and requests from the page and leaves inline styles only. A docs
        // page that gains a script or a linked stylesheet will not work until this policy changes
        // too.
        page.headers.emplace_back("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        page.headers.emplace_back("X-Content-Type-Options", "nosniff");
        respond(std::move(page));
    });
    router->route("GET", "/v1/ping", [hub](HttpRequest&, Router::Respond respond) {
        nlohmann::json body{
            {"api", true}, {"apiVersion", remote::API_VERSION}, {"app", "brannock"}, {"version", hub->context->version}};
        respond(remote::json_response(200, json::dump(body, json::Layout::Compact)));
    });
    // The overlay's handlers may arrive after the server started.
    auto overlay = [st = &state](Router::Handler OverlayRoutes::*which) {
        // The member pointer picks the page or the state handler, and the lookup is repeated for
        // each request, so one server serves whatever handlers are set at that time.
        return [st, which](HttpRequest& req, Router::Respond respond) {
            Router::Handler h;
            {
                // The handler is copied under the lock and called after its release, so a slow one
                // does not hold up set_overlay_routes.
                std::lock_guard g(st->overlay_m);
                h = st->overlay.*which;
            }
            if (!h) return respond(local_api_no_route());
            h(req, std::move(respond));
        };
    };
    router->route("GET", "/overlay/singing", overlay(&OverlayRoutes::page));
    router->route("GET", "/overlay/singing/state", overlay(&OverlayRoutes::state));
    router->fallback([](HttpRequest&, Router::Respond respond) { respond(local_api_no_route()); });
    router->outer(loopback_guard);
    return router;
}

// Supplies the test for this machine's host names and the refusal replies. Host and origin
// refusals give 403; a doubled Authorization header gives 401, like a wrong token.
remote::RequestChecks local_api_checks(const LocalApiState& state) {
    remote::RequestChecks r;
    r.own_host = net::names_loopback_host;
    r.two_hosts = [](const HttpRequest&) {
        log::warn(kLocalApiLog, "api: refused a request for another host name (several Host headers)");
        return remote::api_error_response(ApiError{std::string(kOnlyThisPc), 403});
    };
    // A page elsewhere that renames this address (DNS rebinding) is not this PC.
    r.other_host = [](const HttpRequest& req) {
        // Null when there is no single Host header, hence the "none" below. The logged text is cut
        // to 100 characters because the client chooses its length.
        const std::string* host = req.sole_header("Host");
        log::warn(kLocalApiLog, "api: refused a request for another host name ({})",
                  host ? std::string_view(*host).substr(0, 100) : std::string_view("none"));
        return remote::api_error_response(ApiError{std::string(kOnlyThisPc), 403});
    };
    // Two tokens are not read as the first one.
    r.two_tokens = [st = &state](const HttpRequest&) {
        log::warn(kLocalApiLog, "api: refused a request with more than one Authorization header");
        return remote::api_error_response(ApiError{wrong_token_text(*st), 401});
    };
    // Reads the Origin header without testing for it, so it must run only for requests that carry
    // one.
    r.other_site = [](const HttpRequest& req) {
        log::warn(kLocalApiLog, "api: refused a request sent by the page {}",
                  std::string_view(*req.header("Origin")).substr(0, 100));
        return remote::api_error_response(ApiError{std::string(kOtherSite), 403});
    };
    return r;
}

// Writes only when the stored token differs, so an ordinary start leaves the settings alone. A
// failed write is logged and not returned: the hub goes on with its token while the settings keep
// the old value.
void save_api_token(LocalApiState& state) {
    const std::string token = state.hub->token();
    if (!state.settings) return;
    const auto current = state.settings->snapshot().apiToken;
    if (current && remote::same_token(*current, token)) return;
    if (auto r = settings::set_key(*state.settings, "apiToken", nlohmann::json(token)); !r)
        log::warn(kLocalApiLog, "api: could not save the token: {}", r.error());
}

// Takes effect from the next request; a request already being handled keeps the copy it took. An
// empty handler turns its route back into a 404.
void set_overlay_routes(LocalApiState& state, OverlayRoutes routes) {
    std::lock_guard g(state.overlay_m);
    state.overlay = std::move(routes);
}

LocalApiStatus local_api_status(LocalApiState& state) {
    LocalApiStatus s;
    const settings::Settings copy = state.settings ? state.settings->snapshot() : settings::Settings{};
    s.enabled = copy.apiEnabled;
    const auto running = remote::running_port(state);
    s.running = running.has_value();
    // The bound port comes first, the configured one stands in while nothing runs. With 8000
    // configured and a server still on 7000, this and baseUrl say 7000.
    s.port = running.value_or(copy.apiPort);
    {
        std::lock_guard g(state.bind_error_lock);
        s.bindError = state.bind_error;
    }
    s.baseUrl = "http://127.0.0.1:" + std::to_string(s.port);
    // The token itself, not a masked form: whoever receives this status can call the API.
    s.token = state.hub->token();
    s.apiVersion = std::string(remote::API_VERSION);
    s.clients = remote::count_api_clients(*state.hub);
    s.cliPath = cli_path(state);
    return s;
}

namespace {

// Two applications never interleave; the status can be read meanwhile.
void apply_enabled(LocalApiState& state, const settings::Settings& copy) {
    std::lock_guard apply(state.apply_lock);
    remote::replace_api_server(
        state, copy.apiPort, [](const remote::ApiServer&) { return true; }, nullptr,
        [&]() -> Result<std::unique_ptr<remote::ApiServer>> {
            // Saved before the server listens, so a script that reads settings.json once the port
            // answers finds the token the hub accepts.
            save_api_token(state);
            auto port = std::make_shared<std::atomic<std::uint16_t>>(copy.apiPort);
            auto router = build_local_api_routes(state, port);
            auto spawned = remote::spawn_api_server(remote::SocketAddr::v4(127, 0, 0, 1, copy.apiPort), router, "api",
                                                    state.limits, net::PeerClass::Loopback, local_api_checks(state));
            // With a configured port of 0 the system picks one at bind time, so the docs page
            // needs the bound address. Until this store it shows the configured value.
            if (spawned) port->store((*spawned)->local_address().port);
            return spawned;
        },
        [&](const std::string& error) {
            // The log gets the bare error; the returned text adds the hint, as in "Address already
            // in use. Another program may be using port 8000; pick another one."
            log::warn(kLocalApiLog, "api: {}", error);
            return error + ". Another program may be using port " + std::to_string(copy.apiPort) + "; pick another one.";
        });
}

}  // namespace

// Makes the server match the stored settings, or the defaults when the state has none. A server
// that does not start is not an error result here: callers look at running and bindError in the
// returned status.
LocalApiStatus local_api_router(LocalApiState& state) {
    const settings::Settings copy = state.settings ? state.settings->snapshot() : settings::Settings{};
    if (!copy.apiEnabled) remote::stop_api_server(state);
    else apply_enabled(state, copy);
    return local_api_status(state);
}

// An empty argument leaves its setting as it is. A failed write returns before the server is
// touched, but a port written just before a failed "apiEnabled" stays stored and is used at the
// next application.
Result<LocalApiStatus> configure_local_api(LocalApiState& state, std::optional<bool> enabled,
                                           std::optional<std::uint16_t> port) {
    if (port && state.settings)
        if (auto r = settings::set_key(*state.settings, "apiPort", nlohmann::json(*port)); !r) return fail(r.error());
    if (enabled && state.settings)
        if (auto r = settings::set_key(*state.settings, "apiEnabled", nlohmann::json(*enabled)); !r)
            return fail(r.error());
    return local_api_router(state);
}

LocalApiStatus regenerate_local_api_token(LocalApiState& state) {
    // The order matters: the hub changes its token before the clients are dropped, so one that
    // reconnects at once with the old token is refused. The server keeps running, as the token
    // check asks the hub on each request.
    remote::regenerate_hub_token(*state.hub);
    save_api_token(state);
    remote::close_all_api_clients(*state.hub);
    log::info(kLocalApiLog, "api: token regenerated");
    return local_api_status(state);
}

std::optional<fs::path> find_streamdeck_bundle(const LocalApiState& state) {
    std::vector<fs::path> dirs = state.streamdeck_dirs;
    // Directories set in the state replace the default places rather than add to them. Among the
    // defaults, the one beside the program is tried first, and the first match wins.
    if (dirs.empty()) {
        if (auto dir = program_dir(state)) dirs.push_back(*dir / "streamdeck");
        // Installed with the program's other resources (staged there in the build tree).
        if (const auto& layout = platform::install_layout(); !layout.program.empty())
            dirs.push_back(layout.resources() / "streamdeck");
    }
    for (const auto& d : dirs) {
        const fs::path p = d / kStreamDeckBundle;
        std::error_code ec;
        // One status call serves both tests below, so they judge the same moment. Links are
        // followed, and a directory of that name is passed over.
        const auto st = fs::status(p, ec);
        if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
        return p;
    }
    return std::nullopt;
}

// The system is checked before the bundle, so on Linux the reason given is the system even if a
// bundle is present. "Windows 11" is lowered to "windows 11" and passes the prefix test. Without a
// platform object this check is skipped.
Result<fs::path> streamdeck_offer(const LocalApiState& state) {
    if (state.platform) {
        const std::string os = state.platform->desktop().os_name();
        std::string lower = os;
        // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the cast to unsigned char first.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!lower.starts_with("windows") && !lower.starts_with("mac") && !lower.starts_with("darwin"))
            return fail("The Stream Deck app does not run on " + os + ", so there is no Stream Deck plugin to install here.");
    }
    auto bundle = find_streamdeck_bundle(state);
    if (!bundle) return fail(std::string("The Stream Deck plugin is not included in this build."));
    return *bundle;
}

// The stat call lets a missing path fail with the system's reason, such as "No such file or
// directory (os error 2)". It tests existence only, so a plain file gets through to the opener as
// well.
Status open_folder(platform::Desktop& desktop, const fs::path& path) {
    struct stat sb {};
    if (::stat(path.c_str(), &sb) != 0) {
        // Copied at once, because the calls that build the message may change errno.
        const int err = errno;
        return fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
    }
    return settings::open_in_explorer(desktop, path.string());
}

}  // namespace bnk::automation
