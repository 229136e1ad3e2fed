/*
 * Hands the remote layer two operations, one reading the default microphone and one setting it,
 * each answering with the status as a JSON tree.
 */
#include "defaultmic/api.hpp"

#include <nlohmann/json.hpp>

#include "defaultmic/defaultmic.hpp"
#include "platform/platform.hpp"
#include "remote/dispatch.hpp"
#include "shell/app.hpp"

namespace bnk::defaultmic {

using nlohmann::json;

void publish_api_parts(shell::App& app) {
    auto dm = app.try_state<DefaultMicModule>();
    // Nothing is published without a module, so this call has to follow start_module.
    if (!dm || !dm->platform) return;
    auto as_value = [](Result<DefaultMicStatus> s) -> Result<json> {
        if (!s) return fail(s.error());
        return serialize_default_mic_state(*s);
    };
    // The operations must not keep the module alive; once it is gone, lock() gives null and they
    // answer unavailable.
    std::weak_ptr<DefaultMicModule> weak = dm;
    remote::set_default_mic_ops({
        .status = [weak, as_value]() -> Result<json> {
            auto m = weak.lock();
            if (!m) return fail(std::string(remote::unavailable::kDefaultMic));
            return as_value(default_mic_status(m->platform->audio()));
        },
        .set = [weak, as_value](const std::string& target) -> Result<json> {
            auto m = weak.lock();
            if (!m) return fail(std::string(remote::unavailable::kDefaultMic));
            return as_value(set_default_mic(m->platform->audio(), target));
        },
    });
}

}  // namespace bnk::defaultmic
