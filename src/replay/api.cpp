/*
 * Registers two status parts and one state part that are computed when asked for. Each callback
 * builds a fresh state from the replay module, so nothing is cached here; without that module in
 * the app, nothing is registered.
 */
#include "replay/api.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "replay/mod.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"

namespace bnk::replay {

using nlohmann::json;

void publish_api_parts(shell::App& app) {
    auto rp = app.try_state<ReplayShared>();
    if (!rp) return;
    shell::set_status_part("replay", shell::weak_part(rp, [](ReplayShared& r) {
        const ReplayState st = r.build_state();
        // Stays null until a saved replay has a path. Only the file name is given, without its
        // folders.
        json last = nullptr;
        if (st.lastSaved && st.lastSaved->path) last = std::filesystem::path(*st.lastSaved->path).filename().string();
        return json{{"active", st.buffer.active},
                    {"seconds", st.buffer.seconds},
                    {"filledS", double(st.buffer.filledS)},
                    {"lastSaved", std::move(last)}};
    }));
    // Gives no value while nothing is being recorded, whereas the replay part has its four members
    // either way.
    shell::set_status_part("recording", shell::weak_part(rp, [](ReplayShared& r) -> std::optional<json> {
        const ReplayState st = r.build_state();
        if (!st.recording) return std::nullopt;
        return json{{"name", st.recording->name},
                    {"folder", st.recording->folder},
                    {"startedAtMs", st.recording->startedAtMs},
                    {"elapsedS", double(st.recording->elapsedS)}};
    }));
    shell::set_state_part("replay", shell::weak_part(rp, [](ReplayShared& r) { return r.build_state().serialize(); }));
}

}  // namespace bnk::replay
