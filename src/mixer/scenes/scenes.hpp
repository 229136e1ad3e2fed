#pragma once
// Scenes: named pictures of the mixer in the folder "scenes", one JSON file each. The
// store (names, files, the list), the capture from the running mixer, the apply plan the
// mixer thread carries out, and the apply the commands and the control API call.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mixer/files.hpp"
#include "mixer/slot.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/snapshot.hpp"
#include "result.hpp"

namespace bnk::mixer {

struct SceneApp {
    std::optional<float> volume;
    std::optional<bool> mute;
    std::optional<std::string> output;  // "default" or an endpoint id
    std::optional<std::string> outputName;

    bool operator==(const SceneApp&) const = default;
};

struct SceneChannel {
    std::string id;
    float volume = 1.0f;
    bool mute = false;
    std::optional<std::string> output;
    std::optional<std::string> outputName;

    bool operator==(const SceneChannel&) const = default;
};

struct SceneChannels {
    std::vector<SceneChannel> strips;
    AppMap<AppAssign> apps;
    float chatMix = 0.0f;

    bool operator==(const SceneChannels&) const = default;
};

struct Scene {
    std::string name;
    std::string savedAt;
    std::optional<std::string> output;
    std::optional<std::string> outputName;
    AppMap<SceneApp> apps;
    std::optional<bool> ducking;
    std::optional<SceneChannels> channels;
    std::optional<ScenePlugins> plugins;

    bool operator==(const Scene&) const = default;
};

struct SceneInfo {
    std::string name;
    std::string savedAt;
    std::optional<std::string> outputName;
    std::uint64_t apps = 0;
};

// ---- the store ----

// The scene's file: the trimmed name + ".json" in the folder; an existing file whose
// name differs only in letter case is that scene's file. Name-rule sentences say "scene".
Result<std::filesystem::path> scene_file_path(const std::filesystem::path& folder, std::string_view name);
Status write_scene_file(const std::filesystem::path& folder, const Scene& scene);
// `no scene named "{}"`, `scene "{}" is not valid: {}`.
Result<Scene> load_scene(const std::filesystem::path& folder, std::string_view name);
Status delete_scene(const std::filesystem::path& folder, std::string_view name);
// Files that do not read are skipped (a warning); sorted by the lower-cased name.
Result<std::vector<SceneInfo>> list_scenes(const std::filesystem::path& folder);

// The strict reader (the reader's message with its line and column) and the writers.
Result<Scene> read_scene_text(std::string_view text);
std::string scene_file_text(const Scene& scene);     // pretty
std::string scene_answer_text(const Scene& scene);   // compact
nlohmann::json scene_value(const Scene& scene);
std::string scene_info_text(const std::vector<SceneInfo>& list);
nlohmann::json serialize_scene_info(const std::vector<SceneInfo>& list);

// ---- capture and apply ----

// The scene of a snapshot (the applications the user changed or ducking turns down, the
// chosen output or, when it vanished, the default output, channels, ducking).
Scene capture_scene(const MixerSnapshot& s, std::string name, std::string saved_at);
// Checks the name, refreshes the mixer, adds the speakers rack and writes the file.
Result<Scene> save_scene(MixerShared& shared, std::string_view name);

// The mixer thread's side of ApplyScene: compares, plans, carries the steps out. The
// caller fills the snapshot.
reply::SceneApplied apply_scene_steps(MixerState& st, const Scene& scene);

struct SceneApplyResult {
    MixerSnapshot state;
    std::uint64_t applied = 0;
    std::vector<std::string> skipped;
    std::vector<std::string> errors;
};
std::string scene_result_text(const SceneApplyResult& r);
nlohmann::json scene_result_value(const SceneApplyResult& r);

// Loads the scene, announces it as the current one, has the mixer apply it, then puts
// its plug-ins on the speakers rack when plug-in hosting runs.
Result<SceneApplyResult> apply_scene(MixerShared& shared, std::string_view name);

}  // namespace bnk::mixer
