#pragma once
// The soundboard's command handlers and its start-up with the application.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::soundboard {

void sound_list(shell::App& app, shell::InvokeRequest&& req);
void sound_import(shell::App& app, shell::InvokeRequest&& req);
void sound_remove(shell::App& app, shell::InvokeRequest&& req);
void sound_update(shell::App& app, shell::InvokeRequest&& req);
void sound_play(shell::App& app, shell::InvokeRequest&& req);
void sound_play_random(shell::App& app, shell::InvokeRequest&& req);
void sound_stop(shell::App& app, shell::InvokeRequest&& req);
void sound_stop_all(shell::App& app, shell::InvokeRequest&& req);
void sound_record_start(shell::App& app, shell::InvokeRequest&& req);
void sound_record_stop(shell::App& app, shell::InvokeRequest&& req);
void sound_record_status(shell::App& app, shell::InvokeRequest&& req);
void sound_trim(shell::App& app, shell::InvokeRequest&& req);

// The changes of sound_update: an object of optional fields, or the four values in
// that order as an array.
struct SoundPatch {
    std::optional<std::string> name;
    std::optional<float> volume;
    std::optional<bool> hold;
    std::optional<bool> loop;
};
std::optional<std::string> read_arg(const nlohmann::json& v, SoundPatch& out);

// Loads the library (after the engine) and registers the state.
void start_module(shell::App& app);
// The setup hook's part: the "me" level follows the engine parameters, and the thread
// "bnk-snd-preload" decodes the library into the cache.
void start_workers(shell::App& app);
// Ends the soundboard's threads (before the engine stops).
void stop_module(shell::App& app);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"sound_list", sound_list},
    {"sound_import", sound_import},
    {"sound_remove", sound_remove},
    {"sound_update", sound_update},
    {"sound_play", sound_play},
    {"sound_play_random", sound_play_random},
    {"sound_stop", sound_stop},
    {"sound_stop_all", sound_stop_all},
    {"sound_record_start", sound_record_start},
    {"sound_record_stop", sound_record_stop},
    {"sound_record_status", sound_record_status},
    {"sound_trim", sound_trim},
};

}  // namespace bnk::soundboard
