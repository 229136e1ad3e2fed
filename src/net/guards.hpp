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
// A page of the address a request names: "http://" and its Host, in any letter case; the
// two loopback names of one port count as one address.
bool is_own_origin(std::string_view origin, std::string_view host);

// The value of one cookie of a Cookie header.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

// Whether a Host value ("<name>:<port>" as a request sent it) names this server, which
// listens on `port`. names_loopback_host is the rule of a server on the loopback address.
using HostRule = std::function<bool(std::string_view host, std::uint16_t port)>;

// Requests whose one Host does not name this server get `refuse` (so do those with no
// Host or several): a page elsewhere that points its own name here (DNS rebinding)
// names its name, not this server's.
Router::Guard own_host_guard(HostRule names_this_server, std::uint16_t port, Refuse refuse);
// Requests with more than one header of that name get `refuse`: the checks behind it
// read the one address or the one token a request carries.
Router::Guard one_header_guard(std::string name, Refuse refuse);
// Requests sent by a page of another site get `refuse`; those without an Origin (not
// sent by a page) pass, and so do those from a page of the address they name
// (is_own_origin) when that address names this server.
Router::Guard own_origin_guard(HostRule names_this_server, std::uint16_t port, Refuse refuse);

}  // namespace bnk::net
