#pragma once
// The replay module's commands and its place in the program's start and stop.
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

}  // namespace bnk::replay
