// The four tone macros: positions over a remembered base, hand edits folded into the
// base, and the chain written through the engine's batch setter.
#include <cmath>

#include "assistant/catalogue.hpp"
#include "assistant/mod.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"

namespace bnk::assistant {

using nlohmann::json;

namespace {

// Gives the number as it stands in the "got" part of the range error. NaN and the infinities are
// named first, and a whole number loses its ".0", so 2.0 reads "2".
std::string position_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string t = bnk::json::f32_text(v);
    if (t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
}

const ToneMacro* find_macro(std::string_view id) {
    for (const auto& m : assistant_macros())
        if (m.id == id) return &m;
    return nullptr;
}

// A macro missing from the map, or an id that matches none, counts as standing at the centre.
float position_of(const MacroState& ms, std::string_view id) {
    auto it = ms.values.find(std::string(id));
    return it == ms.values.end() ? 0.0f : it->second;
}

// JSON has no NaN or infinity, so those become null. A null base is neither number nor boolean,
// and write_macro_targets passes over it.
json number_value(float v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Compares each live parameter with the value the macros last wrote; a difference means something
// else moved it. The base takes the new value less the macros' present offset, so the next write
// keeps the edit. With base -18, offset -5 and written -23, a hand edit to -20 makes the base -15,
// and the same positions give -20 again. Call it before the positions change, since the offset
// must be the one behind the written value.
void absorb_hand_edits(MacroState& ms, AssistantHost& host) {
    for (const auto& p : macro_paths()) {
        auto cur = host.read_param(p);
        auto w = ms.written.find(p);
        if (!cur || w == ms.written.end()) continue;
        const float off = macro_offset(ms.values, p);
        if (cur->is_number() && w->second.is_number()) {
            const float c = cur->get<float>(), old = w->second.get<float>();
            // The small tolerance keeps float rounding on the way through the host from counting
            // as an edit.
            if (std::fabs(c - old) > 0.0001f) {
                ms.base[p] = number_value(round_to(c - off, 1000.0f));
                w->second = *cur;
            }
        } else if (*cur != w->second) {
            // This covers switches and values whose type changed. A switch flipped by hand becomes
            // the new base as it is.
            ms.base[p] = cur->is_number() ? number_value(round_to(cur->get<float>() - off, 1000.0f)) : *cur;
            w->second = *cur;
        }
    }
}

const ToneMacroMove* first_move_on(std::string_view path) {
    for (const auto& m : assistant_macros())
        for (const auto& mv : m.moves)
            if (mv.path == path) return &mv;
    return nullptr;
}

// Works out a target for each remembered path from base and positions, sends those that differ
// from the live values as one batch, and then records them as written. A failed batch returns
// before the written values or the base are touched, so the caller only has to put the old
// positions back.
Result<ChangeList> write_macro_targets(MacroState& ms, AssistantHost& host) {
    ChangeList targets;
    for (const auto& p : macro_paths()) {
        auto b = ms.base.find(p);
        if (b == ms.base.end()) continue;
        const json& B = b->second;
        if (B.is_number()) {
            const float o = macro_offset(ms.values, p);
            // Without an offset the base goes back exactly as it was read, neither clamped nor
            // rounded.
            if (o == 0.0f) {
                targets.emplace_back(p, B);
                continue;
            }
            float base = B.get<float>();
            const ToneMacroMove* mv = first_move_on(p);
            // An amount whose switch is off in the base starts from 0, because its stored value
            // was not being heard. With enhance.exciter.amount at 0.4 but switched off, presence
            // at 0.5 gives 0.175, not 0.575.
            if (mv && !mv->enable_path.empty() && p.ends_with(".amount")) {
                auto e = ms.base.find(std::string(mv->enable_path));
                if (e != ms.base.end() && e->second.is_boolean() && !e->second.get<bool>()) base = 0.0f;
            }
            targets.emplace_back(p, number_value(round_to(clamp_to_catalogue(p, base + o), 1000.0f)));
        } else if (B.is_boolean()) {
            // A switch that was on stays on. One that was off turns on only while a macro that
            // names it stands above the centre with a move that is not zero: intensity at 0.3
            // turns the compressor on, at -0.3 it leaves it off.
            bool on = B.get<bool>();
            if (!on) {
                for (const auto& m : assistant_macros()) {
                    const float pos = position_of(ms, m.id);
                    if (!(pos > 0.0f)) continue;
                    for (const auto& mv : m.moves)
                        if (mv.enable_path == p && move_contribution(mv, pos) != 0.0f) on = true;
                }
            }
            targets.emplace_back(p, on);
        }
    }
    ChangeList changes;
    for (const auto& [p, t] : targets) {
        auto cur = host.read_param(p);
        if (!cur || *cur != t) changes.emplace_back(p, t);
    }
    if (!changes.empty())
        if (auto r = host.write_params(changes); !r) return fail(r.error());
    // Targets that needed no write are recorded too, so later hand edits are measured against the
    // full set.
    for (const auto& [p, t] : targets) ms.written[p] = t;
    // With every macro back at the centre the base has just been restored, so the memory is
    // dropped and the next move reads a fresh one.
    if (macros_centred(ms.values)) {
        ms.base.clear();
        ms.written.clear();
        ms.baseAt.reset();
    }
    return changes;
}

// Call it with the state lock released: the save locks the same mutex, which is not recursive.
Result<AssistantState> finish_macro_op(AssistantShared& a) {
    save_assistant_library(a);
    emit_assistant_state(a);
    return build_assistant_state(a);
}

}  // namespace

const std::vector<ToneMacro>& assistant_macros() {
    static const std::vector<ToneMacro> table{
        {"shape", "Shape", "Darker", "Brighter", {{"tone.tiltDb", "", 4, -4}, {"tone.presenceDb", "", 1.5f, -1.5f}}},
        {"intensity",
         "Intensity",
         "Gentler",
         "More processed",
         {{"compressor.threshold", "compressor.enabled", -10, 8},
          {"compressor.ratio", "", 2, -1},
          {"compressor.makeupGain", "", 3, -2},
          {"gain.maxDb", "", 6, -6},
          {"deesser.amount", "deesser.enabled", 0.25f, -0.15f}}},
        {"presence",
         "Presence",
         "Softer",
         "Clearer",
         {{"tone.presenceDb", "", 5, -5}, {"enhance.exciter.amount", "enhance.exciter.enabled", 0.35f, 0}}},
        {"warmth",
         "Warmth",
         "Leaner",
         "Warmer",
         {{"tone.warmthDb", "", 4, -4}, {"enhance.bass.amount", "enhance.bass.enabled", 0.35f, 0}}},
    };
    return table;
}

// Lists each path once, in table order, with a move's switch after its value. tone.presenceDb is
// moved by both shape and presence, and a repeat here would put it in the batch twice.
const std::vector<std::string>& macro_paths() {
    static const std::vector<std::string> paths = [] {
        std::vector<std::string> out;
        auto add = [&](std::string_view p) {
            if (p.empty()) return;
            for (const auto& q : out)
                if (q == p) return;
            out.emplace_back(p);
        };
        for (const auto& m : assistant_macros())
            for (const auto& mv : m.moves) {
                add(mv.path);
                add(mv.enable_path);
            }
        return out;
    }();
    return paths;
}

// at_minus is the whole move at -1 with its own sign, so the position is negated first:
// compressor.threshold at -0.5 moves by 0.5 × 8 = +4.
float move_contribution(const ToneMacroMove& m, float v) { return v >= 0.0f ? v * m.at_plus : (-v) * m.at_minus; }

// Macros that share a path add up: shape at 0.5 and presence at 0.4 move tone.presenceDb by 0.75 +
// 2 = 2.75.
float macro_offset(const std::map<std::string, float>& values, std::string_view path) {
    float sum = 0.0f;
    for (const auto& m : assistant_macros()) {
        auto it = values.find(std::string(m.id));
        const float v = it == values.end() ? 0.0f : it->second;
        for (const auto& mv : m.moves)
            if (mv.path == path) sum += move_contribution(mv, v);
    }
    return sum;
}

// Negative zero, which rounding -0.0004 yields, counts as centred; NaN does not.
bool macros_centred(const std::map<std::string, float>& values) {
    for (const auto& m : assistant_macros()) {
        auto it = values.find(std::string(m.id));
        if (it != values.end() && !(it->second == 0.0f)) return false;
    }
    return true;
}

Result<AssistantState> assistant_apply_macro(AssistantShared& a, std::string_view id, float value) {
    {
        std::lock_guard g(a.m);
        const ToneMacro* macro = find_macro(id);
        if (!macro) return fail("No macro \"" + bnk::json::excerpt(id) + "\" (shape, intensity, presence or warmth)");
        if (!std::isfinite(value) || value < -1.0f || value > 1.0f)
            return fail(std::string(macro->label) + " must be between -1 and 1 (got " + position_text(value) + ")");
        const float p = round_to(value, 1000.0f);
        MacroState& ms = a.library.macros;
        const bool centred = macros_centred(ms.values);
        // The base is read afresh only from the centre or when none is remembered. Reading it
        // while another macro is off centre would take that macro's offset into the base and then
        // add it a second time.
        if (centred || ms.base.empty()) {
            // Moving a centred macro to the centre needs no base and no write.
            if (p == 0.0f && centred) goto done;
            ms.base.clear();
            for (const auto& path : macro_paths())
                if (auto v = a.host->read_param(path)) ms.base[path] = *v;
            ms.written = ms.base;
            ms.baseAt = local_now_text();
        } else {
            absorb_hand_edits(ms, *a.host);
        }
        {
            const std::string key(macro->id);
            const auto had = ms.values.find(key);
            const std::optional<float> old = had == ms.values.end() ? std::nullopt : std::optional<float>(had->second);
            ms.values[key] = p;
            // The position is set before the write because the targets are computed from it. On
            // failure the old one returns, or the entry is erased if there was none.
            if (auto r = write_macro_targets(ms, *a.host); !r) {
                if (old) ms.values[key] = *old;
                else ms.values.erase(key);
                return fail(r.error());
            }
        }
    }
done:
    return finish_macro_op(a);
}

Result<AssistantState> assistant_step_macro(AssistantShared& a, std::string_view id, float delta) {
    float position = 0.0f;
    {
        // The lock covers only this read, because assistant_apply_macro takes it again.
        std::lock_guard g(a.m);
        position = position_of(a.library.macros, id);
    }
    // A NaN delta passes both comparisons and is refused by assistant_apply_macro, as is an
    // unknown id.
    float target = position + delta;
    if (target < -1.0f) target = -1.0f;
    if (target > 1.0f) target = 1.0f;
    target = round_to(target, 100.0f);
    return assistant_apply_macro(a, id, target);
}

// Folds hand edits in first, so they survive, then clears the positions. All offsets become 0, and
// write_macro_targets restores the base and forgets it.
Result<AssistantState> assistant_recentre(AssistantShared& a) {
    {
        std::lock_guard g(a.m);
        MacroState& ms = a.library.macros;
        if (!ms.base.empty()) {
            absorb_hand_edits(ms, *a.host);
            auto kept = ms.values;
            ms.values.clear();
            if (auto r = write_macro_targets(ms, *a.host); !r) {
                ms.values = std::move(kept);
                return fail(r.error());
            }
        } else {
            ms.values.clear();
        }
    }
    return finish_macro_op(a);
}

// Changes only the record and writes nothing to the host, so the parameters stay where the macros
// put them.
Result<AssistantState> assistant_keep_macros(AssistantShared& a) {
    {
        std::lock_guard g(a.m);
        a.library.macros.clear();
    }
    return finish_macro_op(a);
}

// An empty optional means the path belongs to someone else. A wrong value type returns a filled
// optional holding an error, so the caller can tell a refusal from a path not handled here.
std::optional<Result<AssistantState>> assistant_producer_change(AssistantShared& a, std::string_view path,
                                                                const json& value) {
    if (path.starts_with("macro.")) {
        if (!value.is_number()) return Result<AssistantState>(fail("A macro position must be a number"));
        // Drops the six characters of "macro.", so "macro.warmth" passes "warmth".
        return assistant_apply_macro(a, path.substr(6), value.get<float>());
    }
    if (path == "reference.profile") {
        if (!value.is_string()) return Result<AssistantState>(fail("A reference is named by its text"));
        return assistant_select_reference(a, value.get<std::string>());
    }
    if (path == "reference.enabled") {
        if (!value.is_boolean()) return Result<AssistantState>(fail("reference.enabled must be true or false"));
        return assistant_set_tone_match(a, value.get<bool>(), std::nullopt);
    }
    if (path == "reference.amount") {
        if (!value.is_number()) return Result<AssistantState>(fail("reference.amount must be a number (0..1)"));
        return assistant_set_tone_match(a, std::nullopt, value.get<float>());
    }
    return std::nullopt;
}

}  // namespace bnk::assistant
