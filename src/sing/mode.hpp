#pragma once
// Starting Sing mode for the open song, and the small operations of its start.
#include <filesystem>
#include <string>

#include "result.hpp"
#include "sing/session.hpp"

namespace bnk::sing {

// Applies Sing mode's settings for the open song: the mic engine, the speakers output the
// music plays through, karaoke set up for the song's source (or a click), the monitor
// reverb; sets `applied` on success. The first failure's text otherwise.
Status start_sing_mode(SingSession& session);

// The local date and time as "%Y-%m-%d %H-%M" (default song names).
std::string song_date_text(const platform::Clock& clock);

// ".work/click <tempo>.wav" of the song folder.
std::filesystem::path click_track_path(const std::filesystem::path& song_folder, float tempo);
// Writes the 16-beat click at `tempo` (clamped to 40..240); the loop's length in seconds.
Result<float> write_click_track(const std::filesystem::path& song_folder, float tempo);

}  // namespace bnk::sing
