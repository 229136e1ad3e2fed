#pragma once
// The addresses a phone on the same network can open, and the QR code of the phone URL.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/network.hpp"

namespace bnk::remote {

// 10/8, 172.16/12, 192.168/16.
bool is_private_ipv4(const platform::AdapterAddress& a);
// 169.254/16.
bool is_link_local_ipv4(const platform::AdapterAddress& a);
std::string dotted(const platform::AdapterAddress& a);

// The first IPv4 address of an adapter that holds a default route, in adapter order.
std::optional<platform::AdapterAddress> primary_ipv4_address(platform::NetworkInfo& net);
// The default-route address when private, then the other private addresses, then the
// link-local ones, each once, in adapter order; dotted.
std::vector<std::string> lan_addresses(platform::NetworkInfo& net);

// The QR code of `text` as an SVG document (level M, smallest version, quiet zone 4,
// modules of ceil(220 / (n + 8)) pixels); none when the text does not fit.
std::optional<std::string> qr_svg(std::string_view text);

}  // namespace bnk::remote
