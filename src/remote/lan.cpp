/*
 * Turns the platform's adapter list and default routes into dotted IPv4 addresses a phone can
 * open, decides whether a Host value names this machine, and draws a text as a QR code in SVG.
 * lan_addresses sets the order of the addresses, and the status built in mod.cpp takes its first
 * URL, and so the QR code, from that order. Nothing is cached: adapters and routes are asked for
 * again on each call that needs them.
 */
#include "remote/lan.hpp"

#include <qrcodegen/qrcodegen.hpp>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <exception>

#include "net/address.hpp"
#include "net/http.hpp"

namespace bnk::remote {

bool is_private_ipv4(const platform::AdapterAddress& a) {
    if (a.v6) return false;
    const auto& b = a.bytes;
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

bool is_link_local_ipv4(const platform::AdapterAddress& a) { return !a.v6 && a.bytes[0] == 169 && a.bytes[1] == 254; }

std::string dotted(const platform::AdapterAddress& a) {
    return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." + std::to_string(a.bytes[2]) + "." +
           std::to_string(a.bytes[3]);
}

std::optional<platform::AdapterAddress> primary_ipv4_address(platform::NetworkInfo& net) {
    auto routes = net.default_route_interfaces();
    if (!routes || routes->empty()) return std::nullopt;
    auto addresses = net.adapter_addresses();
    if (!addresses) return std::nullopt;
    // The adapter list sets the order here, not the route list. The address may be a public one,
    // so lan_addresses tests it again before offering it.
    for (const auto& a : *addresses)
        if (!a.v6 && std::ranges::find(*routes, a.if_index) != routes->end()) return a;
    return std::nullopt;
}

std::vector<std::string> lan_addresses(platform::NetworkInfo& net) {
    std::vector<platform::AdapterAddress> v4;
    if (auto all = net.adapter_addresses())
        for (const auto& a : *all)
            if (!a.v6) v4.push_back(a);
    std::vector<std::string> out;
    auto add = [&out](const platform::AdapterAddress& a) {
        std::string text = dotted(a);
        if (std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
    };
    if (auto primary = primary_ipv4_address(net); primary && is_private_ipv4(*primary)) add(*primary);
    for (const auto& a : v4)
        if (is_private_ipv4(a)) add(a);
    for (const auto& a : v4)
        if (is_link_local_ipv4(a)) add(a);
    return out;
}

bool names_this_machine(std::string_view host, std::uint16_t port, platform::NetworkInfo& net,
                        std::string_view host_name) {
    // "<name>:<port>", "[<IPv6>]:<port>", or either without the port.
    std::string_view name = host, port_text;
    bool bracketed = false;
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        // After the bracket comes either nothing or a colon with text behind it: "[::1]" passes,
        // "[::1]:" and "[::1]80" do not.
        if (!rest.empty() && (rest.front() != ':' || rest.size() == 1)) return false;
        if (!rest.empty()) port_text = rest.substr(1);
        bracketed = true;
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        port_text = host.substr(colon + 1);
        if (port_text.empty()) return false;
    }
    if (name.empty()) return false;
    // The port as a browser writes it: digits without a leading zero.
    if (port_text.empty() ? port != 80 : port_text != std::to_string(port)) return false;
    if (auto ip = net::SocketAddr::parse(name, port)) {
        if (ip->v6 != bracketed) return false;
        if (net::is_loopback_peer(*ip)) return true;
        auto addresses = net.adapter_addresses();
        if (!addresses) return false;
        return std::ranges::any_of(*addresses, [&](const platform::AdapterAddress& a) {
            return a.v6 == ip->v6 && std::equal(ip->bytes.begin(), ip->bytes.begin() + (a.v6 ? 16 : 4), a.bytes.begin());
        });
    }
    if (bracketed) return false;
    if (net::iequals(name, "localhost")) return true;
    // With an empty host name the test below would accept a bare ".local".
    if (host_name.empty()) return false;
    constexpr std::string_view kMdns = ".local";
    return net::iequals(name, host_name) ||
           (name.size() == host_name.size() + kMdns.size() && net::iequals(name.substr(0, host_name.size()), host_name) &&
            net::iequals(name.substr(host_name.size()), kMdns));
}

std::string this_host_name() {
    // One byte more than gethostname is told about, and zeroed, so a name cut to the buffer still
    // ends in a null.
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

std::optional<std::string> qr_svg(std::string_view text) {
    using qrcodegen::QrCode;
    std::optional<QrCode> qr;
    // The encoder throws when the text does not fit even version 40; that becomes an empty result.
    try {
        const auto segments = qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
        // No boosting of the level: the code is M at the smallest version that holds it.
        qr.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const int n = qr->getSize();
    const int quiet = 4;
    // Division rounded up: n = 29 gives 37 modules with the margin, (220 + 36) / 37 = 6 pixels
    // each and a 222 pixel image.
    const int m = std::max(1, (220 + (n + 2 * quiet) - 1) / (n + 2 * quiet));
    const int px = (n + 2 * quiet) * m;
    const std::string size = std::to_string(px);
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size + "\" viewBox=\"0 0 " +
           size + " " + size + "\" shape-rendering=\"crispEdges\">";
    svg += "<rect width=\"" + size + "\" height=\"" + size + "\" fill=\"#ffffff\"/>";
    svg += "<path fill=\"#0d1b2a\" d=\"";
    const std::string side = std::to_string(m);
    // One closed square per dark module, shifted by the margin: module (0, 0) at 6 pixels is "M24
    // 24h6v6h-6z".
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (qr->getModule(x, y))
                svg += "M" + std::to_string((x + quiet) * m) + " " + std::to_string((y + quiet) * m) + "h" + side +
                       "v" + side + "h-" + side + "z";
    svg += "\"/></svg>\n";
    return svg;
}

}  // namespace bnk::remote
