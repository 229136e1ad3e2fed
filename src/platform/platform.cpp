#include "platform/platform.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/sim/sim_platform.hpp"

namespace bnk::platform {

std::string_view kind_name(Kind k) { return k == Kind::Sim ? "sim" : "linux"; }

Choice choose_kind(std::optional<std::string_view> env_value,
                   const std::function<bool()>& sound_server_answers) {
    std::string prefix;
    if (env_value && !env_value->empty()) {
        if (*env_value == "sim") return {Kind::Sim, "platform: sim (BRANNOCK_PLATFORM=sim)"};
        if (*env_value == "linux") return {Kind::Linux, "platform: linux (BRANNOCK_PLATFORM=linux)"};
        prefix = "platform: unknown BRANNOCK_PLATFORM value \"" + std::string(*env_value) + "\"; ";
    } else {
        prefix = "platform: ";
    }
    if (sound_server_answers && sound_server_answers()) {
        return {Kind::Linux, prefix + "linux (a sound server answers)"};
    }
    return {Kind::Sim, prefix + "sim (no sound server answers)"};
}

bool sound_server_reachable() {
    namespace fs = std::filesystem;
    std::string socket_path;
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server) {
        std::string_view s(server);
        if (s.starts_with("unix:")) s.remove_prefix(5);
        if (!s.starts_with("/")) return true;  // a network server: let the backend try it
        socket_path = std::string(s);
    } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        socket_path = std::string(rt) + "/pulse/native";
    } else {
        socket_path = "/run/user/" + std::to_string(::getuid()) + "/pulse/native";
    }
    std::error_code ec;
    if (!fs::exists(socket_path, ec)) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof(addr.sun_path)) {
        ::close(fd);
        return false;
    }
    std::copy(socket_path.begin(), socket_path.end(), addr.sun_path);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace bnk::platform
