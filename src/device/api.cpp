#include "device/api.hpp"

#include <nlohmann/json.hpp>

#include "device/files.hpp"
#include "device/manager.hpp"
#include "settings_files/paths.hpp"
#include "shell/api_parts.hpp"

namespace bnk::device {

using nlohmann::json;

void publish_api_parts(const std::shared_ptr<DeviceManager>& dm) {
    if (!dm) return;
    shell::set_state_part("device", shell::weak_part(dm, [](DeviceManager& d) -> std::optional<json> {
        auto v = json::parse(device_state_snapshot(d).to_json_compact(), nullptr, false);
        if (v.is_discarded()) return std::nullopt;
        return v;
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
