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
    // Numbers as its compact text reads back: the tree that text would parse to, built
    // without the text, or its text written into the state's without a tree.
    shell::set_state_part_writer("device", [weak = std::weak_ptr<DeviceManager>(dm)](bnk::json::Writer* text,
                                                                                    bnk::json::TreeWriter* tree) {
        auto d = weak.lock();
        if (!d) return false;
        const MicState s = device_state_snapshot(*d);
        if (!text) {
            tree->value(device_state_value(s));
            return true;
        }
        const bnk::json::TreeFloats as_text(*text, bnk::json::F32Tree::AsText);
        write_json(*text, s);
        return true;
    });
    shell::set_state_part("profiles", []() -> std::optional<json> {
        auto dir = settings::app_data_dir();
        if (!dir) return json::array();
        auto list = list_device_profiles(*dir / "profiles");
        if (!list) return json::array();
        return profile_summaries(*list);
    });
}

}  // namespace bnk::device
