/*
 * Reads one endpoint's effect state through EndpointEffects and reduces it to names a person can
 * read. stacked_probe_endpoint drives the rest: the endpoint id leads to class ids in the stored
 * effect properties, each class id leads to a module path and a friendly name, and those two give
 * a vendor label. Active effect types take a shorter way, through a fixed table of ids. A read
 * that fails leaves its own field unset, false or empty and the next step still runs. Text is
 * lower-cased before it is compared, so the ids and words in the tables must be lower case.
 */
#include "stacked/probe.hpp"

#include <algorithm>
#include <set>

#include "log/log.hpp"
#include "mixer/text.hpp"
#include "platform/endpoint_effects.hpp"

namespace bnk::stacked {

namespace {

constexpr std::string_view kFxPropertySet = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d}";
// Values with index 0 to 255 are looked at; the next one ends the scan.
constexpr std::size_t kMaxFxValues = 256;
constexpr std::size_t kMaxFxValueBytes = 4096;

// The id is compared as a whole, braces included, so one missing brace would make a row
// unreachable.
struct EffectType {
    std::string_view id;
    std::string_view name;
};
constexpr EffectType STACKED_EFFECT_TYPES[] = {
    {"{6f64adbe-8211-11e2-8c70-2c27d7f001fa}", "echo cancellation"},
    {"{6f64adbf-8211-11e2-8c70-2c27d7f001fa}", "noise suppression"},
    {"{6f64adc0-8211-11e2-8c70-2c27d7f001fa}", "automatic gain control"},
    {"{6f64adc1-8211-11e2-8c70-2c27d7f001fa}", "beamforming"},
    {"{6f64adc2-8211-11e2-8c70-2c27d7f001fa}", "constant tone removal"},
    {"{6f64adc3-8211-11e2-8c70-2c27d7f001fa}", "equalizer"},
    {"{6f64adce-8211-11e2-8c70-2c27d7f001fa}", "dynamic range compression"},
    {"{6f64adcf-8211-11e2-8c70-2c27d7f001fa}", "far-field beamforming"},
    {"{6f64add0-8211-11e2-8c70-2c27d7f001fa}", "Voice Clarity (deep noise suppression)"},
};

// One word found in either the path or the friendly name is enough to give the label.
struct VendorRule {
    std::vector<std::string_view> words;
    std::string_view label;
};
// The first rule that matches wins, so order matters. A path with both "rltk" and
// "\windows\system32\" fits two rules and takes the label of the earlier one.
const std::vector<VendorRule>& vendor_rules() {
    static const std::vector<VendorRule> rules = {
        {{"equalizerapo", "equalizer apo"}, "Equalizer APO"},
        {{"rltk", "realtek"}, "Realtek audio enhancements"},
        {{"nahimic"}, "Nahimic"},
        {{"maxxaudio", "waves"}, "Waves MaxxAudio"},
        {{"dolby"}, "Dolby"},
        {{"dts"}, "DTS Audio"},
        {{"sonicstudio", "asus"}, "ASUS Sonic Studio"},
        {{"razer", "thx"}, "Razer / THX"},
        {{"steelseries", "sonar"}, "SteelSeries Sonar"},
        {{"nvidia", "nvbroadcast"}, "NVIDIA"},
        {{"smartsound", "intel"}, "Intel Smart Sound"},
        {{"conexant", "synaptics", "smartaudio"}, "Conexant SmartAudio"},
        // Last, so a vendor's module in the system folder keeps its vendor's name.
        {{"msapofx", "wmalfxgfxdsp", "audioeng", "msvoiceclarity", "\\windows\\system32\\"},
         "System audio enhancements"},
    };
    return rules;
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

template <class T>
void sort_unique(std::vector<T>& v) {
    // unique drops only neighbouring repeats, so the sort must come first.
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// The returned view points into the constant table and stays valid; an unknown type gives an empty
// view, which the probe leaves out.
std::string_view stacked_effect_name(std::string_view type_id) {
    const std::string id = mixer::lower_text(type_id);
    for (const auto& t : STACKED_EFFECT_TYPES)
        if (t.id == id) return t.name;
    return {};
}

std::string vendor_label(std::string_view module_path, std::string_view friendly_name) {
    const std::string path = mixer::lower_text(module_path);
    const std::string name = mixer::lower_text(friendly_name);
    for (const auto& rule : vendor_rules())
        for (auto w : rule.words)
            if (path.find(w) != std::string::npos || name.find(w) != std::string::npos) return std::string(rule.label);
    return mixer::trim_text(friendly_name);
}

std::vector<std::string> stacked_enhancement_vendors(platform::EndpointEffects& fx,
                                                     const std::vector<std::string>& class_ids) {
    std::vector<std::string> out;
    for (const auto& id : class_ids) {
        // A key that is absent or cannot be read counts as empty text, so a class with only a path
        // or only a name can still get a label.
        const std::string module = fx.class_key_default("CLSID\\" + id + "\\InprocServer32").value_or("");
        const std::string name = fx.class_key_default("CLSID\\" + id).value_or("");
        std::string label = vendor_label(module, name);
        if (!label.empty()) out.push_back(std::move(label));
    }
    return out;
}

std::vector<std::string> stacked_apo_class_ids(platform::EndpointEffects& fx, std::string_view endpoint_id) {
    std::vector<std::string> ids;
    // Both prefixes tested below are seven characters long, so nothing shorter can match.
    if (endpoint_id.size() <= 6) return ids;
    std::string_view flow;
    if (endpoint_id.starts_with("{0.0.1.")) flow = "Capture";
    else if (endpoint_id.starts_with("{0.0.0.")) flow = "Render";
    else return ids;
    // The key is the part after the last dot: "{0.0.1.00000000}.{abc}" gives "{abc}". The prefix
    // test has already proved that there is a dot.
    const auto dot = endpoint_id.rfind('.');
    const std::string_view key = endpoint_id.substr(dot + 1);
    if (!key.starts_with('{') || !key.ends_with('}')) return ids;
    auto values = fx.fx_property_values(flow, key);
    if (!values) return ids;
    std::size_t index = 0;
    for (const auto& v : *values) {
        // The enumeration stops at the first value that does not fit its buffers.
        if (index++ >= kMaxFxValues || v.name.size() > 255 || v.data.size() > kMaxFxValueBytes) break;
        const std::string name = mixer::lower_text(v.name);
        // Only the start of the name is checked, so each property of the set is scanned, whatever
        // follows the set's id.
        if (name.size() <= 37 || !name.starts_with(kFxPropertySet)) continue;
        if (v.type == platform::FxPropertyValue::Type::Other) continue;
        const std::string text = platform::utf16le_to_utf8(v.data);
        std::size_t start = 0;
        // One value may hold several strings parted by NUL characters. At the last piece end
        // equals the text size, so start becomes size + 1 and the loop stops; an empty text runs
        // once and yields nothing.
        while (start <= text.size()) {
            std::size_t end = text.find('\0', start);
            if (end == std::string::npos) end = text.size();
            const std::string_view piece(text.data() + start, end - start);
            // A class id is 36 characters plus two braces. Upper case makes two spellings of one
            // id equal, so sort_unique can merge them.
            if (piece.size() == 38 && piece.front() == '{' && piece.back() == '}') ids.push_back(upper(piece));
            start = end + 1;
        }
    }
    sort_unique(ids);
    return ids;
}

EndpointProbe stacked_probe_endpoint(platform::EndpointEffects& fx, std::string role, const Endpoint& endpoint,
                                     bool list_effects) {
    EndpointProbe p;
    p.role = std::move(role);
    p.id = endpoint.id;
    p.name = endpoint.name;
    // A failed read leaves sysfxEnabled unset. After a good read, no stored value or a 0 means the
    // enhancements are on, and another number means off.
    if (auto sysfx = fx.read_disable_sysfx(endpoint.id)) p.sysfxEnabled = !*sysfx || **sysfx == 0;
    // Only whether the store opens for writing matters here; the result is dropped in the same
    // statement.
    p.sysfxWritable = fx.open_store_writable(endpoint.id).has_value();
    // An unset list means not asked for or not readable, while an empty list means the read worked
    // and no active type has a known name.
    if (list_effects) {
        auto types = fx.active_effect_types(endpoint.id);
        if (types) {
            std::vector<std::string> names;
            for (const auto& t : *types)
                if (auto n = stacked_effect_name(t); !n.empty()) names.emplace_back(n);
            p.effects = std::move(names);
        } else {
            log::debug(kProbeLog, "stacked: effects on {}: {}", endpoint.name, types.error());
        }
    }
    p.apos = stacked_enhancement_vendors(fx, stacked_apo_class_ids(fx, endpoint.id));
    // Several modules of one vendor give the same label; after this each label appears once, in
    // alphabetical order.
    sort_unique(p.apos);
    return p;
}

}  // namespace bnk::stacked
