#pragma once
// The editor windows of a rack: the "editor" request, the pump's window steps and the
// handling of a plug-in closing or resizing its own editor. Main thread only.
#include "plugins/host/rack.hpp"

#include <nlohmann/json_fwd.hpp>

namespace bnk::plugins::host {

Result<nlohmann::json> editor_request(HostRack& rack, const nlohmann::json& request);

// The first two pump steps: windows the user closed, then windows whose size changed.
void pump_editor_windows(HostRack& rack);

// A plug-in closed its own editor: the host window goes, "editorClosed" is written.
void editor_closed_by_plugin(HostRack& rack, HostSlot& slot);
// A plug-in asked for another editor size: the host window follows.
void editor_resized_by_plugin(HostRack& rack, HostSlot& slot, std::uint32_t width, std::uint32_t height);

// Closes a slot's editor and destroys its window, without an event (setRack, shutdown).
void close_editor_window(HostRack& rack, HostSlot& slot);

}  // namespace bnk::plugins::host
