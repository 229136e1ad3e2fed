#pragma once
// The phone remote's module state: its hub (label "remote") with the stored token, the
// settings, the server slot, the last bind error and the address it binds.
#include <memory>

#include "remote/server.hpp"

namespace bnk::remote {

struct RemoteState : ServerModule {
    SocketAddr bind_address = SocketAddr::v4(0, 0, 0, 0, 0);
};

// The hub takes the saved remoteToken when it is 64 hexadecimal characters, else a
// fresh token (saved when the server first starts).
std::shared_ptr<RemoteState> make_remote_state(std::shared_ptr<ApiContext> context,
                                               std::shared_ptr<settings::SettingsState> settings);

}  // namespace bnk::remote
