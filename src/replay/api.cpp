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
    std::weak_ptr<ReplayShared> weak = rp;
    shell::set_status_part("replay", [weak]() -> std::optional<json> {
        auto r = weak.lock();
        if (!r) return std::nullopt;
        const ReplayState st = r->build_state();
        json last = nullptr;
        if (st.lastSaved && st.lastSaved->path) last = std::filesystem::path(*st.lastSaved->path).filename().string();
        return json{{"active", st.buffer.active},
                    {"seconds", st.buffer.seconds},
                    {"filledS", double(st.buffer.filledS)},
                    {"lastSaved", std::move(last)}};
    });
    shell::set_status_part("recording", [weak]() -> std::optional<json> {
        auto r = weak.lock();
        if (!r) return std::nullopt;
        const ReplayState st = r->build_state();
        if (!st.recording) return std::nullopt;
        return json{{"name", st.recording->name},
                    {"folder", st.recording->folder},
                    {"startedAtMs", st.recording->startedAtMs},
                    {"elapsedS", double(st.recording->elapsedS)}};
    });
    shell::set_state_part("replay", [weak]() -> std::optional<json> {
        auto r = weak.lock();
        if (!r) return std::nullopt;
        return r->build_state().serialize();
    });
}

}  // namespace bnk::replay
