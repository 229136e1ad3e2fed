#pragma once
// The lights' one way out to the network: a shared UDP socket, a blocking HTTP client
// (1.5 s per request, no redirects) and the multicast query of the Govee scan. A test
// double can stand in for it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lights/settings.hpp"
#include "result.hpp"

namespace bnk::lights {

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::string text() const { return socket_text(ip, port); }
};

class LightsNetwork {
public:
    virtual ~LightsNetwork() = default;
    virtual Status send_udp(const SocketAddress& to, std::string_view payload) = 0;
    virtual Result<std::string> http_json(std::string_view method, const std::string& url,
                                          const std::optional<std::string>& body) = 0;
    virtual Result<std::vector<std::pair<SocketAddress, std::string>>> multicast_query(
        const SocketAddress& group, std::uint16_t local_port, std::string_view payload,
        std::chrono::milliseconds listen) = 0;
    virtual bool udp_open() = 0;
    virtual void close() = 0;
};

// Real sockets and libcurl.
std::shared_ptr<LightsNetwork> make_lights_network();

// The standard reason phrase of an HTTP status code, none when it has none.
std::optional<std::string_view> http_reason(long code);

}  // namespace bnk::lights
