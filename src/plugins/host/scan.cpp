/*
 * Loads the plug-in classes a path names, probes each by building it twice, and reports the
 * outcome as a single JSON line. The path's text picks the route: a VST 3 or CLAP module is opened
 * and its classes listed, while an internal path yields ids directly. Each route prepares a record
 * and a creation function, then hands both to one shared probe, which appends to either the
 * scanned or the skipped array. A module that does not open ends the scan with an error line, but
 * a failing class only costs its own entry.
 */
#include "plugins/host/scan.hpp"

#include "plugins/host/clap_host.hpp"
#include "plugins/host/commands.hpp"
#include "plugins/host/host_main.hpp"
#include "plugins/host/internal_plugins.hpp"
#include "plugins/host/vst3_host.hpp"

#include <nlohmann/json.hpp>

#include <functional>

namespace bnk::plugins::host {

using nlohmann::json;

namespace {

// The size test must come first: for a text shorter than the tail, the unsigned subtraction would
// wrap to a huge offset and compare would throw.
bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Maps only A to Z, whatever the locale, so the bytes of UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

// The lowered copy serves the comparison alone. The prefix is tested before the endings, so
// "internal:x.clap" is Internal.
ScanKind classify_scan_path(const std::string& path) {
    const std::string lower = ascii_lower(path);
    if (lower.size() >= 9 && lower.rfind("internal:", 0) == 0) return ScanKind::Internal;
    if (lower.size() >= 5 && ends_with(lower, ".vst3")) return ScanKind::Vst3;
    if (lower.size() >= 5 && ends_with(lower, ".clap")) return ScanKind::Clap;
    return ScanKind::NotScannable;
}

// One class: instance A (as for a mono rack) gives the facts, instance B (as for a stereo
// rack) the channel counts; A is gone before B exists. `create` is given the rack's
// channel count.
static void scan_class(const std::function<Result<LoadedPlugin>(unsigned)>& create, ScannedClass c,
                       const std::string& skip_name, json& scanned, json& skipped) {
    auto a = create(1);
    if (!a) {
        skipped.push_back(to_json(Skipped{a.error(), skip_name}));
        return;
    }
    c.latency = a->unit->latency();
    c.has_editor = a->unit->has_editor();
    c.params = static_cast<std::uint32_t>(a->unit->params().size());
    c.name = a->name;
    c.vendor = a->vendor;
    // Instance A was created for one channel, so this holds only if the plug-in took exactly one
    // in and one out.
    c.mono_ok = a->inputs == 1 && a->outputs == 1;
    // Overwriting the result with a failure destroys the LoadedPlugin in it, so everything needed
    // from A has to be copied into the record above this line.
    a = fail(std::string());
    auto b = create(2);
    // A failure here drops the facts already gathered from A; the class is listed as skipped,
    // never in both arrays.
    if (!b) {
        skipped.push_back(to_json(Skipped{b.error(), skip_name}));
        return;
    }
    c.inputs = static_cast<std::uint32_t>(b->inputs);
    c.outputs = static_cast<std::uint32_t>(b->outputs);
    c.stereo_ok = b->inputs == 2 && b->outputs == 2;
    scanned.push_back(to_json(c));
}

int run_scan(const std::string& path, const EmitLine& emit) {
    json scanned = json::array();
    json skipped = json::array();
    switch (classify_scan_path(path)) {
        case ScanKind::NotScannable: emit(json{{"scanError", "not a .vst3 or .clap file"}}); return kExitScanError;
        case ScanKind::Vst3: {
            auto module = open_vst3_module(path);
            if (!module) {
                emit(json{{"scanError", module.error()}});
                return kExitScanError;
            }
            for (const auto& cls : list_vst3_classes(**module)) {
                ScannedClass c;
                c.kind = "vst3";
                c.path = path;
                c.uid = vst3_uid_text(cls.cid);
                c.version = cls.version;
                c.category = cls.sub_categories;
                scan_class([&](unsigned channels) { return create_vst3_plugin(*module, cls, channels); }, std::move(c),
                           cls.name, scanned, skipped);
            }
            emit(json{{"scan", scanned}, {"skipped", skipped}});
            return 0;
        }
        case ScanKind::Clap: {
            auto module = open_clap_module(path);
            if (!module) {
                emit(json{{"scanError", module.error()}});
                return kExitScanError;
            }
            for (const auto& d : list_clap_plugins(**module)) {
                ScannedClass c;
                c.kind = "clap";
                c.path = path;
                c.uid = d.id;
                c.version = d.version;
                c.category = d.features;
                // The channel count is ignored on this route, so A and B are created by identical
                // calls.
                scan_class([&](unsigned) { return create_clap_plugin(*module, d); }, std::move(c), d.name, scanned, skipped);
            }
            emit(json{{"scan", scanned}, {"skipped", skipped}});
            return 0;
        }
        case ScanKind::Internal: break;
    }
    std::vector<std::string> uids;
    // Cut from the original path, so the id keeps its case: "internal:" leaves nothing and selects
    // the whole list, "internal:abc" scans just "abc".
    std::string rest = path.substr(path.find(':') + 1);
    if (rest.empty()) {
        for (auto u : kInternalScanList) uids.emplace_back(u);
    } else {
        uids.push_back(rest);
    }
    for (const auto& uid : uids) {
        ScannedClass c;
        c.kind = "internal";
        c.path = path;
        c.uid = uid;
        c.version = "1";
        c.category = "Fx|Test";
        scan_class([&](unsigned) { return load_internal_plugin(uid); }, std::move(c), uid, scanned, skipped);
    }
    emit(json{{"scan", scanned}, {"skipped", skipped}});
    return 0;
}

}  // namespace bnk::plugins::host
