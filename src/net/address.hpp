#pragma once
// Socket addresses as plain records, and the peer classes a server can admit: this
// machine, or the local network.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bnk::net {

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
    // The same host, whatever the port.
    bool same_host(const SocketAddr& o) const { return v6 == o.v6 && bytes == o.bytes; }
    bool operator==(const SocketAddr&) const = default;
};

// Local network: 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, ::1, fc00::/7,
// fe80::/10, and IPv4-mapped addresses by the IPv4 rules.
bool is_private_lan_ip(const SocketAddr& a);
// This machine: 127/8, ::1, or ::ffff:127.x.x.x.
bool is_loopback_peer(const SocketAddr& a);

// Which peers a server answers at all; others are dropped as they connect.
enum class PeerClass { Loopback, PrivateNetwork };
bool peer_in_class(const SocketAddr& a, PeerClass c);

struct PeerRule {
    std::function<bool(const SocketAddr&)> admits;
    // What an admitted peer is, for refusal lines ("a local network address").
    std::string_view words;
    static PeerRule of(PeerClass c);
};

}  // namespace bnk::net
