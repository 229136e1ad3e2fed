/*
 * Gives a plug-in's editor a host window to live in and keeps the two in step. The slot's
 * editor_open, window, width and height are the shared record: opening fills them in,
 * destroy_window resets them, and the pump uses them to match window reports to slots. An editor
 * can be closed by a request, by the user or by the plug-in itself; the last two write
 * "editorClosed". Where the host does the closing, the plug-in's view goes before the window that
 * holds it.
 */
#include "plugins/host/editor.hpp"

#include "platform/editor_windows.hpp"

#include <nlohmann/json.hpp>

namespace bnk::plugins::host {

using nlohmann::json;

namespace {

// "owner", "x" and "y" count only as integers in the signed 64-bit range.
std::optional<std::int64_t> read_i64(const json& req, const char* field) {
    auto it = req.find(field);
    if (it == req.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

// Keeps the low 32 bits and reads them as signed: -5 stays -5, and 4294967295 becomes -1.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xFFFFFFFF)); }

// Null when no open editor has this window, for example because it was destroyed earlier in the
// same pump.
HostSlot* open_slot_with(HostRack& rack, std::uint64_t window) {
    for (auto& s : rack.slots) {
        if (s->editor_open && s->window == window) return s.get();
    }
    return nullptr;
}

// Does not call the plug-in, so its view must be closed beforehand. With no window left, it just
// resets the fields.
void destroy_window(HostRack& rack, HostSlot& slot) {
    if (rack.windows && slot.window != 0) rack.windows->destroy(slot.window);
    slot.window = 0;
    slot.editor_open = false;
    slot.width = 0;
    slot.height = 0;
}

}  // namespace

Result<json> editor_request(HostRack& rack, const json& req) {
    auto key_it = req.find("key");
    if (key_it == req.end() ||
        !(key_it->is_number_unsigned() || (key_it->is_number_integer() && key_it->get<std::int64_t>() >= 0)))
        return fail("missing \"key\"");
    const auto key = static_cast<std::uint32_t>(key_it->get<std::uint64_t>() & 0xFFFFFFFFu);
    HostSlot* s = rack.find(key);
    if (!s) return fail("no plugin in slot " + std::to_string(key));
    // Opening is the default: a missing "open", or one that is not a boolean, counts as true.
    bool open = true;
    if (auto it = req.find("open"); it != req.end() && it->is_boolean()) open = it->get<bool>();
    if (!open) {
        close_editor_window(rack, *s);
        return json{{"open", false}};
    }
    // A second open request creates nothing; it raises the window and answers with the stored
    // size.
    if (s->editor_open) {
        if (rack.windows) rack.windows->raise(s->window);
        return json{{"height", s->height}, {"open", true}, {"width", s->width}};
    }
    if (!s->has_editor) return fail(s->name + " has no window of its own; use the parameter list");
    // The window system is opened for the first editor and kept in the rack for later ones. After
    // a failure rack.windows stays null, so the next request tries again.
    if (!rack.windows) {
        auto opened = platform::open_x11_editor_windows();
        if (!opened) return fail("could not create the plugin window (" + opened.error() + ")");
        rack.windows = std::move(*opened);
    }
    platform::EditorWindowOptions options;
    options.title = s->name + " - Brannock";
    const auto x = read_i64(req, "x");
    const auto y = read_i64(req, "y");
    // The position counts only if both coordinates are given.
    if (x && y) options.at = std::pair{low32(*x), low32(*y)};
    if (auto owner = read_i64(req, "owner")) options.owner = static_cast<std::uint64_t>(*owner);
    auto window = rack.windows->create(options);
    if (!window) return fail("could not create the plugin window (" + window.error() + ")");
    rack.mark(key);
    // The window id travels as a pointer-sized number; it is not an address and must not be
    // dereferenced.
    auto size = s->unit->open_editor(reinterpret_cast<void*>(static_cast<std::uintptr_t>(*window)));
    rack.unmark();
    // The slot's fields are still untouched here, so destroying the window is all the undoing
    // needed.
    if (!size) {
        rack.windows->destroy(*window);
        return fail(size.error());
    }
    // The size is known only once the plug-in has opened its view, hence the resize after
    // creation.
    rack.windows->set_client_size(*window, size->first, size->second);
    s->editor_open = true;
    s->window = *window;
    s->width = size->first;
    s->height = size->second;
    return json{{"height", s->height}, {"open", true}, {"width", s->width}};
}

void pump_editor_windows(HostRack& rack) {
    if (!rack.windows) return;
    std::vector<std::uint64_t> closed;
    std::vector<platform::ResizedWindow> resized;
    rack.windows->collect(closed, resized);
    for (std::uint64_t w : closed) {
        HostSlot* s = open_slot_with(rack, w);
        if (!s) continue;
        s->editor_open = false;
        s->unit->close_editor();
        destroy_window(rack, *s);
        rack.emit(json{{"event", "editorClosed"}, {"key", s->key}});
    }
    // Runs after the closed windows, so a window in both lists is no longer found here.
    for (const auto& r : resized) {
        HostSlot* s = open_slot_with(rack, r.window);
        // A size the host set itself is already stored in the slot. Skipping it keeps the plug-in
        // from being told of its own resize.
        if (!s || (s->width == r.width && s->height == r.height)) continue;
        s->width = r.width;
        s->height = r.height;
        s->unit->resize_editor(r.width, r.height);
    }
}

void editor_closed_by_plugin(HostRack& rack, HostSlot& slot) {
    // The plug-in has closed its view already: only the host window goes.
    if (slot.editor_open) destroy_window(rack, slot);
    slot.editor_open = false;
    rack.emit(json{{"event", "editorClosed"}, {"key", slot.key}});
}

void editor_resized_by_plugin(HostRack& rack, HostSlot& slot, std::uint32_t width, std::uint32_t height) {
    // A size asked for while no editor is open is dropped; opening takes its size from
    // open_editor.
    if (!slot.editor_open) return;
    slot.width = width;
    slot.height = height;
    if (rack.windows) rack.windows->set_client_size(slot.window, width, height);
}

// Harmless on a slot whose editor is closed: neither the plug-in nor the window system is called.
void close_editor_window(HostRack& rack, HostSlot& slot) {
    if (slot.editor_open) {
        slot.unit->close_editor();
        destroy_window(rack, slot);
    }
    slot.editor_open = false;
}

}  // namespace bnk::plugins::host
