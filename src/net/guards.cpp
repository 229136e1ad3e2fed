/*
 * Compares secrets, reads cookies, and builds router guards that check the Host and Origin
 * headers. Each guard factory returns a closure owning its rule and refusal, which yields nothing
 * to let a request pass or the refusal's response to stop it. The Origin check rests on the Host
 * check: the page must match the address the request names, and that address must itself satisfy
 * the server's rule.
 */
#include "net/guards.hpp"

namespace bnk::net {

bool same_secret(std::string_view a, std::string_view b) {
    // Also keeps b[i] within range in the loop below.
    if (a.size() != b.size()) return false;
    // Differences pile up in one byte with no early exit; volatile keeps the compiler from turning
    // the loop into one that stops at the first mismatch.
    volatile unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

bool names_loopback_host(std::string_view host, std::uint16_t port) {
    const std::string p = ":" + std::to_string(port);
    // The port is compared as text with its colon: for port 80, "localhost:8080" ends in "080",
    // not ":80". A bare ":80" is refused for want of a name.
    if (host.size() <= p.size() || host.substr(host.size() - p.size()) != p) return false;
    const std::string_view name = host.substr(0, host.size() - p.size());
    return name == "127.0.0.1" || iequals(name, "localhost");
}

bool is_loopback_origin(std::string_view origin, std::uint16_t port) {
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() || !iequals(origin.substr(0, kScheme.size()), kScheme)) return false;
    return names_loopback_host(origin.substr(kScheme.size()), port);
}

bool is_own_origin(std::string_view origin, std::string_view host) {
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() || !iequals(origin.substr(0, kScheme.size()), kScheme)) return false;
    const std::string_view named = origin.substr(kScheme.size());
    if (iequals(named, host)) return true;
    const auto colon = host.rfind(':');
    // At most five digits may follow the colon, so the sum below peaks at 99999 and cannot
    // overflow before the range check.
    if (colon == std::string_view::npos || colon + 1 == host.size() || host.size() - colon > 6) return false;
    unsigned port = 0;
    for (char c : host.substr(colon + 1)) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return false;
    const auto p = static_cast<std::uint16_t>(port);
    return names_loopback_host(host, p) && names_loopback_host(named, p);
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
        // The "=" must follow the name directly, so looking for "sid" skips "sid2=x". Names are
        // case-sensitive, the first match wins, and the value is returned undecoded.
        if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
            return std::string(part.substr(name.size() + 1));
        if (semi == std::string_view::npos) break;
        header = header.substr(semi + 1);
    }
    return std::nullopt;
}

Router::Guard own_host_guard(HostRule names_this_server, std::uint16_t port, Refuse refuse) {
    return [rule = std::move(names_this_server), port, refuse = std::move(refuse)](
               const HttpRequest& req) -> std::optional<HttpResponse> {
        const std::string* host = req.sole_header("Host");
        if (host && rule(*host, port)) return std::nullopt;
        return refuse(req);
    };
}

Router::Guard one_header_guard(std::string name, Refuse refuse) {
    return [name = std::move(name), refuse = std::move(refuse)](const HttpRequest& req) -> std::optional<HttpResponse> {
        // A missing header passes; refusing its absence is left to other checks.
        if (req.header(name) && !req.sole_header(name)) return refuse(req);
        return std::nullopt;
    };
}

Router::Guard own_origin_guard(HostRule names_this_server, std::uint16_t port, Refuse refuse) {
    return [rule = std::move(names_this_server), port, refuse = std::move(refuse)](
               const HttpRequest& req) -> std::optional<HttpResponse> {
        const std::string* origin = req.header("Origin");
        if (!origin) return std::nullopt;
        // The page's address equal to the one the request names is not enough: a page of
        // a rebound name names that name in both.
        const std::string* host = req.sole_header("Host");
        // With several Origin headers, header() found the first but sole_header() gives null, so
        // the request is refused rather than judged by one of them.
        if (host && req.sole_header("Origin") && is_own_origin(*origin, *host) && rule(*host, port)) return std::nullopt;
        return refuse(req);
    };
}

}  // namespace bnk::net
