#pragma once
// The WebSocket protocol of both API servers: the client's messages ("cmd", "ping",
// "subscribe", "unsubscribe"), the server's ("hello", "event", "reply", "bye", "pong"),
// and the upgrade handler that lists the client and hands the connection over.
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remote/http.hpp"

namespace bnk::remote {

inline constexpr std::array<std::string_view, 1> OPT_IN_EVENTS = {"reactive"};
inline constexpr std::size_t USER_AGENT_LIMIT = 200;
inline constexpr std::string_view kByeReason = "disconnected by Brannock";

struct ClientMessage {
    enum class Type { Cmd, Ping, Subscribe, Unsubscribe };
    Type type = Type::Ping;
    nlohmann::json id;    // the client's tag, handed back untouched (null when absent)
    std::string cmd;      // "cmd": the action name
    nlohmann::json args;  // "cmd": the arguments (null when absent)
    std::vector<std::string> events;  // "subscribe" / "unsubscribe": topic names
};

// One text message, as an object tagged by "type" or as an array [type, members...];
// the fault's description (ending " at line L column C") when it cannot be read.
std::expected<ClientMessage, std::string> read_client_message(std::string_view text);
// The "id" of a message that cannot be read, so that the error reply still carries it:
// the servers' one rule (net/message_id.hpp), an object's "id" member, null for anything
// else; values nested too deep elsewhere in the message do not hide it.
nlohmann::json client_message_id(std::string_view text);

// A message of the server; `to_json` writes it as compact JSON with "type" first and
// the members in their fixed order.
struct ServerMessage {
    enum class Type { Hello, Event, Reply, Bye, Pong };
    Type type = Type::Pong;
    std::string version;          // hello
    std::uint64_t clientId = 0;   // hello
    std::uint64_t serverTimeMs = 0;
    std::string name;             // event
    nlohmann::json payload;       // event
    nlohmann::json id;            // reply
    bool ok = false;              // reply
    std::optional<nlohmann::json> result;
    std::optional<std::string> resultText;  // a result already written, as compact text
    std::optional<std::string> error;
    std::string reason;           // bye

    static ServerMessage hello(std::string version, std::uint64_t client_id, std::uint64_t server_time_ms);
    static ServerMessage reply(nlohmann::json id, ApiResult result);
    static ServerMessage reply_text(nlohmann::json id, ApiTextResult result);
    static ServerMessage reply_error(nlohmann::json id, std::string error);
    static ServerMessage event(std::string name, nlohmann::json payload);
    static ServerMessage bye(std::string reason);
    static ServerMessage pong();
    std::string to_json() const;
};

// The User-Agent as listed: up to 200 characters of visible ASCII and tabs, else empty.
std::string listed_user_agent(const HttpRequest& req);
// The local time now in RFC 3339 with a numeric offset and only the needed fraction digits.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// GET upgrade of /ws and /v1/ws, behind the mounting router's guards: checks the
// handshake, lists the client and answers with the hand-over to its connection.
HttpResponse api_ws_handler(const std::shared_ptr<ApiHub>& hub, const HttpRequest& req);

// The connection once the frame has accepted its upgrade; its calls run on `runner`.
void run_api_ws_connection(std::shared_ptr<ApiHub> hub, std::shared_ptr<net::WebSocket> ws, ApiClient client,
                           std::shared_ptr<CloseSignal> close, std::shared_ptr<struct PendingClient> pending,
                           std::shared_ptr<net::Blocking> runner);

// Removes the listed client unless its connection took it over.
struct PendingClient {
    std::shared_ptr<ApiHub> hub;
    std::uint64_t id = 0;
    bool taken = false;
    ~PendingClient();
};

}  // namespace bnk::remote
