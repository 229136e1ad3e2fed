/*
 * Writes scan progress as JSON, lists the folders where plug-ins are looked for and turns cached
 * scan results into one sorted catalogue. The functions share no state, but the folder list
 * depends on the environment at the time of the call.
 */
#include "plugins/catalog.hpp"

#include "engine/params/params_detail.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

namespace bnk::plugins {

namespace {

// One body serves both writers, so the text and the tree cannot differ in keys or order.
template <class W>
void write_scan_status_to(W& w, const ScanStatus& s) {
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

}  // namespace

void write_scan_status(json::Writer& w, const ScanStatus& s) { write_scan_status_to(w, s); }
void write_scan_status(json::TreeWriter& w, const ScanStatus& s) { write_scan_status_to(w, s); }

std::vector<std::string> default_plugin_folders() {
    std::string home;
    if (const char* h = std::getenv("HOME"); h && *h) {
        // Trailing slashes go, so "/home/u/" gives "/home/u/.vst3" without a doubled slash.
        home = h;
        while (home.size() > 1 && home.back() == '/') home.pop_back();
    }
    std::vector<std::string> out;
    // The user's own folder first, then the system's, as each format's Linux layout
    // lists them; distributions that keep 64-bit libraries apart use lib64.
    auto standard = [&](const std::string& format) {
        if (!home.empty()) out.push_back(home + "/." + format);
        for (const char* prefix : {"/usr/lib/", "/usr/local/lib/", "/usr/lib64/", "/usr/local/lib64/"})
            out.push_back(prefix + format);
    };
    standard("vst3");
    // CLAP_PATH comes before the standard CLAP folders, colon-separated.
    if (const char* cp = std::getenv("CLAP_PATH"); cp && *cp) {
        std::string_view rest(cp);
        // "/a::/b" yields "/a" and "/b"; empty parts are dropped. The break at the last part is
        // needed because npos + 1 wraps to 0, which would remove nothing and loop forever.
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            std::string_view part = rest.substr(0, colon);
            if (!part.empty()) out.emplace_back(part);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    standard("clap");
    // The first occurrence wins, which keeps the order of preference. Only the text is compared,
    // so two spellings of one folder both stay.
    std::vector<std::string> unique;
    for (auto& f : out)
        if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(std::move(f));
    return unique;
}

std::vector<ScannedClass> build_catalog(const std::vector<CacheEntry>& entries) {
    // Holds the lower-cased keys so that they are computed once per class, not at each comparison.
    struct Keyed {
        std::string vendor, name;
        ScannedClass c;
    };
    std::vector<Keyed> keyed;
    for (const auto& e : entries) {
        // A failed entry adds nothing, even if it lists classes.
        if (e.error) continue;
        for (const auto& c : e.classes)
            keyed.push_back({engine::detail::to_lower_utf8(c.vendor), engine::detail::to_lower_utf8(c.name), c});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        // The vendor's original spelling is compared before the name, so all classes of "ACME"
        // precede those of "Acme". Full ties keep the order of the entries.
        return std::tie(a.vendor, a.c.vendor, a.name, a.c.name) < std::tie(b.vendor, b.c.vendor, b.name, b.c.name);
    });
    std::vector<ScannedClass> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.c));
    return out;
}

}  // namespace bnk::plugins
