/*
 * Turns numeric IP text into address records and back, and sorts peers into loopback or local
 * network by testing raw address bytes. The `v6` flag decides how `bytes` is read, so the
 * classifiers branch on it before testing anything. IPv4-mapped addresses go through the same byte
 * tests as plain IPv4, and PeerRule pairs one such test with its wording.
 */
#include "net/address.hpp"

#include <arpa/inet.h>

namespace bnk::net {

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
    // Second byte 16 to 31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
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
    // The embedded IPv4 address is the last four of the 16 bytes.
    if (v4_mapped(a)) return private_v4(a.bytes.data() + 12);
    if (v6_loopback(a)) return true;
    if ((a.bytes[0] & 0xFE) == 0xFC) return true;
    // The top two bits of the second byte must be 10, so fe80 to febf match and fec0 does not.
    return a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80;
}

bool is_loopback_peer(const SocketAddr& a) {
    if (!a.v6) return a.bytes[0] == 127;
    if (v4_mapped(a)) return a.bytes[12] == 127;
    return v6_loopback(a);
}

bool peer_in_class(const SocketAddr& a, PeerClass c) {
    return c == PeerClass::Loopback ? is_loopback_peer(a) : is_private_lan_ip(a);
}

PeerRule PeerRule::of(PeerClass c) {
    // `c` is captured by value because the rule outlives this call; the words are literals, so the
    // view stays valid.
    return PeerRule{[c](const SocketAddr& a) { return peer_in_class(a, c); },
                    c == PeerClass::Loopback ? "this machine" : "a local network address"};
}

}  // namespace bnk::net
