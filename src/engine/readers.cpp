/*
 * Turns JSON, as text or as an already parsed value, into the engine's parameter records. Each
 * record has a descriptor that names its keys, says whether a key may be missing and gives the
 * check for its value. Descriptors nest, so EngineParams reaches each section, and the sections
 * reach their own fields and lists. Where a plain check is not enough, a field also carries a
 * handler from rules::special or a load mode that sets when or whether a file's value is applied.
 * The entry points at the end pick json::Codec by record type and turn its errors into plain
 * messages where a Result is returned.
 */
#include "engine/readers.hpp"

#include "engine/params/params_file.hpp"
#include "engine/params/params_names.hpp"
#include "engine/params/params_records.hpp"
#include "engine/params/params_rules.hpp"

#include "json/reader_record.hpp"

#include <nlohmann/json.hpp>

namespace bnk::engine {

namespace {

using rules::boolean;
using rules::device;
using rules::file_name;
using rules::guest_device;
using rules::guest_name;
using rules::guest_number;
using rules::leaf;
using rules::list;
using rules::live;
using rules::live_path;
using rules::ms10;
using rules::nested;
using rules::number;
using rules::one_of;
using rules::own;
using rules::slot_number;
using rules::whole;
using Load = rules::Load;
// Marks the fields a record cannot be read without. Each descriptor that uses it also has a text
// such as "struct Voice with 12 elements". That number counts the stored fields, these and the two
// kinds below, and leaves out live ones: Voice's held is not among its 12, nor is userStrength
// among the 6 of Denoise. A new stored field in such a record needs the number raised by hand.
constexpr auto Req = json::Presence::Required;
// Marks fields that may be missing. It works for whole sections as well as single values: in
// Voice, megaphone, vocoder and echo carry it, while pitch, robot and the other nested sections
// are required. Descriptors made up of such fields alone leave the "with N elements" text empty.
constexpr auto Def = json::Presence::Defaulted;
// Used for five fields, each holding a device or a file name: the three devices of EngineParams,
// the voice preset and the ambience file. The check alone does not decide it, as the neural model
// and the echo canceller's reference have the same kinds of check but are marked Def.
constexpr auto Opt = json::Presence::ObjectOptional;

// Gives a descriptor a plain function without arguments to make its record with. It suits records
// whose own member initialisers are the wanted defaults. Voice, Sidetone, Harmony, ModSlot and
// some others name a function of their own instead, so a change to the defaults of those records
// belongs in that function.
template <class T>
T value_init() {
    // The braces matter: they set a member that has no initialiser to zero, where a plain
    // declaration could leave it unset.
    return T{};
}

// The names each choice takes, in the order the refusal sentences list them.
using Names = std::string_view[];
// The array type has no size, so each list takes its length from its braces and a new name needs
// no count. The model field also goes through rules::special::denoise_model, so look there too
// when this list changes.
constexpr Names kDenoiseModels{"rnnoise", "deepfilter"};
constexpr Names kGainModes{"manual", "auto"};
// Chooses what the sidetone plays. It is a field apart from the level and the device mode, so
// "off" does not stop those from being read and checked.
constexpr Names kSidetoneModes{"off", "raw", "processed"};
// A second choice, stored beside the sidetone's mode. The two fields are checked apart from each
// other, so either of these names can be read together with any of the three modes.
constexpr Names kSidetoneNeural{"neural", "approx"};
// Belongs to the sidetone's deviceMode. The names are the spelling used in the JSON, with a
// capital inside "lowLatency", so renaming one here makes files that hold the old spelling fail
// the check.
constexpr Names kDeviceModes{"shared", "lowLatency", "exclusive"};
// Strings and not a boolean because of the third choice, "auto"; a JSON true or false is not one
// of the names.
constexpr Names kAecModes{"off", "on", "auto"};
constexpr Names kProviders{"cpu", "directml"};
// The vocoder's wave only. Its carrier is a separate field whose names come from names::kCarriers,
// and both are read whichever carrier is chosen.
constexpr Names kWaves{"saw", "supersaw"};
// This list limits the names only. The source field also has the music_source handler and is
// loaded late, after the analyser section it depends on, so a new name has to fit that handler as
// well.
constexpr Names kSources{"manual", "followMusic", "midiClock"};
// Says where the harmony takes its notes from. The MIDI notes and levels themselves are live paths
// of Harmony without a presence mark, so they are not counted among its stored fields.
constexpr Names kNoteSources{"scale", "midi"};
// "custom" goes with the customLufs field, which is read and held to -30 to -5 whichever target is
// chosen, so the number is kept while another target is in use.
constexpr Names kTargets{"podcastStereo", "podcastMono", "stream", "youtube", "apple", "custom"};
// The names for the meters' readout field, which is checked apart from the target: any readout can
// stand with any loudness target.
constexpr Names kReadouts{"micRaw", "micOut", "speakers", "recorder"};

// The lists addressed by index.
constexpr rules::ListRule<EqBand> kEqBands{.bad_index = "{}: bad band index", .missing = "{}: no EQ band {}",
                                           .depth = 2, .count = 4};
// The two messages take different arguments: bad_index has one place to fill, for the path, and
// missing has a second one for the index that was asked for. The "(0..3)" is plain text and
// follows from the count of 4, so the two have to be changed together.
constexpr rules::ListRule<HarmonyVoice> kHarmonyVoices{
    .bad_index = "{}: bad voice index", .missing = "{}: no harmony voice {} (0..3)", .depth = 2, .count = 4};
// The elements here are plain numbers and not records, so no descriptor can check them and the
// rule brings its own check of -6 to 6. The "(0..12)" in the message stands for 13 sections and is
// written by hand, so it must be kept in step with TONE_MATCH_BANDS. The prepare handler is given
// to this list and to the modulator slots, not to the EQ bands, voices or mics.
constexpr rules::ListRule<float> kToneGains{.bad_index = "{}: bad section index",
                                            .missing = "{}: no section {} (0..12)",
                                            .depth = 1,
                                            .count = TONE_MATCH_BANDS,
                                            .prepare = &rules::special::tone_gains_list,
                                            .element = number(-6, 6)};
// No element check is needed, because each slot is a record with its own ModSlot descriptor. The
// "(0..7)" stands for eight slots and has to follow MODULATOR_SLOTS if that changes.
constexpr rules::ListRule<ModSlot> kSlots{.bad_index = "{}: bad slot index",
                                          .missing = "{}: no modulator {} (0..7)",
                                          .depth = 2,
                                          .count = MODULATOR_SLOTS,
                                          .prepare = &rules::special::slot_list};
// The only list here that counts from 1: mic number 1 is the first element and mic number 4 the
// last, at index 3, and 0 is outside the range its message gives. The other lists leave base unset
// and count from 0, as their messages show.
constexpr rules::ListRule<CohostMic> kMics{.bad_index = "{}: the mic number must be 1 to 4",
                                           .missing = "{}: there is no co-host mic {}",
                                           .depth = 0,
                                           .count = 4,
                                           .base = 1,
                                           .most = 4};

}  // namespace


// ---- input and dynamics sections ----------------------------------------------------------

BNK_DESCRIPTOR(Denoise, "struct Denoise", "struct Denoise with 6 elements", &value_init<Denoise>,
               leaf<&Denoise::enabled>("enabled", Req, boolean()),
               leaf<&Denoise::strength>("strength", Req, number(0, 1)),
               leaf<&Denoise::model>("model", Req, one_of(kDenoiseModels), &rules::special::denoise_model),
               leaf<&Denoise::voiceProtect>("voiceProtect", Def, boolean()),
               leaf<&Denoise::ceiling>("ceiling", Def, number(0, 1)),
               leaf<&Denoise::lock>("lock", Def, boolean()),
               live_path<Denoise>("userStrength", number(0, 1), &rules::special::user_strength))

BNK_DESCRIPTOR(Hpf, "struct Hpf", "struct Hpf with 2 elements", &value_init<Hpf>,
               leaf<&Hpf::enabled>("enabled", Req, boolean()),
               leaf<&Hpf::frequency>("frequency", Req, number(20, 400)))

BNK_DESCRIPTOR(Gate, "struct Gate", "struct Gate with 5 elements", &value_init<Gate>,
               leaf<&Gate::enabled>("enabled", Req, boolean()),
               leaf<&Gate::threshold>("threshold", Req, number(-90, 0)),
               leaf<&Gate::attack>("attack", Req, number(0.1f, 100)),
               leaf<&Gate::release>("release", Req, number(5, 2000)),
               leaf<&Gate::range>("range", Req, number(-90, 0)))

BNK_DESCRIPTOR(Gain, "struct Gain", "struct Gain with 5 elements", &value_init<Gain>,
               leaf<&Gain::mode>("mode", Req, one_of(kGainModes)), leaf<&Gain::db>("db", Req, number(-24, 24)),
               leaf<&Gain::targetDb>("targetDb", Req, number(-30, -10)),
               leaf<&Gain::maxDb>("maxDb", Req, number(0, 36)), leaf<&Gain::trimDb>("trimDb", Def, number(-24, 24)))

BNK_DESCRIPTOR(EqBand, "struct EqBand", "struct EqBand with 5 elements", &value_init<EqBand>,
               leaf<&EqBand::enabled>("enabled", Req, boolean()), leaf<&EqBand::kind>("kind", Req, one_of(names::kEqKinds)),
               leaf<&EqBand::frequency>("frequency", Req, number(20, 20000)),
               leaf<&EqBand::gain>("gain", Req, number(-18, 18)), leaf<&EqBand::q>("q", Req, number(0.1f, 10)))

BNK_DESCRIPTOR(Comp, "struct Comp", "struct Comp with 7 elements", &value_init<Comp>,
               leaf<&Comp::enabled>("enabled", Req, boolean()),
               leaf<&Comp::threshold>("threshold", Req, number(-60, 0)),
               leaf<&Comp::ratio>("ratio", Req, number(1, 20)), leaf<&Comp::attack>("attack", Req, number(0.1f, 200)),
               leaf<&Comp::release>("release", Req, number(5, 2000)),
               leaf<&Comp::makeupGain>("makeupGain", Req, number(0, 24)),
               leaf<&Comp::knee>("knee", Req, number(0, 24)))

BNK_DESCRIPTOR(DeEss, "struct DeEss", "struct DeEss with 3 elements", &value_init<DeEss>,
               leaf<&DeEss::enabled>("enabled", Req, boolean()),
               leaf<&DeEss::frequency>("frequency", Req, number(2000, 12000)),
               leaf<&DeEss::amount>("amount", Req, number(0, 1)))

BNK_DESCRIPTOR(Limiter, "struct Limiter", "struct Limiter with 3 elements", &value_init<Limiter>,
               leaf<&Limiter::enabled>("enabled", Req, boolean()),
               leaf<&Limiter::ceiling>("ceiling", Req, number(-12, 0)),
               leaf<&Limiter::release>("release", Req, number(1, 500)))

// ---- soundboard, buffer, sidetone, echo cancelling ------------------------------------------

BNK_DESCRIPTOR(SoundboardParams, "struct SoundboardParams", "struct SoundboardParams with 2 elements",
               &value_init<SoundboardParams>, leaf<&SoundboardParams::micVolume>("micVolume", Req, number(0, 2)),
               leaf<&SoundboardParams::meVolume>("meVolume", Req, number(0, 2)))

BNK_DESCRIPTOR(BufferParams, "struct BufferParams", "", &value_init<BufferParams>,
               leaf<&BufferParams::safetyMs>("safetyMs", Def, ms10(0, 40)),
               leaf<&BufferParams::autoTune>("autoTune", Def, boolean()))

BNK_DESCRIPTOR(Sidetone, "struct Sidetone", "", &default_params_sidetone,
               leaf<&Sidetone::mode>("mode", Def, one_of(kSidetoneModes)),
               leaf<&Sidetone::levelDb>("levelDb", Def, number(-40, 6)),
               leaf<&Sidetone::skipSlow>("skipSlow", Def, boolean()),
               leaf<&Sidetone::neural>("neural", Def, one_of(kSidetoneNeural)),
               leaf<&Sidetone::deviceMode>("deviceMode", Def, one_of(kDeviceModes)))

BNK_DESCRIPTOR(AecSettings, "struct AecSettings", "", &value_init<AecSettings>,
               leaf<&AecSettings::mode>("mode", Def, one_of(kAecModes)),
               leaf<&AecSettings::reference>("reference", Def, device()))

// ---- voice --------------------------------------------------------------------------------

BNK_DESCRIPTOR(VoicePitch, "struct VoicePitch", "struct VoicePitch with 3 elements", &value_init<VoicePitch>,
               leaf<&VoicePitch::enabled>("enabled", Req, boolean()),
               leaf<&VoicePitch::semitones>("semitones", Req, number(-12, 12)),
               leaf<&VoicePitch::formant>("formant", Req, number(-12, 12)))

BNK_DESCRIPTOR(VoiceRobot, "struct VoiceRobot", "struct VoiceRobot with 3 elements", &value_init<VoiceRobot>,
               leaf<&VoiceRobot::enabled>("enabled", Req, boolean()),
               leaf<&VoiceRobot::carrierHz>("carrierHz", Req, number(10, 2000)),
               leaf<&VoiceRobot::mix>("mix", Req, number(0, 1)))

BNK_DESCRIPTOR(VoiceRadio, "struct VoiceRadio", "struct VoiceRadio with 5 elements", &value_init<VoiceRadio>,
               leaf<&VoiceRadio::enabled>("enabled", Req, boolean()),
               leaf<&VoiceRadio::lowHz>("lowHz", Req, number(50, 2000)),
               leaf<&VoiceRadio::highHz>("highHz", Req, number(1000, 12000)),
               leaf<&VoiceRadio::driveDb>("driveDb", Req, number(0, 36)),
               leaf<&VoiceRadio::mix>("mix", Req, number(0, 1)))

BNK_DESCRIPTOR(VoiceReverb, "struct VoiceReverb", "struct VoiceReverb with 5 elements", &value_init<VoiceReverb>,
               leaf<&VoiceReverb::enabled>("enabled", Req, boolean()),
               leaf<&VoiceReverb::roomSize>("roomSize", Req, number(0, 1)),
               leaf<&VoiceReverb::decay>("decay", Req, number(0.1f, 10)),
               leaf<&VoiceReverb::damping>("damping", Req, number(0, 1)),
               leaf<&VoiceReverb::wet>("wet", Req, number(0, 1)))

BNK_DESCRIPTOR(VoiceAmbience, "struct VoiceAmbience", "struct VoiceAmbience with 3 elements",
               &value_init<VoiceAmbience>, leaf<&VoiceAmbience::enabled>("enabled", Req, boolean()),
               leaf<&VoiceAmbience::file>("file", Opt, file_name(255)),
               leaf<&VoiceAmbience::levelDb>("levelDb", Req, number(-60, 0)))

BNK_DESCRIPTOR(VoiceNeural, "struct VoiceNeural", "", &value_init<VoiceNeural>,
               leaf<&VoiceNeural::enabled>("enabled", Def, boolean()),
               leaf<&VoiceNeural::model>("model", Def, file_name(255)),
               leaf<&VoiceNeural::provider>("provider", Def, one_of(kProviders)),
               leaf<&VoiceNeural::pitch>("pitch", Def, number(-24, 24)),
               leaf<&VoiceNeural::chunkMs>("chunkMs", Def, ms10(40, 500)),
               leaf<&VoiceNeural::extraMs>("extraMs", Def, ms10(0, 3000)),
               leaf<&VoiceNeural::crossfadeMs>("crossfadeMs", Def, ms10(10, 200)),
               leaf<&VoiceNeural::indexRate>("indexRate", Def, number(0, 1)),
               leaf<&VoiceNeural::standin>("standin", Def, boolean()))

BNK_DESCRIPTOR(VoiceMegaphone, "struct VoiceMegaphone", "", &value_init<VoiceMegaphone>,
               leaf<&VoiceMegaphone::enabled>("enabled", Def, boolean()),
               leaf<&VoiceMegaphone::driveDb>("driveDb", Def, number(0, 36)),
               leaf<&VoiceMegaphone::room>("room", Def, number(0, 1)),
               leaf<&VoiceMegaphone::mix>("mix", Def, number(0, 1)))

BNK_DESCRIPTOR(VoiceVocoder, "struct VoiceVocoder", "", &value_init<VoiceVocoder>,
               leaf<&VoiceVocoder::enabled>("enabled", Def, boolean()),
               leaf<&VoiceVocoder::carrier>("carrier", Def, one_of(names::kCarriers)),
               leaf<&VoiceVocoder::wave>("wave", Def, one_of(kWaves)),
               leaf<&VoiceVocoder::octave>("octave", Def, whole(-2, 1)),
               leaf<&VoiceVocoder::noise>("noise", Def, number(0, 1)),
               leaf<&VoiceVocoder::mix>("mix", Def, number(0, 1)))

BNK_DESCRIPTOR(VoiceEcho, "struct VoiceEcho", "", &value_init<VoiceEcho>,
               leaf<&VoiceEcho::enabled>("enabled", Def, boolean()),
               leaf<&VoiceEcho::division>("division", Def, one_of(names::kNoteDivisions)),
               leaf<&VoiceEcho::feedback>("feedback", Def, number(0, 0.9f)),
               leaf<&VoiceEcho::toneHz>("toneHz", Def, number(500, 12000)),
               leaf<&VoiceEcho::mix>("mix", Def, number(0, 1)))

BNK_DESCRIPTOR(Voice, "struct Voice", "struct Voice with 12 elements", &default_params_voice,
               leaf<&Voice::enabled>("enabled", Req, boolean()),
               leaf<&Voice::pushToVoice>("pushToVoice", Req, boolean()),
               leaf<&Voice::preset>("preset", Opt, file_name(80)), nested<&Voice::pitch>("pitch", Req),
               nested<&Voice::robot>("robot", Req), nested<&Voice::radio>("radio", Req),
               nested<&Voice::reverb>("reverb", Req), nested<&Voice::ambience>("ambience", Req),
               nested<&Voice::neural>("neural", Req), nested<&Voice::megaphone>("megaphone", Def),
               nested<&Voice::vocoder>("vocoder", Def), nested<&Voice::echo>("echo", Def),
               live<&Voice::held>("held", boolean()))

// ---- co-host ------------------------------------------------------------------------------

BNK_DESCRIPTOR(AutomixSettings, "struct AutomixSettings", "", &value_init<AutomixSettings>,
               leaf<&AutomixSettings::enabled>("enabled", Def, boolean()),
               leaf<&AutomixSettings::offAttenDb>("offAttenDb", Def, guest_number(3, 60)),
               leaf<&AutomixSettings::hostPriorityDb>("hostPriorityDb", Def, guest_number(0, 20)),
               leaf<&AutomixSettings::thresholdDb>("thresholdDb", Def, guest_number(2, 20)),
               leaf<&AutomixSettings::lastMicHold>("lastMicHold", Def, boolean()),
               leaf<&AutomixSettings::bleedGate>("bleedGate", Def, boolean()),
               leaf<&AutomixSettings::bleedDb>("bleedDb", Def, guest_number(0, 30)),
               leaf<&AutomixSettings::correlate>("correlate", Def, boolean()))

BNK_DESCRIPTOR(HostSettings, "struct HostSettings", "", &value_init<HostSettings>,
               leaf<&HostSettings::name>("name", Def, guest_name()),
               leaf<&HostSettings::weightDb>("weightDb", Def, guest_number(-12, 12)),
               leaf<&HostSettings::voice>("voice", Def, boolean()))

BNK_RECORD(StripDenoise, "(a co-host strip's noise suppression has enabled and strength)", "struct StripDenoise", "",
           &value_init<StripDenoise>, leaf<&StripDenoise::enabled>("enabled", Def, boolean()),
           leaf<&StripDenoise::strength>("strength", Def, number(0, 1)))

namespace {
// The descriptor wants a function without arguments, but default_cohost_mic needs a mic number, so
// this one fixes the number at 1. The descriptor knows nothing of a mic's place in the list, so
// this is the starting record it names for whichever mic is read. It has to stand above the
// descriptor that takes its address.
CohostMic first_cohost_mic() { return default_cohost_mic(1); }
}  // namespace

// A guest's strip takes the main chain's rules; its gain trim is measured, never loaded.
BNK_DESCRIPTOR(CohostMic, "struct CohostMic", "", &first_cohost_mic,
               leaf<&CohostMic::enabled>("enabled", Def, boolean()),
               leaf<&CohostMic::device>("device", Def, guest_device()),
               leaf<&CohostMic::name>("name", Def, guest_name()), leaf<&CohostMic::muted>("muted", Def, boolean()),
               leaf<&CohostMic::weightDb>("weightDb", Def, guest_number(-12, 12)),
               leaf<&CohostMic::voice>("voice", Def, boolean()),
               leaf<&CohostMic::alignMs>("alignMs", Def, guest_number(-20, 20)), nested<&CohostMic::hpf>("hpf", Def),
               nested<&CohostMic::denoise>("denoise", Def), nested<&CohostMic::gate>("gate", Def),
               nested<&CohostMic::gain>("gain", Def).adjusted({.key = "trimDb", .unloaded = true}),
               list<&CohostMic::eq>("eq", Def, kEqBands), nested<&CohostMic::compressor>("compressor", Def),
               nested<&CohostMic::deesser>("deesser", Def))

BNK_DESCRIPTOR(CohostSettings, "struct CohostSettings", "", &default_params_cohost,
               leaf<&CohostSettings::enabled>("enabled", Def, boolean()),
               leaf<&CohostSettings::align>("align", Def, own(), &rules::special::cohost_align),
               nested<&CohostSettings::automix>("automix", Def), nested<&CohostSettings::host>("host", Def),
               list<&CohostSettings::mics>("mics", Def, kMics))

// ---- tune, music, harmony, doubler ------------------------------------------------------

BNK_DESCRIPTOR(TunePattern, "struct TunePattern", "", &value_init<TunePattern>,
               leaf<&TunePattern::enabled>("enabled", Def, boolean()),
               leaf<&TunePattern::kind>("kind", Def, one_of(names::kPatternKinds)),
               leaf<&TunePattern::rate>("rate", Def, one_of(names::kPatternRates)))

BNK_DESCRIPTOR(Tune, "struct Tune", "", &value_init<Tune>, leaf<&Tune::enabled>("enabled", Def, boolean()),
               leaf<&Tune::tuner>("tuner", Def, boolean()), leaf<&Tune::speedMs>("speedMs", Def, number(0, 400)),
               leaf<&Tune::humanize>("humanize", Def, number(0, 1)),
               leaf<&Tune::formant>("formant", Def, boolean()), leaf<&Tune::mix>("mix", Def, number(0, 1)),
               nested<&Tune::pattern>("pattern", Def), live<&Tune::hard>("hard", boolean()),
               live<&Tune::midiTarget>("midiTarget", whole(-1, 127)),
               live<&Tune::vibratoCents>("vibratoCents", number(0, 100)))

BNK_DESCRIPTOR(AnalyserSettings, "struct AnalyserSettings", "", &value_init<AnalyserSettings>,
               leaf<&AnalyserSettings::enabled>("enabled", Def, boolean()),
               leaf<&AnalyserSettings::listen>("listen", Def, own(), &rules::special::music_listen),
               leaf<&AnalyserSettings::lockKey>("lockKey", Def, boolean()))

// The source follows the analyser's state, so a file's source is applied after it.
BNK_DESCRIPTOR(MusicContext, "struct MusicContext", "", &default_params_music,
               leaf<&MusicContext::key>("key", Def, own(), &rules::special::music_key),
               leaf<&MusicContext::scale>("scale", Def, one_of(names::kScales)),
               leaf<&MusicContext::tempo>("tempo", Def, number(40, 240)),
               leaf<&MusicContext::source>("source", Def, one_of(kSources), &rules::special::music_source)
                   .with(Load::Late),
               nested<&MusicContext::analyser>("analyser", Def).then(&rules::special::after_analyser))

BNK_DESCRIPTOR(HarmonyVoice, "struct HarmonyVoice", "", &value_init<HarmonyVoice>,
               leaf<&HarmonyVoice::enabled>("enabled", Def, boolean()),
               leaf<&HarmonyVoice::interval>("interval", Def, whole(-24, 24)),
               leaf<&HarmonyVoice::unit>("unit", Def, one_of(names::kUnits)),
               leaf<&HarmonyVoice::formant>("formant", Def, number(-12, 12)),
               leaf<&HarmonyVoice::pan>("pan", Def, number(-1, 1)),
               leaf<&HarmonyVoice::levelDb>("levelDb", Def, number(-40, 6)),
               leaf<&HarmonyVoice::humanize>("humanize", Def, number(0, 1)))

// A file's preset name is kept after its voices, without setting them from the preset.
BNK_DESCRIPTOR(Harmony, "struct Harmony", "", &default_params_harmony,
               leaf<&Harmony::enabled>("enabled", Def, boolean()),
               leaf<&Harmony::notes>("notes", Def, one_of(kNoteSources)),
               leaf<&Harmony::preset>("preset", Def, one_of(names::kHarmonyPresets), &rules::special::harmony_preset)
                   .with(Load::Late)
                   .loaded_by(&rules::special::load_harmony_preset),
               list<&Harmony::voices>("voices", Def, kHarmonyVoices).then(&rules::special::after_harmony_voices),
               live<&Harmony::held>("held", boolean()),
               live_path<Harmony>("midiNotes", own(), &rules::special::harmony_midi_notes),
               live_path<Harmony>("midiLevels", own(), &rules::special::harmony_midi_levels))

BNK_DESCRIPTOR(Doubler, "struct Doubler", "", &value_init<Doubler>, leaf<&Doubler::enabled>("enabled", Def, boolean()),
               leaf<&Doubler::copies>("copies", Def, whole(2, 3)),
               leaf<&Doubler::delayMs>("delayMs", Def, number(10, 40)),
               leaf<&Doubler::detuneCents>("detuneCents", Def, number(0, 25)),
               leaf<&Doubler::width>("width", Def, number(0, 1)), leaf<&Doubler::mix>("mix", Def, number(0, 1)))

// ---- monitor effects, meter settings, modulators -------------------------------------------

BNK_DESCRIPTOR(MonitorReverb, "struct MonitorReverb", "", &value_init<MonitorReverb>,
               leaf<&MonitorReverb::enabled>("enabled", Def, boolean()),
               leaf<&MonitorReverb::mix>("mix", Def, number(0, 1)),
               leaf<&MonitorReverb::decay>("decay", Def, number(0.3f, 6)),
               leaf<&MonitorReverb::preDelayMs>("preDelayMs", Def, number(0, 150)),
               leaf<&MonitorReverb::size>("size", Def, number(0, 1)),
               leaf<&MonitorReverb::damping>("damping", Def, number(0, 1)),
               leaf<&MonitorReverb::lowCutHz>("lowCutHz", Def, number(20, 600)))

BNK_DESCRIPTOR(MonitorDelay, "struct MonitorDelay", "", &value_init<MonitorDelay>,
               leaf<&MonitorDelay::enabled>("enabled", Def, boolean()),
               leaf<&MonitorDelay::division>("division", Def, one_of(names::kDelayDivisions)),
               leaf<&MonitorDelay::timeMs>("timeMs", Def, number(20, 1000)),
               leaf<&MonitorDelay::feedback>("feedback", Def, number(0, 0.9f)),
               leaf<&MonitorDelay::toneHz>("toneHz", Def, number(500, 12000)),
               leaf<&MonitorDelay::mix>("mix", Def, number(0, 1)))

BNK_DESCRIPTOR(MonitorFx, "struct MonitorFx", "", &value_init<MonitorFx>,
               leaf<&MonitorFx::enabled>("enabled", Def, boolean()),
               leaf<&MonitorFx::wetTo>("wetTo", Def, one_of(names::kWetTo)), nested<&MonitorFx::reverb>("reverb", Def),
               nested<&MonitorFx::delay>("delay", Def))

BNK_DESCRIPTOR(MeterSettings, "struct MeterSettings", "", &value_init<MeterSettings>,
               leaf<&MeterSettings::target>("target", Def, one_of(kTargets)),
               leaf<&MeterSettings::customLufs>("customLufs", Def, number(-30, -5)),
               leaf<&MeterSettings::truePeak>("truePeak", Def, number(-6, 0)),
               leaf<&MeterSettings::readout>("readout", Def, one_of(kReadouts)))

BNK_DESCRIPTOR(ModSlot, "struct ModSlot", "", &default_modulator_slot,
               leaf<&ModSlot::enabled>("enabled", Def, boolean()), leaf<&ModSlot::kind>("kind", Def, one_of(names::kSlotKinds)),
               leaf<&ModSlot::shape>("shape", Def, one_of(names::kShapes)),
               leaf<&ModSlot::rateHz>("rateHz", Def, slot_number(0.01f, 20)),
               leaf<&ModSlot::sync>("sync", Def, one_of(names::kSyncs)),
               leaf<&ModSlot::depth>("depth", Def, slot_number(-1, 1)),
               leaf<&ModSlot::target>("target", Def, own(), &rules::special::slot_target),
               leaf<&ModSlot::steps>("steps", Def, own(), &rules::special::slot_steps),
               leaf<&ModSlot::glide>("glide", Def, slot_number(0, 1)),
               leaf<&ModSlot::attackMs>("attackMs", Def, slot_number(0, 1000)),
               leaf<&ModSlot::releaseMs>("releaseMs", Def, slot_number(1, 5000)))

BNK_DESCRIPTOR(Modulators, "struct Modulators", "", &default_params_modulators,
               leaf<&Modulators::enabled>("enabled", Def, boolean()), list<&Modulators::slots>("slots", Def, kSlots))

// ---- tone and enhance ----------------------------------------------------------------------

BNK_DESCRIPTOR(ToneMatch, "struct ToneMatch", "", &value_init<ToneMatch>,
               leaf<&ToneMatch::enabled>("enabled", Def, boolean()),
               leaf<&ToneMatch::amount>("amount", Def, number(0, 1)),
               leaf<&ToneMatch::reference>("reference", Def, file_name(80)),
               list<&ToneMatch::gains>("gains", Def, kToneGains, &rules::special::tone_gains))

BNK_DESCRIPTOR(Tone, "struct Tone", "", &value_init<Tone>, leaf<&Tone::tiltDb>("tiltDb", Def, number(-6, 6)),
               leaf<&Tone::presenceDb>("presenceDb", Def, number(-6, 6)),
               leaf<&Tone::warmthDb>("warmthDb", Def, number(-6, 6)), nested<&Tone::match>("match", Def))

// The band's frequency range is the place's: the exciter's and the bass's differ.
BNK_DESCRIPTOR(EnhanceBand, "struct EnhanceBand", "struct EnhanceBand with 3 elements", &value_init<EnhanceBand>,
               leaf<&EnhanceBand::enabled>("enabled", Req, boolean()),
               leaf<&EnhanceBand::amount>("amount", Req, number(0, 1)),
               leaf<&EnhanceBand::freqHz>("freqHz", Req, own()))

BNK_DESCRIPTOR(Enhance, "struct Enhance", "", &value_init<Enhance>,
               nested<&Enhance::exciter>("exciter", Def).adjusted({.key = "freqHz", .check = number(2000, 10000)}),
               nested<&Enhance::bass>("bass", Def).adjusted({.key = "freqHz", .check = number(60, 250)}))

// ---- the whole record --------------------------------------------------------------------

// The devices and the mute come back from a file as they were; bypass and the raw monitor
// always start off.
BNK_DESCRIPTOR(EngineParams, "struct EngineParams", "struct EngineParams with 29 elements", &EngineParams::defaults,
               leaf<&EngineParams::inputDevice>("inputDevice", Opt, device()).with(Load::Kept),
               leaf<&EngineParams::outputDevice>("outputDevice", Opt, device()).with(Load::Kept),
               leaf<&EngineParams::monitorDevice>("monitorDevice", Opt, device()).with(Load::Kept),
               leaf<&EngineParams::muted>("muted", Req, boolean()).with(Load::Kept),
               leaf<&EngineParams::bypass>("bypass", Req, boolean()).with(Load::Skipped),
               leaf<&EngineParams::monitorRaw>("monitorRaw", Def, boolean()).with(Load::Skipped),
               nested<&EngineParams::denoise>("denoise", Req), nested<&EngineParams::hpf>("hpf", Req),
               nested<&EngineParams::gate>("gate", Req), nested<&EngineParams::gain>("gain", Req),
               list<&EngineParams::eq>("eq", Req, kEqBands).with(Load::SameLength),
               nested<&EngineParams::compressor>("compressor", Req), nested<&EngineParams::deesser>("deesser", Req),
               nested<&EngineParams::limiter>("limiter", Req), nested<&EngineParams::voice>("voice", Def),
               nested<&EngineParams::soundboard>("soundboard", Def), nested<&EngineParams::buffer>("buffer", Def),
               nested<&EngineParams::sidetone>("sidetone", Def), nested<&EngineParams::aec>("aec", Def),
               nested<&EngineParams::cohost>("cohost", Def), nested<&EngineParams::tune>("tune", Def),
               nested<&EngineParams::music>("music", Def), nested<&EngineParams::harmony>("harmony", Def),
               nested<&EngineParams::doubler>("doubler", Def), nested<&EngineParams::monitorFx>("monitorFx", Def),
               nested<&EngineParams::meters>("meters", Def), nested<&EngineParams::tone>("tone", Def),
               nested<&EngineParams::enhance>("enhance", Def), nested<&EngineParams::modulators>("modulators", Def))

settings::RecordFile engine_record_file() {
    // The keys are taken from the EngineParams descriptor and not listed again, so a field added
    // there is known to the settings file as well. The type_identity object is an empty tag: it
    // picks the descriptor by type without building an EngineParams.
    return {"engine.json", bnk::json::field_keys(record_descriptor(std::type_identity<EngineParams>{}))};
}

// ---- entry points ------------------------------------------------------------------------

template <class T>
json::ReadResult<T> read_json_text(json::TextReader& reader) {
    // Codec is chosen by the record type at compile time. The reader is passed by reference and
    // moves forward as the record is read, so this can read a record in the middle of a larger
    // text; read_engine_params_text and read_voice_text wrap it to read a whole document.
    return json::Codec<T>::text(reader);
}
// Reads the same record from JSON that is already parsed. It uses the same Codec as the text form,
// so a rule changed in the descriptor reaches both. The value is const and is left as it was.
template <class T>
json::ReadResult<T> read_json_value(const nlohmann::json& value) {
    return json::Codec<T>::value(value);
}
// Reads a list of records. The template argument is the element, not the vector:
// read_list_json_text<EqBand> returns a vector of EqBand. It is made for just four element types,
// named further down, so another list type has to be added there before other source files can use
// it.
template <class T>
json::ReadResult<std::vector<T>> read_list_json_text(json::TextReader& reader) {
    return json::Codec<std::vector<T>>::text(reader);
}
// The counterpart of the list reader above for JSON that is already parsed, made for the same four
// element types.
template <class T>
json::ReadResult<std::vector<T>> read_list_json_value(const nlohmann::json& value) {
    return json::Codec<std::vector<T>>::value(value);
}
// Looks a key up among the fields of T's descriptor and gives its position, or nothing when the
// record has no such key. Position 0 is a valid answer, so test the optional and not the number.
template <class T>
std::optional<std::size_t> match_field(std::string_view key) {
    // The json:: prefix names the general search over a descriptor, which shares its name with
    // this template. The wrapper's part is to supply the descriptor, so callers need to know the
    // record type only.
    return json::match_field(json::descriptor_of<T>(), key);
}

// The template bodies are in this source file alone, so other source files can link only against
// the types instantiated here. Each record gets three functions: reading from text, reading from a
// parsed value, and finding a field by its key.
#define BNK_INSTANTIATE(T)                                                                       \
    template json::ReadResult<T> read_json_text<T>(json::TextReader&);                          \
    template json::ReadResult<T> read_json_value<T>(const nlohmann::json&);                     \
    template std::optional<std::size_t> match_field<T>(std::string_view);
// The record list takes the macro's name and applies it to each type it holds. A new record
// therefore gets its three functions by being added to that list; without that, a call from
// another source file compiles but does not link.
BNK_PARAMS_RECORDS(BNK_INSTANTIATE)
#undef BNK_INSTANTIATE

#define BNK_INSTANTIATE_LIST(T)                                                                  \
    template json::ReadResult<std::vector<T>> read_list_json_text<T>(json::TextReader&);        \
    template json::ReadResult<std::vector<T>> read_list_json_value<T>(const nlohmann::json&);
BNK_INSTANTIATE_LIST(EqBand)
BNK_INSTANTIATE_LIST(HarmonyVoice)
BNK_INSTANTIATE_LIST(ModSlot)
BNK_INSTANTIATE_LIST(CohostMic)
#undef BNK_INSTANTIATE_LIST

json::ReadResult<CohostSettings> deserialize_cohost_settings(const nlohmann::json& value) {
    // An ordinary function for one record, so a caller needs neither the templates nor Codec. It
    // does the same as read_json_value<CohostSettings>, and returns the reader's own error type
    // and not a plain message.
    return json::Codec<CohostSettings>::value(value);
}

// Moves the reader to the value of one member of the object it stands at, without reading the
// rest. On true the reader is just past the colon, ready to read that value. False covers three
// cases that are not told apart: the text is not an object, it is malformed, or it has no such
// key. By then members may have been consumed, so a further search has to start again with a fresh
// reader.
bool seek_member(json::TextReader& reader, std::string_view key) {
    // Only looks at the next character, so a value that is not an object is turned down before its
    // opening character is taken.
    if (reader.peek_ws() != '{') return false;
    reader.eat();
    // Handed to next_key on each turn, because the first member has no comma before it and each
    // later one must have one.
    bool first = true;
    // Declared outside the loop so that its storage can be used again for each key.
    std::string name;
    for (;;) {
        auto more = reader.next_key(first, name);
        // The order of the tests counts. A failed read is caught before the result is looked into,
        // a false inside it means the object has ended, and a colon is expected only once there is
        // a key.
        if (!more || !*more || !reader.expect_colon()) return false;
        // The first match ends the search, so when a key occurs twice the earlier value is the one
        // found.
        if (name == key) return true;
        // Skips the whole value, nested objects included, so only keys of the outer object are
        // compared: looking for "voice" in {"gate":{"voice":1},"voice":2} stops at the 2.
        if (!reader.ignore_value()) return false;
    }
}

// Reads a whole engine record from text. read_text_document handles the document as a whole and
// calls the lambda for the record in it. The lambda names the record type, so the template can be
// handed over as an ordinary callable.
Result<EngineParams> read_engine_params_text(std::string_view text) {
    auto r = json::read_text_document<EngineParams>(text, [](json::TextReader& t) { return read_json_text<EngineParams>(t); });
    // The reader's error is turned into its text here, so callers get a message and do not need
    // the JSON reader's error type.
    if (!r) return fail(r.error().text());
    // r holds the record inside a result object, so returning *r alone would copy it; the move
    // hands over its strings and lists instead.
    return std::move(*r);
}

// For JSON that is already parsed, so there is no document step and no lambda. Errors come back as
// messages in the same way as from the text form, and a caller can treat the two alike.
Result<EngineParams> read_engine_params_value(const nlohmann::json& value) {
    auto r = read_json_value<EngineParams>(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// The text must be the voice object itself, not an engine record with a voice in it. It needs the
// fields marked required in the Voice descriptor, while megaphone, vocoder and echo may be
// missing. This function does not call sanitize_voice, which is a separate step that puts refused
// values back to their defaults.
Result<Voice> read_voice_text(std::string_view text) {
    auto r = json::read_text_document<Voice>(text, [](json::TextReader& t) { return read_json_text<Voice>(t); });
    if (!r) return fail(r.error().text());
    // As with the engine record, the move avoids copying the voice out of the result object.
    return std::move(*r);
}

}  // namespace bnk::engine
