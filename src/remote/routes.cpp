/*
 * Defines the HTTP interface of the phone remote and the handlers behind it. remote_router mounts
 * the route table, the command endpoint and the WebSocket behind the pairing check, while pairing,
 * ping, manifest and fallback page go without it; a guard for the local network is set on the
 * router as a whole. GET and POST handlers turn query or body into JSON arguments and pass them
 * with an action name to run_command, whose result returns through a callback as the reply. A
 * phone gets its token from pair_handler and shows it on the later requests that require_pairing
 * checks.
 */
#include "remote/routes.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "json/writer.hpp"
#include "remote/auth.hpp"
#include "remote/ws.hpp"

namespace bnk::remote {

// Each row gives method, path and the action name handed to run_command. The size is part of the
// type: a row too many does not compile, and a row too few leaves an empty entry that
// remote_router would still mount. Any method other than "GET" is mounted as POST.
const std::array<RemoteRoute, 58> REMOTE_ROUTES = {{
    RemoteRoute{"GET", "/api/state", "state"},
    RemoteRoute{"GET", "/api/clients", "clients"},
    RemoteRoute{"GET", "/api/engine/status", "engine.status"},
    RemoteRoute{"GET", "/api/engine/params", "engine.params"},
    RemoteRoute{"POST", "/api/engine/set", "engine.set"},
    RemoteRoute{"POST", "/api/engine/start", "engine.start"},
    RemoteRoute{"POST", "/api/engine/stop", "engine.stop"},
    RemoteRoute{"GET", "/api/voice/status", "voice.status"},
    RemoteRoute{"GET", "/api/voice/presets", "voice.presets"},
    RemoteRoute{"POST", "/api/voice/preset/load", "voice.load"},
    RemoteRoute{"POST", "/api/voice/preset/step", "voice.step"},
    RemoteRoute{"GET", "/api/sounds", "sound.list"},
    RemoteRoute{"POST", "/api/sounds/play", "sound.play"},
    RemoteRoute{"POST", "/api/sounds/stop", "sound.stop"},
    RemoteRoute{"POST", "/api/sounds/stop-all", "sound.stopAll"},
    RemoteRoute{"POST", "/api/sounds/random", "sound.random"},
    RemoteRoute{"GET", "/api/producer", "producer.state"},
    RemoteRoute{"POST", "/api/producer/set", "producer.set"},
    RemoteRoute{"GET", "/api/producer/log", "producer.log"},
    RemoteRoute{"POST", "/api/producer/undo", "producer.undo"},
    RemoteRoute{"POST", "/api/producer/ask", "producer.ask"},
    RemoteRoute{"POST", "/api/producer/calibrate/start", "producer.calibrate.start"},
    RemoteRoute{"POST", "/api/producer/calibrate/cancel", "producer.calibrate.cancel"},
    RemoteRoute{"POST", "/api/producer/calibrate/apply", "producer.calibrate.apply"},
    RemoteRoute{"GET", "/api/device", "device.state"},
    RemoteRoute{"POST", "/api/device/set", "device.set"},
    RemoteRoute{"POST", "/api/device/refresh", "device.refresh"},
    RemoteRoute{"GET", "/api/device/profiles", "device.profiles"},
    RemoteRoute{"POST", "/api/device/profile/load", "device.profile.load"},
    RemoteRoute{"GET", "/api/defaultmic", "defaultmic.get"},
    RemoteRoute{"POST", "/api/defaultmic/set", "defaultmic.set"},
    RemoteRoute{"GET", "/api/history", "history"},
    RemoteRoute{"GET", "/api/mixer", "mixer.state"},
    RemoteRoute{"POST", "/api/mixer/app/volume", "mixer.app.volume"},
    RemoteRoute{"POST", "/api/mixer/app/mute", "mixer.app.mute"},
    RemoteRoute{"POST", "/api/mixer/app/output", "mixer.app.output"},
    RemoteRoute{"POST", "/api/mixer/endpoint/volume", "mixer.endpoint.volume"},
    RemoteRoute{"POST", "/api/mixer/endpoint/mute", "mixer.endpoint.mute"},
    RemoteRoute{"POST", "/api/mixer/output", "mixer.output"},
    RemoteRoute{"POST", "/api/mixer/pin", "mixer.pin"},
    RemoteRoute{"POST", "/api/mixer/channel", "mixer.channel"},
    RemoteRoute{"POST", "/api/mixer/channel/assign", "mixer.channel.assign"},
    RemoteRoute{"POST", "/api/mixer/chatmix", "mixer.chatmix"},
    RemoteRoute{"GET", "/api/ducking", "ducking.list"},
    RemoteRoute{"POST", "/api/ducking/set", "ducking.set"},
    RemoteRoute{"POST", "/api/ducking/delete", "ducking.delete"},
    RemoteRoute{"POST", "/api/ducking/enable", "ducking.enable"},
    RemoteRoute{"GET", "/api/scenes", "scene.list"},
    RemoteRoute{"POST", "/api/scenes/save", "scene.save"},
    RemoteRoute{"POST", "/api/scenes/apply", "scene.apply"},
    RemoteRoute{"POST", "/api/scenes/delete", "scene.delete"},
    RemoteRoute{"GET", "/api/replay", "replay.state"},
    RemoteRoute{"POST", "/api/replay/save", "replay.save"},
    RemoteRoute{"POST", "/api/replay/to-soundboard", "replay.toSoundboard"},
    RemoteRoute{"POST", "/api/replay/play-back", "replay.playBack"},
    RemoteRoute{"POST", "/api/record/start", "record.start"},
    RemoteRoute{"POST", "/api/record/stop", "record.stop"},
    RemoteRoute{"POST", "/api/record/toggle", "record.toggle"},
}};

namespace {

constexpr std::string_view kNotPaired =
    "not paired: scan the QR on the desktop's Settings page or enter the pairing code";

void answer(Router::Respond respond, ApiTextResult r) { respond(api_text_reply(std::move(r))); }

}  // namespace

// Both guards share one convention: an empty result lets the request go on, a response is the
// refusal to send. This one judges the peer address of the connection, not a header the client can
// write.
std::optional<HttpResponse> local_network_guard(const ApiHub& hub, const HttpRequest& req) {
    if (is_private_lan_ip(req.peer)) return std::nullopt;
    log::warn(kRemoteLog, "{}: refused a connection from {} (not a local network address)", hub.label, req.peer.text());
    return text_response(403, "Brannock Remote only answers on the local network");
}

std::optional<HttpResponse> require_pairing(ApiHub& hub, const HttpRequest& req) {
    // The query is a second source beside the header because a browser page cannot set an
    // Authorization header when it opens a WebSocket.
    const auto token = extract_request_token(req.text_header("Authorization"), req.query);
    // A missing token and a wrong one get the same 401 and text, so the client is not told which
    // it was.
    if (token && hub_token_matches(hub, *token)) return std::nullopt;
    return api_error_response(ApiError{std::string(kNotPaired), 401});
}

void action_get_handler(const std::shared_ptr<ApiHub>& hub, std::string action, HttpRequest& req,
                        Router::Respond respond) {
    // Without a query the action still receives an object, an empty one, not null.
    nlohmann::json args = nlohmann::json::object();
    if (req.query) {
        auto pairs = decode_form_query(*req.query);
        // A query that cannot be decoded ends here with a plain text 400; the action is not run.
        if (!pairs) return respond(text_response(400, "Failed to deserialize query string"));
        args = query_to_args(*pairs);
    }
    // The callback owns `respond` and holds no reference to `req`, so it does not depend on this
    // call's locals. Anything added to it should keep to that.
    run_command(hub, std::move(action), std::move(args), req.runner,
                [respond = std::move(respond)](ApiTextResult r) { answer(respond, std::move(r)); });
}

// Takes the whole body as the arguments, since the action is fixed by the path; cmd_handler
// instead reads both from the body. A body that does not parse is answered with the parser's own
// error before any action runs.
void action_post_handler(const std::shared_ptr<ApiHub>& hub, std::string action, HttpRequest& req,
                         Router::Respond respond) {
    auto body = parse_json_body(req.body);
    if (!body) return respond(api_error_response(body.error()));
    run_command(hub, std::move(action), std::move(*body), req.runner,
                [respond = std::move(respond)](ApiTextResult r) { answer(respond, std::move(r)); });
}

void cmd_handler(const std::shared_ptr<ApiHub>& hub, HttpRequest& req, Router::Respond respond) {
    auto body = parse_json_body(req.body);
    if (!body) return respond(api_error_response(body.error()));
    // The type is tested first because indexing an array or a number by key would throw. A null
    // counts as missing: {"cmd": null} gives the "missing" error, {"cmd": 5} the "must be a
    // string" one, both with status 400.
    const nlohmann::json* cmd = body->is_object() && body->contains("cmd") ? &(*body)["cmd"] : nullptr;
    if (!cmd || cmd->is_null()) return respond(api_error_response(ApiError{"missing \"cmd\"", 400}));
    if (!cmd->is_string()) return respond(api_error_response(ApiError{"\"cmd\" must be a string", 400}));
    std::string name = cmd->get<std::string>();
    // The body is known to be an object by now, so the lookup is valid. Arguments left out are
    // passed on as null, where the GET handler would pass an empty object.
    nlohmann::json args = body->contains("args") ? (*body)["args"] : nlohmann::json(nullptr);
    run_command(hub, std::move(name), std::move(args), req.runner,
                [respond = std::move(respond)](ApiTextResult r) { answer(respond, std::move(r)); });
}

void pair_handler(const std::shared_ptr<ApiHub>& hub, HttpRequest& req, Router::Respond respond) {
    auto body = parse_json_body(req.body);
    if (!body) return respond(api_error_response(body.error()));
    auto code = pair_code_text(*body);
    if (!code) return respond(api_error_response(ApiError{"missing \"code\"", 400}));
    std::expected<std::string, PairingRefusal> outcome;
    {
        // Covers the whole attempt, because pair_attempt works on the shared pairing data: two
        // phones sending a code at the same moment are judged one after the other. It is released
        // before logging and answering, so neither holds up other users of that data.
        std::lock_guard g(hub->pairing_lock);
        outcome = pair_attempt(hub->pairing, *code, hub->clock_ref().steady_now());
    }
    if (outcome) {
        log::info(kRemoteLog, "{}: {} paired with the pairing code (the code has rotated)", hub->label, req.peer.text());
        // The only reply here that hands out the token. The log line above names the peer but
        // neither code nor token; keep both out of the log.
        return respond(json_response(200, json::dump(nlohmann::json{{"token", *outcome}}, json::Layout::Compact)));
    }
    // Text and status come from the same refusal, so the log, the reply body and the HTTP code
    // agree on the reason.
    const std::string text = pair_error_text(outcome.error());
    log::warn(kRemoteLog, "{}: pairing attempt from {} failed: {}", hub->label, req.peer.text(), text);
    respond(api_error_response(ApiError{text, pair_error_status(outcome.error())}));
}

// Mounted without the pairing check, so whatever is added to this body can be read by an unpaired
// device on the local network.
HttpResponse ping_handler(const ApiHub& hub) {
    nlohmann::json body{
        {"app", "brannock"}, {"version", hub.context->version}, {"remote", true}, {"serverTimeMs", server_time_ms()}};
    return json_response(200, json::dump(body, json::Layout::Compact));
}

std::shared_ptr<Router> remote_router(std::shared_ptr<ApiHub> hub, RemotePage page) {
    auto router = std::make_shared<Router>();
    // The handlers and checks capture the shared pointer, so the hub lives at least as long as the
    // router that uses it.
    auto paired = [hub](const HttpRequest& req) { return require_pairing(*hub, req); };
    // A new table row needs no code here: both branches mount it behind `paired`. They differ only
    // in where the arguments come from, query or body.
    for (const auto& r : REMOTE_ROUTES) {
        // An owned copy that each handler captures by value, since the handler runs long after
        // this loop has ended.
        std::string action(r.action);
        if (r.method == "GET") {
            router->route("GET", std::string(r.path),
                          [hub, action](HttpRequest& req, Router::Respond respond) {
                              action_get_handler(hub, action, req, std::move(respond));
                          },
                          paired);
        } else {
            router->route("POST", std::string(r.path),
                          [hub, action](HttpRequest& req, Router::Respond respond) {
                              action_post_handler(hub, action, req, std::move(respond));
                          },
                          paired);
        }
    }
    router->route("POST", "/api/cmd",
                  [hub](HttpRequest& req, Router::Respond respond) { cmd_handler(hub, req, std::move(respond)); }, paired);
    router->route("GET", "/ws",
                  [hub](HttpRequest& req, Router::Respond respond) { respond(api_ws_handler(hub, req)); }, paired);

    // No `paired` here: a phone that asks to pair has no token yet, and the code in the body takes
    // its place.
    router->route("POST", "/api/pair",
                  [hub](HttpRequest& req, Router::Respond respond) { pair_handler(hub, req, std::move(respond)); });
    router->route("GET", "/api/ping", [hub](HttpRequest&, Router::Respond respond) { respond(ping_handler(*hub)); });
    // Manifest and fallback are optional; an unset handler is not mounted. Both go without the
    // token check, as a phone must load the page before it can pair.
    if (page.manifest) router->route("GET", "/manifest.webmanifest", page.manifest);
    if (page.fallback) router->fallback(page.fallback);
    // Set once for the router instead of per route, so routes without `paired` do not need to name
    // it themselves.
    router->outer([hub](const HttpRequest& req) { return local_network_guard(*hub, req); });
    return router;
}

}  // namespace bnk::remote
