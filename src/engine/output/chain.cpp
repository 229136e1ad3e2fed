#include "engine/output/chain.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>

#include "engine/params/params_detail.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"

namespace bnk::engine::output {

using json::field;
using json::Presence;
using nlohmann::json;

// ---- defaults ----------------------------------------------------------------------------

std::vector<OutputEqBand> default_output_eq_bands() {
    constexpr float kShelfQ = 0.7f;
    return {
        {false, "lowShelf", 60.0f, 0.0f, kShelfQ}, {false, "bell", 120.0f, 0.0f, 1.0f},
        {false, "bell", 250.0f, 0.0f, 1.0f},       {false, "bell", 500.0f, 0.0f, 1.0f},
        {false, "bell", 1000.0f, 0.0f, 1.0f},      {false, "bell", 2000.0f, 0.0f, 1.0f},
        {false, "bell", 3000.0f, 0.0f, 1.0f},      {false, "bell", 5000.0f, 0.0f, 1.0f},
        {false, "bell", 8000.0f, 0.0f, 1.0f},      {false, "highShelf", 12000.0f, 0.0f, kShelfQ},
    };
}

OutputChainSettings default_output_chain_settings() { return OutputChainSettings{}; }

// ---- readers -----------------------------------------------------------------------------

const bnk::json::RecordDesc<OutputEqBand>& record_descriptor(std::type_identity<OutputEqBand>) {
    static const bnk::json::FieldDesc<OutputEqBand> fields[] = {
        field<&OutputEqBand::enabled>("enabled", Presence::Required),
        field<&OutputEqBand::kind>("kind", Presence::Required),
        field<&OutputEqBand::frequency>("frequency", Presence::Required),
        field<&OutputEqBand::gain>("gain", Presence::Required),
        field<&OutputEqBand::q>("q", Presence::Required),
    };
    static const bnk::json::RecordDesc<OutputEqBand> d{"struct OutputEqBand", "struct OutputEqBand with 5 elements",
                                                       [] { return OutputEqBand{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<OutputEq>& record_descriptor(std::type_identity<OutputEq>) {
    static const bnk::json::FieldDesc<OutputEq> fields[] = {
        field<&OutputEq::enabled>("enabled", Presence::Defaulted),
        field<&OutputEq::bands>("bands", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<OutputEq> d{"struct OutputEq", "", [] { return OutputEq{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<Footsteps>& record_descriptor(std::type_identity<Footsteps>) {
    static const bnk::json::FieldDesc<Footsteps> fields[] = {
        field<&Footsteps::enabled>("enabled", Presence::Defaulted),
        field<&Footsteps::boostDb>("boostDb", Presence::Defaulted),
        field<&Footsteps::lowHz>("lowHz", Presence::Defaulted),
        field<&Footsteps::highHz>("highHz", Presence::Defaulted),
        field<&Footsteps::transient>("transient", Presence::Defaulted),
        field<&Footsteps::shelfDb>("shelfDb", Presence::Defaulted),
        field<&Footsteps::shelfHz>("shelfHz", Presence::Defaulted),
        field<&Footsteps::upward>("upward", Presence::Defaulted),
        field<&Footsteps::floorDb>("floorDb", Presence::Defaulted),
        field<&Footsteps::maxGainDb>("maxGainDb", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<Footsteps> d{"struct Footsteps", "", [] { return Footsteps{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<ClaritySettings>& record_descriptor(std::type_identity<ClaritySettings>) {
    static const bnk::json::FieldDesc<ClaritySettings> fields[] = {
        field<&ClaritySettings::enabled>("enabled", Presence::Defaulted),
        field<&ClaritySettings::presenceDb>("presenceDb", Presence::Defaulted),
        field<&ClaritySettings::presenceHz>("presenceHz", Presence::Defaulted),
        field<&ClaritySettings::mudDb>("mudDb", Presence::Defaulted),
        field<&ClaritySettings::mudHz>("mudHz", Presence::Defaulted),
        field<&ClaritySettings::mono>("mono", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<ClaritySettings> d{"struct ClaritySettings", "",
                                                          [] { return ClaritySettings{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<StereoSettings>& record_descriptor(std::type_identity<StereoSettings>) {
    static const bnk::json::FieldDesc<StereoSettings> fields[] = {
        field<&StereoSettings::enabled>("enabled", Presence::Defaulted),
        field<&StereoSettings::width>("width", Presence::Defaulted),
        field<&StereoSettings::mono>("mono", Presence::Defaulted),
        field<&StereoSettings::crossfeed>("crossfeed", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<StereoSettings> d{"struct StereoSettings", "",
                                                         [] { return StereoSettings{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<LevelerSettings>& record_descriptor(std::type_identity<LevelerSettings>) {
    static const bnk::json::FieldDesc<LevelerSettings> fields[] = {
        field<&LevelerSettings::enabled>("enabled", Presence::Defaulted),
        field<&LevelerSettings::targetLufs>("targetLufs", Presence::Defaulted),
        field<&LevelerSettings::maxGainDb>("maxGainDb", Presence::Defaulted),
        field<&LevelerSettings::maxCutDb>("maxCutDb", Presence::Defaulted),
        field<&LevelerSettings::speedDbPerS>("speedDbPerS", Presence::Defaulted),
        field<&LevelerSettings::freezeBelowLufs>("freezeBelowLufs", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<LevelerSettings> d{"struct LevelerSettings", "",
                                                          [] { return LevelerSettings{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<LimiterSettings>& record_descriptor(std::type_identity<LimiterSettings>) {
    static const bnk::json::FieldDesc<LimiterSettings> fields[] = {
        field<&LimiterSettings::enabled>("enabled", Presence::Defaulted),
        field<&LimiterSettings::ceiling>("ceiling", Presence::Defaulted),
        field<&LimiterSettings::release>("release", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<LimiterSettings> d{"struct LimiterSettings", "",
                                                          [] { return LimiterSettings{}; }, fields};
    return d;
}

const bnk::json::RecordDesc<OutputChainSettings>& record_descriptor(std::type_identity<OutputChainSettings>) {
    static const bnk::json::FieldDesc<OutputChainSettings> fields[] = {
        field<&OutputChainSettings::bypass>("bypass", Presence::Defaulted),
        field<&OutputChainSettings::trimDb>("trimDb", Presence::Defaulted),
        field<&OutputChainSettings::eq>("eq", Presence::Defaulted),
        field<&OutputChainSettings::footsteps>("footsteps", Presence::Defaulted),
        field<&OutputChainSettings::clarity>("clarity", Presence::Defaulted),
        field<&OutputChainSettings::stereo>("stereo", Presence::Defaulted),
        field<&OutputChainSettings::leveler>("leveler", Presence::Defaulted),
        field<&OutputChainSettings::limiter>("limiter", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<OutputChainSettings> d{"struct OutputChainSettings", "",
                                                              [] { return OutputChainSettings{}; }, fields};
    return d;
}

Result<OutputChainSettings> read_output_chain_settings(bnk::json::TextReader& reader) {
    auto r = bnk::json::Codec<OutputChainSettings>::text(reader);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

Result<OutputChainSettings> read_output_chain_value(const json& value) {
    auto r = bnk::json::Codec<OutputChainSettings>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// ---- writers (from the descriptors above) -------------------------------------------------

void write_json(bnk::json::Writer& w, const OutputChainSettings& chain) {
    bnk::json::Codec<OutputChainSettings>::write(w, chain);
}
void write_json(bnk::json::TreeWriter& w, const OutputChainSettings& chain) {
    bnk::json::Codec<OutputChainSettings>::write(w, chain);
}

json OutputChainSettings::to_value() const { return bnk::json::record_tree(*this); }

// ---- settings by path --------------------------------------------------------------------

const std::array<std::string_view, 32> OUTPUT_CHAIN_PATHS{
    "bypass",           "trimDb",           "eq.enabled",          "footsteps.enabled",  "footsteps.boostDb",
    "footsteps.lowHz",  "footsteps.highHz", "footsteps.transient", "footsteps.shelfDb",  "footsteps.shelfHz",
    "footsteps.upward", "footsteps.floorDb", "footsteps.maxGainDb", "clarity.enabled",   "clarity.presenceDb",
    "clarity.presenceHz", "clarity.mudDb",  "clarity.mudHz",       "clarity.mono",       "stereo.enabled",
    "stereo.width",     "stereo.mono",      "stereo.crossfeed",    "leveler.enabled",    "leveler.targetLufs",
    "leveler.maxGainDb", "leveler.maxCutDb", "leveler.speedDbPerS", "leveler.freezeBelowLufs",
    "limiter.enabled",  "limiter.ceiling",  "limiter.release"};

namespace {

using detail::read_bool;
using detail::read_f32;

Status set_bool(bool& out, std::string_view path, const json& v) { return detail::assign(read_bool(path, v), out); }
Status set_num(float& out, std::string_view path, const json& v, float lo, float hi) {
    return detail::assign(read_f32(path, v, lo, hi), out);
}

Status set_footsteps(Footsteps& f, std::string_view name, std::string_view path, const json& v) {
    if (name == "enabled") return set_bool(f.enabled, path, v);
    if (name == "upward") return set_bool(f.upward, path, v);
    if (name == "boostDb") return set_num(f.boostDb, path, v, 0.0f, 12.0f);
    if (name == "lowHz") return set_num(f.lowHz, path, v, 500.0f, 4000.0f);
    if (name == "highHz") return set_num(f.highHz, path, v, 2000.0f, 12000.0f);
    if (name == "transient") return set_num(f.transient, path, v, 0.0f, 1.0f);
    if (name == "shelfDb") return set_num(f.shelfDb, path, v, -18.0f, 0.0f);
    if (name == "shelfHz") return set_num(f.shelfHz, path, v, 40.0f, 300.0f);
    if (name == "floorDb") return set_num(f.floorDb, path, v, -60.0f, -12.0f);
    if (name == "maxGainDb") return set_num(f.maxGainDb, path, v, 0.0f, 18.0f);
    return detail::unknown(path);
}

Status set_clarity(ClaritySettings& c, std::string_view name, std::string_view path, const json& v) {
    if (name == "enabled") return set_bool(c.enabled, path, v);
    if (name == "mono") return set_bool(c.mono, path, v);
    if (name == "presenceDb") return set_num(c.presenceDb, path, v, 0.0f, 9.0f);
    if (name == "presenceHz") return set_num(c.presenceHz, path, v, 1500.0f, 6000.0f);
    if (name == "mudDb") return set_num(c.mudDb, path, v, -12.0f, 0.0f);
    if (name == "mudHz") return set_num(c.mudHz, path, v, 150.0f, 500.0f);
    return detail::unknown(path);
}

Status set_stereo(StereoSettings& s, std::string_view name, std::string_view path, const json& v) {
    if (name == "enabled") return set_bool(s.enabled, path, v);
    if (name == "mono") return set_bool(s.mono, path, v);
    if (name == "width") return set_num(s.width, path, v, 0.0f, 200.0f);
    if (name == "crossfeed") return set_num(s.crossfeed, path, v, 0.0f, 1.0f);
    return detail::unknown(path);
}

Status set_leveler(LevelerSettings& l, std::string_view name, std::string_view path, const json& v) {
    if (name == "enabled") return set_bool(l.enabled, path, v);
    if (name == "targetLufs") return set_num(l.targetLufs, path, v, -40.0f, -8.0f);
    if (name == "maxGainDb") return set_num(l.maxGainDb, path, v, 0.0f, 24.0f);
    if (name == "maxCutDb") return set_num(l.maxCutDb, path, v, 0.0f, 24.0f);
    if (name == "speedDbPerS") return set_num(l.speedDbPerS, path, v, 0.5f, 12.0f);
    if (name == "freezeBelowLufs") return set_num(l.freezeBelowLufs, path, v, -70.0f, -30.0f);
    return detail::unknown(path);
}

Status set_limiter(LimiterSettings& l, std::string_view name, std::string_view path, const json& v) {
    if (name == "enabled") return set_bool(l.enabled, path, v);
    if (name == "ceiling") return set_num(l.ceiling, path, v, -12.0f, 0.0f);
    if (name == "release") return set_num(l.release, path, v, 1.0f, 500.0f);
    return detail::unknown(path);
}

Status set_band(OutputEqBand& b, std::string_view name, std::string_view path, const json& v) {
    if (name == "enabled") return set_bool(b.enabled, path, v);
    if (name == "frequency") return set_num(b.frequency, path, v, 20.0f, 20000.0f);
    if (name == "gain") return set_num(b.gain, path, v, -18.0f, 18.0f);
    if (name == "q") return set_num(b.q, path, v, 0.1f, 10.0f);
    if (name == "kind") {
        if (!v.is_string()) return fail(fmt::format("{} needs a string", path));
        const auto& text = v.get_ref<const std::string&>();
        for (std::string_view k : kOutputBandKinds)
            if (k == text) {
                b.kind = text;
                return {};
            }
        return fail(fmt::format("{} must be one of {}", path, fmt::join(kOutputBandKinds, ", ")));
    }
    return detail::unknown(path);
}

// Digits with an optional leading "+"; nothing for anything else. Values too large for
// 64 bits saturate (no chain has that many bands).
std::optional<std::uint64_t> band_index(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc::result_out_of_range) return UINT64_MAX;
    return v;
}

}  // namespace

Status set_output_chain_path(OutputChainSettings& chain, std::string_view full_path,
                             std::span<const std::string_view> parts, const json& value) {
    switch (parts.size()) {
        case 1:
            if (parts[0] == "bypass") return set_bool(chain.bypass, full_path, value);
            if (parts[0] == "trimDb") return set_num(chain.trimDb, full_path, value, -24.0f, 12.0f);
            break;
        case 2: {
            const std::string_view group = parts[0], name = parts[1];
            if (group == "eq" && name == "enabled") return set_bool(chain.eq.enabled, full_path, value);
            if (group == "footsteps") return set_footsteps(chain.footsteps, name, full_path, value);
            if (group == "clarity") return set_clarity(chain.clarity, name, full_path, value);
            if (group == "stereo") return set_stereo(chain.stereo, name, full_path, value);
            if (group == "leveler") return set_leveler(chain.leveler, name, full_path, value);
            if (group == "limiter") return set_limiter(chain.limiter, name, full_path, value);
            break;
        }
        case 4: {
            if (parts[0] != "eq" || parts[1] != "bands") break;
            const auto index = band_index(parts[2]);
            if (!index) return fail(fmt::format("{}: bad band index", full_path));
            if (*index >= chain.eq.bands.size()) {
                std::string_view shown = parts[2];
                if (shown.starts_with('+')) shown.remove_prefix(1);
                return fail(fmt::format("{}: no EQ band {}", full_path,
                                        *index == UINT64_MAX ? std::string(shown) : std::to_string(*index)));
            }
            // The band changes only on success: set a copy.
            OutputEqBand band = chain.eq.bands[*index];
            if (auto s = set_band(band, parts[3], full_path, value); !s) return s;
            chain.eq.bands[*index] = std::move(band);
            return {};
        }
        default: break;
    }
    return detail::unknown(full_path);
}

namespace {

const json* lookup(const json& tree, const std::string& pointer) {
    try {
        const json::json_pointer p(pointer);
        if (!tree.contains(p)) return nullptr;
        return &tree.at(p);
    } catch (const json::exception&) {
        return nullptr;
    }
}

}  // namespace

void sanitize_output_chain(OutputChainSettings& chain) {
    const json tree = chain.to_value();
    OutputChainSettings fresh = default_output_chain_settings();
    for (std::string_view path : OUTPUT_CHAIN_PATHS) {
        std::string pointer = "/";
        for (char c : path) pointer += c == '.' ? '/' : c;
        const json* found = lookup(tree, pointer);
        if (!found) continue;
        const auto parts = detail::split_path(path);
        (void)set_output_chain_path(fresh, fmt::format("chain.{}", path), parts, *found);
    }
    for (std::size_t i = 0; i < 10; ++i) {
        const std::string index = std::to_string(i);
        for (std::string_view f : kOutputBandFields) {
            const json* found = lookup(tree, fmt::format("/eq/bands/{}/{}", i, f));
            if (!found) continue;
            const std::string_view parts[] = {"eq", "bands", index, f};
            (void)set_output_chain_path(fresh, fmt::format("chain.eq.bands.{}.{}", i, f), parts, *found);
        }
    }
    chain = std::move(fresh);
}

Status check_output_chain(const OutputChainSettings& chain) {
    const json tree = chain.to_value();
    OutputChainSettings scratch = chain;
    for (std::string_view path : OUTPUT_CHAIN_PATHS) {
        std::string pointer = "/";
        for (char c : path) pointer += c == '.' ? '/' : c;
        const json* found = lookup(tree, pointer);
        if (!found) continue;
        const auto parts = detail::split_path(path);
        if (auto r = set_output_chain_path(scratch, fmt::format("chain.{}", path), parts, *found); !r) return r;
    }
    for (std::size_t i = 0; i < chain.eq.bands.size(); ++i) {
        const std::string index = std::to_string(i);
        for (std::string_view f : kOutputBandFields) {
            const json* found = lookup(tree, fmt::format("/eq/bands/{}/{}", i, f));
            if (!found) continue;
            const std::string_view parts[] = {"eq", "bands", index, f};
            if (auto r = set_output_chain_path(scratch, fmt::format("chain.eq.bands.{}.{}", i, f), parts, *found); !r)
                return r;
        }
    }
    return {};
}

}  // namespace bnk::engine::output
