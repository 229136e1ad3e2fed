#include "remote/mod.hpp"

#include "remote/auth.hpp"
#include "settings/mod.hpp"

namespace bnk::remote {

std::shared_ptr<RemoteState> make_remote_state(std::shared_ptr<ApiContext> context,
                                               std::shared_ptr<settings::SettingsState> settings) {
    auto state = std::make_shared<RemoteState>();
    const auto stored = settings ? settings->snapshot().remoteToken : std::nullopt;
    state->hub = ApiHub::create(std::move(context), token_from_setting(stored), "remote");
    state->settings = std::move(settings);
    return state;
}

}  // namespace bnk::remote
