/*
 * Turns vmics.json into VmicsConfig records and back. The record descriptors serve the reader and
 * the writer alike, so a key's name, presence and rule stand in one place. Loading reads leniently
 * and then passes through normalize_vmics_config, which rebuilds the list with one entry per row
 * of kOutputs, in that order; read_vmics_config and save_vmics_config do not normalise. The
 * setters of single keys refuse a bad value with a message, while normalisation quietly replaces
 * or clamps it.
 */
#include "vmics/config.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "json/excerpt.hpp"
#include "json/key_rules.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/text.hpp"

namespace bnk::vmics {

namespace bj = bnk::json;

// The level has no range rule here; normalize_app_send clamps it later, to a lower ceiling than
// the output levels have.
const bj::RecordDesc<AppSend>& record_descriptor(std::type_identity<AppSend>) {
    static const bj::FieldDesc<AppSend> fields[] = {
        bj::field<&AppSend::exe>("exe", bj::Presence::Required),
        bj::field<&AppSend::db>("db", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<AppSend> desc{"struct AppSend", "struct AppSend with 2 elements",
                                              [] { return AppSend{}; }, fields};
    return desc;
}

// ---- what each key of an output takes ----

namespace {

// The Microphone output is the program's own device: only its voice can silence it.
Status set_enabled(OutputConfig& o, const bj::KeyRule& r, const bj::KeyCall& c) {
    auto on = bj::flag_value(r, c.path, c.value);
    if (!on) return fail(on.error());
    // The test reads o.id, so it can only refuse once the id has been filled in. Normalisation
    // switches the main output on again in any case.
    if (o.id == "main" && !*on) return fail("The Microphone output is always on; set its voice to Off to silence it.");
    o.enabled = *on;
    return {};
}

Status set_voice(OutputConfig& o, const bj::KeyRule&, const bj::KeyCall& c) {
    if (!c.value.is_string()) return fail("voice must be processed, clean, raw or off");
    const auto v = c.value.get<std::string>();
    // The same four words are tested in normalize_vmics_config and mapped to numbers in
    // build_bus_settings, so a new voice has to be added in all three places.
    if (v != "processed" && v != "clean" && v != "raw" && v != "off")
        return fail(fmt::format("{}: the voice must be processed, clean, raw or off (not \"{}\")", output_label(o.id),
                                bnk::json::excerpt(v)));
    o.voice = v;
    return {};
}

Status set_mic(OutputConfig& o, const bj::KeyRule&, const bj::KeyCall& c) {
    if (!c.value.is_string()) return fail("mic must be all, host or guest1 to guest4");
    const auto v = c.value.get<std::string>();
    // The parsed number is only a validity test here. The text is stored as given, so "guest+02"
    // stays that way and is parsed again when the buses are built.
    if (!parse_mic_choice(v))
        return fail(fmt::format("{}: the mic must be all, host or guest1 to guest4 (not \"{}\")", output_label(o.id),
                                bnk::json::excerpt(v)));
    o.mic = v;
    return {};
}

// One rule for the four level keys of an output. In the messages {0} is the key, {1} and {2} are
// the limits.
constexpr auto kLevel = bj::number_f32(kMinDb, kMaxDb, {"{0} must be a number of dB", "{0} must be between {1} and {2} dB"});

}  // namespace

const bj::RecordDesc<OutputConfig>& record_descriptor(std::type_identity<OutputConfig>) {
    static const bj::FieldDesc<OutputConfig> fields[] = {
        bj::field<&OutputConfig::id>("id", bj::Presence::Defaulted),
        bj::field<&OutputConfig::enabled>("enabled", bj::Presence::Defaulted, bj::own<&set_enabled>()),
        bj::field<&OutputConfig::voice>("voice", bj::Presence::Defaulted, bj::own<&set_voice>()),
        bj::field<&OutputConfig::mic>("mic", bj::Presence::Defaulted, bj::own<&set_mic>()),
        bj::field<&OutputConfig::voiceDb>("voiceDb", bj::Presence::Defaulted, kLevel),
        bj::field<&OutputConfig::soundboard>("soundboard", bj::Presence::Defaulted, bj::flag()),
        bj::field<&OutputConfig::soundboardDb>("soundboardDb", bj::Presence::Defaulted, kLevel),
        bj::field<&OutputConfig::apps>("apps", bj::Presence::Defaulted),
        bj::field<&OutputConfig::looper>("looper", bj::Presence::Defaulted, bj::flag()),
        bj::field<&OutputConfig::looperDb>("looperDb", bj::Presence::Defaulted, kLevel),
        bj::field<&OutputConfig::instrument>("instrument", bj::Presence::Defaulted, bj::flag()),
        bj::field<&OutputConfig::instrumentDb>("instrumentDb", bj::Presence::Defaulted, kLevel),
    };
    // The blank record is a plain OutputConfig{}, not default_output_config, so its soundboard,
    // looper and instrument start switched on whatever the id.
    static const bj::RecordDesc<OutputConfig> desc{"struct OutputConfig", "", [] { return OutputConfig{}; }, fields};
    return desc;
}

const bj::RecordDesc<VmicsConfig>& record_descriptor(std::type_identity<VmicsConfig>) {
    static const bj::FieldDesc<VmicsConfig> fields[] = {
        bj::field<&VmicsConfig::outputs>("outputs", bj::Presence::Defaulted),
        bj::field<&VmicsConfig::mixMinus>("mixMinus", bj::Presence::Defaulted),
    };
    // Unlike the records inside, the blank configuration already holds the three default outputs.
    static const bj::RecordDesc<VmicsConfig> desc{"struct VmicsConfig", "", [] { return default_vmics_config(); },
                                                  fields};
    return desc;
}

// The keys come from the descriptor, so the start-up check cannot drift from what the reader
// knows.
settings::RecordFile vmics_record_file() {
    return {"vmics.json", bnk::json::field_keys(record_descriptor(std::type_identity<VmicsConfig>{}))};
}

std::string output_label(std::string_view id) {
    for (const auto& o : kOutputs)
        if (o.id == id) return std::string(o.label);
    return std::string(id);
}

// The index is also the output's position among the mix buses, so the order of kOutputs must not
// change on its own.
std::optional<std::size_t> output_index(std::string_view id) {
    for (std::size_t i = 0; i < kOutputs.size(); ++i)
        if (kOutputs[i].id == id) return i;
    return std::nullopt;
}

OutputConfig default_output_config(std::string_view id) {
    OutputConfig o;
    o.id = std::string(id);
    o.enabled = id == "main";
    // The chat output starts with the voice alone; the other two also carry soundboard, looper and
    // instrument.
    const bool extras = id != "chat";
    o.soundboard = o.looper = o.instrument = extras;
    return o;
}

VmicsConfig default_vmics_config() {
    VmicsConfig c;
    for (const auto& o : kOutputs) c.outputs.push_back(default_output_config(o.id));
    c.mixMinus = true;
    return c;
}

// For "guest+02" the prefix and the plus sign go, the digits give 2, and the result is 3, since 0
// and 1 are taken by "all" and "host".
std::optional<std::uint8_t> parse_mic_choice(std::string_view t) {
    if (t == "all") return 0;
    if (t == "host") return 1;
    if (!t.starts_with("guest")) return std::nullopt;
    t.remove_prefix(5);
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    unsigned n = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Leaving as soon as the number passes 4 also keeps n from overflowing on a long run of
        // digits.
        if (n > 4) return std::nullopt;
    }
    // Catches "guest0" and "guest000", which pass the digit loop.
    if (n < 1) return std::nullopt;
    return static_cast<std::uint8_t>(n + 1);
}

std::string normalize_exe(std::string_view exe) {
    std::string out(settings::trim_unicode(exe));
    // Only A to Z change; bytes of multi-byte UTF-8 characters are left alone.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool valid_app_name(std::string_view exe) {
    if (exe.empty() || exe.size() > 128 || exe == "." || exe == "..") return false;
    if (exe.find_first_of("/:\\") != std::string_view::npos) return false;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, and names
    // with non-ASCII letters would be refused as control characters.
    return std::none_of(exe.begin(), exe.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

namespace {

float level(float v, float lo, float hi) {
    // Tested first because std::clamp hands a NaN straight back. The result is 0 dB, which is
    // unchanged loudness and not silence.
    if (!std::isfinite(v)) return 0.0f;
    return std::clamp(v, lo, hi);
}

}  // namespace

bool normalize_app_send(AppSend& app, std::vector<std::string>& seen) {
    app.exe = normalize_exe(app.exe);
    app.db = level(app.db, kMinDb, kMaxAppDb);
    // The name is compared after normalising, so "Spotify.exe" followed by "spotify.exe" keeps the
    // first entry and its level.
    const bool keep = valid_app_name(app.exe) && std::find(seen.begin(), seen.end(), app.exe) == seen.end();
    seen.push_back(app.exe);
    return keep;
}

// Of several entries with one id the first wins, ids outside kOutputs are dropped, and a missing
// output gets its defaults.
void normalize_vmics_config(VmicsConfig& config) {
    std::vector<OutputConfig> out;
    for (const auto& row : kOutputs) {
        auto it = std::find_if(config.outputs.begin(), config.outputs.end(),
                               [&](const OutputConfig& o) { return o.id == row.id; });
        OutputConfig o = it != config.outputs.end() ? *it : default_output_config(row.id);
        o.id = std::string(row.id);
        if (row.id == "main") o.enabled = true;
        if (o.voice != "processed" && o.voice != "clean" && o.voice != "off" && o.voice != "raw") o.voice = "processed";
        if (!parse_mic_choice(o.mic)) o.mic = "all";
        for (float* v : {&o.voiceDb, &o.soundboardDb, &o.looperDb, &o.instrumentDb}) *v = level(*v, kMinDb, kMaxDb);
        std::vector<std::string> seen;
        std::vector<AppSend> apps;
        for (auto& a : o.apps)
            if (normalize_app_send(a, seen)) apps.push_back(std::move(a));
        // The cap comes after the filtering, so ten entries of which two are duplicates still
        // leave eight.
        if (apps.size() > kMaxApps) apps.resize(kMaxApps);
        o.apps = std::move(apps);
        out.push_back(std::move(o));
    }
    config.outputs = std::move(out);
}

Result<VmicsConfig> read_vmics_config(const nlohmann::json& value) {
    auto r = bj::read_record_value(value, bj::descriptor_of<VmicsConfig>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

nlohmann::json vmics_config_value(const VmicsConfig& config) { return bj::record_tree(config); }

std::string vmics_config_text(const VmicsConfig& config) { return bj::record_text(config, bj::Layout::Pretty, 1024); }

Status save_vmics_config(const std::optional<std::filesystem::path>& path, const VmicsConfig& config) {
    // Without a path the save counts as a success.
    if (!path) return {};
    return settings::write_json_text_atomically(*path, vmics_config_text(config));
}

VmicsConfig load_vmics_config(const std::optional<std::filesystem::path>& path) {
    VmicsConfig c = path ? settings::load_lenient<VmicsConfig>(*path) : default_vmics_config();
    normalize_vmics_config(c);
    return c;
}

}  // namespace bnk::vmics

nlohmann::json bnk::settings::JsonRecord<bnk::vmics::VmicsConfig>::to_value(const bnk::vmics::VmicsConfig& c) {
    return bnk::vmics::vmics_config_value(c);
}

bnk::Result<bnk::vmics::VmicsConfig> bnk::settings::JsonRecord<bnk::vmics::VmicsConfig>::read_value(const nlohmann::json& v) {
    // Refused before the record reader sees it, because that reader would also accept an array.
    if (!v.is_object()) return bnk::fail(std::string("the file does not hold a JSON object"));
    return bnk::vmics::read_vmics_config(v);
}
