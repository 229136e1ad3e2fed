/*
 * Declares, for each record type on one macro list, a function that hands out its field descriptor
 * and another that hands out its path rules. Callers pick the record by type: an empty
 * std::type_identity tag selects the overload, so no record object is needed. The two class
 * templates are only declared here, which is enough because the functions return references. A new
 * record therefore needs an entry on the list and a definition of both functions, and code that
 * reads a descriptor's or rule set's members needs the full template definition as well.
 */
#pragma once
// The descriptors of engine.json's records (defined in engine/readers.cpp): each lists
// its fields once, for the readers and the writers of every form, and with them the path
// rules of the dotted-path setter and the load pass (engine/params/params_rules.hpp).
#include "engine/params/params.hpp"

#include <type_traits>

namespace bnk::json {
// Left incomplete on purpose of use: a reference to RecordDesc<R> can be declared, returned and
// passed on with this line alone, but touching its members or creating one needs the full
// definition. The parameter R is the record being described, so descriptors of two records are
// unrelated types and cannot be mixed up.
template <class R>
struct RecordDesc;
}  // namespace bnk::json

namespace bnk::engine::rules {
// The same arrangement for the path rules, kept in its own namespace beside the setters that
// params_paths.cpp defines under rules::special. EngineParams::set_path begins its walk from the
// Rules of EngineParams, the last entry on the list below.
template <class R>
struct Rules;
}  // namespace bnk::engine::rules

namespace bnk::engine {

// Every descriptor is declared before any is used, so that each record's codec sees
// the descriptors of the records nested in it.
#define BNK_PARAMS_RECORDS(X)                                                                                         \
    X(Denoise)                                                                                                        \
    X(Hpf)                                                                                                            \
    X(Gate)                                                                                                           \
    X(Gain)                                                                                                           \
    X(EqBand)                                                                                                         \
    X(Comp)                                                                                                           \
    X(DeEss)                                                                                                          \
    X(Limiter)                                                                                                        \
    X(SoundboardParams)                                                                                               \
    X(BufferParams)                                                                                                   \
    X(Sidetone)                                                                                                       \
    X(AecSettings)                                                                                                    \
    X(VoicePitch)                                                                                                     \
    X(VoiceRobot)                                                                                                     \
    X(VoiceRadio)                                                                                                     \
    X(VoiceReverb)                                                                                                    \
    X(VoiceAmbience)                                                                                                  \
    X(VoiceNeural)                                                                                                    \
    X(VoiceMegaphone)                                                                                                 \
    X(VoiceVocoder)                                                                                                   \
    X(VoiceEcho)                                                                                                      \
    X(Voice)                                                                                                          \
    X(AutomixSettings)                                                                                                \
    X(HostSettings)                                                                                                   \
    X(StripDenoise)                                                                                                   \
    X(CohostMic)                                                                                                      \
    X(CohostSettings)                                                                                                 \
    X(TunePattern)                                                                                                    \
    X(Tune)                                                                                                           \
    X(AnalyserSettings)                                                                                               \
    X(MusicContext)                                                                                                   \
    X(HarmonyVoice)                                                                                                   \
    X(Harmony)                                                                                                        \
    X(Doubler)                                                                                                        \
    X(MonitorReverb)                                                                                                  \
    X(MonitorDelay)                                                                                                   \
    X(MonitorFx)                                                                                                      \
    X(MeterSettings)                                                                                                  \
    X(ToneMatch)                                                                                                      \
    X(Tone)                                                                                                           \
    X(EnhanceBand)                                                                                                    \
    X(Enhance)                                                                                                        \
    X(ModSlot)                                                                                                        \
    X(Modulators)                                                                                                     \
    X(EngineParams)

// Expands to two overloads for one record. For Gate they are
// record_descriptor(std::type_identity<Gate>) and path_rules(std::type_identity<Gate>). The tag
// does not convert between records, so asking for a type that is not on the list fails to compile
// instead of picking a neighbour. RecordDesc is qualified from the global namespace, so it does
// not depend on what json means inside bnk::engine, where params_paths.cpp makes it nlohmann's
// type. Rules is looked up relative to bnk::engine, so the macro has to be expanded inside that
// namespace.
#define BNK_DECLARE_DESCRIPTOR(T)                                   \
    const ::bnk::json::RecordDesc<T>& record_descriptor(std::type_identity<T>); \
    const rules::Rules<T>& path_rules(std::type_identity<T>);
// No semicolon follows because the macro's last declaration already ends in one. The helper macro
// is dropped straight afterwards, while BNK_PARAMS_RECORDS stays defined, so code that includes
// this header can run the same list through a macro of its own. A listed record whose functions
// are never defined still compiles here and fails at link time once something calls them.
BNK_PARAMS_RECORDS(BNK_DECLARE_DESCRIPTOR)
#undef BNK_DECLARE_DESCRIPTOR

}  // namespace bnk::engine
