#pragma once
// The Sing commands of the front-end and the bodies behind them, which the control
// API's song actions call too. Each body answers the Sing state or one error text.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "shell/command_entry.hpp"
#include "sing/session.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::sing {

inline constexpr std::string_view kBusyText = "Finish or cancel what is running first";
inline constexpr std::string_view kTakeBusyText = "Something is already running (a take, the level check or a render)";

// The `req` of sing_start (and the song.start action's arguments).
struct StartRequest {
    std::string source;
    std::optional<std::string> app;
    std::optional<std::string> file;
    std::optional<std::string> name;
    bool removeVocals = false;
    std::optional<float> clickBpm;
};
// Strict: a value of the wrong type fails with the reader's text; unknown keys are ignored.
Result<StartRequest> read_start_request(const nlohmann::json& v);

// The name rules of a new song: the folder name made from what the user typed.
std::string song_folder_name(std::string_view typed);

using SessionPtr = std::shared_ptr<SingSession>;

// ---- songs ----
Result<SingState> sing_start_song(const SessionPtr& s, const StartRequest& req);
Result<SingState> sing_open_song(const SessionPtr& s, std::string_view name);
SingState sing_close_song(const SessionPtr& s);
Result<SingState> sing_set_value(const SessionPtr& s, std::string_view path, const nlohmann::json& value);
Result<SingState> sing_level_check_start(const SessionPtr& s);
SingState sing_dismiss_message(const SessionPtr& s);
SingState sing_cancel_all(const SessionPtr& s);
Status sing_open_song_folder(const SessionPtr& s);

// ---- takes and the render ----
Result<SingState> sing_record_take(const SessionPtr& s);
Result<SingState> sing_keep_take(const SessionPtr& s, std::optional<std::uint32_t> take);
Result<SingState> sing_discard_take(const SessionPtr& s, std::optional<std::uint32_t> take);
Result<SingState> sing_make_pro_song(const SessionPtr& s, std::optional<std::uint32_t> take,
                                     std::optional<std::string> style, std::optional<std::string> notes);
Result<SingState> sing_adjust_song(const SessionPtr& s, std::optional<float> voice, std::optional<float> echo,
                                   std::optional<float> tuning, std::optional<float> nudge);
// Queues the Make-it-pro render of the chosen take (else the last) on the take jobs' queue.
Result<SingState> queue_song_render(const SessionPtr& s);

// ---- playback ----
Result<SingState> sing_play_body(const SessionPtr& s, std::string_view what, std::optional<std::uint32_t> take,
                                 std::optional<float> from);
Result<SingState> sing_player_body(const SessionPtr& s, std::string_view op, std::optional<float> at,
                                   std::optional<bool> after);
// Joins the playback threads that ended (all of them at the module's stop).
void join_play_threads(bool all);

// ---- files of a song ----
// A plain file name: no folder part, not absolute, not "." or "..".
bool plain_file_name(std::string_view name);
// A regular file that, links followed, lies inside the song's folder: its resolved path.
std::optional<std::filesystem::path> song_file_at(const std::filesystem::path& folder, const std::filesystem::path& path);
// The file project.json names in the song's folder: a plain name whose file, links
// followed, stays inside the folder (its resolved path; a missing file keeps the joined
// path, for its opener to report), else "\"{}\" is not a file in the song's folder".
Result<std::filesystem::path> song_file_named(const std::filesystem::path& folder, std::string_view name);

// ---- export ----
enum class ExportFormat { Mp3, M4a };
std::optional<ExportFormat> parse_export_format(std::string_view name);
// Appends the names to the open song's saved list and writes project.json.
Status record_saved_files(SingSession& s, const std::vector<std::string>& names);
Result<SingState> sing_export_song(const SessionPtr& s, std::string_view format);
// What an encoded song says about itself; an empty text is left out.
struct SongTags {
    std::string title;
    std::string artist;
};
// The song's name (its folder's), and the artist its music file names, if it has one.
SongTags song_tags(const std::filesystem::path& folder, const Project& project);
// Encodes a 48 kHz stereo WAV into MP3 (320 kbit/s) or AAC in MP4 (192 kbit/s), its
// samples times `gain` (linear). A mix that cannot be read to its end fails with the
// reader's text.
Status encode_song(const std::filesystem::path& source, const std::filesystem::path& destination, ExportFormat format,
                   const SongTags& tags = {}, float gain = 1.0f);
// An encoded song as a player decodes it: its integrated loudness (none for silence)
// and its true peak in dBTP.
struct EncodedLevels {
    std::optional<float> lufs;
    float truePeakDb = -100.0f;
};
Result<EncodedLevels> encoded_levels(const std::filesystem::path& file);

// ---- the command table's rows ----
void sing_state(shell::App& app, shell::InvokeRequest&& req);
void sing_start(shell::App& app, shell::InvokeRequest&& req);
void sing_open(shell::App& app, shell::InvokeRequest&& req);
void sing_close(shell::App& app, shell::InvokeRequest&& req);
void sing_set(shell::App& app, shell::InvokeRequest&& req);
void sing_level_check(shell::App& app, shell::InvokeRequest&& req);
void sing_record(shell::App& app, shell::InvokeRequest&& req);
void sing_stop(shell::App& app, shell::InvokeRequest&& req);
void sing_keep(shell::App& app, shell::InvokeRequest&& req);
void sing_discard(shell::App& app, shell::InvokeRequest&& req);
void sing_make_pro(shell::App& app, shell::InvokeRequest&& req);
void sing_adjust(shell::App& app, shell::InvokeRequest&& req);
void sing_play(shell::App& app, shell::InvokeRequest&& req);
void sing_player(shell::App& app, shell::InvokeRequest&& req);
void sing_save(shell::App& app, shell::InvokeRequest&& req);
void sing_open_folder(shell::App& app, shell::InvokeRequest&& req);
void sing_cancel(shell::App& app, shell::InvokeRequest&& req);
void sing_dismiss(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"sing_state", sing_state},
    {"sing_start", sing_start},
    {"sing_open", sing_open},
    {"sing_close", sing_close},
    {"sing_set", sing_set},
    {"sing_level_check", sing_level_check},
    {"sing_record", sing_record},
    {"sing_stop", sing_stop},
    {"sing_keep", sing_keep},
    {"sing_discard", sing_discard},
    {"sing_make_pro", sing_make_pro},
    {"sing_adjust", sing_adjust},
    {"sing_play", sing_play},
    {"sing_player", sing_player},
    {"sing_save", sing_save},
    {"sing_open_folder", sing_open_folder},
    {"sing_cancel", sing_cancel},
    {"sing_dismiss", sing_dismiss},
};

}  // namespace bnk::sing
