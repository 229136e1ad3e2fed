// Saving replays (the mix and its stems in Music/Brannock/Replays), clips of what was
// just said, and the headphone preview slot.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

#include "log/log.hpp"
#include "log/threads.hpp"
#include "engine/ab.hpp"
#include "engine/engine_shared.hpp"
#include "engine/stream/stream_render_runner.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "replay/audio.hpp"
#include "replay/mod.hpp"
#include "replay/wav.hpp"
#include "settings_files/files.hpp"
#include "soundboard/mod.hpp"

namespace bnk::replay {

namespace fs = std::filesystem;

namespace {

// Takes HOME only when it is an absolute path, so an empty or relative value cannot place files
// under the working directory. Otherwise the user database is asked, under the same condition.
std::optional<std::filesystem::path> home_dir() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules demand.
std::filesystem::path user_dirs_file(const std::filesystem::path& home) {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::filesystem::path(x) / "user-dirs.dirs";
    return home / ".config" / "user-dirs.dirs";
}

// XDG_MUSIC_DIR of user-dirs.dirs, as `xdg-user-dir MUSIC` reads it.
std::optional<std::filesystem::path> xdg_music_dir(const std::filesystem::path& home) {
    // A missing file needs no test: the stream starts out failed, the loop never runs and the
    // caller falls back to its default.
    std::ifstream in(user_dirs_file(home));
    std::string line;
    std::optional<std::filesystem::path> found;
    while (std::getline(in, line)) {
        const auto b = line.find_first_not_of(" \t");
        if (b == std::string::npos || line[b] == '#') continue;
        std::string_view l(line);
        l.remove_prefix(b);
        if (!l.starts_with("XDG_MUSIC_DIR=")) continue;
        // 14 is the length of "XDG_MUSIC_DIR=". What follows must open with a quote.
        l.remove_prefix(14);
        if (l.size() < 2 || l.front() != '"') continue;
        const auto close = l.find('"', 1);
        if (close == std::string_view::npos) continue;
        std::string_view v = l.substr(1, close - 1);
        std::filesystem::path p;
        if (v == "$HOME" || v == "$HOME/") continue;  // the home folder itself: the folder is off
        // Drops the six characters of "$HOME/", so "$HOME/Music" becomes "Music" under the home
        // folder. A value that is neither this nor absolute is passed over.
        if (v.starts_with("$HOME/")) p = home / std::string(v.substr(6));
        else if (v.starts_with("/")) p = std::string(v);
        else continue;
        // No return here: a later valid line replaces an earlier one.
        found = p;
    }
    return found;
}

std::string local_time_text(platform::SystemTime t, const char* format) {
    const std::time_t secs =
        static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    std::tm tm{};
    localtime_r(&secs, &tm);
    char buf[64];
    // strftime gives 0 when the text does not fit, which makes the result empty; a format passed
    // here must stay under 64 bytes of output.
    const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// Looks at the entry itself, so a link whose target is gone still counts as taken.
bool entry_exists(const std::filesystem::path& p) {
    std::error_code ec;
    const auto st = std::filesystem::symlink_status(p, ec);
    if (ec) return ec != std::errc::no_such_file_or_directory;  // unreadable counts as taken
    return st.type() != std::filesystem::file_type::not_found;
}

// An exact test against zero: one sample that is not zero, however quiet, counts as sound.
bool has_sound(const std::vector<float>& v) {
    return std::any_of(v.begin(), v.end(), [](float x) { return x != 0.0f; });
}

// Picks and reserves (creates empty, exclusively) a free mix file name.
Result<std::filesystem::path> reserve_mix_file(const std::filesystem::path& replays, const std::string& stem) {
    for (int tries = 0; tries < 1000; ++tries) {
        auto p = unique_file_path(replays, stem, ".wav");
        // O_EXCL makes the check and the creation one step, so two savers, even in different
        // processes, cannot both get the same name.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return p;
        }
        // The name was taken between the search and the creation, so the next round looks for
        // another. Any other error would only repeat and ends the search.
        if (errno != EEXIST)
            return fail(fmt::format("Could not create {}: {}", settings::path_text(p), settings::errno_text(errno)));
    }
    return fail(fmt::format("Could not create {}: no free file name", settings::path_text(replays / stem)));
}

}  // namespace

// The folder that replays and recordings are kept under. It is worked out from the environment and
// user-dirs.dirs on each call, and the folder itself is not created here.
Result<std::filesystem::path> replay_base_folder() {
    auto home = home_dir();
    if (!home) return fail("Could not find your Music folder");
    if (auto music = xdg_music_dir(*home)) return *music / "Brannock";
    return *home / "Music" / "Brannock";
}

// Gives the same folder as replay_base_folder but remembers it. The answer is worked out again
// only when HOME, XDG_CONFIG_HOME or the state of user-dirs.dirs differs from the last call;
// otherwise a call costs two environment lookups and one stat.
Result<std::filesystem::path> replay_base_folder_seen() {
    // What identifies a version of the file. A replaced file shows in the inode, an edited one in
    // size or time.
    struct File {
        bool exists = false;
        ino_t ino = 0;
        off_t size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const File&) const = default;
    };
    struct Seen {
        std::string home, config;
        std::string user_dirs;  // the file that HOME and XDG_CONFIG_HOME name
        File file;
        Result<std::filesystem::path> base = fail("");
    };
    // `last` is shared by all callers and is touched only with `m` held.
    static std::mutex m;
    static std::optional<Seen> last;
    const char* h = std::getenv("HOME");
    const char* x = std::getenv("XDG_CONFIG_HOME");
    std::lock_guard g(m);
    // An unset variable is stored as empty text, so unset and empty count as the same.
    bool changed = !last || last->home != (h ? h : "") || last->config != (x ? x : "");
    if (changed) {
        last.emplace();
        last->home = h ? h : "";
        last->config = x ? x : "";
        // Without a home folder the path stays empty and the stat below is skipped.
        if (auto home = home_dir()) last->user_dirs = user_dirs_file(*home).string();
    }
    // Stays at its defaults when the stat fails, so a file that appears or vanishes also compares
    // as different.
    File file;
    struct stat st {};
    if (!last->user_dirs.empty() && ::stat(last->user_dirs.c_str(), &st) == 0)
        file = {true, st.st_ino, st.st_size, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
    // `changed` is needed beside the comparison: on the first call without a file, both sides hold
    // the defaults and would look equal.
    if (changed || !(file == last->file)) {
        // This state was taken before the file is read. An edit in between will differ at the next
        // call and be read then.
        last->file = file;
        last->base = replay_base_folder();
    }
    return last->base;
}

// Local time with fixed-width fields from year to second, so names sort in order of time. Hyphens
// stand where a time would have colons, which some file systems refuse.
std::string replay_folder_name(platform::SystemTime t) { return local_time_text(t, "%Y-%m-%d %H-%M-%S"); }

// Tries "a.wav", then "a (2).wav", "a (3).wav" and so on. The name is free only at the moment of
// the check; reserve_mix_file is what claims it.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view stem,
                                       std::string_view ext) {
    auto p = folder / fmt::format("{}{}", stem, ext);
    for (std::uint64_t n = 2; entry_exists(p); ++n) p = folder / fmt::format("{} ({}){}", stem, n, ext);
    return p;
}

namespace {

// Bounds the working memory of a save, which does not grow with the length of the replay.
constexpr std::uint64_t kPiece = 48000;  // a second at a time

// One piece of the mix: every source summed without gain; its largest sample.
float mix_piece(const ReplayAudio& a, std::uint64_t from, std::uint64_t to, std::vector<float> (&planes)[4],
                std::vector<float>& desktop, std::vector<float>& mix) {
    const std::size_t n = static_cast<std::size_t>(to - from);
    // This order is relied on by write_replay_files, which reads planes 1 to 3 as soundboard,
    // looper and instrument. The raw mic is left out, since the mic is already in the mix; it gets
    // a stem only.
    const ReplayPart parts[] = {ReplayPart::Mic, ReplayPart::Soundboard, ReplayPart::Looper, ReplayPart::Instrument};
    for (std::size_t i = 0; i < 4; ++i) {
        planes[i].resize(n);
        a.read(parts[i], from, to, planes[i]);
    }
    desktop.resize(2 * n);
    a.read(ReplayPart::Desktop, from, to, desktop);
    mix.resize(2 * n);
    // The number is the channel count: one for the planes, two for the interleaved desktop.
    const MixSource sources[] = {{planes[0], 1}, {planes[1], 1}, {planes[2], 1}, {planes[3], 1}, {desktop, 2}};
    return replay_mix_sources(sources, mix);
}

// A 16-bit WAV of `frames` frames written a piece at a time; `piece(from, to)` gives each.
template <class Piece>
Status write_in_pieces(const fs::path& path, std::uint16_t channels, std::uint64_t frames, Piece&& piece) {
    auto w = Pcm16WavWriter::create(path, channels);
    if (!w) return fail(w.error());
    // The last piece may be short: 100000 frames go out as 48000, 48000 and 4000. The span that
    // `piece` returns must stay valid until the write is done, which holds for a buffer reused
    // between pieces.
    for (std::uint64_t from = 0; from < frames; from += kPiece)
        if (auto st = w->write(piece(from, std::min(frames, from + kPiece))); !st) return st;
    return w->finish();
}

}  // namespace

// Goes through the audio twice for the mix, once to find its peak and once to write it, because
// the gain must be known before the first sample is written. The stems follow, one source at a
// time and without that gain. `mix_path` also names the stems folder beside it.
Result<std::filesystem::path> write_replay_files(const ReplayAudio& audio, const std::filesystem::path& mix_path,
                                                 std::optional<std::string> desktop_file) {
    const std::uint64_t frames = audio.frames();
    std::vector<float> planes[4], desktop, mix;
    // First the mix's peak and which of the optional sources hold sound.
    float peak = 0.0f;
    // Both mic stems are written even when silent; the other three have to prove sound first.
    bool sound[5] = {true, true, false, false, false};  // mic, mic raw, soundboard, looper, instrument
    for (std::uint64_t from = 0; from < frames; from += kPiece) {
        const std::uint64_t to = std::min(frames, from + kPiece);
        peak = std::max(peak, mix_piece(audio, from, to, planes, desktop, mix));
        // Planes 1 to 3 map to entries 2 to 4, as entry 1 is the raw mic, which has no plane in
        // the mix.
        for (std::size_t i = 1; i < 4; ++i) sound[i + 1] = sound[i + 1] || has_sound(planes[i]);
    }
    // Only ever turns down. A peak of 1.5 gives 0.999 / 1.5 = 0.666 for the whole file, so loud
    // and quiet parts keep their relation; a peak of 0.5 is left alone.
    const float gain = peak > 0.999f ? 0.999f / peak : 1.0f;
    std::error_code ec;
    const auto mixed = write_in_pieces(mix_path, 2, frames, [&](std::uint64_t from, std::uint64_t to) {
        (void)mix_piece(audio, from, to, planes, desktop, mix);
        if (gain != 1.0f)
            for (float& v : mix) v *= gain;
        return std::span<const float>(mix);
    });
    if (!mixed) {
        // Also takes away the empty file that save_replay reserved under this name.
        std::filesystem::remove(mix_path, ec);
        return fail(mixed.error());
    }
    // "x.wav" gets its stems in "x stems".
    const auto stems = mix_path.parent_path() / fmt::format("{} stems", mix_path.stem().string());
    struct Stem {
        const char* name;
        ReplayPart part;
        bool written;
    };
    std::vector<Stem> list = {{"mic.wav", ReplayPart::Mic, sound[0]},
                              {"mic raw.wav", ReplayPart::MicRaw, sound[1]},
                              {"soundboard.wav", ReplayPart::Soundboard, sound[2]},
                              {"looper.wav", ReplayPart::Looper, sound[3]},
                              {"instrument.wav", ReplayPart::Instrument, sound[4]}};
    // The list keeps a bare pointer into `desktop_file`, which lives until the function returns.
    // This stem is written even when silent.
    if (desktop_file) list.push_back({desktop_file->c_str(), ReplayPart::Desktop, true});
    // Stems are whole or gone: on a failure this save's stems are removed, and the
    // folder too when nothing else is left in it.
    std::vector<fs::path> written;
    std::vector<float> piece;
    for (const auto& s : list) {
        if (!s.written) continue;
        const auto path = stems / s.name;
        const std::uint16_t channels = s.part == ReplayPart::Desktop ? 2 : 1;
        const auto st = write_in_pieces(path, channels, frames, [&](std::uint64_t from, std::uint64_t to) {
            piece.resize(static_cast<std::size_t>(to - from) * channels);
            audio.read(s.part, from, to, piece);
            return std::span<const float>(piece);
        });
        if (!st) {
            // A half-written file of ours is a regular file; anything else was there before.
            if (fs::symlink_status(path, ec).type() == fs::file_type::regular) written.push_back(path);
            for (const auto& f : written) fs::remove(f, ec);
            // Removing a folder that still holds something fails, and that is meant: the error is
            // ignored and foreign files stay.
            fs::remove(stems, ec);
            return fail(st.error());
        }
        written.push_back(path);
    }
    return mix_path;
}

// Wraps the snapshot as a ReplayAudio, so both kinds of source share one writer.
Result<std::filesystem::path> write_replay_files(const ReplaySnapshot& snap, const std::filesystem::path& mix_path,
                                                 std::optional<std::string> desktop_file) {
    return write_replay_files(SnapshotAudio(snap), mix_path, std::move(desktop_file));
}

// The steps run from cheap to costly: folder, free space, copy of the buffer, file name, writing.
// Nothing is created in the Replays folder before the copy succeeded, so an empty buffer leaves no
// empty file behind.
Result<ReplayNotice> ReplayShared::save_replay() {
    auto base = replay_base_folder();
    if (!base) return fail(base.error());
    const auto replays = *base / "Replays";
    std::error_code ec;
    // A folder that already exists is not an error.
    std::filesystem::create_directories(replays, ec);
    if (ec) return fail(fmt::format("Could not create {}: {}", settings::path_text(replays), ec.message()));
    // Saves keep the same floor as recordings, so repeated saves cannot fill the drive.
    const ReplaySettings s = settings_snapshot();
    if (engine) {
        // When the free space cannot be told, the save goes on.
        const auto free = free_disk_bytes(engine->platform().desktop(), replays);
        if (free && *free < min_free_bytes(s.minFreeGb)) {
            const std::string why = fmt::format(
                "Replay not saved: only {:.1f} GB free on the drive with {}; saves stop below {:.1f} GB (change it "
                "on the Record page).",
                static_cast<double>(*free) / 1e9, settings::path_text(replays), s.minFreeGb);
            set_error(why);
            return fail(why);
        }
    }
    // Checked before the buffer is read, so a full drive costs no copy of it.
    auto frozen = freeze_last();
    if (!frozen) {
        set_error(frozen.error());
        return fail(frozen.error());
    }

    Result<std::filesystem::path> mix_path = fail("");
    {
        // Held for choosing and reserving the name, not for the long write. Two saves within the
        // same second get "name.wav" and "name (2).wav".
        std::lock_guard g(save_m_);
        mix_path = reserve_mix_file(replays, replay_folder_name(clock.system_now()));
    }
    if (!mix_path) {
        set_error(mix_path.error());
        return fail(mix_path.error());
    }
    std::optional<std::string> desktop_file;
    // Without desktop capture in the settings the name stays empty and no desktop stem is written.
    if (s.desktop) {
        const auto n = neighbours_snapshot();
        // The guard is a hook that may not be set; then the plain name is used.
        const bool no_music = n.music_guard && n.music_guard().replay;
        desktop_file = no_music ? "desktop (no music).wav" : "desktop.wav";
    }
    // Runs with no lock held: the frozen copy belongs to this call, so capture continues during
    // the write.
    auto written = write_replay_files(**frozen, *mix_path, desktop_file);
    // Worked out before the reset below, as the frame count goes away with the copy.
    const float seconds = static_cast<float>((*frozen)->frames()) / static_cast<float>(kRate);
    frozen->reset();  // the memory goes back to the system now
    if (!written) {
        set_error(written.error());
        return fail(written.error());
    }
    const std::string shown = settings::path_text(*written);
    log::info(kReplayLog, "replay: saved {:.0f} s to {}", seconds, shown);
    return set_notice("replay", fmt::format("Saved the last {:.0f} s as \"{}.wav\"", seconds, written->stem().string()),
                      shown);
}

// Trims the last 10 seconds to what was said and adds it to the library under the local time. A
// failed read is also stored as the shown error; later failures are only returned.
Result<soundboard::Sound> ReplayShared::clip_to_soundboard() {
    auto clip = replay_last_said(*this);
    if (!clip) {
        set_error(clip.error());
        return fail(clip.error());
    }
    if (!library) return fail("The soundboard is not available in this process");
    const std::string name = "Replay " + local_time_text(clock.system_now(), "%H-%M-%S");
    auto sound = soundboard::SoundLibrary::add_clip(*library, name, std::move(*clip));
    if (!sound) return fail(sound.error());
    set_notice("sound", fmt::format("\"{}\" ({:.1f} s) is on the soundboard", sound->name, sound->durationSecs),
               std::nullopt);
    return sound;
}

// The state is built after the start, so it can already show the clip as playing.
Result<ReplayState> ReplayShared::play_back_last() {
    auto clip = replay_last_said(*this);
    if (!clip) {
        set_error(clip.error());
        return fail(clip.error());
    }
    if (auto st = HeadphonePreview::play(*this, std::move(*clip), "What I just said"); !st) return fail(st.error());
    return build_state();
}

// Starts playback on a thread of its own and returns without waiting for its end. The slot
// `playing` is claimed first, under preview_m; the thread's callback empties it when playback
// ends. `s` is used by that thread throughout, so it must outlive it, and shutdown has to join the
// thread.
Status HeadphonePreview::play(ReplayShared& s, std::vector<float> samples, std::string label) {
    auto device = engine::resolve_preview_output(*s.engine);
    if (!device) return fail(device.error());
    if (auto ab = s.engine->ab) {
        std::lock_guard g(ab->m);
        // A before/after take uses the headphones too, so any phase but "idle" refuses the
        // preview.
        if (ab->state.phase != "idle") return fail("A before/after take is playing; try again when it ends.");
    }
    // Held until the return, so starts come one after another and no two handle the old thread at
    // once. It is taken before preview_m, and that order must be kept.
    std::lock_guard starting(s.preview_start_m);
    std::thread finished;
    {
        std::lock_guard g(s.preview_m);
        if (s.preview_closed) return fail("The replay buffer is shutting down");
        if (s.playing) return fail("Something is already playing on your headphones; stop it first.");
        // Claimed before the thread exists, so another start in the meantime is refused.
        s.playing = label;
        // Only the handle is taken under the lock. Joining here could deadlock, because the ending
        // thread needs preview_m to empty the slot.
        finished = std::move(s.preview_thread);
    }
    if (finished.joinable()) finished.join();  // it has emptied the slot already
    // Lowered only after the old thread is joined. Earlier, it could take back a stop meant for
    // that one; left raised, it would end the new playback at once.
    s.preview_stop->store(false);
    s.emit_state();
    auto shared = std::make_shared<const std::vector<float>>(std::move(samples));
    std::thread t;
    try {
        // The thread holds its own share of the samples and the stop flag, and its own copy of the
        // device, so nothing in it points into this call's locals.
        t = crash::start_thread("bnk-replay-play", [&s, dev = *device, shared, stop = s.preview_stop] {
            engine::run_headphone_preview(s.engine->platform().audio(), dev, *stop, shared,
                                          [&s](std::optional<std::string> err) {
                                              {
                                                  // Each lock is let go before the next is taken, and
                                                  // the state is sent with none of them held.
                                                  std::lock_guard g(s.preview_m);
                                                  s.playing.reset();
                                              }
                                              if (err) {
                                                  std::lock_guard g(s.error_m);
                                                  s.error = std::move(*err);
                                              }
                                              s.emit_state();
                                          });
        });
    } catch (const std::system_error& e) {
        // No thread will run the callback, so the slot is given back here; otherwise later starts
        // would be refused for good.
        std::lock_guard g(s.preview_m);
        s.playing.reset();
        return fail(std::string("Could not start playback: ") + e.what());
    }
    // preview_m was free while the thread started, so shutdown may have passed by without finding
    // a thread to join.
    std::unique_lock lk(s.preview_m);
    if (s.preview_closed) {
        // Shut down meanwhile: nobody else will join it.
        lk.unlock();
        // Stop first, then join, with preview_m already released: the callback needs that lock
        // before the thread can end.
        s.preview_stop->store(true);
        t.join();
        return {};
    }
    // The member was emptied by the move above, which matters because assigning over a joinable
    // std::thread ends the program. A thread that has finished stays here until the next start or
    // the shutdown joins it.
    s.preview_thread = std::move(t);
    return {};
}

}  // namespace bnk::replay
