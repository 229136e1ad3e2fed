/*
 * Receives OSC datagrams on a UDP port and turns them into the program's own actions. One thread
 * runs the loop: on each pass it takes a fresh copy of the settings, opens, keeps or closes its
 * socket to match them, and waits briefly for a datagram. A datagram then passes the sender check,
 * the decoder and the routing before the dispatch hook is called for each message. The outcome is
 * kept in the module's osc_in record under osc_in_m, which is not held while an action runs.
 */
#include "lights/osc_in.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "settings_files/files.hpp"

namespace bnk::lights {

using nlohmann::json;

namespace {

bool ascii_alnum(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c)) return false;
    return true;
}

// Reads a decimal number that fits 32 bits, with one optional leading plus. The limit of 10 digits
// keeps the 64-bit sum from overflowing, and the final comparison refuses the rest: 4294967295
// passes, 4294967296 does not.
std::optional<std::uint32_t> sound_id(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xffffffffull) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// This machine's own IPv4 addresses.
std::vector<in_addr> own_addresses() {
    std::vector<in_addr> out;
    ifaddrs* list = nullptr;
    // Without the list the result is empty, so sender_allowed simply finds no own address to
    // match.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) out.push_back(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    freeifaddrs(list);
    return out;
}

// Whether a sender may drive the program: this PC always; in LAN mode also a LAN
// address that is this PC's own or one of the OSC targets' hosts.
bool sender_allowed(const in_addr& from, const LightsSettings& s) {
    if ((ntohl(from.s_addr) >> 24) == 127) return true;
    if (!s.osc.in.lan) return false;
    IpAddress a;
    a.v4 = from;
    if (!address_on_lan(a)) return false;
    for (const auto& mine : own_addresses())
        if (mine.s_addr == from.s_addr) return true;
    for (const auto& t : s.osc.targets) {
        auto ip = parse_lan_address(t.host);
        // A target whose host does not parse as a LAN address cannot admit a sender.
        if (!ip) continue;
        if (!ip->v6 && ip->v4.s_addr == from.s_addr) return true;
        static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (ip->v6 && std::memcmp(ip->six.s6_addr, mapped, 12) == 0 && std::memcmp(ip->six.s6_addr + 12, &from.s_addr, 4) == 0)
            return true;
    }
    return false;
}

// The open socket with the settings it was opened under, which the loop compares to decide whether
// it can stay. It has no destructor, so the loop closes it on its way out.
struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    bool lan = false;
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

// Reads any argument type as a switch: a non-zero int, a float from 0.5 up, or the words 1, on,
// yes and true in any letter case. Every other text, such as "2", is false.
bool osc_bool(const OscArg& a) {
    if (const auto* i = std::get_if<std::int32_t>(&a)) return *i != 0;
    if (const auto* f = std::get_if<float>(&a)) return *f >= 0.5f;
    if (const auto* s = std::get_if<std::string>(&a)) {
        std::string l = *s;
        for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return l == "1" || l == "on" || l == "yes" || l == "true";
    }
    return std::holds_alternative<OscTrue>(a);
}

// Maps an address to an action name and its arguments without running anything; no result means
// that nothing answers to the message. For example, /brannock/sound/12 with the float 0.0 gives
// action.run with soundId 12 and pressed false.
std::optional<OscRoute> osc_route(const OscMessage& msg) {
    constexpr std::string_view kPrefix = "/brannock/";
    std::string_view a = msg.address;
    if (!a.starts_with(kPrefix)) return std::nullopt;
    const std::string_view rest = a.substr(kPrefix.size());
    const bool has = !msg.args.empty();
    // A message without arguments counts as a press, so a sender that transmits just an address
    // can still trigger an action.
    const bool pressed = has ? osc_bool(msg.args[0]) : true;
    if (rest == "mute") {
        if (!has) return OscRoute{"mute.toggle", json::object()};
        return OscRoute{"mute.set", {{"muted", osc_bool(msg.args[0])}}};
    }
    // A null `on` stands for a message without an argument, as opposed to an explicit true or
    // false.
    if (rest == "lights") return OscRoute{"lights.toggle", {{"on", has ? json(osc_bool(msg.args[0])) : json(nullptr)}}};
    if (rest == "lights/preset") {
        if (!has || !std::holds_alternative<std::string>(msg.args[0])) return std::nullopt;
        return OscRoute{"lights.set", {{"path", "lights.preset"}, {"value", std::get<std::string>(msg.args[0])}}};
    }
    if (rest.starts_with("action/")) {
        const std::string_view name = rest.substr(7);
        if (!ascii_alnum(name)) return std::nullopt;
        return OscRoute{"action.run", {{"action", std::string(name)}, {"pressed", pressed}}};
    }
    if (rest.starts_with("sound/")) {
        auto id = sound_id(rest.substr(6));
        if (!id) return std::nullopt;
        return OscRoute{"action.run", {{"action", "sound"}, {"soundId", *id}, {"pressed", pressed}}};
    }
    return std::nullopt;
}

void osc_in_loop(std::shared_ptr<LightsModule> m) {
    Socket sock;
    char buf[4097];
    while (!m->stopping.load()) {
        // Read before the settings: if they change after the copy is taken, the count has moved on
        // and the idle pause below ends at once instead of sleeping through the change.
        const std::uint64_t since = m->wakes();
        const LightsSettings s = m->settings_snapshot();
        const auto& in = s.osc.in;
        // The socket stays only while the input is enabled with the same port and LAN mode. If the
        // input is off and no socket is open, the block below has nothing to do.
        const bool keep = sock.fd >= 0 && in.enabled && in.port == sock.port && in.lan == sock.lan;
        if (!keep && (sock.fd >= 0 || in.enabled)) {
            sock.close();
            {
                std::lock_guard g(m->osc_in_m);
                m->osc_in.listening.reset();
                if (in.enabled) {
                    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    sockaddr_in addr{};
                    addr.sin_family = AF_INET;
                    addr.sin_port = htons(in.port);
                    // Outside LAN mode the socket is bound to loopback, so datagrams from other
                    // machines do not reach it at all.
                    addr.sin_addr.s_addr = htonl(in.lan ? INADDR_ANY : INADDR_LOOPBACK);
                    int err = fd < 0 ? errno : 0;
                    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                        err = errno;
                        ::close(fd);
                    }
                    if (err == 0) {
                        // Wakes the blocking receive after 250 ms, so the loop notices a stop or
                        // new settings even when nothing arrives.
                        timeval tv{0, 250'000};
                        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                        sock = {fd, in.port, in.lan};
                        m->osc_in.listening = std::string(in.lan ? "0.0.0.0" : "127.0.0.1") + ":" + std::to_string(in.port);
                        m->osc_in.error.reset();
                    } else {
                        m->osc_in.error = "Could not listen on UDP " + std::to_string(in.port) + ": " + settings::errno_text(err);
                    }
                }
            }
            // Called after the block above has released osc_in_m.
            m->publish_state();
        }
        if (sock.fd < 0) {
            // Off, only new settings can change that, and they wake the thread.
            if (!(in.enabled ? m->pause(250) : m->pause(kIdlePauseMs, since))) break;
            continue;
        }
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        const ssize_t n = ::recvfrom(sock.fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &flen);
        // A timeout lands here too and leads to the next pass. MSG_TRUNC reports the real length,
        // so a datagram over 4096 bytes is dropped whole instead of being decoded from its cut-off
        // start.
        if (n < 0 || n > 4096) continue;
        if (!sender_allowed(from.sin_addr, s)) {
            std::lock_guard g(m->osc_in_m);
            ++m->osc_in.ignored;
            continue;
        }
        std::vector<OscMessage> msgs;
        if (!decode_osc_packet(std::string_view(buf, static_cast<std::size_t>(n)), 0, msgs)) {
            // Not acted on, like a message nothing answers to: the count shows it came.
            std::lock_guard g(m->osc_in_m);
            ++m->osc_in.ignored;
            continue;
        }
        // Counted locally and added once after the loop. In a bundle of three messages with one
        // unknown address, `received` grows by 2 and `ignored` by 1; an action that is refused
        // still counts as received.
        std::uint64_t handed = 0, ignored = 0;
        for (const auto& msg : msgs) {
            auto route = osc_route(msg);
            if (!route || !m->dispatch_action) {
                ++ignored;
                continue;
            }
            ++handed;
            // Runs on this thread, so no further datagram is read until the action returns. The
            // lock is taken only afterwards, to record the result.
            auto r = m->dispatch_action(route->action, route->args);
            std::lock_guard g(m->osc_in_m);
            if (r) {
                // The input works again: an earlier refusal is no longer its state.
                m->osc_in.error.reset();
                continue;
            }
            log::info(kLog, "osc in: {} -> {}: {}", bnk::json::excerpt(msg.address), route->action, r.error());
            m->osc_in.error = bnk::json::excerpt(msg.address) + ": " + r.error();
        }
        std::lock_guard g(m->osc_in_m);
        m->osc_in.received += handed;
        m->osc_in.ignored += ignored;
    }
    sock.close();
}

}  // namespace bnk::lights
