#include "producer/calibration/base_profile.hpp"

#include <fstream>
#include <sstream>

#include "engine/params/params_file.hpp"
#include "engine/params/params_records.hpp"
#include "json/reader_tagged.hpp"
#include "producer/prompt.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

namespace bnk::producer {

std::optional<std::filesystem::path> base_profile_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "producer-base.json";
}

namespace {

// The parameters must be an object; they read as the engine reads its own file, and a
// member that does not read takes its default.
json::ReadResult<engine::EngineParams> base_params_value(const nlohmann::json& v) {
    if (!v.is_object())
        return std::unexpected(json::ReadError(json::invalid_type(json::describe_value(v), "engine parameters")));
    auto p = engine::read_engine_params_lenient(v.dump());
    if (!p) return std::unexpected(json::ReadError(std::move(p.error())));
    return std::move(*p);
}

template <class T>
struct BaseParamsCodec {
    static json::ReadResult<T> value(const nlohmann::json& v) { return base_params_value(v); }
    static json::ReadResult<T> text(json::TextReader& r) { return json::text_by_value<T, &BaseParamsCodec::value>(r); }
    template <class W>
    static void write(W& w, const T& p) {
        json::Codec<T>::write(w, p);
    }
};

}  // namespace

// Exactly the three members, as an object or an array; a member no record knows is ignored.
const json::RecordDesc<BaseProfile>& record_descriptor(std::type_identity<BaseProfile>) {
    using json::field;
    using json::Presence;
    static const json::FieldDesc<BaseProfile> fields[] = {
        field<&BaseProfile::savedAt>("savedAt", Presence::Required),
        field<&BaseProfile::params, BaseParamsCodec>("params", Presence::Required),
        field<&BaseProfile::calibration>("calibration", Presence::Required),
    };
    static const json::RecordDesc<BaseProfile> desc{"struct BaseProfile", "struct BaseProfile with 3 elements",
                                                    [] { return BaseProfile{}; }, fields};
    return desc;
}

std::string base_profile_text(std::string_view saved_at, const engine::EngineParams& params,
                              const nlohmann::json& calibration) {
    return json::record_text(BaseProfile{std::string(saved_at), params, calibration}, json::Layout::Pretty, 8192);
}

std::optional<BaseProfile> read_base_profile_text(std::string_view text) {
    nlohmann::json v;
    try {
        v = parse_unique(text);  // a repeated member reads as no profile
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto r = json::Codec<BaseProfile>::value(v);
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<BaseProfile> read_base_profile() {
    const auto path = base_profile_path();
    if (!path) return std::nullopt;
    auto bytes = settings::read_file_bytes(*path);
    if (!bytes && !settings::is_too_large(bytes.error())) return std::nullopt;
    if (bytes)
        if (auto profile = read_base_profile_text(*bytes)) return profile;
    // Half a profile is no profile: the file is set aside once, with a word.
    settings::set_aside_refused_file(*path, bytes ? "it holds no whole base profile" : bytes.error());
    return std::nullopt;
}

}  // namespace bnk::producer
