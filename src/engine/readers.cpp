#include "engine/readers.hpp"

#include "engine/params/params_file.hpp"
#include "engine/params/params_records.hpp"

#include "json/reader_record.hpp"

#include <nlohmann/json.hpp>

namespace bnk::engine {

namespace {

using json::field;
constexpr auto Req = json::Presence::Required;
constexpr auto Def = json::Presence::Defaulted;
constexpr auto Opt = json::Presence::ObjectOptional;

template <class T>
T value_init() {
    return T{};
}

}  // namespace

#define BNK_DESCRIPTOR(T, EXPECTING, LENGTH, MAKE, ...)                                      \
    const json::RecordDesc<T>& record_descriptor(std::type_identity<T>) {                   \
        static const json::FieldDesc<T> fields[] = {__VA_ARGS__};                           \
        static const json::RecordDesc<T> desc{EXPECTING, LENGTH, MAKE, fields};             \
        return desc;                                                                        \
    }

// ---- input and dynamics sections ----------------------------------------------------------

BNK_DESCRIPTOR(Denoise, "struct Denoise", "struct Denoise with 6 elements", &value_init<Denoise>,
               field<&Denoise::enabled>("enabled", Req), field<&Denoise::strength>("strength", Req),
               field<&Denoise::model>("model", Req), field<&Denoise::voiceProtect>("voiceProtect", Def),
               field<&Denoise::ceiling>("ceiling", Def), field<&Denoise::lock>("lock", Def))

BNK_DESCRIPTOR(Hpf, "struct Hpf", "struct Hpf with 2 elements", &value_init<Hpf>,
               field<&Hpf::enabled>("enabled", Req), field<&Hpf::frequency>("frequency", Req))

BNK_DESCRIPTOR(Gate, "struct Gate", "struct Gate with 5 elements", &value_init<Gate>,
               field<&Gate::enabled>("enabled", Req), field<&Gate::threshold>("threshold", Req),
               field<&Gate::attack>("attack", Req), field<&Gate::release>("release", Req),
               field<&Gate::range>("range", Req))

BNK_DESCRIPTOR(Gain, "struct Gain", "struct Gain with 5 elements", &value_init<Gain>,
               field<&Gain::mode>("mode", Req), field<&Gain::db>("db", Req), field<&Gain::targetDb>("targetDb", Req),
               field<&Gain::maxDb>("maxDb", Req), field<&Gain::trimDb>("trimDb", Def))

BNK_DESCRIPTOR(EqBand, "struct EqBand", "struct EqBand with 5 elements", &value_init<EqBand>,
               field<&EqBand::enabled>("enabled", Req), field<&EqBand::kind>("kind", Req),
               field<&EqBand::frequency>("frequency", Req), field<&EqBand::gain>("gain", Req),
               field<&EqBand::q>("q", Req))

BNK_DESCRIPTOR(Comp, "struct Comp", "struct Comp with 7 elements", &value_init<Comp>,
               field<&Comp::enabled>("enabled", Req), field<&Comp::threshold>("threshold", Req),
               field<&Comp::ratio>("ratio", Req), field<&Comp::attack>("attack", Req),
               field<&Comp::release>("release", Req), field<&Comp::makeupGain>("makeupGain", Req),
               field<&Comp::knee>("knee", Req))

BNK_DESCRIPTOR(DeEss, "struct DeEss", "struct DeEss with 3 elements", &value_init<DeEss>,
               field<&DeEss::enabled>("enabled", Req), field<&DeEss::frequency>("frequency", Req),
               field<&DeEss::amount>("amount", Req))

BNK_DESCRIPTOR(Limiter, "struct Limiter", "struct Limiter with 3 elements", &value_init<Limiter>,
               field<&Limiter::enabled>("enabled", Req), field<&Limiter::ceiling>("ceiling", Req),
               field<&Limiter::release>("release", Req))

// ---- soundboard, buffer, sidetone, echo cancelling ------------------------------------------

BNK_DESCRIPTOR(SoundboardParams, "struct SoundboardParams", "struct SoundboardParams with 2 elements",
               &value_init<SoundboardParams>, field<&SoundboardParams::micVolume>("micVolume", Req),
               field<&SoundboardParams::meVolume>("meVolume", Req))

BNK_DESCRIPTOR(BufferParams, "struct BufferParams", "", &value_init<BufferParams>,
               field<&BufferParams::safetyMs>("safetyMs", Def), field<&BufferParams::autoTune>("autoTune", Def))

BNK_DESCRIPTOR(Sidetone, "struct Sidetone", "", &default_params_sidetone, field<&Sidetone::mode>("mode", Def),
               field<&Sidetone::levelDb>("levelDb", Def), field<&Sidetone::skipSlow>("skipSlow", Def),
               field<&Sidetone::neural>("neural", Def), field<&Sidetone::deviceMode>("deviceMode", Def))

BNK_DESCRIPTOR(AecSettings, "struct AecSettings", "", &value_init<AecSettings>,
               field<&AecSettings::mode>("mode", Def), field<&AecSettings::reference>("reference", Def))

// ---- voice --------------------------------------------------------------------------------

BNK_DESCRIPTOR(VoicePitch, "struct VoicePitch", "struct VoicePitch with 3 elements", &value_init<VoicePitch>,
               field<&VoicePitch::enabled>("enabled", Req), field<&VoicePitch::semitones>("semitones", Req),
               field<&VoicePitch::formant>("formant", Req))

BNK_DESCRIPTOR(VoiceRobot, "struct VoiceRobot", "struct VoiceRobot with 3 elements", &value_init<VoiceRobot>,
               field<&VoiceRobot::enabled>("enabled", Req), field<&VoiceRobot::carrierHz>("carrierHz", Req),
               field<&VoiceRobot::mix>("mix", Req))

BNK_DESCRIPTOR(VoiceRadio, "struct VoiceRadio", "struct VoiceRadio with 5 elements", &value_init<VoiceRadio>,
               field<&VoiceRadio::enabled>("enabled", Req), field<&VoiceRadio::lowHz>("lowHz", Req),
               field<&VoiceRadio::highHz>("highHz", Req), field<&VoiceRadio::driveDb>("driveDb", Req),
               field<&VoiceRadio::mix>("mix", Req))

BNK_DESCRIPTOR(VoiceReverb, "struct VoiceReverb", "struct VoiceReverb with 5 elements", &value_init<VoiceReverb>,
               field<&VoiceReverb::enabled>("enabled", Req), field<&VoiceReverb::roomSize>("roomSize", Req),
               field<&VoiceReverb::decay>("decay", Req), field<&VoiceReverb::damping>("damping", Req),
               field<&VoiceReverb::wet>("wet", Req))

BNK_DESCRIPTOR(VoiceAmbience, "struct VoiceAmbience", "struct VoiceAmbience with 3 elements",
               &value_init<VoiceAmbience>, field<&VoiceAmbience::enabled>("enabled", Req),
               field<&VoiceAmbience::file>("file", Opt), field<&VoiceAmbience::levelDb>("levelDb", Req))

BNK_DESCRIPTOR(VoiceNeural, "struct VoiceNeural", "", &value_init<VoiceNeural>,
               field<&VoiceNeural::enabled>("enabled", Def), field<&VoiceNeural::model>("model", Def),
               field<&VoiceNeural::provider>("provider", Def), field<&VoiceNeural::pitch>("pitch", Def),
               field<&VoiceNeural::chunkMs>("chunkMs", Def), field<&VoiceNeural::extraMs>("extraMs", Def),
               field<&VoiceNeural::crossfadeMs>("crossfadeMs", Def),
               field<&VoiceNeural::indexRate>("indexRate", Def), field<&VoiceNeural::standin>("standin", Def))

BNK_DESCRIPTOR(VoiceMegaphone, "struct VoiceMegaphone", "", &value_init<VoiceMegaphone>,
               field<&VoiceMegaphone::enabled>("enabled", Def), field<&VoiceMegaphone::driveDb>("driveDb", Def),
               field<&VoiceMegaphone::room>("room", Def), field<&VoiceMegaphone::mix>("mix", Def))

BNK_DESCRIPTOR(VoiceVocoder, "struct VoiceVocoder", "", &value_init<VoiceVocoder>,
               field<&VoiceVocoder::enabled>("enabled", Def), field<&VoiceVocoder::carrier>("carrier", Def),
               field<&VoiceVocoder::wave>("wave", Def), field<&VoiceVocoder::octave>("octave", Def),
               field<&VoiceVocoder::noise>("noise", Def), field<&VoiceVocoder::mix>("mix", Def))

BNK_DESCRIPTOR(VoiceEcho, "struct VoiceEcho", "", &value_init<VoiceEcho>, field<&VoiceEcho::enabled>("enabled", Def),
               field<&VoiceEcho::division>("division", Def), field<&VoiceEcho::feedback>("feedback", Def),
               field<&VoiceEcho::toneHz>("toneHz", Def), field<&VoiceEcho::mix>("mix", Def))

BNK_DESCRIPTOR(Voice, "struct Voice", "struct Voice with 12 elements", &default_params_voice,
               field<&Voice::enabled>("enabled", Req), field<&Voice::pushToVoice>("pushToVoice", Req),
               field<&Voice::preset>("preset", Opt), field<&Voice::pitch>("pitch", Req),
               field<&Voice::robot>("robot", Req), field<&Voice::radio>("radio", Req),
               field<&Voice::reverb>("reverb", Req), field<&Voice::ambience>("ambience", Req),
               field<&Voice::neural>("neural", Req), field<&Voice::megaphone>("megaphone", Def),
               field<&Voice::vocoder>("vocoder", Def), field<&Voice::echo>("echo", Def))

// ---- co-host ------------------------------------------------------------------------------

BNK_DESCRIPTOR(AutomixSettings, "struct AutomixSettings", "", &value_init<AutomixSettings>,
               field<&AutomixSettings::enabled>("enabled", Def),
               field<&AutomixSettings::offAttenDb>("offAttenDb", Def),
               field<&AutomixSettings::hostPriorityDb>("hostPriorityDb", Def),
               field<&AutomixSettings::thresholdDb>("thresholdDb", Def),
               field<&AutomixSettings::lastMicHold>("lastMicHold", Def),
               field<&AutomixSettings::bleedGate>("bleedGate", Def), field<&AutomixSettings::bleedDb>("bleedDb", Def),
               field<&AutomixSettings::correlate>("correlate", Def))

BNK_DESCRIPTOR(HostSettings, "struct HostSettings", "", &value_init<HostSettings>,
               field<&HostSettings::name>("name", Def), field<&HostSettings::weightDb>("weightDb", Def),
               field<&HostSettings::voice>("voice", Def))

BNK_DESCRIPTOR(StripDenoise, "struct StripDenoise", "", &value_init<StripDenoise>,
               field<&StripDenoise::enabled>("enabled", Def), field<&StripDenoise::strength>("strength", Def))

namespace {
CohostMic first_cohost_mic() { return default_cohost_mic(1); }
}  // namespace

BNK_DESCRIPTOR(CohostMic, "struct CohostMic", "", &first_cohost_mic, field<&CohostMic::enabled>("enabled", Def),
               field<&CohostMic::device>("device", Def), field<&CohostMic::name>("name", Def),
               field<&CohostMic::muted>("muted", Def), field<&CohostMic::weightDb>("weightDb", Def),
               field<&CohostMic::voice>("voice", Def), field<&CohostMic::alignMs>("alignMs", Def),
               field<&CohostMic::hpf>("hpf", Def), field<&CohostMic::denoise>("denoise", Def),
               field<&CohostMic::gate>("gate", Def), field<&CohostMic::gain>("gain", Def),
               field<&CohostMic::eq>("eq", Def), field<&CohostMic::compressor>("compressor", Def),
               field<&CohostMic::deesser>("deesser", Def))

BNK_DESCRIPTOR(CohostSettings, "struct CohostSettings", "", &default_params_cohost,
               field<&CohostSettings::enabled>("enabled", Def), field<&CohostSettings::align>("align", Def),
               field<&CohostSettings::automix>("automix", Def), field<&CohostSettings::host>("host", Def),
               field<&CohostSettings::mics>("mics", Def))

// ---- tune, music, harmony, doubler ------------------------------------------------------

BNK_DESCRIPTOR(TunePattern, "struct TunePattern", "", &value_init<TunePattern>,
               field<&TunePattern::enabled>("enabled", Def), field<&TunePattern::kind>("kind", Def),
               field<&TunePattern::rate>("rate", Def))

BNK_DESCRIPTOR(Tune, "struct Tune", "", &value_init<Tune>, field<&Tune::enabled>("enabled", Def),
               field<&Tune::tuner>("tuner", Def), field<&Tune::speedMs>("speedMs", Def),
               field<&Tune::humanize>("humanize", Def), field<&Tune::formant>("formant", Def),
               field<&Tune::mix>("mix", Def), field<&Tune::pattern>("pattern", Def))

BNK_DESCRIPTOR(AnalyserSettings, "struct AnalyserSettings", "", &value_init<AnalyserSettings>,
               field<&AnalyserSettings::enabled>("enabled", Def), field<&AnalyserSettings::listen>("listen", Def),
               field<&AnalyserSettings::lockKey>("lockKey", Def))

BNK_DESCRIPTOR(MusicContext, "struct MusicContext", "", &default_params_music, field<&MusicContext::key>("key", Def),
               field<&MusicContext::scale>("scale", Def), field<&MusicContext::tempo>("tempo", Def),
               field<&MusicContext::source>("source", Def), field<&MusicContext::analyser>("analyser", Def))

BNK_DESCRIPTOR(HarmonyVoice, "struct HarmonyVoice", "", &value_init<HarmonyVoice>,
               field<&HarmonyVoice::enabled>("enabled", Def), field<&HarmonyVoice::interval>("interval", Def),
               field<&HarmonyVoice::unit>("unit", Def), field<&HarmonyVoice::formant>("formant", Def),
               field<&HarmonyVoice::pan>("pan", Def), field<&HarmonyVoice::levelDb>("levelDb", Def),
               field<&HarmonyVoice::humanize>("humanize", Def))

BNK_DESCRIPTOR(Harmony, "struct Harmony", "", &default_params_harmony, field<&Harmony::enabled>("enabled", Def),
               field<&Harmony::notes>("notes", Def), field<&Harmony::preset>("preset", Def),
               field<&Harmony::voices>("voices", Def))

BNK_DESCRIPTOR(Doubler, "struct Doubler", "", &value_init<Doubler>, field<&Doubler::enabled>("enabled", Def),
               field<&Doubler::copies>("copies", Def), field<&Doubler::delayMs>("delayMs", Def),
               field<&Doubler::detuneCents>("detuneCents", Def), field<&Doubler::width>("width", Def),
               field<&Doubler::mix>("mix", Def))

// ---- monitor effects, meter settings, modulators -------------------------------------------

BNK_DESCRIPTOR(MonitorReverb, "struct MonitorReverb", "", &value_init<MonitorReverb>,
               field<&MonitorReverb::enabled>("enabled", Def), field<&MonitorReverb::mix>("mix", Def),
               field<&MonitorReverb::decay>("decay", Def), field<&MonitorReverb::preDelayMs>("preDelayMs", Def),
               field<&MonitorReverb::size>("size", Def), field<&MonitorReverb::damping>("damping", Def),
               field<&MonitorReverb::lowCutHz>("lowCutHz", Def))

BNK_DESCRIPTOR(MonitorDelay, "struct MonitorDelay", "", &value_init<MonitorDelay>,
               field<&MonitorDelay::enabled>("enabled", Def), field<&MonitorDelay::division>("division", Def),
               field<&MonitorDelay::timeMs>("timeMs", Def), field<&MonitorDelay::feedback>("feedback", Def),
               field<&MonitorDelay::toneHz>("toneHz", Def), field<&MonitorDelay::mix>("mix", Def))

BNK_DESCRIPTOR(MonitorFx, "struct MonitorFx", "", &value_init<MonitorFx>, field<&MonitorFx::enabled>("enabled", Def),
               field<&MonitorFx::wetTo>("wetTo", Def), field<&MonitorFx::reverb>("reverb", Def),
               field<&MonitorFx::delay>("delay", Def))

BNK_DESCRIPTOR(MeterSettings, "struct MeterSettings", "", &value_init<MeterSettings>,
               field<&MeterSettings::target>("target", Def), field<&MeterSettings::customLufs>("customLufs", Def),
               field<&MeterSettings::truePeak>("truePeak", Def), field<&MeterSettings::readout>("readout", Def))

BNK_DESCRIPTOR(ModSlot, "struct ModSlot", "", &default_modulator_slot, field<&ModSlot::enabled>("enabled", Def),
               field<&ModSlot::kind>("kind", Def), field<&ModSlot::shape>("shape", Def),
               field<&ModSlot::rateHz>("rateHz", Def), field<&ModSlot::sync>("sync", Def),
               field<&ModSlot::depth>("depth", Def), field<&ModSlot::target>("target", Def),
               field<&ModSlot::steps>("steps", Def), field<&ModSlot::glide>("glide", Def),
               field<&ModSlot::attackMs>("attackMs", Def), field<&ModSlot::releaseMs>("releaseMs", Def))

BNK_DESCRIPTOR(Modulators, "struct Modulators", "", &default_params_modulators,
               field<&Modulators::enabled>("enabled", Def), field<&Modulators::slots>("slots", Def))

// ---- tone and enhance ----------------------------------------------------------------------

BNK_DESCRIPTOR(ToneMatch, "struct ToneMatch", "", &value_init<ToneMatch>, field<&ToneMatch::enabled>("enabled", Def),
               field<&ToneMatch::amount>("amount", Def), field<&ToneMatch::reference>("reference", Def),
               field<&ToneMatch::gains>("gains", Def))

BNK_DESCRIPTOR(Tone, "struct Tone", "", &value_init<Tone>, field<&Tone::tiltDb>("tiltDb", Def),
               field<&Tone::presenceDb>("presenceDb", Def), field<&Tone::warmthDb>("warmthDb", Def),
               field<&Tone::match>("match", Def))

BNK_DESCRIPTOR(EnhanceBand, "struct EnhanceBand", "struct EnhanceBand with 3 elements", &value_init<EnhanceBand>,
               field<&EnhanceBand::enabled>("enabled", Req), field<&EnhanceBand::amount>("amount", Req),
               field<&EnhanceBand::freqHz>("freqHz", Req))

BNK_DESCRIPTOR(Enhance, "struct Enhance", "", &value_init<Enhance>, field<&Enhance::exciter>("exciter", Def),
               field<&Enhance::bass>("bass", Def))

// ---- the whole record --------------------------------------------------------------------

BNK_DESCRIPTOR(EngineParams, "struct EngineParams", "struct EngineParams with 29 elements", &EngineParams::defaults,
               field<&EngineParams::inputDevice>("inputDevice", Opt),
               field<&EngineParams::outputDevice>("outputDevice", Opt),
               field<&EngineParams::monitorDevice>("monitorDevice", Opt), field<&EngineParams::muted>("muted", Req),
               field<&EngineParams::bypass>("bypass", Req), field<&EngineParams::monitorRaw>("monitorRaw", Def),
               field<&EngineParams::denoise>("denoise", Req), field<&EngineParams::hpf>("hpf", Req),
               field<&EngineParams::gate>("gate", Req), field<&EngineParams::gain>("gain", Req),
               field<&EngineParams::eq>("eq", Req), field<&EngineParams::compressor>("compressor", Req),
               field<&EngineParams::deesser>("deesser", Req), field<&EngineParams::limiter>("limiter", Req),
               field<&EngineParams::voice>("voice", Def), field<&EngineParams::soundboard>("soundboard", Def),
               field<&EngineParams::buffer>("buffer", Def), field<&EngineParams::sidetone>("sidetone", Def),
               field<&EngineParams::aec>("aec", Def), field<&EngineParams::cohost>("cohost", Def),
               field<&EngineParams::tune>("tune", Def), field<&EngineParams::music>("music", Def),
               field<&EngineParams::harmony>("harmony", Def), field<&EngineParams::doubler>("doubler", Def),
               field<&EngineParams::monitorFx>("monitorFx", Def), field<&EngineParams::meters>("meters", Def),
               field<&EngineParams::tone>("tone", Def), field<&EngineParams::enhance>("enhance", Def),
               field<&EngineParams::modulators>("modulators", Def))

settings::RecordFile engine_record_file() {
    return {"engine.json", bnk::json::field_keys(record_descriptor(std::type_identity<EngineParams>{}))};
}

#undef BNK_DESCRIPTOR

// ---- entry points ------------------------------------------------------------------------

template <class T>
json::ReadResult<T> read_json_text(json::TextReader& reader) {
    return json::Codec<T>::text(reader);
}
template <class T>
json::ReadResult<T> read_json_value(const nlohmann::json& value) {
    return json::Codec<T>::value(value);
}
template <class T>
json::ReadResult<std::vector<T>> read_list_json_text(json::TextReader& reader) {
    return json::Codec<std::vector<T>>::text(reader);
}
template <class T>
json::ReadResult<std::vector<T>> read_list_json_value(const nlohmann::json& value) {
    return json::Codec<std::vector<T>>::value(value);
}
template <class T>
std::optional<std::size_t> match_field(std::string_view key) {
    return json::match_field(json::descriptor_of<T>(), key);
}

#define BNK_INSTANTIATE(T)                                                                       \
    template json::ReadResult<T> read_json_text<T>(json::TextReader&);                          \
    template json::ReadResult<T> read_json_value<T>(const nlohmann::json&);                     \
    template std::optional<std::size_t> match_field<T>(std::string_view);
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
    return json::Codec<CohostSettings>::value(value);
}

bool seek_member(json::TextReader& reader, std::string_view key) {
    if (reader.peek_ws() != '{') return false;
    reader.eat();
    bool first = true;
    std::string name;
    for (;;) {
        auto more = reader.next_key(first, name);
        if (!more || !*more || !reader.expect_colon()) return false;
        if (name == key) return true;
        if (!reader.ignore_value()) return false;
    }
}

Result<EngineParams> read_engine_params_text(std::string_view text) {
    auto r = json::read_text_document<EngineParams>(text, [](json::TextReader& t) { return read_json_text<EngineParams>(t); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

Result<EngineParams> read_engine_params_value(const nlohmann::json& value) {
    auto r = read_json_value<EngineParams>(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

Result<Voice> read_voice_text(std::string_view text) {
    auto r = json::read_text_document<Voice>(text, [](json::TextReader& t) { return read_json_text<Voice>(t); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

}  // namespace bnk::engine
