#include "plugins/host/scan.hpp"

#include "plugins/host/commands.hpp"
#include "plugins/host/internal_plugins.hpp"

#include <nlohmann/json.hpp>

namespace bnk::plugins::host {

using nlohmann::json;

namespace {

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

}  // namespace

ScanKind classify_scan_path(const std::string& path) {
    const std::string lower = ascii_lower(path);
    if (lower.size() >= 9 && lower.rfind("internal:", 0) == 0) return ScanKind::Internal;
    if (lower.size() >= 5 && ends_with(lower, ".vst3")) return ScanKind::Vst3;
    if (lower.size() >= 5 && ends_with(lower, ".clap")) return ScanKind::Clap;
    return ScanKind::NotScannable;
}

int run_scan(const std::string& path, const EmitLine& emit) {
    switch (classify_scan_path(path)) {
        case ScanKind::NotScannable: emit(json{{"scanError", "not a .vst3 or .clap file"}}); return 0;
        case ScanKind::Vst3: emit(json{{"scanError", kVst3Unavailable}}); return 0;
        case ScanKind::Clap: emit(json{{"scanError", kClapUnavailable}}); return 0;
        case ScanKind::Internal: break;
    }
    std::vector<std::string> uids;
    std::string rest = path.substr(path.find(':') + 1);
    if (rest.empty()) {
        for (auto u : kInternalScanList) uids.emplace_back(u);
    } else {
        uids.push_back(rest);
    }

    json scanned = json::array();
    json skipped = json::array();
    for (const auto& uid : uids) {
        auto a = load_internal_plugin(uid);
        if (!a) {
            skipped.push_back(to_json(Skipped{a.error(), uid}));
            continue;
        }
        ScannedClass c;
        c.latency = a->unit->latency();
        c.has_editor = a->unit->has_editor();
        c.params = static_cast<std::uint32_t>(a->unit->params().size());
        c.name = a->name;
        c.vendor = a->vendor;
        c.mono_ok = a->inputs == 1 && a->outputs == 1;
        a = fail(std::string());  // instance A is gone before B exists
        auto b = load_internal_plugin(uid);
        if (!b) {
            skipped.push_back(to_json(Skipped{b.error(), uid}));
            continue;
        }
        c.inputs = static_cast<std::uint32_t>(b->inputs);
        c.outputs = static_cast<std::uint32_t>(b->outputs);
        c.stereo_ok = b->inputs == 2 && b->outputs == 2;
        c.kind = "internal";
        c.path = path;
        c.uid = uid;
        c.version = "1";
        c.category = "Fx|Test";
        scanned.push_back(to_json(c));
    }
    emit(json{{"scan", scanned}, {"skipped", skipped}});
    return 0;
}

}  // namespace bnk::plugins::host
