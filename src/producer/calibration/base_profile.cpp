#include "producer/calibration/base_profile.hpp"

#include <fstream>
#include <sstream>

#include "engine/params/params_file.hpp"
#include "producer/prompt.hpp"
#include "settings_files/paths.hpp"

namespace bnk::producer {

std::optional<std::filesystem::path> base_profile_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "producer-base.json";
}

std::optional<BaseProfile> read_base_profile_text(std::string_view text) {
    nlohmann::json v;
    try {
        v = parse_unique(text);  // a repeated member reads as no profile
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (v.is_array()) {
        if (v.size() != 3) return std::nullopt;
        v = nlohmann::json{{"savedAt", v[0]}, {"params", v[1]}, {"calibration", v[2]}};
    }
    if (!v.is_object() || !v.contains("savedAt") || !v.contains("params") || !v.contains("calibration"))
        return std::nullopt;
    if (!v["savedAt"].is_string() || !v["params"].is_object()) return std::nullopt;
    // Fields that do not read take their defaults; an error makes the profile unreadable.
    if (!engine::read_engine_params_lenient(v["params"].dump())) return std::nullopt;
    return BaseProfile{v["savedAt"].get<std::string>(), v["params"], v["calibration"]};
}

std::optional<BaseProfile> read_base_profile() {
    const auto path = base_profile_path();
    if (!path) return std::nullopt;
    std::ifstream f(*path, std::ios::binary);
    if (!f) return std::nullopt;
    std::ostringstream ss;
    ss << f.rdbuf();
    if (!f && !f.eof()) return std::nullopt;
    return read_base_profile_text(ss.str());
}

}  // namespace bnk::producer
