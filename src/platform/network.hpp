#pragma once
// The machine's network adapters and its IPv4 default routes, as the phone remote needs
// them to offer addresses. Linux reads getifaddrs and the kernel's route table; the sim
// machine scripts both.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace bnk::platform {

struct AdapterAddress {
    std::string adapter;    // the adapter's name
    std::uint32_t if_index = 0;
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four
};

class NetworkInfo {
public:
    virtual ~NetworkInfo() = default;
    // Every unicast address of every adapter, in the system's order; an error text when
    // the list cannot be read.
    virtual std::expected<std::vector<AdapterAddress>, std::string> adapter_addresses() = 0;
    // The interface index of every IPv4 route to 0.0.0.0/0, in table order.
    virtual std::expected<std::vector<std::uint32_t>, std::string> default_route_interfaces() = 0;
};

class LinuxNetworkInfo final : public NetworkInfo {
public:
    std::expected<std::vector<AdapterAddress>, std::string> adapter_addresses() override;
    std::expected<std::vector<std::uint32_t>, std::string> default_route_interfaces() override;
};

class SimNetworkInfo final : public NetworkInfo {
public:
    std::expected<std::vector<AdapterAddress>, std::string> adapter_addresses() override;
    std::expected<std::vector<std::uint32_t>, std::string> default_route_interfaces() override;

    // Scripting. An IPv4 address on an adapter (index `if_index`), in call order.
    void add_ipv4(std::string adapter, std::uint32_t if_index, std::uint8_t a, std::uint8_t b, std::uint8_t c,
                  std::uint8_t d);
    void add_default_route(std::uint32_t if_index);
    void clear();
    // The lookups answer this error instead.
    void set_failure(std::string error);

private:
    mutable std::mutex m_;
    std::vector<AdapterAddress> addresses_;
    std::vector<std::uint32_t> routes_;
    std::string failure_;
};

class Platform;
// The sim machine's scripted network (made on first use, with one private adapter on
// the default route), else the Linux one.
NetworkInfo& network_of(const std::shared_ptr<Platform>& platform);
SimNetworkInfo* sim_network(const std::shared_ptr<Platform>& platform);

}  // namespace bnk::platform
