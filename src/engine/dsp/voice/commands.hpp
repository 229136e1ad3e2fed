#pragma once
// The front-end commands of the voice area: the status, the presets, the ambience files
// and the two hotkey commands that sit with them. Each starts a task and returns; file
// work runs on the blocking pool.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/params/params.hpp"
#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::engine {
class EngineShared;
}

namespace bnk::engine::voice {

void voice_status(shell::App& app, shell::InvokeRequest&& req);
void voice_preset_list(shell::App& app, shell::InvokeRequest&& req);
void voice_preset_save(shell::App& app, shell::InvokeRequest&& req);
void voice_preset_load(shell::App& app, shell::InvokeRequest&& req);
void voice_preset_delete(shell::App& app, shell::InvokeRequest&& req);
void voice_preset_step(shell::App& app, shell::InvokeRequest&& req);
void voice_ambience_list(shell::App& app, shell::InvokeRequest&& req);
void voice_ambience_import(shell::App& app, shell::InvokeRequest&& req);
void hotkey_push_to_talk(shell::App& app, shell::InvokeRequest&& req);
void hotkey_set(shell::App& app, shell::InvokeRequest&& req);
void voice_model_list(shell::App& app, shell::InvokeRequest&& req);
void voice_model_import(shell::App& app, shell::InvokeRequest&& req);
void voice_model_create_identity(shell::App& app, shell::InvokeRequest&& req);

// "identity" first, then the folder's .onnx files in byte order.
std::vector<std::string> list_voice_models(const std::filesystem::path& dir);
// Copies a file the user picked into `folder` (allowed: lower-case extensions).
Result<std::string> import_into_folder(const std::filesystem::path& folder, const std::filesystem::path& source,
                                       const std::vector<std::string>& allowed);
// Whether the file reads as an ONNX model (its top-level protobuf fields, the format
// version and a graph); "<name> is not an ONNX model" otherwise.
Status check_onnx_file(const std::filesystem::path& path);
Result<std::string> import_voice_model(const std::filesystem::path& source);
// Writes the identity model as "identity.onnx" into the models folder.
Result<std::string> create_identity_model();

// The whole record as the compact text of "engine:params".
Result<std::string> engine_params_to_json(EngineParams params);

// The voice status record (the neural voice's part as far as one is loaded) as compact JSON.
std::string voice_status_json(EngineShared& engine);
// The same as the value tree its text parses to.
nlohmann::json voice_status_value(EngineShared& engine);

// Gives the engine its loader of the ambience clip (and loads the configured one).
void start_module(shell::App& app);
// The voice in the control APIs' "state" object, with a mic engine in this process:
// "presets" (the saved presets' summaries) and "voice" (the status record).
void publish_api_parts(const std::shared_ptr<EngineShared>& engine);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"voice_status", voice_status},
    {"voice_model_list", voice_model_list},
    {"voice_model_import", voice_model_import},
    {"voice_model_create_identity", voice_model_create_identity},
    {"voice_preset_list", voice_preset_list},
    {"voice_preset_save", voice_preset_save},
    {"voice_preset_load", voice_preset_load},
    {"voice_preset_delete", voice_preset_delete},
    {"voice_preset_step", voice_preset_step},
    {"voice_ambience_list", voice_ambience_list},
    {"voice_ambience_import", voice_ambience_import},
    {"hotkey_set", hotkey_set},
    {"hotkey_push_to_talk", hotkey_push_to_talk},
};

}  // namespace bnk::engine::voice
