#include "plugins/catalog.hpp"

#include "engine/params/params_detail.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace bnk::plugins {

void write_scan_status(json::Writer& w, const ScanStatus& s) {
    w.begin_object();
    w.key("running").boolean(s.running);
    w.key("done").u64(s.done);
    w.key("total").u64(s.total);
    w.key("current").opt_str(s.current);
    w.key("scanned").u64(s.scanned);
    w.key("found").u64(s.found);
    w.key("blocked").u64(s.blocked);
    w.end_object();
}

std::vector<std::string> default_plugin_folders() {
    std::vector<std::string> out{"/usr/lib/vst3", "/usr/lib/clap"};
    const char* home = std::getenv("HOME");
    if (home && *home) {
        std::string h(home);
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        out.push_back(h + "/.vst3");
        out.push_back(h + "/.clap");
    }
    return out;
}

std::vector<ScannedClass> build_catalog(const std::vector<CacheEntry>& entries) {
    struct Keyed {
        std::string vendor, name;
        ScannedClass c;
    };
    std::vector<Keyed> keyed;
    for (const auto& e : entries) {
        if (e.error) continue;
        for (const auto& c : e.classes)
            keyed.push_back({engine::detail::to_lower_utf8(c.vendor), engine::detail::to_lower_utf8(c.name), c});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return std::tie(a.vendor, a.c.vendor, a.name, a.c.name) < std::tie(b.vendor, b.c.vendor, b.name, b.c.name);
    });
    std::vector<ScannedClass> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.c));
    return out;
}

}  // namespace bnk::plugins
