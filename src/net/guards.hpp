#pragma once
// The checks a server puts in front of its routes: who the peer is, which address the
// request names (Host), which page sent it (Origin) and whether it holds the token.
// Each server composes them with its own refusal texts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace bnk::net {

using Refuse = std::function<HttpResponse(const HttpRequest&)>;

// Equal lengths and equal bytes; every byte is looked at whatever the first difference.
bool same_secret(std::string_view a, std::string_view b);

// "127.0.0.1:<port>" or "localhost:<port>" (the name in any letter case): a request for
// this server by its own address, not through a name that a page elsewhere points here.
bool names_loopback_host(std::string_view host, std::uint16_t port);
// "http://127.0.0.1:<port>" or "http://localhost:<port>": a page of this server.
bool is_loopback_origin(std::string_view origin, std::uint16_t port);

// The value of one cookie of a Cookie header.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// Requests whose Host does not name the server's own loopback address get `refuse`.
// The port is read per request (it is known once the server listens).
Router::Guard own_host_guard(std::shared_ptr<const std::atomic<std::uint16_t>> port, Refuse refuse);
// Requests sent by a page of another site get `refuse`; those without an Origin (not
// sent by a page) and those from this server's own pages pass.
Router::Guard own_origin_guard(std::shared_ptr<const std::atomic<std::uint16_t>> port, Refuse refuse);

}  // namespace bnk::net
