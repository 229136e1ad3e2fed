/*
 * Lists the fields of the speakers chain's records once, each with its JSON key, whether it may be
 * absent and the rule for its value, and drives reading, writing, path changes and sanitising from
 * those lists. JSON comes in through the Codec, which fills absent keys but lets any number
 * through. The path rules come afterwards: set_output_chain_path tests one field,
 * sanitize_output_chain repairs a whole chain and check_output_chain only reports. A new field
 * therefore needs its member in the struct and one line here. The functions share no state; each
 * works on the chain or value it is given.
 */
#include "engine/output/chain.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/params/params_rules.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"

namespace bnk::engine::output {

using bnk::json::Presence;
using nlohmann::json;

// ---- defaults ----------------------------------------------------------------------------

std::vector<OutputEqBand> default_output_eq_bands() {
    // Just the two outer bands are shelves and take this Q; the eight bells between them use 1.0.
    constexpr float kShelfQ = 0.7f;
    // Ten bands, the same number as kBands.count, so the two have to change together. Each starts
    // disabled with 0 dB gain, and the frequencies rise from 60 to 12000 Hz, inside the 20 to
    // 20000 Hz the band rule accepts.
    return {
        {false, "lowShelf", 60.0f, 0.0f, kShelfQ}, {false, "bell", 120.0f, 0.0f, 1.0f},
        {false, "bell", 250.0f, 0.0f, 1.0f},       {false, "bell", 500.0f, 0.0f, 1.0f},
        {false, "bell", 1000.0f, 0.0f, 1.0f},      {false, "bell", 2000.0f, 0.0f, 1.0f},
        {false, "bell", 3000.0f, 0.0f, 1.0f},      {false, "bell", 5000.0f, 0.0f, 1.0f},
        {false, "bell", 8000.0f, 0.0f, 1.0f},      {false, "highShelf", 12000.0f, 0.0f, kShelfQ},
    };
}

// The values come from the member initialisers in the structs, so a default is changed there and
// not here. The one list among them, the EQ bands, is filled by default_output_eq_bands.
OutputChainSettings default_output_chain_settings() { return OutputChainSettings{}; }

// ---- the records: JSON fields and path rules ---------------------------------------------

namespace {

using rules::boolean;
using rules::leaf;
using rules::nested;
using rules::number;
// Used for the five fields of a band only: a band in JSON has to be whole, since a list entry has
// no default position of its own to fall back on.
constexpr auto Req = Presence::Required;
// Used for everything outside a band, so a partial chain still reads: {} gives the default chain,
// and {"trimDb": -3} gives the default chain with that one value changed.
constexpr auto Def = Presence::Defaulted;

// The first {} of a message takes the path and the second the band index. With a count of ten, the
// indexes a path can name run from 0 to 9.
constexpr rules::ListRule<OutputEqBand> kBands{.bad_index = "{}: bad band index",
                                               .missing = "{}: no EQ band {}",
                                               .depth = 2,
                                               .count = 10,
                                               .long_is_missing = true};

}  // namespace

// The "5 elements" in the text has to follow the number of fields listed below. A kind outside
// kOutputBandKinds still reads as a string and is refused only when the path rules run.
BNK_DESCRIPTOR(OutputEqBand, "struct OutputEqBand", "struct OutputEqBand with 5 elements", [] { return OutputEqBand{}; },
               leaf<&OutputEqBand::enabled>("enabled", Req, boolean()),
               leaf<&OutputEqBand::kind>("kind", Req, rules::one_of(kOutputBandKinds)),
               leaf<&OutputEqBand::frequency>("frequency", Req, number(20, 20000)),
               leaf<&OutputEqBand::gain>("gain", Req, number(-18, 18)),
               leaf<&OutputEqBand::q>("q", Req, number(0.1f, 10)))

// A chain from elsewhere may hold more than ten bands: the check reads them all.
BNK_DESCRIPTOR(OutputEq, "struct OutputEq", "", [] { return OutputEq{}; },
               leaf<&OutputEq::enabled>("enabled", Def, boolean()),
               rules::list<&OutputEq::bands>("bands", Def, kBands).with(rules::Load::Every))

BNK_DESCRIPTOR(Footsteps, "struct Footsteps", "", [] { return Footsteps{}; },
               leaf<&Footsteps::enabled>("enabled", Def, boolean()),
               leaf<&Footsteps::boostDb>("boostDb", Def, number(0, 12)),
               leaf<&Footsteps::lowHz>("lowHz", Def, number(500, 4000)),
               leaf<&Footsteps::highHz>("highHz", Def, number(2000, 12000)),
               leaf<&Footsteps::transient>("transient", Def, number(0, 1)),
               leaf<&Footsteps::shelfDb>("shelfDb", Def, number(-18, 0)),
               leaf<&Footsteps::shelfHz>("shelfHz", Def, number(40, 300)),
               leaf<&Footsteps::upward>("upward", Def, boolean()),
               leaf<&Footsteps::floorDb>("floorDb", Def, number(-60, -12)),
               leaf<&Footsteps::maxGainDb>("maxGainDb", Def, number(0, 18)))

BNK_DESCRIPTOR(ClaritySettings, "struct ClaritySettings", "", [] { return ClaritySettings{}; },
               leaf<&ClaritySettings::enabled>("enabled", Def, boolean()),
               leaf<&ClaritySettings::presenceDb>("presenceDb", Def, number(0, 9)),
               leaf<&ClaritySettings::presenceHz>("presenceHz", Def, number(1500, 6000)),
               leaf<&ClaritySettings::mudDb>("mudDb", Def, number(-12, 0)),
               leaf<&ClaritySettings::mudHz>("mudHz", Def, number(150, 500)),
               leaf<&ClaritySettings::mono>("mono", Def, boolean()))

BNK_DESCRIPTOR(StereoSettings, "struct StereoSettings", "", [] { return StereoSettings{}; },
               leaf<&StereoSettings::enabled>("enabled", Def, boolean()),
               leaf<&StereoSettings::width>("width", Def, number(0, 200)),
               leaf<&StereoSettings::mono>("mono", Def, boolean()),
               leaf<&StereoSettings::crossfeed>("crossfeed", Def, number(0, 1)))

BNK_DESCRIPTOR(LevelerSettings, "struct LevelerSettings", "", [] { return LevelerSettings{}; },
               leaf<&LevelerSettings::enabled>("enabled", Def, boolean()),
               leaf<&LevelerSettings::targetLufs>("targetLufs", Def, number(-40, -8)),
               leaf<&LevelerSettings::maxGainDb>("maxGainDb", Def, number(0, 24)),
               leaf<&LevelerSettings::maxCutDb>("maxCutDb", Def, number(0, 24)),
               leaf<&LevelerSettings::speedDbPerS>("speedDbPerS", Def, number(0.5f, 12)),
               leaf<&LevelerSettings::freezeBelowLufs>("freezeBelowLufs", Def, number(-70, -30)))

BNK_DESCRIPTOR(LimiterSettings, "struct LimiterSettings", "", [] { return LimiterSettings{}; },
               leaf<&LimiterSettings::enabled>("enabled", Def, boolean()),
               leaf<&LimiterSettings::ceiling>("ceiling", Def, number(-12, 0)),
               leaf<&LimiterSettings::release>("release", Def, number(1, 500)))

// The EQ is checked after the other sections, so a band's refusal is answered after theirs.
BNK_DESCRIPTOR(OutputChainSettings, "struct OutputChainSettings", "", [] { return OutputChainSettings{}; },
               leaf<&OutputChainSettings::bypass>("bypass", Def, boolean()),
               leaf<&OutputChainSettings::trimDb>("trimDb", Def, number(-24, 12)),
               nested<&OutputChainSettings::eq>("eq", Def).with(rules::Load::Late),
               nested<&OutputChainSettings::footsteps>("footsteps", Def),
               nested<&OutputChainSettings::clarity>("clarity", Def),
               nested<&OutputChainSettings::stereo>("stereo", Def),
               nested<&OutputChainSettings::leveler>("leveler", Def),
               nested<&OutputChainSettings::limiter>("limiter", Def))

Result<OutputChainSettings> read_output_chain_settings(bnk::json::TextReader& reader) {
    // The reader's own error type is flattened to its text here, so callers deal with the one
    // Result error form.
    auto r = bnk::json::Codec<OutputChainSettings>::text(reader);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// Goes through the same descriptor as the text reader, so both fill absent keys with the same
// defaults. A caller that needs values in range has to follow with check_output_chain or
// sanitize_output_chain.
Result<OutputChainSettings> read_output_chain_value(const json& value) {
    auto r = bnk::json::Codec<OutputChainSettings>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// ---- writers (from the descriptors above) -------------------------------------------------

void write_json(bnk::json::Writer& w, const OutputChainSettings& chain) {
    bnk::json::Codec<OutputChainSettings>::write(w, chain);
}
// Both writers use the one descriptor, so the text and the tree carry the same keys.
void write_json(bnk::json::TreeWriter& w, const OutputChainSettings& chain) {
    bnk::json::Codec<OutputChainSettings>::write(w, chain);
}

// check_output_chain feeds this tree back through the path rules, so a NaN in a field reaches them
// as null and not as a number.
json OutputChainSettings::to_value() const { return bnk::json::record_tree(*this); }

// ---- settings by path --------------------------------------------------------------------

Status set_output_chain_path(OutputChainSettings& chain, std::string_view full_path,
                             std::span<const std::string_view> parts, const json& value) {
    // For "chain.limiter.ceiling" the parts are "limiter" and "ceiling": the walk enters the
    // nested limiter record and ends at its ceiling, where -3 lies within -12 to 0 and is stored,
    // while 3 is refused.
    return rules::walk(rules::rules_of<OutputChainSettings>(), chain, parts, full_path, value);
}

// Works in place and reports nothing: a limiter ceiling of 5 lies outside -12 to 0 and becomes the
// default -1. Use check_output_chain where the caller has to learn of a bad value.
void sanitize_output_chain(OutputChainSettings& chain) { rules::rebuild(chain, "chain."); }

Status check_output_chain(const OutputChainSettings& chain) {
    // Reapplying sets each field as it tests it, so it runs on a copy and the caller's chain stays
    // as it was.
    OutputChainSettings scratch = chain;
    // A stereo width of 250, for example, is above its limit of 200 and comes back as the refusal
    // for that path.
    return rules::reapply(scratch, chain.to_value(), "chain.");
}

}  // namespace bnk::engine::output
