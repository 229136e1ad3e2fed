/*
 * Ties the engine parameter record to the shared settings-file code and moves it to and from
 * engine.json. Saving turns the record into indented JSON text and hands that to the atomic
 * writer. Loading reads the text leniently, then passes the record through sanitize_engine_params
 * before returning it. read_engine_params_lenient stops after the lenient step, so its result
 * still needs that pass before the engine may use it.
 */
#include "engine/params/params_file.hpp"

#include "log/log.hpp"
#include "engine/params/params_rules.hpp"
#include "engine/readers.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace bnk::settings {

template <>
struct JsonRecord<engine::EngineParams> {
    static engine::EngineParams defaults() { return engine::EngineParams::defaults(); }
    static nlohmann::json to_value(const engine::EngineParams& p) { return p.to_value(); }
    static Result<engine::EngineParams> read_value(const nlohmann::json& v) { return engine::read_engine_params_value(v); }
    static std::string file_text(const engine::EngineParams& p) { return p.to_json_pretty(); }
};

}  // namespace bnk::settings

namespace bnk::engine {

namespace {

constexpr std::string_view kTarget = "brannock_lib::engine";

// Turns a std::exception thrown by build into JSON null, so sanitizing carries on with a null tree
// instead of throwing at its caller.
nlohmann::json value_or_null(auto&& build) {
    try {
        return build();
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

std::optional<std::filesystem::path> engine_params_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "engine.json";
}

Status save_engine_params_to(const std::filesystem::path& path, const EngineParams& params) {
    std::string text;
    try {
        // The whole text is built before the file is touched: if this throws, the caller gets the
        // message and the file on disk stays as it was.
        text = params.to_json_pretty();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return settings::write_json_text_atomically(path, text);
}

Status save_engine_params(const EngineParams& params) {
    auto path = engine_params_path();
    if (!path) return fail("No configuration directory available");
    return save_engine_params_to(*path, params);
}

// Rebuilt from the defaults field by field through the path rules, in the records' order.
EngineParams sanitize_engine_params(const EngineParams& read) {
    EngineParams t = EngineParams::defaults();
    // The rules check JSON values, hence the detour through the tree. Live-only fields are not
    // written to it, so they keep their defaults in t.
    const nlohmann::json v = value_or_null([&] { return read.to_value(); });
    rules::LoadCtx cx{t, {}};
    rules::load_fields(cx, rules::rules_of<EngineParams>(), &t, v);
    return t;
}

Result<EngineParams> read_engine_params_lenient(std::string_view text) {
    auto read = settings::read_lenient<EngineParams>(text);
    if (!read) return fail(read.error());
    return std::move(read->record);
}

std::optional<EngineParams> load_engine_params_from(const std::filesystem::path& path) {
    std::optional<std::string> text = settings::detail::read_module_file(path);
    if (!text) return std::nullopt;
    auto read = settings::read_lenient_file<EngineParams>(path, *text, {"engine", kTarget});
    // The reason is dropped here: the caller cannot tell unusable text from a file that could not
    // be read.
    if (!read) return std::nullopt;
    EngineParams t = sanitize_engine_params(read->record);
    log::info(kTarget, "engine: loaded {}", settings::path_text(path));
    return t;
}

std::optional<EngineParams> load_engine_params() {
    auto path = engine_params_path();
    if (!path) return std::nullopt;
    return load_engine_params_from(*path);
}

}  // namespace bnk::engine
