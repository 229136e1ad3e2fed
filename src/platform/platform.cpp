/*
 * Settles whether the program runs on the simulated or the real machine, and gives the base class
 * those facilities that depend only on that kind. The choice gets the environment value and the
 * sound-server test as arguments and reads neither itself. Credentials and elevation are built
 * together on the first request for either, then shared by later callers.
 */
#include "platform/platform.hpp"

#include <chrono>

#include "platform/credentials.hpp"
#include "platform/elevation.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_voices.hpp"
#include "platform/voices.hpp"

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
    // Asked only when the variable has not settled the matter, because the test may wait on a
    // server; an empty function counts as no answer. With the value "foo" and no server the reason
    // ends in "foo"; sim (no sound server answers).
    if (sound_server_answers && sound_server_answers()) {
        return {Kind::Linux, prefix + "linux (a sound server answers)"};
    }
    return {Kind::Sim, prefix + "sim (no sound server answers)"};
}

std::shared_ptr<SpeechVoices> Platform::voices() {
    if (kind() == Kind::Sim) return sim::sim_voices();
    return espeak_voices();
}

void Platform::make_facilities() {
    // Callers racing for the first use wait here until both pointers are set. kind() is virtual,
    // so the base constructor could not make this choice.
    std::call_once(facilities_once_, [this] {
        if (kind() == Kind::Sim) {
            credentials_ = std::make_shared<Credentials>(std::make_shared<SimCredentialBackend>());
            elevation_ = std::make_shared<SimElevation>();
        } else {
            credentials_ = std::make_shared<Credentials>(secret_service_backend());
            elevation_ = std::make_shared<LinuxElevation>();
        }
    });
}

Credentials& Platform::credentials() { return *credentials_ptr(); }

std::shared_ptr<Credentials> Platform::credentials_ptr() {
    make_facilities();
    return credentials_;
}

Elevation& Platform::elevation() { return *elevation_ptr(); }

std::shared_ptr<Elevation> Platform::elevation_ptr() {
    make_facilities();
    return elevation_;
}

bool sound_server_reachable() {
    // A real client handshake: a stale socket, a server that hangs or one found through
    // the client library's own configuration all count as they will for the backend.
    return pulse::pulse_server_answers(std::chrono::milliseconds(1500));
}

}  // namespace bnk::platform
