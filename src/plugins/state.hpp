#pragma once
// The one picture of plug-in hosting that the front-end, the control API and automation
// read (PluginsState), the racks' timing counters (RackTiming), a plug-in parameter as
// the host describes it (ParamInfo), and their JSON forms.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugins/catalog.hpp"
#include "plugins/config.hpp"
#include "result.hpp"

namespace bnk::json {
class Writer;
}

namespace bnk::plugins {

class PluginManager;

struct SlotState {
    std::uint32_t key = 0;
    std::string kind, name, vendor, path, uid;
    bool bypass = false;
    std::string fold;
    bool loaded = false;
    std::optional<std::string> error;
    std::optional<std::string> disabled;
    std::uint64_t crashes = 0;
    float latencyMs = 0.0f;
    std::string adapt;
    bool hasEditor = false;
    bool editorOpen = false;
    std::uint32_t params = 0, inputs = 0, outputs = 0;
};

struct RackState {
    std::string id, label;
    std::uint64_t channels = 1;
    bool bypass = false;
    std::string mode;
    float budgetMs = 2.0f;
    std::string status;
    std::optional<std::string> error;
    // Supervision stopped restarting the host: only Retry starts it again.
    bool gaveUp = false;
    bool engaged = false;
    float latencyMs = 0.0f;
    float pluginLatencyMs = 0.0f;
    // What the rack's delay lines cannot make up for while it is engaged (0 otherwise).
    float uncompensatedMs = 0.0f;
    std::vector<SlotState> slots;
};

// What a scan could not use, with the reason: a file the host could not open, a class
// it could not create (`name` set), or an extra folder that is not there.
struct ScanProblem {
    std::string path;
    std::optional<std::string> name;
    std::string reason;
    bool operator==(const ScanProblem&) const = default;
};

struct PluginsState {
    std::vector<RackState> racks;
    bool hostAvailable = false;
    ScanStatus scan;
    std::uint64_t catalogCount = 0;
    std::optional<std::string> scannedAt;
    std::vector<std::string> folders;
    std::vector<std::string> standardFolders;
    std::vector<Blocked> blocklist;
    std::vector<ScanProblem> scanProblems;
};

struct RackTiming {
    std::string id;
    std::uint64_t blocks = 0, misses = 0, down = 0;
    std::uint32_t waitUs = 0, maxWaitUs = 0, rackUs = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> slotUs;
};

struct ParamInfo {
    std::uint32_t id = 0;
    std::string name;
    std::string units;
    double value = 0.0;
    std::string text;
    std::uint32_t steps = 0;
    double defaultValue = 0.0;
    bool automatable = false;
    bool readOnly = false;
    bool operator==(const ParamInfo&) const = default;
};

inline constexpr std::array<std::string_view, kRacks> kRackLabels = {"Mic: before the voice", "Mic: after the chain",
                                                                     "Speakers"};

void write_plugins_state(bnk::json::Writer& w, const PluginsState& s);
// The snapshot as a JSON value (members in their documented order when written as text).
nlohmann::json plugins_state_value(const PluginsState& s);
// {"racks": [...]} as in that value, the rest left out.
nlohmann::json plugins_racks_value(const std::vector<RackState>& racks);
nlohmann::json rack_timings_value(const std::vector<RackTiming>& timings);
nlohmann::json catalog_value(const std::vector<ScannedClass>& classes);

// A parameter object of the host; the error names the member at fault.
Result<ParamInfo> read_param_info(const nlohmann::json& v);
nlohmann::json param_info_value(const ParamInfo& p);
nlohmann::json param_list_value(const std::vector<ParamInfo>& list);

// "plugin.<rack>.<key>.<bypass | param id>": rack index, slot key and the parameter id
// (none for the bypass), or nothing when the text is no plug-in path.
struct PluginParamPath {
    std::size_t rack = 0;
    std::uint32_t key = 0;
    std::optional<std::uint32_t> param;
};
std::optional<PluginParamPath> parse_plugin_param_path(std::string_view path);

// The rack identifiers of commands: "micPre"/"mic", "micPost"/"post", "speakers".
std::optional<std::size_t> parse_rack_id(std::string_view text);

// Sends "plugins:state" when the picture changed since the last one sent (installed as
// the manager's state emitter).
void send_plugins_state(PluginManager& m);

}  // namespace bnk::plugins
