#pragma once
// The HTTP side both API servers share, free of the network library: socket
// addresses, requests and responses as plain records, a router of exact paths with
// per-method handlers, guards and a fallback, and the request helpers (JSON bodies,
// query arguments, replies).
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/hub.hpp"

namespace bnk::remote {

struct SocketAddr {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // v4 uses the first four
    std::uint16_t port = 0;

    static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
    // Dotted IPv4 or IPv6 text (without brackets).
    static std::optional<SocketAddr> parse(std::string_view ip, std::uint16_t port);
    std::string ip_text() const;
    // "1.2.3.4:5" or "[::1]:5".
    std::string text() const;
    bool operator==(const SocketAddr&) const = default;
};

// Local network: 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, ::1, fc00::/7,
// fe80::/10, and IPv4-mapped addresses by the IPv4 rules.
bool is_private_lan_ip(const SocketAddr& a);
// This machine: 127/8, ::1, or ::ffff:127.x.x.x.
bool is_loopback_peer(const SocketAddr& a);

class ActionRunner;
struct UpgradedStream;
using WsStart = std::function<void(std::shared_ptr<UpgradedStream>)>;

struct HttpRequest {
    std::string method;  // "GET", "POST", ... as sent
    std::string target;
    std::string path;
    std::optional<std::string> query;  // the raw text after the first "?"
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    SocketAddr peer;
    std::string param;  // the {name} segment of a parameter route, percent-decoded
    // Runs actions off the server's event threads; null runs them on the caller.
    std::shared_ptr<ActionRunner> runner;

    // The first header of that name (any letter case).
    const std::string* header(std::string_view name) const;
    // The first header's value when it holds only visible ASCII and tabs.
    std::optional<std::string_view> text_header(std::string_view name) const;
};

struct HttpResponse {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Set by a WebSocket handler that accepts the upgrade: the frame answers 101 and
    // hands the connection over.
    WsStart upgrade;
};

HttpResponse text_response(unsigned status, std::string text);
HttpResponse json_response(unsigned status, std::string json_text);

// Where the action of a request runs: on a blocking worker, its result handed to `done`
// on that worker.
class ActionRunner {
public:
    virtual ~ActionRunner() = default;
    virtual void run(std::function<ApiResult()> work, std::function<void(ApiResult)> done) = 0;
};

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
    // Runs first, on every request (fallback and 405 answers included).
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
    Guard outer_;
};

// ---- request helpers ----
inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;
inline constexpr int kJsonDepthLimit = 128;

// "recursion limit exceeded at line L column C" when brackets nest deeper than the limit.
std::optional<std::string> json_depth_fault(std::string_view text);
// A JSON text of one value, or the reader's description of the fault.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);
// The body's value (null for an empty or blank body) or the two error texts.
ApiResult parse_json_body(std::string_view body);
// Form decoding of a query: "+" as a space, percent escapes; a later name wins.
std::optional<std::map<std::string, std::string>> decode_form_query(std::string_view query);
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);
// One member per name: true/false, signed 64-bit integers, finite numbers (others
// null), else the text. The access-token names "token" and "t" are left out.
nlohmann::json query_to_args(const std::map<std::string, std::string>& pairs);
// Removes the top-level "token" and "t" members of an arguments object.
void strip_credentials(nlohmann::json& args);
HttpResponse api_error_response(const ApiError& e);
HttpResponse api_reply(const ApiResult& r);
// The system time in whole milliseconds since 1970 (0 before).
std::uint64_t server_time_ms();

// Runs one action through the runner (inline without one); the arguments lose any
// access-token members first.
void run_command(const std::shared_ptr<ApiHub>& hub, std::string name, nlohmann::json args,
                 const std::shared_ptr<ActionRunner>& runner, std::function<void(ApiResult)> done);

}  // namespace bnk::remote
