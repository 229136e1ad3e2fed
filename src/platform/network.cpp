/*
 * Lists adapter addresses and IPv4 default routes, either from the running system or from scripted
 * data. network_of is the entry point: it asks sim_network for the platform's scripted network and
 * falls back to one shared Linux reader. Scripted networks sit in a process-wide list, one per
 * live sim platform, and each has its own lock.
 */
#include "platform/network.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/platform.hpp"

namespace bnk::platform {

std::expected<std::vector<AdapterAddress>, std::string> LinuxNetworkInfo::adapter_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(std::string(std::strerror(errno)));
    std::vector<AdapterAddress> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs may list an interface without an address.
        if (!i->ifa_addr) continue;
        AdapterAddress a;
        a.adapter = i->ifa_name ? i->ifa_name : "";
        a.if_index = i->ifa_name ? ::if_nametoindex(i->ifa_name) : 0;
        if (i->ifa_addr->sa_family == AF_INET) {
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            a.v6 = true;
            std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
        } else {
            // Other families, such as link-layer entries, are dropped.
            continue;
        }
        out.push_back(std::move(a));
    }
    ::freeifaddrs(list);
    return out;
}

std::expected<std::vector<std::uint32_t>, std::string> LinuxNetworkInfo::default_route_interfaces() {
    // Iface Destination Gateway Flags ... Mask, hexadecimal, one route a line.
    std::ifstream in("/proc/net/route");
    if (!in) return std::unexpected(std::string("the routing table cannot be read"));
    std::string line;
    // Discards the column headings.
    std::getline(in, line);
    std::vector<std::uint32_t> out;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
        if (dest != "00000000" || mask != "00000000") continue;
        // Index 0 means the name is not a current interface, so the route is left out. Two default
        // routes on one interface give its index twice.
        if (const unsigned idx = ::if_nametoindex(iface.c_str())) out.push_back(idx);
    }
    return out;
}

std::expected<std::vector<AdapterAddress>, std::string> SimNetworkInfo::adapter_addresses() {
    std::lock_guard g(m_);
    // An empty text stands for no failure, so set_failure("") makes the lookups answer with data
    // again.
    if (!failure_.empty()) return std::unexpected(failure_);
    return addresses_;
}

std::expected<std::vector<std::uint32_t>, std::string> SimNetworkInfo::default_route_interfaces() {
    std::lock_guard g(m_);
    if (!failure_.empty()) return std::unexpected(failure_);
    return routes_;
}

void SimNetworkInfo::add_ipv4(std::string adapter, std::uint32_t if_index, std::uint8_t a, std::uint8_t b,
                              std::uint8_t c, std::uint8_t d) {
    AdapterAddress e;
    e.adapter = std::move(adapter);
    e.if_index = if_index;
    e.bytes[0] = a, e.bytes[1] = b, e.bytes[2] = c, e.bytes[3] = d;
    std::lock_guard g(m_);
    addresses_.push_back(std::move(e));
}

void SimNetworkInfo::add_default_route(std::uint32_t if_index) {
    std::lock_guard g(m_);
    routes_.push_back(if_index);
}

void SimNetworkInfo::clear() {
    std::lock_guard g(m_);
    addresses_.clear();
    routes_.clear();
    failure_.clear();
}

void SimNetworkInfo::set_failure(std::string error) {
    std::lock_guard g(m_);
    failure_ = std::move(error);
}

namespace {
struct SimEntry {
    // Weak, so the list does not keep a platform alive.
    std::weak_ptr<Platform> owner;
    const Platform* key = nullptr;
    std::shared_ptr<SimNetworkInfo> network;
};
// Guards g_sim. It is taken before a network's own lock, as when sim_network fills a new one.
std::mutex g_sim_m;
std::vector<SimEntry> g_sim;
}  // namespace

SimNetworkInfo* sim_network(const std::shared_ptr<Platform>& platform) {
    if (!platform || platform->kind() != Kind::Sim) return nullptr;
    std::lock_guard g(g_sim_m);
    // Dropping dead entries before the search keeps an old key from matching a new platform at the
    // same address.
    std::erase_if(g_sim, [](const SimEntry& e) { return e.owner.expired(); });
    for (auto& e : g_sim)
        if (e.key == platform.get()) return e.network.get();
    auto net = std::make_shared<SimNetworkInfo>();
    // A loopback adapter and a home Wi-Fi adapter holding the default route.
    net->add_ipv4("Loopback", 1, 127, 0, 0, 1);
    net->add_ipv4("Wi-Fi", 2, 192, 168, 1, 20);
    net->add_default_route(2);
    g_sim.push_back({platform, platform.get(), net});
    // The pointer survives growth of the list, because the entry holds the network by shared_ptr.
    // It is valid while the platform lives; a later call drops the entry after that.
    return g_sim.back().network.get();
}

NetworkInfo& network_of(const std::shared_ptr<Platform>& platform) {
    if (SimNetworkInfo* s = sim_network(platform)) return *s;
    // Also used for a null platform, for which sim_network returns null.
    static LinuxNetworkInfo linux_network;
    return linux_network;
}

}  // namespace bnk::platform
