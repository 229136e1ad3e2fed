/*
 * Gathers the plug-in manager's settings, scan results and live rack state into one picture, turns
 * it into JSON and sends it as "plugins:state" when it differs from the last one sent. The
 * snapshot copies its parts under one lock after another, and the rack part also adds up latency
 * along the chain to tell how much of it cannot be made up for. One set of templated functions
 * lays out the JSON for both the text writer and the tree writer, so the two forms keep the same
 * members. The remaining functions check and convert parameter descriptions, and turn textual rack
 * and parameter names into indices and keys.
 */
#include "plugins/state.hpp"

#include "engine/raw_delay.hpp"
#include "json/writer.hpp"
#include "plugins/mod.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

#include <fmt/format.h>

namespace bnk::plugins {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr float kSampleRate = 48000.0f;

// At 48 samples to the millisecond, 480 samples give 10 ms. The plain float division keeps
// fractions, while the texts shown in slot errors use whole milliseconds.
float samples_ms(std::uint64_t samples) { return static_cast<float>(samples) * 1000.0f / kSampleRate; }

// The rack's line and the raw voice's make up for the same longest delay.
static_assert(kMaxRackLatency == engine::kRawDelayMax);

// The part of the latency from `from` to `to` (samples into the chain's) that lies past the
// longest delay that can be made up for.
std::uint64_t beyond_cap(std::uint64_t from, std::uint64_t to) {
    // With a cap of C, a stretch from C-100 to C+50 gives 50, and one from C+20 to C+50 gives 30,
    // because the part before `from` belongs to an earlier stage. `from` must not be greater than
    // `to`, or the unsigned subtraction can wrap.
    return to > kMaxRackLatency ? to - std::max<std::uint64_t>(from, kMaxRackLatency) : 0;
}

// Whole milliseconds, rounded, for texts.
std::string ms_text(std::uint64_t samples) { return fmt::format("{}", (samples * 1000 + 24000) / 48000); }

// The error_code overloads keep a failing file system call from throwing; a path that cannot be
// examined counts as no host.
bool is_host_file(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec && !fs::is_directory(p, ec) && !ec;
}

// Why an extra folder cannot be searched, or nothing when it can.
std::optional<std::string> folder_problem(const std::string& folder) {
    std::error_code ec;
    const auto st = fs::status(folder, ec);
    // Tested before the error code, because a missing path can set that too and would then get the
    // vaguer "cannot be read" text.
    if (st.type() == fs::file_type::not_found) return std::string("This folder does not exist");
    if (ec) return "This folder cannot be read: " + ec.message();
    if (st.type() != fs::file_type::directory) return std::string("This is not a folder");
    // The status of a folder can be had without the right to list it, so opening an iterator is
    // what shows whether a search could read it.
    fs::directory_iterator probe(folder, ec);
    if (ec) return "This folder cannot be read: " + ec.message();
    return std::nullopt;
}

}  // namespace

// ---- the snapshot ------------------------------------------------------------------

PluginsState PluginManager::snapshot() {
    // The settings lock is released before rack_states, which takes it again for its own copy. The
    // folders and the racks may therefore come from slightly different moments.
    PluginsState out;
    {
        std::lock_guard g(config_m);
        out.folders = config.folders;
        out.blocklist = config.blocklist;
    }
    out.racks = rack_states();
    {
        std::lock_guard g(cache_m);
        out.hostAvailable = is_host_file(host_exe);
        {
            // Nested inside cache_m: code that needs both locks must take them in this order, or
            // two threads can block each other.
            std::lock_guard s(scan_m);
            if (scan_status) out.scan = *scan_status;
        }
        for (const auto& e : cache.entries) {
            out.catalogCount += e.classes.size();
            // A file that failed as a whole is listed without a name; a class skipped inside a
            // file is listed with its own. One entry can add several problems and still count its
            // good classes in the catalogue.
            if (e.error) out.scanProblems.push_back({e.path, std::nullopt, *e.error});
            for (const auto& k : e.skipped) out.scanProblems.push_back({e.path, k.name, k.error});
        }
        out.scannedAt = cache.scannedAt;
    }
    // These checks touch the disk, so they run on the copied folder list after the locks are gone;
    // a slow drive then holds up nobody waiting for the settings or the cache.
    for (const auto& f : out.folders)
        if (auto why = folder_problem(f)) out.scanProblems.push_back({f, std::nullopt, *why});
    out.standardFolders = default_plugin_folders();
    return out;
}

// Joins the configured slots with what each rack's host reported, matched by slot key. The
// configuration is copied first, so config_m is never held together with a rack's state_m here.
std::vector<RackState> PluginManager::rack_states() {
    std::vector<RackState> out;
    Racks racks_copy;
    {
        std::lock_guard g(config_m);
        racks_copy = config.racks;
    }
    const auto now = platform::clock().steady_now();
    // Where each mic rack's latency starts in the chain's: after the chain's own stages
    // and the rack before it. What lies past the raw delay line's longest delay is what
    // the raw voice is early by; the speakers have no raw path, only their rack's line.
    std::uint64_t chain_at = engine::MIC_STAGES_LATENCY_SAMPLES.load();
    for (std::size_t i = 0; i < kRacks; ++i) {
        RackRuntime& r = rack(i);
        const Rack& cfg = racks_copy.at(i);
        RackState rs;
        rs.id = std::string(kRackNames[i]);
        rs.label = std::string(kRackLabels[i]);
        rs.channels = i == 2 ? 2 : 1;
        rs.bypass = cfg.bypass;
        rs.mode = cfg.mode;
        rs.budgetMs = cfg.budgetMs;
        // The flag a finished load sets when at least one plug-in came up and the rack is not
        // bypassed. While it is 0 the rack adds nothing to the chain.
        const bool active = r.mapping->u32(host::layout::kRackInUseOff).load() != 0;
        const std::uint64_t plugin_latency = r.mapping->u32(host::layout::kTotalLatencyOff).load();
        const std::uint64_t next = r.shared->modeNext.load() ? host::layout::kFrames : 0;
        // Kept uncapped beside the capped `d`: the position of the next rack and the uncompensated
        // part need the true sum, while latencyMs reports only the delay up to the cap.
        const std::uint64_t whole = plugin_latency + next;
        const std::uint64_t d = std::min<std::uint64_t>(whole, kMaxRackLatency);
        const std::uint64_t begin = i < 2 ? chain_at : 0;
        // Must follow the line that sets `begin`, so that a rack starts where the one before it
        // ended. With 100 samples of own stages and an active first rack of 480, the second begins
        // at 580; with the first inactive, it begins at 100.
        if (i < 2 && active) chain_at += whole;
        rs.engaged = active;
        rs.latencyMs = active ? samples_ms(d) : 0.0f;
        // Reported whether or not the rack is active, and without the cap or the extra block,
        // unlike latencyMs.
        rs.pluginLatencyMs = samples_ms(plugin_latency);
        rs.uncompensatedMs = active ? samples_ms(beyond_cap(begin, begin + whole)) : 0.0f;
        // The running sum of the chain's latency, the loaded plug-ins' in chain order: a slot
        // that takes it past what can be made up for says so, with the sum and its share.
        std::uint64_t sum = begin + next;
        // Held to the end of this rack's turn, so that status, reports, open editors and crash
        // history fit together. A load replaces the reports and sets "running" under the same
        // lock.
        std::lock_guard g(r.state_m);
        rs.status = r.status;
        rs.error = r.error;
        rs.gaveUp = r.gave_up;
        for (const Slot& s : cfg.slots) {
            SlotState ss;
            ss.key = s.key;
            ss.kind = s.kind;
            ss.vendor = s.vendor;
            ss.path = s.path;
            ss.uid = s.uid;
            ss.bypass = s.bypass;
            ss.fold = s.fold;
            ss.disabled = s.disabled;
            ss.name = s.name;
            ss.editorOpen = r.open_editors.contains(s.key);
            // Counts the crashes of the last ten minutes; one exactly 600 s old is already left
            // out.
            if (auto h = r.crash_history.find(s.key); h != r.crash_history.end())
                for (auto t : h->second)
                    if (now - t < std::chrono::seconds(600)) ++ss.crashes;
            if (auto rep = r.load_reports.find(s.key); rep != r.load_reports.end()) {
                const host::SlotReport& report = rep->second;
                // The configured name wins. The reported one only fills a gap, such as a slot
                // whose name has not been stored yet.
                if (ss.name.empty()) ss.name = report.name;
                // Reports can outlast the host that made them, since a status change alone does
                // not clear them; a good report therefore counts only while the rack is running.
                ss.loaded = report.ok && r.status == "running";
                ss.error = report.error;
                ss.latencyMs = samples_ms(report.latency);
                // A slot disabled since the last load may still have a report, but it must not
                // push later slots past the cap.
                if (report.ok && !s.disabled) {
                    const std::uint64_t before = sum;
                    sum += report.latency;
                    // A slot without latency is not blamed for a sum already past the cap, and an
                    // error from the host is not overwritten. The text goes into `error` although
                    // the plug-in works, so a slot can be loaded and have an error at once.
                    if (active && !ss.error && report.latency > 0 && sum > kMaxRackLatency) {
                        // Only this slot's own share: one of 96 samples that begins 48 below the
                        // cap is 48 over, which the text gives as 1 ms.
                        const std::uint64_t over = beyond_cap(before, sum);
                        ss.error = fmt::format(
                            "Its latency ({} ms) takes the chain's latency to {} ms, more than its rack can make up for "
                            "({} ms): {} ms of it are not compensated",
                            ms_text(report.latency), ms_text(sum), ms_text(kMaxRackLatency), ms_text(over));
                    }
                }
                ss.adapt = report.adapt;
                ss.hasEditor = report.has_editor;
                ss.params = report.params;
                ss.inputs = report.inputs;
                ss.outputs = report.outputs;
            }
            rs.slots.push_back(std::move(ss));
        }
        out.push_back(std::move(rs));
    }
    return out;
}

// ---- JSON forms ----------------------------------------------------------------------

namespace {

// `W` is either the text writer or the tree writer. Each key must be followed by exactly one
// value, and a member added here appears in the full state as well as in the racks-only form.
template <class W>
void write_racks(W& w, const std::vector<RackState>& racks) {
    w.begin_array();
    for (const auto& r : racks) {
        w.begin_object();
        w.key("id").str(r.id);
        w.key("label").str(r.label);
        w.key("channels").u64(r.channels);
        w.key("bypass").boolean(r.bypass);
        w.key("mode").str(r.mode);
        w.key("budgetMs").f32(r.budgetMs);
        w.key("status").str(r.status);
        w.key("error").opt_str(r.error);
        w.key("gaveUp").boolean(r.gaveUp);
        w.key("engaged").boolean(r.engaged);
        w.key("latencyMs").f32(r.latencyMs);
        w.key("pluginLatencyMs").f32(r.pluginLatencyMs);
        w.key("uncompensatedMs").f32(r.uncompensatedMs);
        w.key("slots").begin_array();
        for (const auto& sl : r.slots) {
            w.begin_object();
            w.key("key").u64(sl.key);
            w.key("kind").str(sl.kind);
            w.key("name").str(sl.name);
            w.key("vendor").str(sl.vendor);
            w.key("path").str(sl.path);
            w.key("uid").str(sl.uid);
            w.key("bypass").boolean(sl.bypass);
            w.key("fold").str(sl.fold);
            w.key("loaded").boolean(sl.loaded);
            w.key("error").opt_str(sl.error);
            w.key("disabled").opt_str(sl.disabled);
            w.key("crashes").u64(sl.crashes);
            w.key("latencyMs").f32(sl.latencyMs);
            w.key("adapt").str(sl.adapt);
            w.key("hasEditor").boolean(sl.hasEditor);
            w.key("editorOpen").boolean(sl.editorOpen);
            w.key("params").u64(sl.params);
            w.key("inputs").u64(sl.inputs);
            w.key("outputs").u64(sl.outputs);
            w.end_object();
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
}

// Where a key stands alone, the function called next writes its value, so the two calls must stay
// together. Those functions have to accept both kinds of writer.
template <class W>
void write_state_to(W& w, const PluginsState& s) {
    w.begin_object();
    w.key("racks");
    write_racks(w, s.racks);
    w.key("hostAvailable").boolean(s.hostAvailable);
    w.key("scan");
    write_scan_status(w, s.scan);
    w.key("catalogCount").u64(s.catalogCount);
    w.key("scannedAt").opt_str(s.scannedAt);
    w.key("folders").begin_array();
    for (const auto& f : s.folders) w.str(f);
    w.end_array();
    w.key("standardFolders").begin_array();
    for (const auto& f : s.standardFolders) w.str(f);
    w.end_array();
    w.key("blocklist");
    write_blocklist(w, s.blocklist);
    w.key("scanProblems").begin_array();
    for (const auto& p : s.scanProblems) {
        w.begin_object();
        w.key("path").str(p.path);
        w.key("name").opt_str(p.name);
        w.key("reason").str(p.reason);
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

}  // namespace

void write_plugins_state(bnk::json::Writer& w, const PluginsState& s) { write_state_to(w, s); }

json plugins_state_value(const PluginsState& s) {
    // Built as a tree whose floats hold what their text reads back as: the tree the text
    // form parses to, without writing and parsing it.
    bnk::json::TreeWriter w(bnk::json::F32Tree::AsText);
    write_state_to(w, s);
    return w.take();
}

// The same rack form as in the full state, wrapped in an object whose sole member is "racks".
json plugins_racks_value(const std::vector<RackState>& racks) {
    bnk::json::TreeWriter w(bnk::json::F32Tree::AsText);
    w.begin_object().key("racks");
    write_racks(w, racks);
    w.end_object();
    return w.take();
}

json rack_timings_value(const std::vector<RackTiming>& timings) {
    json out = json::array();
    for (const auto& t : timings) {
        json pairs = json::array();
        // Pairs rather than an object, because JSON member names are strings: slot 3 with 120
        // becomes [3,120], so the key stays a number and the order is kept.
        for (const auto& [key, us] : t.slotUs) pairs.push_back(json::array({key, us}));
        out.push_back({{"id", t.id},
                       {"blocks", t.blocks},
                       {"misses", t.misses},
                       {"down", t.down},
                       {"waitUs", t.waitUs},
                       {"maxWaitUs", t.maxWaitUs},
                       {"rackUs", t.rackUs},
                       {"slotUs", std::move(pairs)}});
    }
    return out;
}

json catalog_value(const std::vector<ScannedClass>& classes) {
    json out = json::array();
    for (const auto& c : classes) out.push_back(host::to_json(c));
    return out;
}

// ---- parameters ------------------------------------------------------------------------

Result<ParamInfo> read_param_info(const json& v) {
    // Names for the positional form, so the order is part of the format. An array may stop early,
    // but "automatable" is required and eighth: eight elements are enough, and seven fail with
    // that field missing.
    static constexpr std::array<std::string_view, 9> kOrder = {"id",      "name",        "units",    "value", "text",
                                                               "steps",   "default",     "automatable", "readOnly"};
    json o;
    if (v.is_object()) {
        // Members with other names are simply not looked at, whereas an array that is too long is
        // refused.
        o = v;
    } else if (v.is_array()) {
        if (v.size() > kOrder.size()) return fail("invalid length " + std::to_string(v.size()) + ", expected at most 9 members");
        o = json::object();
        for (std::size_t i = 0; i < v.size(); ++i) o[std::string(kOrder[i])] = v[i];
    } else {
        return fail("invalid type: expected a parameter object");
    }
    ParamInfo p;
    auto u32 = [&](std::string_view name, std::uint32_t& out, bool required) -> Status {
        auto it = o.find(std::string(name));
        if (it == o.end()) return required ? fail("missing field `" + std::string(name) + "`") : Status{};
        // nlohmann stores a whole number as signed or unsigned depending on how the value was
        // made, so both are taken if not negative. A float such as 3.0 is refused. The range is
        // checked before the cast, which would turn 4294967296 into 0.
        const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0);
        if (!whole || it->get<std::uint64_t>() > 0xFFFFFFFFull)
            return fail("invalid value for `" + std::string(name) + "`: expected a u32");
        out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        return {};
    };
    auto num = [&](std::string_view name, double& out, bool required) -> Status {
        auto it = o.find(std::string(name));
        if (it == o.end()) return required ? fail("missing field `" + std::string(name) + "`") : Status{};
        // Integers pass too. A null counts as present and is refused, even for an optional field;
        // only a missing member keeps the default.
        if (!it->is_number()) return fail("invalid type for `" + std::string(name) + "`: expected a number");
        out = it->get<double>();
        return {};
    };
    auto text = [&](std::string_view name, std::string& out, bool required) -> Status {
        auto it = o.find(std::string(name));
        if (it == o.end()) return required ? fail("missing field `" + std::string(name) + "`") : Status{};
        if (!it->is_string()) return fail("invalid type for `" + std::string(name) + "`: expected a string");
        out = it->get<std::string>();
        return {};
    };
    auto flag = [&](std::string_view name, bool& out, bool required) -> Status {
        auto it = o.find(std::string(name));
        if (it == o.end()) return required ? fail("missing field `" + std::string(name) + "`") : Status{};
        if (!it->is_boolean()) return fail("invalid type for `" + std::string(name) + "`: expected a boolean");
        out = it->get<bool>();
        return {};
    };
    // The braced list runs every reader from left to right before the loop looks at the first
    // result, so with several bad fields the earliest in this list is the one reported.
    for (Status s : {u32("id", p.id, true), text("name", p.name, true), text("units", p.units, false),
                     num("value", p.value, true), text("text", p.text, false), u32("steps", p.steps, false),
                     num("default", p.defaultValue, false), flag("automatable", p.automatable, true),
                     flag("readOnly", p.readOnly, false)})
        if (!s) return fail(s.error());
    return p;
}

json param_info_value(const ParamInfo& p) {
    // JSON has no NaN or infinity, so they become null in the tree itself. read_param_info does
    // not accept null for these two fields.
    auto finite = [](double d) { return std::isfinite(d) ? json(d) : json(nullptr); };
    return {{"id", p.id},         {"name", p.name},
            {"units", p.units},   {"value", finite(p.value)},
            {"text", p.text},     {"steps", p.steps},
            {"default", finite(p.defaultValue)}, {"automatable", p.automatable},
            {"readOnly", p.readOnly}};
}

json param_list_value(const std::vector<ParamInfo>& list) {
    json out = json::array();
    for (const auto& p : list) out.push_back(param_info_value(p));
    return out;
}

// Takes "plugin.", a rack, a slot key and a parameter id or "bypass". "plugin.micPost.7.42" gives
// rack 1, key 7, parameter 42; "plugin.mic.7.bypass" gives rack 0, key 7 and leaves `param` as
// constructed.
std::optional<PluginParamPath> parse_plugin_param_path(std::string_view path) {
    if (!path.starts_with("plugin.")) return std::nullopt;
    path.remove_prefix(7);
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = path.find('.');
        // Pushed before the test for the last dot, so the final part is not lost. Empty parts are
        // kept too: "plugin.mic..5" has three parts and fails on its empty key.
        parts.push_back(path.substr(0, dot));
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    if (parts.size() != 3) return std::nullopt;
    PluginParamPath p;
    // The same names and indices as in parse_rack_id; a change to one has to be made in both.
    if (parts[0] == "micPre" || parts[0] == "mic") p.rack = 0;
    else if (parts[0] == "micPost" || parts[0] == "post") p.rack = 1;
    else if (parts[0] == "speakers") p.rack = 2;
    else return std::nullopt;
    auto number = [](std::string_view t) -> std::optional<std::uint32_t> {
        // One leading plus and leading zeros are allowed, so "+7" and "007" both mean 7; "+" alone
        // and "-1" are refused.
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after every digit, which keeps `v` within 32 bits before the next
            // multiplication, so even a very long number cannot overflow the 64-bit value.
            if (v > 0xFFFFFFFFull) return std::nullopt;
        }
        return static_cast<std::uint32_t>(v);
    };
    auto key = number(parts[1]);
    if (!key) return std::nullopt;
    p.key = *key;
    if (parts[2] == "bypass") return p;
    auto id = number(parts[2]);
    if (!id) return std::nullopt;
    p.param = *id;
    return p;
}

// Exact, case-sensitive match of the long or short name; other text gives nothing, not a default
// rack.
std::optional<std::size_t> parse_rack_id(std::string_view text) {
    if (text == "micPre" || text == "mic") return 0;
    if (text == "micPost" || text == "post") return 1;
    if (text == "speakers") return 2;
    return std::nullopt;
}

// ---- "plugins:state" -----------------------------------------------------------------

void send_plugins_state(PluginManager& m) {
    // Emissions go one at a time, each from a snapshot taken in its turn, so that no
    // older picture follows a newer one.
    std::lock_guard order(m.emit_m);
    // The snapshot takes the settings, rack, cache and scan locks while emit_m is held, so a
    // caller must hold none of them.
    json value = plugins_state_value(m.snapshot());
    {
        std::lock_guard g(m.last_state_m);
        const std::string text = value.dump();
        // Compared before "seq" is added, since a fresh number would make every state look new. An
        // unchanged state sends nothing and uses up no number.
        if (m.last_state && *m.last_state == text) return;
        m.last_state = text;
    }
    // Raised and sent while emit_m is still held, so the numbers go out in the order of their
    // snapshots.
    value["seq"] = ++m.state_seq;
    emit_plugin_event(m, "plugins:state", value);
}

}  // namespace bnk::plugins
