/*
 * Looks through OBS's settings folder for noise filters that are switched on for its microphone
 * sources. read_obs_filters locates the folder, asks obs_current_collection which scene collection
 * is in use and parses the matching JSON file; stacked_read_obs then passes that file's sources to
 * read_source, which appends a finding for a filter it recognises. No state is kept between calls,
 * and OBS's files are only read. Input that is absent, malformed or of the wrong type is passed
 * over, while a scenes folder that cannot be listed is reported through the caller's error list.
 */
#include <nlohmann/json.hpp>

#include <algorithm>

#include "mixer/text.hpp"
#include "stacked/leveldb.hpp"
#include "stacked/sources.hpp"

namespace bnk::stacked {

namespace {

// Both limits are in bytes: 1 MiB for an ini file, 64 MiB for a scene collection. A file for which
// the read gives nothing is skipped like an absent one.
constexpr std::uint64_t kMaxIni = 1ull << 20;
constexpr std::uint64_t kMaxCollection = 64ull << 20;

// OBS's audio input sources: the Windows capture, and PulseAudio's (PipeWire's) on Linux.
bool is_mic_source(const nlohmann::json& id) {
    return id.is_string() && (id == "wasapi_input_capture" || id == "pulse_input_capture");
}

// A missing key and a value that is no string both give the fallback, so the get cannot throw on a
// wrong type.
std::string text_or(const nlohmann::json& obj, const char* key, std::string fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// The pointer leads into `obj`, so it must not outlive that value.
const nlohmann::json* object_at(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// The result still points into the caller's text. The front needs a loop because a mark may come
// before or after white space.
std::string_view trim(std::string_view s) {
    // White space, and byte-order marks (EF BB BF) at the start.
    for (;;) {
        if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
        else if (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
        else break;
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Several filters on one source give several findings with the same source name and device. A
// source without a filter array adds nothing.
void read_source(const std::string& collection, const nlohmann::json& source, std::vector<ObsFilterFinding>& out) {
    if (!source.is_object()) return;
    auto id = source.find("id");
    if (id == source.end() || !is_mic_source(*id)) return;
    const std::string name = text_or(source, "name", "Mic");
    std::string device = "default";
    if (auto settings = object_at(source, "settings")) device = text_or(*settings, "device_id", "default");
    auto filters = source.find("filters");
    if (filters == source.end() || !filters->is_array()) return;
    for (const auto& f : *filters) {
        if (!f.is_object()) continue;
        // A filter counts as on unless "enabled" is a boolean false; a missing key keeps it.
        if (auto en = f.find("enabled"); en != f.end() && en->is_boolean() && !en->get<bool>()) continue;
        auto fid = f.find("id");
        if (fid == f.end() || !fid->is_string()) continue;
        const std::string type = fid->get<std::string>();
        const std::string filter = text_or(f, "name", "filter");
        // An empty object stands in for missing settings, so the branches below need no null check
        // and fall to their defaults: a bare noise_suppress_filter_v2 gives "rnnoise", a bare
        // noise_suppress_filter gives "speex".
        static const nlohmann::json kEmpty = nlohmann::json::object();
        const nlohmann::json* settings = object_at(f, "settings");
        if (!settings) settings = &kEmpty;
        std::string kind;
        std::optional<std::string> method;
        if (type == "noise_suppress_filter") {
            kind = "suppression";
            auto r = settings->find("use_rnnoise");
            method = r != settings->end() && r->is_boolean() && r->get<bool>() ? "rnnoise" : "speex";
        } else if (type == "noise_suppress_filter_v2") {
            kind = "suppression";
            method = text_or(*settings, "method", "rnnoise");
        } else if (type == "noise_gate_filter") {
            kind = "gate";
        } else if (type == "expander_filter") {
            auto p = settings->find("presets");
            // An expander counts as a gate only with the "gate" preset; one that names no preset
            // is skipped.
            if (p == settings->end() || *p != "gate") continue;
            kind = "gate";
        } else if (type == "vst_filter") {
            // The whole path is searched, folders included: "C:/VST/Krisp/fx.dll" matches through
            // "krisp". An empty path matches nothing, and a match leaves `method` unset.
            const std::string path = mixer::lower_text(text_or(*settings, "plugin_path", ""));
            static constexpr const char* kWords[] = {"noise", "denois", "rnnoise", "krisp"};
            const bool noisy = std::any_of(std::begin(kWords), std::end(kWords),
                                           [&](const char* w) { return path.find(w) != std::string::npos; });
            if (!noisy) continue;
            kind = "suppression";
        } else {
            continue;
        }
        out.push_back({collection, name, device, filter, kind, method});
    }
}

}  // namespace

std::vector<ObsFilterFinding> stacked_read_obs(const std::string& collection, const nlohmann::json& root) {
    std::vector<ObsFilterFinding> out;
    if (!root.is_object()) return out;
    // Microphones are looked for in two places: the "sources" array, and the root's own keys that
    // start with "AuxAudioDevice".
    if (auto sources = root.find("sources"); sources != root.end() && sources->is_array())
        for (const auto& s : *sources) read_source(collection, s, out);
    // nlohmann's objects keep their keys sorted, so this walks them in key order.
    for (auto it = root.begin(); it != root.end(); ++it)
        if (it.key().starts_with("AuxAudioDevice")) read_source(collection, it.value(), out);
    return out;
}

std::optional<std::string> obs_current_collection(std::string_view ini) {
    bool in_basic = false;
    std::size_t start = 0;
    while (start <= ini.size()) {
        std::size_t end = ini.find('\n', start);
        if (end == std::string_view::npos) end = ini.size();
        std::string_view line = ini.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim(line);
        if (line.starts_with('[')) {
            // "[Basic]" has 7 characters, and the 5 between the brackets lower-case to "basic".
            // Another header, such as "[General]", clears the flag, so the key is not taken from a
            // different section.
            in_basic = line.size() == 7 && line.back() == ']' && mixer::lower_text(std::string(line.substr(1, 5))) == "basic";
        } else if (in_basic && line.size() > 19 && line.starts_with("SceneCollectionFile=")) {
            // The prefix is 20 characters long, so "SceneCollectionFile=Stream" gives "Stream".
            // The first such line wins.
            return std::string(trim(line.substr(20)));
        }
        if (end == ini.size()) break;
    }
    return std::nullopt;
}

std::vector<ObsFilterFinding> read_obs_filters(const std::optional<std::filesystem::path>& roaming,
                                               std::vector<std::string>& errors) {
    std::vector<ObsFilterFinding> out;
    if (!roaming) return out;
    std::filesystem::path obs = *roaming / "obs-studio";
    std::error_code ec;
    // The sandbox folders are tried only when the usual place has no scenes folder. `obs` itself
    // is moved, so that the ini files below come from the same installation as the scenes.
    if (!std::filesystem::is_directory(obs / "basic" / "scenes", ec))
        for (const auto& root : sandbox_config_dirs(kObsFlatpak, ""))
            if (std::filesystem::is_directory(root / "obs-studio" / "basic" / "scenes", ec)) {
                obs = root / "obs-studio";
                break;
            }
    const auto scenes = obs / "basic" / "scenes";
    if (!std::filesystem::is_directory(scenes, ec)) return out;
    std::optional<std::string> current;
    // OBS 31 and newer keep the choice in user.ini; a global.ini left by an older
    // version still names the collection it used then.
    for (const char* ini : {"user.ini", "global.ini"}) {
        if (auto text = read_regular_file(obs / ini, kMaxIni)) current = obs_current_collection(*text);
        if (current) break;
    }
    std::filesystem::directory_iterator it(scenes, ec);
    if (ec) {
        errors.push_back("Could not read OBS's scene collections: " + ec.message());
        return out;
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const auto dot = name.rfind('.');
        // The text after the last dot decides: "My.Scenes.json" passes and has the stem
        // "My.Scenes".
        if (name == ".." || dot == std::string::npos || name.substr(dot + 1) != "json") continue;
        const std::string stem = name.substr(0, dot);
        // The ini names a file, so the stem is compared and not the name stored inside the
        // collection. Without a known choice no collection is filtered out here.
        if (current && stem != *current) continue;
        auto text = read_regular_file(it->path(), kMaxCollection);
        if (!text) continue;
        // With exceptions turned off, a damaged file comes back as discarded and is skipped, and
        // the remaining collections are still read.
        const nlohmann::json root = nlohmann::json::parse(*text, nullptr, false);
        if (root.is_discarded()) continue;
        std::string collection = stem;
        if (root.is_object())
            if (auto n = root.find("name"); n != root.end() && n->is_string()) collection = n->get<std::string>();
        auto found = stacked_read_obs(collection, root);
        out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    }
    return out;
}

}  // namespace bnk::stacked
