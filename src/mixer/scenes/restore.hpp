#pragma once
// Giving ducked applications their volume back: ducking-restore.json mirrors what the
// engine has turned down, so that after a crash the next run puts each application back
// when it plays again; at a normal exit every ducked application is put back at once.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mixer/ducking/duck_engine.hpp"
#include "result.hpp"
#include "settings_files/lenient.hpp"

namespace bnk::mixer {

struct MixerState;

struct RestoreEntry {
    std::string exe;
    float userVolume = 1.0f;
    float floor = 0.0f;
    std::uint64_t savedAt = 0;

    bool operator==(const RestoreEntry&) const = default;
};

struct DuckingRestore {
    std::vector<RestoreEntry> entries;
    bool operator==(const DuckingRestore&) const = default;
};

Result<DuckingRestore> read_ducking_restore(const nlohmann::json& v);
nlohmann::json ducking_restore_value(const DuckingRestore& r);
std::string ducking_restore_text(const DuckingRestore& r);
DuckingRestore load_ducking_restore(const std::filesystem::path& path);

// The lowest volume the rules targeting `exe` could have left `user_volume` at, less 0.01.
float restore_floor(const DuckEngine& e, std::string_view exe, float user_volume);
// Entries of the applications the engine lowers on their session volume.
std::vector<RestoreEntry> restore_entries(const DuckEngine& e, std::uint64_t now_s);
// Brings the file in line with the engine and the leftover entries (when it changed).
void save_ducking_restore(MixerState& st);
// Settles the leftover entries against the tick's inputs; returns the volumes to put back.
VolumeWrites settle_leftovers(MixerState& st, std::uint64_t now_s);
// An application whose sessions went away while it was turned down stays remembered.
void keep_gone_ducks(MixerState& st, const std::vector<GoneDuck>& gone);
// The exit restore: ducking off in the engine, everything back, the file settled.
void restore_ducked_now(MixerState& st);

}  // namespace bnk::mixer

template <>
struct bnk::settings::JsonRecord<bnk::mixer::DuckingRestore> {
    static bnk::mixer::DuckingRestore defaults() { return {}; }
    static nlohmann::json to_value(const bnk::mixer::DuckingRestore& r);
    static Result<bnk::mixer::DuckingRestore> read_value(const nlohmann::json& v) {
        return bnk::mixer::read_ducking_restore(v);
    }
};
