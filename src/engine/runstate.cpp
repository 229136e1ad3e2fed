// run-state.json: whether each chain was running when it was last started or stopped.
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "log/log.hpp"
#include "engine/engine.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::engine {

RunState read_run_state(const std::filesystem::path& path) {
    auto bytes = settings::read_file_bytes(path);
    if (!bytes) return {};
    const std::string text = std::move(*bytes);

    bool duplicate = false;
    std::set<std::string> seen;
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
        if (depth == 1 && ev == nlohmann::json::parse_event_t::key) {
            if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    nlohmann::json v = nlohmann::json::parse(text, cb, false);
    if (v.is_discarded() || duplicate) return {};
    RunState s;
    if (v.is_object()) {
        for (auto [key, field] : {std::pair{"mic", &s.mic}, std::pair{"speakers", &s.speakers}}) {
            auto it = v.find(key);
            if (it == v.end()) continue;
            if (!it->is_boolean()) return {};
            *field = it->get<bool>();
        }
        return s;
    }
    if (v.is_array() && v.size() == 2 && v[0].is_boolean() && v[1].is_boolean())
        return {v[0].get<bool>(), v[1].get<bool>()};
    return {};
}

std::string run_state_text(const RunState& s) {
    json::Writer w(json::Layout::Pretty);
    w.begin_object();
    w.key("mic").boolean(s.mic);
    w.key("speakers").boolean(s.speakers);
    w.end_object();
    return w.take();
}

std::optional<std::filesystem::path> run_state_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "run-state.json";
}

void save_run_state(Chain chain, bool value) {
    auto path = run_state_path();
    if (!path) return;
    RunState s = read_run_state(*path);
    bool& field = chain == Chain::Mic ? s.mic : s.speakers;
    std::error_code ec;
    if (field == value && std::filesystem::exists(*path, ec)) return;
    field = value;
    // Through a synced sibling: a crash leaves the old state or the new one, never half.
    if (auto st = settings::write_json_text_atomically(*path, run_state_text(s)); !st)
        log::warn(kRunStateLog, "run-state: {}", st.error());
}

bool run_state_says_running(Chain chain) {
    auto path = run_state_path();
    if (!path) return false;
    const RunState s = read_run_state(*path);
    return chain == Chain::Mic ? s.mic : s.speakers;
}

namespace {
std::optional<std::filesystem::path> session_marker_path() {
    auto p = run_state_path();
    if (!p) return std::nullopt;
    return p->parent_path() / "engine-session.lock";
}
}  // namespace

void mark_chain_session(bool live) {
    auto marker = session_marker_path();
    if (!marker) return;
    std::error_code ec;
    if (!live) {
        std::filesystem::remove(*marker, ec);
        return;
    }
    if (std::filesystem::exists(*marker, ec)) return;
    std::filesystem::create_directories(marker->parent_path(), ec);
    std::ofstream(*marker, std::ios::binary) << "mic\n";
}

bool take_unclean_session() {
    auto marker = session_marker_path();
    if (!marker) return false;
    std::error_code ec;
    const bool found = std::filesystem::exists(*marker, ec);
    std::filesystem::remove(*marker, ec);
    return found;
}

}  // namespace bnk::engine
