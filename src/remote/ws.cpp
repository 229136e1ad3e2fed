/*
 * Turns WebSocket text into ClientMessage values, turns ServerMessage values into JSON text, and
 * answers the upgrade request that opens a connection. A client message is first split into raw
 * slices of its text, then its type is read, and only the members that type needs become trees.
 * The object and array forms differ only in how they look a member up; `build` is shared. The
 * upgrade handler lists the client in the hub before the socket exists, and a PendingClient held
 * by the response takes it off again if the connection never starts.
 */
#include "remote/ws.hpp"

#include <time.h>


#include "log/log.hpp"
#include "net/message_id.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace bnk::remote {

using Json = nlohmann::json;
namespace bj = bnk::json;

// ---- client messages ----

namespace {

// `raw` is a view into the message text, so a member must not outlive the text it was read from.
struct RawMember {
    std::string key;
    std::string_view raw;
};

// One member value as a tree (the text was checked by the reader already).
Json tree_of(std::string_view raw) { return Json::parse(raw.begin(), raw.end()); }

// Reads an object of members, keeping each value's text; refuses repeated keys.
// Reads into `out`, which keeps the members read before a fault.
bj::ReadResult<void> read_members_into(bj::TextReader& r, std::vector<RawMember>& out) {
    if (auto s = r.enter(); !s) return std::unexpected(s.error());
    r.eat();  // '{'
    bool first = true;
    for (;;) {
        std::string key;
        auto more = r.next_key(first, key);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // The key is compared with those already read before its value is looked at, so
        // `{"id":1,"id":2}` fails at the second `id`. The linear search suits messages of a few
        // members.
        for (const auto& m : out)
            if (m.key == key) return std::unexpected(r.error(bj::duplicate_field(key)));
        if (auto s = r.expect_colon(); !s) return std::unexpected(s.error());
        // Skipping whitespace first puts `start` on the value's first byte: for `{"id": 7}` the
        // slice is `7`, without the space.
        r.peek_ws();
        const std::size_t start = r.index();
        if (auto s = r.ignore_value(); !s) return std::unexpected(r.fix(s.error()));
        out.push_back({std::move(key), r.text().substr(start, r.index() - start)});
    }
    r.eat();  // '}'
    r.leave();
    return {};
}

// All or nothing: on a fault the members read so far are dropped with `out`.
bj::ReadResult<std::vector<RawMember>> read_members(bj::TextReader& r) {
    std::vector<RawMember> out;
    if (auto s = read_members_into(r, out); !s) return std::unexpected(s.error());
    return out;
}

// The array counterpart of read_members_into: keeps each element's text and leaves in `out` the
// elements read before a fault.
bj::ReadResult<void> read_elements_into(bj::TextReader& r, std::vector<std::string_view>& out) {
    if (auto s = r.enter(); !s) return std::unexpected(s.error());
    r.eat();  // '['
    bool first = true;
    for (;;) {
        int k = r.peek_ws();
        if (k == ']') break;
        // A comma counts as a separator only after an element. `[1,]` eats it, sees `]` and
        // reports a trailing comma; `[1 2]` reports the missing separator; `[,1]` passes both
        // branches and is refused by ignore_value.
        if (k == ',' && !first) {
            r.eat();
            k = r.peek_ws();
        } else if (!first) {
            if (k < 0) return std::unexpected(r.peek_error("EOF while parsing a list"));
            return std::unexpected(r.peek_error("expected `,` or `]`"));
        }
        if (k < 0) return std::unexpected(r.peek_error("EOF while parsing a list"));
        if (k == ']') return std::unexpected(r.peek_error("trailing comma"));
        first = false;
        const std::size_t start = r.index();
        if (auto s = r.ignore_value(); !s) return std::unexpected(r.fix(s.error()));
        out.push_back(r.text().substr(start, r.index() - start));
    }
    r.eat();  // ']'
    r.leave();
    return {};
}

bj::ReadResult<std::vector<std::string_view>> read_elements(bj::TextReader& r) {
    std::vector<std::string_view> out;
    if (auto s = read_elements_into(r, out); !s) return std::unexpected(s.error());
    return out;
}

// Used only in the error text, so a type added to variant_of has to be added here as well.
constexpr std::string_view kVariants = "`cmd`, `ping`, `subscribe`, `unsubscribe`";

// Names match exactly, including case; a value that is not a string gets a type error rather than
// an unknown variant.
std::expected<ClientMessage::Type, std::string> variant_of(const Json& v) {
    if (!v.is_string()) return std::unexpected(bj::invalid_type(bj::describe_value(v), "variant identifier"));
    const auto& t = v.get_ref<const std::string&>();
    if (t == "cmd") return ClientMessage::Type::Cmd;
    if (t == "ping") return ClientMessage::Type::Ping;
    if (t == "subscribe") return ClientMessage::Type::Subscribe;
    if (t == "unsubscribe") return ClientMessage::Type::Unsubscribe;
    return std::unexpected("unknown variant `" + t + "`, expected one of " + std::string(kVariants));
}

std::expected<std::string, std::string> string_of(const Json& v) {
    if (!v.is_string()) return std::unexpected(bj::invalid_type(bj::describe_value(v), "a string"));
    return v.get<std::string>();
}

// One element that is not a string refuses the whole list. An empty list is accepted, repeats are
// kept, and topic names are not checked here.
std::expected<std::vector<std::string>, std::string> topics_of(const Json& v) {
    if (!v.is_array()) return std::unexpected(bj::invalid_type(bj::describe_value(v), "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : v) {
        auto s = string_of(e);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

// The members of a message once its type is known; `get` gives a member's value.
template <class Get>
std::expected<ClientMessage, std::string> build(ClientMessage::Type type, Get&& get) {
    ClientMessage m;
    m.type = type;
    // A ping returns before any lookup, so an `id` sent with it is ignored.
    if (type == ClientMessage::Type::Ping) return m;
    // `id` and `args` are optional: when absent the field keeps its default. `cmd` and `events`
    // are required for their types, and a missing one is an error.
    if (auto id = get("id")) m.id = std::move(*id);
    if (type == ClientMessage::Type::Cmd) {
        auto cmd = get("cmd");
        if (!cmd) return std::unexpected(bj::missing_field("cmd"));
        auto s = string_of(*cmd);
        if (!s) return std::unexpected(s.error());
        m.cmd = std::move(*s);
        if (auto args = get("args")) m.args = std::move(*args);
        return m;
    }
    auto events = get("events");
    if (!events) return std::unexpected(bj::missing_field("events"));
    auto t = topics_of(*events);
    if (!t) return std::unexpected(t.error());
    m.events = std::move(*t);
    return m;
}

// Adds a text position to an error found after reading, when the reader itself is no longer at
// fault.
std::string at(std::string message, bj::TextPosition pos) {
    return bj::ReadError(std::move(message), pos).text();
}

}  // namespace

// The depth check covers the whole text before anything else, so neither the reader nor tree_of
// works on a text that fails it.
std::expected<ClientMessage, std::string> read_client_message(std::string_view text) {
    if (auto fault = json_depth_fault(text)) return std::unexpected(*fault);
    bj::TextReader r(text);
    const int c = r.peek_ws();
    if (c == '{') {
        auto members = read_members(r);
        if (!members) return std::unexpected(members.error().text());
        // Taken before end_document reads on, so later errors about the type or a member point
        // just past the closing brace. The slices carry no positions of their own.
        const auto end = r.position();
        // Text after the object is refused before the type is looked at, so `{} x` reports the
        // extra text and not the missing `type`.
        if (auto s = r.end_document(); !s) return std::unexpected(s.error().text());
        const RawMember* type = nullptr;
        for (const auto& m : *members)
            if (m.key == "type") type = &m;
        if (!type) return std::unexpected(at(bj::missing_field("type"), end));
        auto variant = variant_of(tree_of(type->raw));
        if (!variant) return std::unexpected(at(variant.error(), end));
        // Members the message type does not ask for are never built into trees:
        // `{"type":"ping","x":[1,2]}` reads as a plain ping. Their syntax was still checked while
        // the object was split.
        auto get = [&](std::string_view key) -> std::optional<Json> {
            for (const auto& m : *members)
                if (m.key == key) return tree_of(m.raw);
            return std::nullopt;
        };
        auto msg = build(*variant, get);
        if (!msg) return std::unexpected(at(msg.error(), end));
        return msg;
    }
    if (c == '[') {
        auto elements = read_elements(r);
        if (!elements) return std::unexpected(elements.error().text());
        const auto end = r.position();
        if (auto s = r.end_document(); !s) return std::unexpected(s.error().text());
        if (elements->empty())
            return std::unexpected(at(bj::invalid_length(0, "internally tagged enum ClientMessage"), end));
        auto variant = variant_of(tree_of((*elements)[0]));
        if (!variant) return std::unexpected(at(variant.error(), end));
        // Members in table order after the type: cmd is [id, cmd, args], the topic
        // messages [id, events].
        const bool is_cmd = *variant == ClientMessage::Type::Cmd;
        // Index 0 holds the type, so it doubles as "no such member". In `["cmd",7,"x"]`, `cmd` is
        // at 2 and `args` at 3, which is past the end and so absent; `["cmd",7]` fails for lack of
        // `cmd`. Elements beyond the known ones are ignored.
        auto get = [&](std::string_view key) -> std::optional<Json> {
            std::size_t index = 0;
            if (key == "id") index = 1;
            else if (key == "cmd" || key == "events") index = 2;
            else if (key == "args" && is_cmd) index = 3;
            if (index == 0 || index >= elements->size()) return std::nullopt;
            return tree_of((*elements)[index]);
        };
        auto msg = build(*variant, get);
        if (!msg) return std::unexpected(at(msg.error(), end));
        return msg;
    }
    // A negative character means the text ended, so an empty or blank message gets the
    // end-of-input error and other values get the type error.
    if (c < 0) return std::unexpected(r.peek_error("EOF while parsing a value").text());
    return std::unexpected(r.invalid_type_here("internally tagged enum ClientMessage").text());
}

// Gives null when no id is found, when it is too deep, or when building it throws. The handler
// wraps the whole body because this text has not been through the reader, so tree_of may meet a
// value it cannot parse.
nlohmann::json client_message_id(std::string_view text) try {
    // Only the id itself is built, when it is not too deep on its own.
    const auto id = net::message_id_text(text);
    if (!id || json_depth_fault(*id)) return nullptr;
    return tree_of(*id);
} catch (const std::exception&) {
    return nullptr;
}

// ---- server messages ----

ServerMessage ServerMessage::hello(std::string version, std::uint64_t client_id, std::uint64_t server_time_ms) {
    ServerMessage m;
    m.type = Type::Hello;
    m.version = std::move(version);
    m.clientId = client_id;
    m.serverTimeMs = server_time_ms;
    return m;
}

// A failed result keeps only its message; the rest of the error is not sent over the socket.
ServerMessage ServerMessage::reply(Json id, ApiResult result) {
    if (!result) return reply_error(std::move(id), result.error().message);
    ServerMessage m;
    m.type = Type::Reply;
    m.id = std::move(id);
    m.ok = true;
    // Moved, not copied: a snapshot's tree holds thousands of values.
    m.result = std::move(*result);
    return m;
}

// For a result that is already JSON text. to_json writes it unchecked and unescaped, so it must be
// one complete JSON value.
ServerMessage ServerMessage::reply_text(Json id, ApiTextResult result) {
    if (!result) return reply_error(std::move(id), result.error().message);
    ServerMessage m;
    m.type = Type::Reply;
    m.id = std::move(id);
    m.ok = true;
    m.resultText = std::move(*result);
    return m;
}

// Leaves `ok` at its default and both result fields empty, so the reply carries `error` and no
// `result`.
ServerMessage ServerMessage::reply_error(Json id, std::string error) {
    ServerMessage m;
    m.type = Type::Reply;
    m.id = std::move(id);
    m.error = std::move(error);
    return m;
}

ServerMessage ServerMessage::event(std::string name, Json payload) {
    ServerMessage m;
    m.type = Type::Event;
    m.name = std::move(name);
    m.payload = std::move(payload);
    return m;
}

ServerMessage ServerMessage::bye(std::string reason) {
    ServerMessage m;
    m.type = Type::Bye;
    m.reason = std::move(reason);
    return m;
}

// The default-constructed message is the pong, so the initial value of `type` must stay Pong.
ServerMessage ServerMessage::pong() { return ServerMessage{}; }

// Only the fields of the current type are written; others that happen to be set are left out.
std::string ServerMessage::to_json() const {
    bj::Writer w;
    w.begin_object();
    switch (type) {
        case Type::Hello:
            w.key("type").str("hello");
            w.key("version").str(version);
            w.key("clientId").u64(clientId);
            w.key("serverTimeMs").u64(serverTimeMs);
            w.key("apiVersion").str(API_VERSION);
            break;
        case Type::Event:
            w.key("type").str("event");
            w.key("name").str(name);
            w.key("payload").value(payload);
            break;
        case Type::Reply:
            w.key("type").str("reply");
            w.key("id").value(id);
            w.key("ok").boolean(ok);
            // A tree takes precedence over ready text, so `result` is written at most once. A
            // result holding JSON null still appears, as `"result":null`.
            if (result) w.key("result").value(*result);
            else if (resultText) w.key("result").raw(*resultText);
            if (error) w.key("error").str(*error);
            break;
        case Type::Bye:
            w.key("type").str("bye");
            w.key("reason").str(reason);
            break;
        case Type::Pong: w.key("type").str("pong"); break;
    }
    w.end_object();
    return w.take();
}

// ---- the upgrade ----

std::string listed_user_agent(const HttpRequest& req) {
    // A missing header gives an empty string, which the connection log turns into "no user agent".
    auto ua = req.text_header("User-Agent");
    if (!ua) return {};
    // Visible ASCII only, so characters and bytes are the same count.
    return std::string(ua->substr(0, USER_AGENT_LIMIT));
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    // Floor, not truncation, keeps the fraction non-negative before 1970: -0.25 s becomes second
    // -1 plus 750000000 ns.
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    // localtime_r fills the caller's own `tm`, so connections opening at the same time do not
    // share a static buffer.
    localtime_r(&tt, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 250000000 ns gives
    // `.250`, 250000 ns gives `.000250`, 1500 ns gives `.000001500`, and zero gives no fraction.
    if (nanos != 0) {
        if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
        else out += fmt::format(".{:09}", nanos);
    }
    const long off = tm.tm_gmtoff;
    // The sign is written apart from the digits, so hours and minutes are taken from the absolute
    // value: -12600 s gives 3 and 30, written `-03:30`.
    const long a = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return out;
}

// Takes the client off the hub's list unless `taken` shows that the connection has assumed that
// duty.
PendingClient::~PendingClient() {
    if (!taken && hub) remove_api_client(*hub, id);
}

HttpResponse api_ws_handler(const std::shared_ptr<ApiHub>& hub, const HttpRequest& req) {
    if (req.method != "GET") return text_response(405, "Request method must be `GET`");
    // Connection can list several tokens, as in `keep-alive, Upgrade`, so the header is searched
    // rather than compared whole.
    if (!net::header_has_token(req.header("Connection"), "upgrade"))
        return text_response(400, "Connection header did not include 'upgrade'");
    if (!net::header_has_token(req.header("Upgrade"), "websocket"))
        return text_response(400, "`Upgrade` header did not include 'websocket'");
    const std::string* version = req.header("Sec-WebSocket-Version");
    if (!version || *version != "13") return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!req.header("Sec-WebSocket-Key")) return text_response(400, "`Sec-WebSocket-Key` header missing");

    ApiClient client;
    client.userAgent = listed_user_agent(req);
    client.peer = req.peer.text();
    client.id = ++hub->clients->next_id;
    client.connectedAt = rfc3339_local(std::chrono::system_clock::now());
    // The hub's entry and the connection share this one signal, which is how a close asked for
    // through the hub reaches the running connection.
    auto close = std::make_shared<CloseSignal>();
    add_api_client(*hub, ApiClientEntry{client, close});
    log::info(kRemoteLog, "{}: client #{} connected from {} ({})", hub->label, client.id, client.peer,
              client.userAgent.empty() ? std::string("no user agent") : client.userAgent);

    // From here the listing is tied to this object's lifetime, as the client is already in the hub
    // but has no socket yet.
    auto pending = std::make_shared<PendingClient>();
    pending->hub = hub;
    pending->id = client.id;
    HttpResponse res;
    res.status = 101;
    // The callback holds `pending`, so if the response is dropped without an upgrade, the last
    // reference goes with it and the client is removed. Everything else is captured by value too,
    // since `req` is not kept for the socket's lifetime.
    res.upgrade = [hub, client, close, pending, runner = req.runner](std::shared_ptr<net::WebSocket> ws) {
        run_api_ws_connection(hub, std::move(ws), client, close, pending, runner);
    };
    return res;
}

}  // namespace bnk::remote
