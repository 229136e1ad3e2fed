/*
 * Keeps a record of each application's own volume while ducking holds it down, so a later run can
 * give it back. Entries come from the engine's ducked applications and from `st.leftovers`, which
 * holds applications that are waiting to play again. Saving merges both sets into one file.
 * Settling compares the leftovers with the current inputs and hands back the volumes to write,
 * while the exit path empties the engine first and saves last.
 */
#include "mixer/scenes/restore.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "log/log.hpp"
#include "mixer/read.hpp"
#include "json/writer.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/files.hpp"
#include "engine/output/cells.hpp"
#include "mixer/state.hpp"
#include "mixer/text.hpp"
#include "settings_files/files.hpp"

namespace bnk::mixer {

namespace bj = bnk::json;

// An entry without `savedAt` reads as 0, which `settle_leftovers` treats as having no age limit.
const bj::RecordDesc<RestoreEntry>& record_descriptor(std::type_identity<RestoreEntry>) {
    static const bj::FieldDesc<RestoreEntry> fields[] = {
        bj::field<&RestoreEntry::exe>("exe", bj::Presence::Required),
        bj::field<&RestoreEntry::userVolume>("userVolume", bj::Presence::Required),
        bj::field<&RestoreEntry::floor>("floor", bj::Presence::Required),
        bj::field<&RestoreEntry::savedAt>("savedAt", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<RestoreEntry> desc{"struct RestoreEntry", "struct RestoreEntry with 4 elements",
                                                   [] { return RestoreEntry{}; }, fields};
    return desc;
}

const bj::RecordDesc<DuckingRestore>& record_descriptor(std::type_identity<DuckingRestore>) {
    static const bj::FieldDesc<DuckingRestore> fields[] = {
        bj::field<&DuckingRestore::entries>("entries", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<DuckingRestore> desc{"struct DuckingRestore", "struct DuckingRestore with 1 element",
                                                     [] { return DuckingRestore{}; }, fields};
    return desc;
}

namespace {

// Leaves out `savedAt`, which is new on each call and would otherwise force a rewrite every time.
// Volumes count to three decimals: 0.5 and 0.5004 both give "0.500".
std::string signature_of(const std::vector<RestoreEntry>& entries) {
    std::string sig;
    for (const auto& e : entries) sig += fmt::format("{}={:.3f};", e.exe, e.userVolume);
    return sig;
}

}  // namespace

Result<DuckingRestore> read_ducking_restore(const nlohmann::json& v) { return read_described<DuckingRestore>(v); }

nlohmann::json ducking_restore_value(const DuckingRestore& r) { return bj::record_tree(r); }

std::string ducking_restore_text(const DuckingRestore& r) { return bj::record_text(r, bj::Layout::Pretty, 512); }

DuckingRestore load_ducking_restore(const std::filesystem::path& path) {
    return settings::load_lenient<DuckingRestore>(path);
}

float restore_floor(const DuckEngine& e, std::string_view exe, float user_volume) {
    float a = 0.0f;
    for (const auto& r : e.rules)
        if (rule_targets(r, exe)) a = std::max(a, r.amountDb);
    return std::max(ducked_volume(e, user_volume, a) - 0.01f, 0.0f);
}

std::vector<RestoreEntry> restore_entries(const DuckEngine& e, std::uint64_t now_s) {
    std::vector<RestoreEntry> out;
    for (const auto& [exe, a] : e.duckedApps) {
        if (a.viaSpeakers) continue;
        out.push_back(RestoreEntry{exe, a.userVolume, restore_floor(e, exe, a.userVolume), now_s});
    }
    return out;
}

void save_ducking_restore(MixerState& st) {
    std::vector<RestoreEntry> entries = restore_entries(st.engine, st.unix_s());
    // The signature depends on order, so the engine's entries are sorted to keep an unchanged set
    // from looking new.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.exe < b.exe; });
    // Limits the duplicate search to the engine's entries, which win over a leftover for the same
    // application.
    const std::size_t current = entries.size();
    for (const auto& l : st.leftovers)
        if (std::none_of(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(current),
                         [&](const RestoreEntry& e) { return e.exe == l.exe; }))
            entries.push_back(l);
    std::string sig = signature_of(entries);
    if (sig == st.restore_signature) return;
    Status result;
    if (!entries.empty()) {
        result = write_mixer_file(st.paths.ducking_restore, ducking_restore_text(DuckingRestore{entries}));
    } else {
        std::error_code ec;
        // With nothing to remember the file goes away; one that is already missing sets no error.
        std::filesystem::remove(st.paths.ducking_restore, ec);
        if (ec)
            result = fail(fmt::format("could not remove {}: {}", settings::path_text(st.paths.ducking_restore),
                                      ec.message()));
    }
    note_file_write(st, st.paths.ducking_restore, result);
    // Stored only on success, so a failed write or removal is tried again at the next call.
    if (result) st.restore_signature = std::move(sig);
}

VolumeWrites settle_leftovers(MixerState& st, std::uint64_t now_s) {
    VolumeWrites back;
    std::vector<RestoreEntry> kept;
    for (auto& e : st.leftovers) {
        // Entries older than 2592000 seconds (30 days) are dropped. Testing `now_s > e.savedAt`
        // first keeps the unsigned subtraction from wrapping when the clock was set back.
        if (e.savedAt != 0 && now_s > e.savedAt && now_s - e.savedAt > 2592000) continue;
        auto in = std::find_if(st.duck_inputs.begin(), st.duck_inputs.end(),
                               [&](const DuckInput& d) { return d.exe == e.exe; });
        if (in == st.duck_inputs.end()) {
            // Not among the inputs yet, so the entry waits for a later call.
            kept.push_back(std::move(e));
            continue;
        }
        // The engine has its own record of this application now, and saving uses that one.
        if (st.engine.duckedApps.contains(e.exe)) continue;
        const float v = in->volume;
        // Only a volume still inside the ducked range is put back. With `userVolume` 0.80 and
        // `floor` 0.24, 0.30 returns to 0.80; 0.20 was moved below what ducking could leave, and
        // 0.797 is close enough, so both entries are dropped unchanged.
        if (v < e.floor - 0.004f || v >= e.userVolume - 0.004f) continue;
        back.emplace_back(e.exe, std::clamp(e.userVolume, 0.0f, 1.0f));
    }
    st.leftovers = std::move(kept);
    for (const auto& [exe, v] : back) {
        log::info(kMixerLog, "mixer: {} was left ducked by the last run; put back at {} %", exe, percent_text(v));
        st.restored.push_back(exe);
    }
    return back;
}

void keep_gone_ducks(MixerState& st, const std::vector<GoneDuck>& gone) {
    for (const auto& g : gone) {
        // Only a session volume that was really lowered needs giving back.
        if (g.app.viaSpeakers || std::fabs(g.app.lastSetVolume - g.app.userVolume) <= 0.002f) continue;
        // Replaces an older entry, keeping one per application with the latest volume.
        std::erase_if(st.leftovers, [&](const RestoreEntry& e) { return e.exe == g.exe; });
        st.leftovers.push_back(RestoreEntry{g.exe, g.app.userVolume,
                                            restore_floor(st.engine, g.exe, g.app.userVolume), st.unix_s()});
    }
}

void restore_ducked_now(MixerState& st) {
    DuckingConfig off{false, st.engine.rules};
    set_engine_rules(st.engine, off);
    VolumeWrites back;
    // Collected before `duckedApps` is cleared, since the user volumes are held there.
    for (const auto& [exe, a] : st.engine.duckedApps)
        if (std::fabs(a.lastSetVolume - a.userVolume) > 0.002f) back.emplace_back(exe, a.userVolume);
    st.engine.duckedApps.clear();
    rest_envelopes(st.engine);
    if (!back.empty()) log::info(kMixerLog, "mixer: restoring {} ducked app(s) on exit", back.size());
    write_duck_volumes(st, back);
    engine::output::speakers_duck_db.store(0.0f, std::memory_order_relaxed);
    // Comes last: with `duckedApps` empty only leftovers remain in the file, and an exit cut short
    // before this point leaves the earlier file for the next run.
    save_ducking_restore(st);
}

}  // namespace bnk::mixer

// Defined here because the header only forward-declares the JSON type, which must be complete to
// be returned by value.
nlohmann::json bnk::settings::JsonRecord<bnk::mixer::DuckingRestore>::to_value(const bnk::mixer::DuckingRestore& r) {
    return bnk::mixer::ducking_restore_value(r);
}
