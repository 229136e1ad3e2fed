#include "device/api.hpp"

#include <nlohmann/json.hpp>

#include "device/files.hpp"
#include "device/manager.hpp"
#include "json/writer.hpp"
#include "settings_files/paths.hpp"
#include "shell/api_parts.hpp"

namespace bnk::device {

using nlohmann::json;

json device_state_value(const MicState& s) {
    bnk::json::TreeWriter w(bnk::json::F32Tree::AsText);
    write_json(w, s);
    return w.take();
}

void publish_api_parts(const std::shared_ptr<DeviceManager>& dm) {
    if (!dm) return;
    // The tree its compact text would parse to, built without the text.
    shell::set_state_part("device", shell::weak_part(dm, [](DeviceManager& d) -> std::optional<json> {
        return device_state_value(device_state_snapshot(d));
    }));
    shell::set_state_part("profiles", []() -> std::optional<json> {
        auto dir = settings::app_data_dir();
        if (!dir) return json::array();
        auto list = list_device_profiles(*dir / "profiles");
        if (!list) return json::array();
        return profile_summaries(*list);
    });
}

}  // namespace bnk::device
