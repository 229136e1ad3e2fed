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

// Whether a request's Host ("<name>:<port>") names this machine as a phone reaches the
// remote listening on `port`: one of the machine's addresses (its loopback ones
// included), "localhost", or its host name `host_name` (also with ".local"), in any
// letter case, with that port (left out only when it is 80). A name that some other
// site points here (DNS rebinding) is none of these.
bool names_this_machine(std::string_view host, std::uint16_t port, platform::NetworkInfo& net,
                        std::string_view host_name);
// The system's host name; empty when it cannot be read.
std::string this_host_name();

// The QR code of `text` as an SVG document (level M, smallest version, quiet zone 4,
// modules of ceil(220 / (n + 8)) pixels); none when the text does not fit.
std::optional<std::string> qr_svg(std::string_view text);

}  // namespace bnk::remote
