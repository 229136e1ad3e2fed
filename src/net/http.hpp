#pragma once
// Requests and responses as plain records (the network library stays inside the
// frame's own files), a router of exact paths with per-method handlers, guards and a
// fallback, and the decoding of paths and form queries.
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/address.hpp"

namespace bnk::net {

class WebSocket;

// Blocking work off the server's event threads (the server's pool of workers).
class Blocking {
public:
    virtual ~Blocking() = default;
    // False when the pool takes nothing more (the server is stopping).
    virtual bool post(std::function<void()> task) = 0;
};

// How an accepted WebSocket is run by the frame.
// (The largest message a peer may send is the server's limit.)
struct WsOptions {
    std::chrono::milliseconds handshake_timeout{10000};
    // With a value: the connection ends after this long without a frame from the peer,
    // and the frame sends its own Pings meanwhile. Without: the owner keeps its own time.
    std::optional<std::chrono::milliseconds> idle_timeout;
};

struct HttpRequest {
    std::string method;  // "GET", "POST", ... as sent
    std::string target;
    std::string path;
    std::optional<std::string> query;  // the raw text after the first "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    SocketAddr peer;
    std::string param;  // the {name} segment of a parameter route, percent-decoded
    // The server's blocking workers; null runs work on the caller.
    std::shared_ptr<Blocking> runner;

    // The first header of that name (any letter case).
    const std::string* header(std::string_view name) const;
    // The header of that name when the request has it exactly once.
    const std::string* sole_header(std::string_view name) const;
    // The first header's value when it holds only visible ASCII and tabs.
    std::optional<std::string_view> text_header(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The connection ends after this answer.
    bool close = false;
    // Set by a handler that accepts a WebSocket upgrade: the frame completes the
    // handshake and hands the connection over (dropped unused when the handshake fails).
    std::function<void(std::shared_ptr<WebSocket>)> upgrade;
    WsOptions ws;
};

HttpResponse text_response(unsigned status, std::string text);
HttpResponse json_response(unsigned status, std::string json_text);

class Router {
public:
    using Respond = std::function<void(HttpResponse)>;  // called exactly once, any thread
    using Handler = std::function<void(HttpRequest&, Respond)>;
    // A refusal, or nothing to pass the request on.
    using Guard = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

    // An exact path; a GET route also answers HEAD. `guard` runs only for this route.
    void route(std::string method, std::string path, Handler handler, Guard guard = {});
    // "prefix" followed by one path segment (no "/"), handed over as HttpRequest::param.
    void route_param(std::string method, std::string prefix, Handler handler, Guard guard = {});
    void fallback(Handler handler);
    // Runs first, on every request (fallback and 405 answers included); several run in
    // the order they were added.
    void outer(Guard guard);

    void handle(HttpRequest&& req, Respond respond) const;

private:
    struct Entry {
        Handler handler;
        Guard guard;
    };
    std::map<std::string, std::map<std::string, Entry>, std::less<>> exact_;
    std::vector<std::pair<std::string, std::map<std::string, Entry>>> prefixed_;
    Handler fallback_;
    std::vector<Guard> outer_;
};

bool iequals(std::string_view a, std::string_view b);
// Whether a comma-separated header value holds `token` (any letter case).
bool header_has_token(const std::string* value, std::string_view token);
// A GET asking for a WebSocket ("Connection: upgrade", "Upgrade: websocket").
bool is_websocket_upgrade(const HttpRequest& req);

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);
// Form decoding of a query: "+" as a space, percent escapes; a later name wins.
std::optional<std::map<std::string, std::string>> decode_form_query(std::string_view query);

}  // namespace bnk::net
