#include "remote/http.hpp"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "json/reader.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "remote/dispatch.hpp"
#include "settings/files.hpp"

namespace bnk::remote {

// ---- addresses ----

SocketAddr SocketAddr::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddr s;
    s.bytes[0] = a;
    s.bytes[1] = b;
    s.bytes[2] = c;
    s.bytes[3] = d;
    s.port = port;
    return s;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view ip, std::uint16_t port) {
    const std::string text(ip);
    SocketAddr s;
    s.port = port;
    if (inet_pton(AF_INET, text.c_str(), s.bytes.data()) == 1) return s;
    s.v6 = true;
    if (inet_pton(AF_INET6, text.c_str(), s.bytes.data()) == 1) return s;
    return std::nullopt;
}

std::string SocketAddr::ip_text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
}

std::string SocketAddr::text() const {
    return (v6 ? "[" + ip_text() + "]" : ip_text()) + ":" + std::to_string(port);
}

namespace {

bool private_v4(const std::uint8_t* b) {
    if (b[0] == 10 || b[0] == 127) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    return false;
}

bool v4_mapped(const SocketAddr& a) {
    for (int i = 0; i < 10; ++i)
        if (a.bytes[static_cast<std::size_t>(i)] != 0) return false;
    return a.bytes[10] == 0xFF && a.bytes[11] == 0xFF;
}

bool v6_loopback(const SocketAddr& a) {
    for (int i = 0; i < 15; ++i)
        if (a.bytes[static_cast<std::size_t>(i)] != 0) return false;
    return a.bytes[15] == 1;
}

}  // namespace

bool is_private_lan_ip(const SocketAddr& a) {
    if (!a.v6) return private_v4(a.bytes.data());
    if (v4_mapped(a)) return private_v4(a.bytes.data() + 12);
    if (v6_loopback(a)) return true;
    if ((a.bytes[0] & 0xFE) == 0xFC) return true;
    return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

bool is_loopback_peer(const SocketAddr& a) {
    if (!a.v6) return a.bytes[0] == 127;
    if (v4_mapped(a)) return a.bytes[12] == 127;
    return v6_loopback(a);
}

// ---- requests and responses ----

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

std::optional<std::string_view> HttpRequest::text_header(std::string_view name) const {
    const std::string* v = header(name);
    if (!v) return std::nullopt;
    for (unsigned char c : *v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
    return std::string_view(*v);
}

HttpResponse text_response(unsigned status, std::string text) {
    HttpResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
}

HttpResponse json_response(unsigned status, std::string json_text) {
    HttpResponse r;
    r.status = status;
    r.content_type = "application/json";
    r.body = std::move(json_text);
    return r;
}

// ---- router ----

void Router::route(std::string method, std::string path, Handler handler, Guard guard) {
    exact_[std::move(path)][std::move(method)] = Entry{std::move(handler), std::move(guard)};
}

void Router::route_param(std::string method, std::string prefix, Handler handler, Guard guard) {
    for (auto& [p, methods] : prefixed_) {
        if (p == prefix) {
            methods[std::move(method)] = Entry{std::move(handler), std::move(guard)};
            return;
        }
    }
    std::map<std::string, Entry> m;
    m[std::move(method)] = Entry{std::move(handler), std::move(guard)};
    prefixed_.emplace_back(std::move(prefix), std::move(m));
}

void Router::fallback(Handler handler) { fallback_ = std::move(handler); }
void Router::outer(Guard guard) { outer_ = std::move(guard); }

void Router::handle(HttpRequest&& req, Respond respond) const {
    if (outer_)
        if (auto refusal = outer_(req)) return respond(std::move(*refusal));

    auto serve = [&](const std::map<std::string, Entry>& methods) {
        auto it = methods.find(req.method);
        if (it == methods.end() && req.method == "HEAD") it = methods.find("GET");
        if (it == methods.end()) {
            HttpResponse r;
            r.status = 405;
            std::string allow;
            for (const auto& [m, e] : methods) {
                if (!allow.empty()) allow += ", ";
                allow += m;
                if (m == "GET") allow += ", HEAD";
            }
            r.headers.emplace_back("Allow", allow);
            return respond(std::move(r));
        }
        if (it->second.guard)
            if (auto refusal = it->second.guard(req)) return respond(std::move(*refusal));
        it->second.handler(req, std::move(respond));
    };

    if (auto it = exact_.find(req.path); it != exact_.end()) return serve(it->second);
    for (const auto& [prefix, methods] : prefixed_) {
        if (req.path.size() <= prefix.size() || req.path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string_view rest = std::string_view(req.path).substr(prefix.size());
        if (rest.find('/') != std::string_view::npos) continue;
        auto decoded = percent_decode(rest, false);
        if (!decoded || !settings::is_valid_utf8(*decoded))
            return respond(text_response(400, "Invalid URL: the path segment cannot be decoded"));
        req.param = std::move(*decoded);
        return serve(methods);
    }
    if (fallback_) return fallback_(req, std::move(respond));
    HttpResponse r;
    r.status = 404;
    respond(std::move(r));
}

// ---- request helpers ----

std::optional<std::string> json_depth_fault(std::string_view text) {
    return json::nesting_fault(text, kJsonDepthLimit);
}

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
    if (auto fault = json_depth_fault(text)) return std::unexpected(*fault);
    json::TextReader r(text);
    if (r.peek_ws() < 0) return std::unexpected(r.error("EOF while parsing a value").text());
    if (auto st = r.ignore_value(); !st) return std::unexpected(r.fix(st.error()).text());
    if (auto st = r.end_document(); !st) return std::unexpected(r.fix(st.error()).text());
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

ApiResult parse_json_body(std::string_view body) {
    if (!settings::is_valid_utf8(body)) return api_fail("the body must be UTF-8 JSON");
    bool blank = true;
    for (char c : body)
        if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r')) blank = false;
    if (blank) return nlohmann::json(nullptr);
    auto v = parse_json_text(body);
    if (!v) return api_fail("the body must be JSON: " + v.error());
    return std::move(*v);
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            const int h = hex(text[i + 1]), l = hex(text[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<std::map<std::string, std::string>> decode_form_query(std::string_view query) {
    std::map<std::string, std::string> out;
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            auto name = percent_decode(piece.substr(0, eq), true);
            auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
            if (!name || !value || !settings::is_valid_utf8(*name) || !settings::is_valid_utf8(*value))
                return std::nullopt;
            out[std::move(*name)] = std::move(*value);
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

namespace {

nlohmann::json query_value(const std::string& s) {
    if (s == "true") return true;
    if (s == "false") return false;
    if (s.empty()) return s;
    // A signed 64-bit decimal integer with an optional sign.
    std::string_view num = s;
    if (num.front() == '+') num.remove_prefix(1);
    {
        std::string_view digits = num.front() == '-' && s.front() != '+' ? num.substr(1) : num;
        bool all_digits = !digits.empty();
        for (char c : digits)
            if (c < '0' || c > '9') all_digits = false;
        std::int64_t v = 0;
        if (all_digits) {
            auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
            if (ec == std::errc() && p == num.data() + num.size()) return v;
        }
    }
    // A decimal floating-point number (exponent form and the infinity and not-a-number
    // words included); values that are not finite become null.
    if (num.empty() || (s.front() == '+' && (num.front() == '-' || num.front() == '+')) ||
        num.find('(') != std::string_view::npos)
        return s;
    double d = 0.0;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), d, std::chars_format::general);
    if (p != num.data() + num.size()) return s;
    if (ec == std::errc::result_out_of_range) d = std::strtod(std::string(num).c_str(), nullptr);
    else if (ec != std::errc()) return s;
    if (!std::isfinite(d)) return nullptr;
    return d;
}

}  // namespace

void strip_credentials(nlohmann::json& args) {
    // The access token is a credential, not an argument: actions never see it.
    if (!args.is_object()) return;
    args.erase("token");
    args.erase("t");
}

nlohmann::json query_to_args(const std::map<std::string, std::string>& pairs) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : pairs) out[k] = query_value(v);
    strip_credentials(out);
    return out;
}

HttpResponse api_error_response(const ApiError& e) {
    nlohmann::json body = {{"error", e.message}};
    return json_response(e.status >= 100 && e.status <= 999 ? e.status : 400, json::dump(body, json::Layout::Compact));
}

HttpResponse api_reply(const ApiResult& r) {
    if (!r) return api_error_response(r.error());
    return json_response(200, json::dump(*r, json::Layout::Compact));
}

std::uint64_t server_time_ms() {
    const auto t = platform::clock().system_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void run_command(const std::shared_ptr<ApiHub>& hub, std::string name, nlohmann::json args,
                 const std::shared_ptr<ActionRunner>& runner, std::function<void(ApiResult)> done) {
    strip_credentials(args);
    auto work = [hub, name = std::move(name), args = std::move(args)]() -> ApiResult {
        return dispatch_command(hub, name, args);
    };
    if (runner) {
        runner->run(std::move(work), std::move(done));
        return;
    }
    ApiResult r;
    try {
        r = work();
    } catch (const std::exception& e) {
        r = api_fail(std::string("command task failed: ") + e.what(), 500);
    } catch (...) {
        r = api_fail("command task failed: unknown failure", 500);
    }
    done(std::move(r));
}

}  // namespace bnk::remote
