#include "remote/lan.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <exception>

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

std::optional<std::string> qr_svg(std::string_view text) {
    using qrcodegen::QrCode;
    std::optional<QrCode> qr;
    try {
        const auto segments = qrcodegen::QrSegment::makeSegments(std::string(text).c_str());
        // No boosting of the level: the code is M at the smallest version that holds it.
        qr.emplace(QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const int n = qr->getSize();
    const int quiet = 4;
    const int m = std::max(1, (220 + (n + 2 * quiet) - 1) / (n + 2 * quiet));
    const int px = (n + 2 * quiet) * m;
    const std::string size = std::to_string(px);
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size + "\" viewBox=\"0 0 " +
           size + " " + size + "\" shape-rendering=\"crispEdges\">";
    svg += "<rect width=\"" + size + "\" height=\"" + size + "\" fill=\"#ffffff\"/>";
    svg += "<path fill=\"#0d1b2a\" d=\"";
    const std::string side = std::to_string(m);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            if (qr->getModule(x, y))
                svg += "M" + std::to_string((x + quiet) * m) + " " + std::to_string((y + quiet) * m) + "h" + side +
                       "v" + side + "h-" + side + "z";
    svg += "\"/></svg>\n";
    return svg;
}

}  // namespace bnk::remote
