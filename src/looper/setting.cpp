// Changing one looper setting by dotted path: checked, stored, saved, applied, pushed.
#include <nlohmann/json.hpp>

#include "json/key_rules.hpp"
#include "looper/amp.hpp"
#include "looper/mod.hpp"

namespace bnk::looper {

// Works on a copy, so a failure on the way leaves the stored settings as they were. The key's rule
// runs first, then the file check for outside callers, the memory check and a load if one is due;
// the copy is stored only once these pass.
Result<LooperState> looper_set_setting(LooperShared& looper, std::string_view path, const nlohmann::json& value,
                                       Caller caller) {
    // Changes run one at a time, so two of them never undo each other.
    static std::mutex changes;
    std::lock_guard serial(changes);
    LooperSettings changed = looper.settings_snapshot();
    if (auto st = json::apply_key(json::descriptor_of<LooperSettings>(), changed, path, value,
                                  "Unknown looper setting \"{0}\"");
        !st)
        return fail(st.error());
    const bool model = path == "instrument.model", cab = path == "instrument.cab";
    if (caller == Caller::Outside && (model || cab)) {
        const auto& p = model ? changed.instrument.model : changed.instrument.cab;
        if (p)
            if (auto st = check_local_file(path, *p); !st) return fail(st.error());
    }
    const LooperSettings now = looper.settings_snapshot();
    // With the looper on and a node present, one track with a state code of 1 to 5, or with a redo
    // layer left, blocks a new length or undo depth.
    if (now.enabled && (changed.maxSeconds != now.maxSeconds || changed.undoLevels != now.undoLevels)) {
        std::lock_guard g(looper.runtime_m);
        if (const auto& node = looper.rt.node) {
            for (const auto& t : node->tracks) {
                const auto code = t.state.load();
                if ((code >= 1 && code <= 5) || t.redo.load() > 0)
                    return fail("Clear the loops first: a new length or undo depth sets the looper's memory up again.");
            }
        }
    }
    // At most one load runs, since path names a single key. It comes before the store, so a file
    // that fails to load never replaces the old path in the settings.
    if (cab)
        if (auto st = load_cabinet(looper, changed.instrument.cab); !st) return fail(st.error());
    if (model)
        if (auto st = load_amp_model(looper, changed.instrument.model); !st) return fail(st.error());
    looper.store_settings(changed);
    save_looper_settings(looper);
    looper.apply_settings();
    emit_looper_state(looper, looper_snapshot(looper));
    return looper_snapshot(looper);
}

}  // namespace bnk::looper
