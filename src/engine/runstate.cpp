// run-state.json: whether each chain was running when it was last started or stopped.
#include <nlohmann/json.hpp>

#include <fstream>

#include "log/log.hpp"
#include "engine/engine.hpp"
#include "json/reader_record.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

namespace bnk::engine {

// An object (either member may be absent) or the array of both; anything else, a repeated
// member included, reads as neither chain running.
const json::RecordDesc<RunState>& record_descriptor(std::type_identity<RunState>) {
    using json::field;
    using json::Presence;
    static const json::FieldDesc<RunState> fields[] = {
        field<&RunState::mic>("mic", Presence::ObjectOptional),
        field<&RunState::speakers>("speakers", Presence::ObjectOptional),
    };
    static const json::RecordDesc<RunState> desc{"struct RunState", "struct RunState with 2 elements",
                                                 [] { return RunState{}; }, fields};
    return desc;
}

RunState read_run_state(const std::filesystem::path& path) {
    auto bytes = settings::read_file_bytes(path);
    if (!bytes && !settings::is_too_large(bytes.error())) return {};
    std::string refusal = bytes ? std::string() : bytes.error();
    if (bytes) {
        auto s =
            json::read_text_document<RunState>(*bytes, [](json::TextReader& r) { return json::Codec<RunState>::text(r); });
        if (s) return *s;
        refusal = s.error().text();
    }
    // A damaged state starts nothing: the file is set aside once, with a word.
    settings::set_aside_refused_file(path, refusal);
    return {};
}

std::string run_state_text(const RunState& s) { return json::record_text(s, json::Layout::Pretty); }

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
