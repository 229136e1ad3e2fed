/*
 * Looks up request headers, builds simple responses, routes requests and decodes URL text.
 * Router::handle runs the outer guards, then tries exact paths, prefix routes in the order they
 * were added, and the fallback, ending in 404. The first path that matches settles the answer,
 * even if that is a 405 or 400. Routes are set up through non-const calls without a lock, so
 * registration has to be finished before threads share the router.
 */
#include "net/http.hpp"

#include "settings_files/files.hpp"

namespace bnk::net {

namespace {

// Folds ASCII letters only and ignores the locale, so other bytes must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool header_has_token(const std::string* value, std::string_view token) {
    // Null is accepted so that the result of header() can be passed straight in.
    if (!value) return false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view part = rest.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        // Whole list items are compared: "keep-alive, Upgrade" holds "upgrade", but "upgrade-x"
        // does not.
        if (iequals(part, token)) return true;
        if (comma == std::string_view::npos) break;
        rest = rest.substr(comma + 1);
    }
    return false;
}

bool is_websocket_upgrade(const HttpRequest& req) {
    return req.method == "GET" && header_has_token(req.header("Connection"), "upgrade") &&
           header_has_token(req.header("Upgrade"), "websocket");
}

const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return &v;
    return nullptr;
}

const std::string* HttpRequest::sole_header(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : headers) {
        if (!iequals(k, name)) continue;
        // A second match gives null, the same result as no match; callers that must tell these
        // apart also ask header().
        if (found) return nullptr;
        found = &v;
    }
    return found;
}

std::optional<std::string_view> HttpRequest::text_header(std::string_view name) const {
    const std::string* v = header(name);
    if (!v) return std::nullopt;
    // Read as unsigned, bytes from 0x80 up fail the upper bound instead of turning negative. An
    // unfit value and a missing header both give nullopt.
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
    // Registering the same method and path again replaces the earlier handler and guard.
    exact_[std::move(path)][std::move(method)] = Entry{std::move(handler), std::move(guard)};
}

void Router::route_param(std::string method, std::string prefix, Handler handler, Guard guard) {
    // A vector searched in order keeps prefixes in the order they were added, which is the order
    // handle() tries them. Methods of a known prefix join its entry.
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
void Router::outer(Guard guard) { outer_.push_back(std::move(guard)); }

void Router::handle(HttpRequest&& req, Respond respond) const {
    // The first refusal ends the request, so later guards and the routes do not see it.
    for (const auto& g : outer_)
        if (auto refusal = g(req)) return respond(std::move(*refusal));

    // Takes `respond` by reference and passes it on at most once: each branch either answers or
    // gives it to the handler.
    auto serve = [&](const std::map<std::string, Entry>& methods) {
        auto it = methods.find(req.method);
        // An explicit HEAD route takes precedence. The method stays "HEAD", so a GET handler can
        // still tell the two apart.
        if (it == methods.end() && req.method == "HEAD") it = methods.find("GET");
        if (it == methods.end()) {
            HttpResponse r;
            r.status = 405;
            std::string allow;
            // The map is sorted by method, so GET and POST routes give "GET, HEAD, POST".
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
        // An empty segment does not match: with the prefix "/item/", the path "/item/" moves on to
        // the next prefix.
        if (req.path.size() <= prefix.size() || req.path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string_view rest = std::string_view(req.path).substr(prefix.size());
        // Slashes are looked for before decoding, so "/item/a%2Fb" is one segment and its handler
        // receives "a/b" as the parameter.
        if (rest.find('/') != std::string_view::npos) continue;
        // "+" stays a plus sign here, as its meaning as a space belongs to form queries.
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

// ---- decoding ----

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
            // Both digits must be present: in "%41" i + 2 is 2, below the size of 3, while "%4" is
            // refused.
            if (i + 2 >= text.size()) return std::nullopt;
            const int h = hex(text[i + 1]), l = hex(text[i + 2]);
            if (h < 0 || l < 0) return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, the letter A. The result is raw bytes, so callers check
            // it for UTF-8 themselves.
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
        // Splitting comes before decoding, so an escaped "%26" or "%3D" remains part of a name or
        // value. Empty pieces, as in "a=1&&b=2", are skipped.
        const std::string_view piece = rest.substr(0, amp);
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            auto name = percent_decode(piece.substr(0, eq), true);
            // The first "=" divides the piece: "a=b=c" gives "b=c" for "a", and a bare "a" gives
            // an empty value.
            auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), true);
            // One malformed piece rejects the whole query, so callers get no partial map.
            if (!name || !value || !settings::is_valid_utf8(*name) || !settings::is_valid_utf8(*value))
                return std::nullopt;
            out[std::move(*name)] = std::move(*value);
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

}  // namespace bnk::net
