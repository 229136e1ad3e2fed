#pragma once
// The take tools' commands and the bodies behind them. Each queuing body checks its
// request in full (take, busy recording, duplicate job, model, language ...) before it
// queues its job, so a refused request leaves the queue as it was.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "shell/command_entry.hpp"
#include "takes/chapter.hpp"
#include "takes/dawproject.hpp"
#include "engine/dsp/karaoke/models.hpp"
#include "takes/resolve.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::takes {

class TakeTools;
struct MasterRequest;

inline constexpr std::size_t kMaxChapters = 500;
inline constexpr std::size_t kMaxChapterTitle = 120;
inline constexpr std::uint64_t kPlayAtMaxFrames = 28'800'000;  // 10 minutes at 48 kHz
inline constexpr std::size_t kPlayAtReadFrames = 65'536;


// Recogniser threads for n logical processors: 3 when unknown, else n - 1 in 1..8.
unsigned transcribe_threads(unsigned n);
// "auto" or two letters a to z, after trimming and lower-casing.
Result<std::string> check_language(std::string_view language);
// The check shared by the queuing bodies: the take resolves, is not a recording being
// written, and has no queued or running job of this kind.
Result<ResolvedTake> queue_common_start(TakeTools& tools, std::string_view kind, std::string_view take,
                                        bool prefer_vod = false);
// The stems a DAWproject of the take would hold, or why there are none.
Result<std::vector<DawprojectStem>> dawproject_stems(const ResolvedTake& take);
// The chapters argument: objects with "t" and "title" ("why" optional); the reason
// when it is not that list.
std::optional<std::string> read_chapter_list(const nlohmann::json& v, std::vector<Chapter>& out);
// "<name> from <m>:<ss>".
std::string play_at_label(std::string_view name, double at);

Result<std::uint64_t> takes_queue_master(TakeTools& tools, std::string_view take, const MasterRequest& req);
Result<std::uint64_t> takes_queue_stems(TakeTools& tools, std::string_view take, std::string_view model,
                                        engine::dsp::karaoke::StemModelChoice choice = {});
Result<std::uint64_t> takes_queue_transcribe(TakeTools& tools, std::string_view take, std::string_view model,
                                             std::string_view language);
Result<std::uint64_t> takes_queue_download(TakeTools& tools, std::string_view model);
Result<std::uint64_t> takes_export_dawproject(TakeTools& tools, std::string_view take, std::string_view markers);
// The take's transcript, or null when it has none.
Result<nlohmann::ordered_json> takes_read_transcript(std::string_view take);
Result<nlohmann::ordered_json> takes_set_chapters(std::string_view take, const std::vector<Chapter>& chapters);
Status takes_play_at_time(std::string_view take, double at);

void takes_state(shell::App& app, shell::InvokeRequest&& req);
void takes_master(shell::App& app, shell::InvokeRequest&& req);
void takes_transcribe(shell::App& app, shell::InvokeRequest&& req);
void takes_download(shell::App& app, shell::InvokeRequest&& req);
void takes_stems(shell::App& app, shell::InvokeRequest&& req);
void takes_dawproject(shell::App& app, shell::InvokeRequest&& req);
void takes_cancel(shell::App& app, shell::InvokeRequest&& req);
void takes_transcript(shell::App& app, shell::InvokeRequest&& req);
void takes_chapters(shell::App& app, shell::InvokeRequest&& req);
void takes_play_at(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"takes_state", takes_state},
    {"takes_master", takes_master},
    {"takes_transcribe", takes_transcribe},
    {"takes_download", takes_download},
    {"takes_stems", takes_stems},
    {"takes_dawproject", takes_dawproject},
    {"takes_cancel", takes_cancel},
    {"takes_transcript", takes_transcript},
    {"takes_chapters", takes_chapters},
    {"takes_play_at", takes_play_at},
};

}  // namespace bnk::takes
