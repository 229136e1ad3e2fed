/*
 * Turns a request to hear a take or the finished song into open 48 kHz tracks, a shared control
 * block and a playback thread. sing_play_body picks the files, gains and label from the current
 * project, and start_sing_playback opens them and starts the thread. The session's player slot,
 * guarded by player_m, holds the control through which sing_player_body later seeks or switches
 * sides while the thread runs. When the thread ends, on_playback_end reports back through a weak
 * pointer.
 */
#include "sing/player.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "audiofile/wav.hpp"
#include "json/excerpt.hpp"
#include "karaoke/mod.hpp"
#include "sing/commands.hpp"
#include "sing/session.hpp"
#include "sing/threads.hpp"

namespace bnk::sing {

namespace fs = std::filesystem;

namespace {

// One list for the process, made on first use, so the threads started here are the ones
// join_play_threads waits for.
ThreadList& play_threads() {
    static ThreadList t;
    return t;
}

// All or nothing: the first file that fails to open or has another rate drops the readers opened
// before it. The rate must match because start and seek positions are computed as seconds times
// 48000. An empty list gives an empty set, not an error.
Result<std::vector<engine::PlaybackTrack>> open_tracks(const std::vector<PlaybackFile>& files) {
    std::vector<engine::PlaybackTrack> out;
    for (const auto& f : files) {
        auto r = audiofile::wav_open_reader(f.path);
        if (!r) return fail(r.error());
        if (r->sample_rate != 48000) return fail(f.path.string() + " is not 48 kHz");
        out.push_back({std::move(*r), f.gain});
    }
    return out;
}

// Called once by the playback thread when it ends.
void on_playback_end(const std::weak_ptr<SingSession>& weak, std::string_view outcome) {
    // The session may be gone before the thread ends; then there is nobody to tell.
    auto s = weak.lock();
    if (!s) return;
    if (outcome != engine::kPlaybackDone) {
        // The lock ends with this block, so emit_state runs without m held.
        std::lock_guard g(s->m);
        s->message = "Playback stopped: " + std::string(outcome);
    }
    s->emit_state(true);
}

// The pointer leads into p.takes, so it is good only while that project lives and its takes stay
// unchanged. Null when no take has the number.
const Take* find_take(const Project& p, std::uint32_t n) {
    for (const auto& t : p.takes)
        if (t.n == n) return &t;
    return nullptr;
}

// The path of `key` in the render report when it names an existing file of the song.
std::optional<fs::path> report_file(const fs::path& folder, const nlohmann::json& report, const char* key) {
    if (!report.is_object()) return std::nullopt;
    const auto it = report.find(key);
    if (it == report.end() || !it->is_string()) return std::nullopt;
    return song_file_at(folder, it->get<std::string>());
}

}  // namespace

Result<karaoke::KaraokeStatus> sing_player_control(karaoke::Karaoke& k, std::string_view op, std::optional<float> at) {
    // The karaoke module's own player step is this one; the position widens to double.
    std::optional<double> pos;
    if (at) pos = static_cast<double>(*at);
    return k.player_op(op, pos);
}

float take_play_gain(float peak_db) {
    // A peak of -12 dB gives +6 dB, a factor of about 2.0; a very quiet peak of -50 dB would ask
    // for +44 dB and is held at +30, about 31.6.
    const float db = std::clamp(-6.0f - peak_db, -24.0f, 30.0f);
    return std::pow(10.0f, db / 20.0f);
}

Status start_sing_playback(const std::shared_ptr<SingSession>& s, const std::string& device, std::string label,
                           const std::vector<PlaybackFile>& after_files, const std::vector<PlaybackFile>& before_files,
                           bool after_flag, float from) {
    // Comes before the files are opened, so a failure below still leaves the earlier playback
    // stopped.
    s->stop_player();
    auto after = open_tracks(after_files);
    if (!after) return fail(after.error());
    auto before = open_tracks(before_files);
    if (!before) return fail(before.error());
    // The longest track of both sets counts, so a shorter one does not cut the playback's length.
    std::uint64_t length = 0;
    for (const auto* set : {&*after, &*before})
        for (const auto& t : *set) length = std::max(length, t.reader.total_frames());
    std::uint64_t start = from > 0.0f ? static_cast<std::uint64_t>(static_cast<double>(from) * 48000.0) : 0;
    // Keeps the start on an existing frame: with 480000 frames, 20 s asks for 960000 and becomes
    // 479999. The zero test comes first because length - 1 would wrap around for empty tracks.
    start = length == 0 ? 0 : std::min(start, length - 1);
    for (auto* set : {&*after, &*before})
        for (auto& t : *set) (void)t.reader.seek(start);
    auto control = std::make_shared<engine::PlaybackControl>();
    // Position, length and side are set before the slot publishes the control, so whoever finds it
    // there sees them filled in.
    control->position.store(start);
    control->length.store(length);
    // Without a before set, the after side is forced, whatever the caller asked for.
    control->after.store(before->empty() ? true : after_flag);
    const bool has_before = !before->empty();
    {
        std::lock_guard g(s->player_m);
        s->player = PlayerSlot{std::move(label), has_before, control};
    }
    const auto& play = s->links().play;
    if (!play) return fail("Could not start playback: no playback device service");
    // Held weakly so that a running playback does not keep the session alive.
    std::weak_ptr<SingSession> weak = s;
    // The open tracks travel to the thread in one holder (a thread body is copyable).
    auto sets = std::make_shared<std::pair<std::vector<engine::PlaybackTrack>, std::vector<engine::PlaybackTrack>>>(
        std::move(*after), std::move(*before));
    auto st = play_threads().start("bnk-sing-play", [play, device, sets, control, weak] {
        // Moves the tracks out of the holder, so the body is good for a single run.
        play(device, std::move(sets->first), std::move(sets->second), control,
             [weak](std::string_view outcome) { on_playback_end(weak, outcome); });
    });
    if (!st) {
        // The slot already holds this control and no thread exists to end it, so it is marked
        // ended here.
        control->ended.store(true);
        return fail("Could not start playback: " + st.error());
    }
    return {};
}

void join_play_threads(bool all) { play_threads().join(all); }

Result<SingState> sing_play_body(const SessionPtr& s, std::string_view what, std::optional<std::uint32_t> take,
                                 std::optional<float> from) {
    auto open = s->current_song();
    if (!open) return fail(open.error());
    auto device = s->links().preview_output ? s->links().preview_output() : Result<std::string>(fail("No playback device found"));
    if (!device) return fail(device.error());
    if (what != "song" && what != "take")
        return fail(fmt::format("Play \"song\" or \"take\", not \"{}\"", bnk::json::excerpt(what)));
    std::vector<PlaybackFile> after, before;
    std::string label;
    bool after_flag = true;
    const Project& p = open->project;
    if (what == "song") {
        if (p.lastRender.is_null()) return fail("Make it pro first");
        const auto mix = report_file(open->folder, p.lastRender, "mix");
        if (!mix) return fail("The finished song is missing: press Make it pro again");
        after.push_back({*mix, 1.0f});
        // The before file is optional: if it is missing, the mix still plays, with no side to
        // switch to.
        if (const auto b = report_file(open->folder, p.lastRender, "before")) before.push_back({*b, 1.0f});
        {
            std::lock_guard g(s->player_m);
            // Carries the side last listened to over to the new playback. It must be read here,
            // since start_sing_playback replaces the slot.
            if (s->player && s->player->handle) after_flag = s->player->handle->after.load();
        }
        label = "song";
    } else {
        // The take asked for wins, then the chosen one, then the last in the list. A number
        // without a take is an error and does not fall through to the next choice.
        std::optional<std::uint32_t> n = take;
        if (!n) n = p.chosen;
        if (!n && !p.takes.empty()) n = p.takes.back().n;
        if (!n) return fail("Record a take first");
        const Take* t = find_take(p, *n);
        if (!t) return fail(fmt::format("There is no take {}", *n));
        auto vocal = song_file_named(open->folder, t->vocal);
        if (!vocal) return fail(vocal.error());
        after.push_back({*vocal, take_play_gain(t->peakDb)});
        if (t->backing) {
            auto backing = song_file_named(open->folder, *t->backing);
            if (!backing) return fail(backing.error());
            // The backing plays at a fixed 0.7, about -3 dB, while the vocal's gain follows its
            // peak.
            after.push_back({*backing, 0.7f});
        }
        label = fmt::format("take:{}", *n);
    }
    if (auto st = start_sing_playback(s, *device, std::move(label), after, before, after_flag, from.value_or(0.0f)); !st)
        return fail(st.error());
    s->emit_state(true);
    return s->build_state();
}

Result<SingState> sing_player_body(const SessionPtr& s, std::string_view op, std::optional<float> at,
                                   std::optional<bool> after) {
    if (op == "stop" || op == "pause") {
        // No paused position is kept here: going on means a new sing_play_body with a `from`.
        s->stop_player();
    } else if (op == "seek") {
        if (!at) return fail("seek needs a position in seconds");
        // A negative position becomes 0, and 1.5 s becomes frame 72000. The result is only left as
        // a request in the control; with no player in the slot it is dropped without an error.
        const double frames = *at > 0.0f ? static_cast<double>(*at) * 48000.0 : 0.0;
        std::lock_guard g(s->player_m);
        if (s->player && s->player->handle) s->player->handle->seek_request.store(static_cast<std::int64_t>(frames));
    } else if (op == "switch") {
        if (!after) return fail("switch needs after: true or false");
        std::lock_guard g(s->player_m);
        if (s->player && s->player->handle) s->player->handle->after.store(*after);
    } else {
        return fail(fmt::format("Unknown player operation \"{}\" (stop, seek, switch)", bnk::json::excerpt(op)));
    }
    s->emit_state(true);
    return s->build_state();
}

}  // namespace bnk::sing
