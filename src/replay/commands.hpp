#pragma once
// The replay module's commands and its place in the program's start and stop.

#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::replay {

void replay_state(shell::App& app, shell::InvokeRequest&& req);
void replay_set(shell::App& app, shell::InvokeRequest&& req);
void replay_tag_app(shell::App& app, shell::InvokeRequest&& req);
void replay_save(shell::App& app, shell::InvokeRequest&& req);
void replay_to_soundboard(shell::App& app, shell::InvokeRequest&& req);
void replay_play_back(shell::App& app, shell::InvokeRequest&& req);
void replay_stop_playback(shell::App& app, shell::InvokeRequest&& req);
void replay_dismiss(shell::App& app, shell::InvokeRequest&& req);
void replay_list(shell::App& app, shell::InvokeRequest&& req);
void replay_delete(shell::App& app, shell::InvokeRequest&& req);
void replay_peaks(shell::App& app, shell::InvokeRequest&& req);
void replay_trim_to_sound(shell::App& app, shell::InvokeRequest&& req);
void replay_play(shell::App& app, shell::InvokeRequest&& req);
void replay_open(shell::App& app, shell::InvokeRequest&& req);
// A file of Brannock's Music folder copied to a path (a browser page's download, a "Save as").
void replay_copy_out(shell::App& app, shell::InvokeRequest&& req);
void record_start(shell::App& app, shell::InvokeRequest&& req);
void record_stop(shell::App& app, shell::InvokeRequest&& req);
void recording_list(shell::App& app, shell::InvokeRequest&& req);
void recording_delete(shell::App& app, shell::InvokeRequest&& req);

// Loads replay.json and registers the state (after the soundboard).
void start_module(shell::App& app);
// Once the music guard's state exists too: each reads the other's facts.
void link_music_guard(shell::App& app);
// The setup hook's part: the application handle, then the worker "bnk-replay".
void start_workers(shell::App& app);
// At exit, first of all: a running recording keeps its tracks and a manifest, and
// mixes still being made are waited for.
void finish_recordings(shell::App& app);
// Ends the worker, the action runner, a headphone playback and the captures.
void stop_module(shell::App& app);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"replay_state", replay_state},
    {"replay_set", replay_set},
    {"replay_tag_app", replay_tag_app},
    {"replay_save", replay_save},
    {"replay_to_soundboard", replay_to_soundboard},
    {"replay_play_back", replay_play_back},
    {"replay_stop_playback", replay_stop_playback},
    {"replay_dismiss", replay_dismiss},
    {"replay_list", replay_list},
    {"replay_delete", replay_delete},
    {"replay_peaks", replay_peaks},
    {"replay_trim_to_sound", replay_trim_to_sound},
    {"replay_play", replay_play},
    {"replay_open", replay_open},
    {"replay_copy_out", replay_copy_out},
    {"record_start", record_start},
    {"record_stop", record_stop},
    {"recording_list", recording_list},
    {"recording_delete", recording_delete},
};

}  // namespace bnk::replay
