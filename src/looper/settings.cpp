#include "looper/settings.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "json/reader_record.hpp"
#include "settings_files/lenient.hpp"

namespace bnk::looper {

const json::RecordDesc<TrackSettings>& record_descriptor(std::type_identity<TrackSettings>) {
    using json::field;
    using json::Presence;
    static const json::FieldDesc<TrackSettings> fields[] = {
        field<&TrackSettings::levelDb>("levelDb", Presence::Defaulted),
        field<&TrackSettings::muted>("muted", Presence::Defaulted),
        field<&TrackSettings::reverse>("reverse", Presence::Defaulted),
        field<&TrackSettings::half>("half", Presence::Defaulted),
    };
    static const json::RecordDesc<TrackSettings> d{"struct TrackSettings", "", [] { return TrackSettings{}; }, fields};
    return d;
}

const json::RecordDesc<ClockOutSettings>& record_descriptor(std::type_identity<ClockOutSettings>) {
    using json::field;
    using json::Presence;
    static const json::FieldDesc<ClockOutSettings> fields[] = {
        field<&ClockOutSettings::enabled>("enabled", Presence::Defaulted),
        field<&ClockOutSettings::port>("port", Presence::Defaulted),
        field<&ClockOutSettings::offsetMs>("offsetMs", Presence::Defaulted),
    };
    static const json::RecordDesc<ClockOutSettings> d{"struct ClockOutSettings", "",
                                                      [] { return ClockOutSettings{}; }, fields};
    return d;
}

const json::RecordDesc<LooperSettings>& record_descriptor(std::type_identity<LooperSettings>) {
    using json::field;
    using json::Presence;
    using L = LooperSettings;
    static const json::FieldDesc<L> fields[] = {
        field<&L::version>("version", Presence::Defaulted),
        field<&L::enabled>("enabled", Presence::Defaulted),
        field<&L::maxSeconds>("maxSeconds", Presence::Defaulted),
        field<&L::undoLevels>("undoLevels", Presence::Defaulted),
        field<&L::quantize>("quantize", Presence::Defaulted),
        field<&L::beatsPerBar>("beatsPerBar", Presence::Defaulted),
        field<&L::countInBars>("countInBars", Presence::Defaulted),
        field<&L::feedback>("feedback", Presence::Defaulted),
        field<&L::input>("input", Presence::Defaulted),
        field<&L::monitor>("monitor", Presence::Defaulted),
        field<&L::monitorDb>("monitorDb", Presence::Defaulted),
        field<&L::clickDb>("clickDb", Presence::Defaulted),
        field<&L::latencyNudgeMs>("latencyNudgeMs", Presence::Defaulted),
        field<&L::selected>("selected", Presence::Defaulted),
        field<&L::tracks>("tracks", Presence::Defaulted),
        field<&L::clockOut>("clockOut", Presence::Defaulted),
        field<&L::instrument>("instrument", Presence::Defaulted),
    };
    static const json::RecordDesc<L> d{"struct LooperSettings", "", [] { return L{}; }, fields};
    return d;
}

settings::RecordFile looper_record_file() {
    return {"looper.json", bnk::json::field_keys(record_descriptor(std::type_identity<LooperSettings>{}))};
}

}  // namespace bnk::looper

namespace bnk::settings {

template <>
struct JsonRecord<looper::LooperSettings> {
    static looper::LooperSettings defaults() { return {}; }
    static nlohmann::json to_value(const looper::LooperSettings& s) {
        json::TreeWriter w;
        looper::write_json(w, s);
        return w.take();
    }
    static Result<looper::LooperSettings> read_value(const nlohmann::json& v) { return looper::read_looper_settings(v); }
};

}  // namespace bnk::settings

namespace bnk::looper {

namespace {

void fix(float& v, float def, float lo, float hi) {
    if (!std::isfinite(v)) v = def;
    v = std::clamp(v, lo, hi);
}

}  // namespace

void LooperSettings::correct() {
    maxSeconds = std::clamp<std::uint32_t>(maxSeconds, 4, 120);
    version = 1;
    undoLevels = std::min<std::uint8_t>(undoLevels, 8);
    while (maxSeconds > 4 && maxSeconds * (undoLevels + 6u) > kMemoryBudgetSeconds) --maxSeconds;
    if (quantize != "free" && quantize != "bars") quantize = "free";
    beatsPerBar = std::clamp<std::uint8_t>(beatsPerBar, 1, 12);
    countInBars = std::min<std::uint8_t>(countInBars, 2);
    fix(feedback, 1.0f, 0.0f, 1.0f);
    if (input != "voice" && input != "voicePreFx" && input != "instrument" && input != "voiceAndInstrument")
        input = "voice";
    fix(monitorDb, 0.0f, -40.0f, 12.0f);
    fix(clickDb, -12.0f, -40.0f, 0.0f);
    fix(latencyNudgeMs, 0.0f, -50.0f, 150.0f);
    selected = std::min<std::uint8_t>(selected, 3);
    tracks.resize(4);
    for (auto& t : tracks) fix(t.levelDb, 0.0f, -40.0f, 12.0f);
    fix(clockOut.offsetMs, 0.0f, -100.0f, 100.0f);
    auto& i = instrument;
    for (float* v : {&i.inputDb, &i.levelDb, &i.monitorDb}) fix(*v, 0.0f, -40.0f, 12.0f);
    for (float* v : {&i.bassDb, &i.midDb, &i.trebleDb}) fix(*v, 0.0f, -12.0f, 12.0f);
    fix(i.gateDb, -60.0f, -90.0f, -20.0f);
}

void write_json(json::Writer& w, const LooperSettings& s) { json::Codec<LooperSettings>::write(w, s); }
void write_json(json::TreeWriter& w, const LooperSettings& s) { json::Codec<LooperSettings>::write(w, s); }

Result<LooperSettings> read_looper_settings(const nlohmann::json& value) {
    auto r = json::Codec<LooperSettings>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

LooperSettings load_looper_settings(const std::optional<std::filesystem::path>& file) {
    if (!file) return {};
    auto s = settings::load_lenient<LooperSettings>(*file);
    s.correct();
    return s;
}

std::string looper_settings_text(const LooperSettings& s) {
    json::Writer w(json::Layout::Pretty, 1024);
    write_json(w, s);
    return w.take();
}

std::uint8_t input_code(std::string_view input) {
    if (input == "voicePreFx") return 1;
    if (input == "instrument") return 2;
    if (input == "voiceAndInstrument") return 3;
    return 0;
}

}  // namespace bnk::looper
