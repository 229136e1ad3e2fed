#pragma once
// The names of the parameter record's choices: each list is the path rule's allowed names
// (engine/readers.cpp), the names the status answers offer, and, for the choices the audio
// path knows by number, by position the code the DSP parameter block carries.
#include <string_view>

namespace bnk::engine::names {

inline constexpr std::string_view kEqKinds[] = {"bell", "lowShelf", "highShelf", "lowPass", "highPass", "notch"};
inline constexpr std::string_view kNoteDivisions[] = {"1/4", "1/8", "1/8d", "1/8t", "1/16"};
inline constexpr std::string_view kScales[] = {"major",   "minor",      "harmonicMinor", "chromatic",
                                               "dorian",  "phrygian",   "lydian",        "mixolydian",
                                               "locrian", "majorPentatonic", "minorPentatonic", "blues"};
inline constexpr std::string_view kCarriers[] = {"follow", "note", "chord", "app"};
inline constexpr std::string_view kPatternRates[] = {"1/4", "1/8", "1/16", "1/8t"};
inline constexpr std::string_view kPatternKinds[] = {"arpUp",     "arpDown", "arpUpDown", "trill",
                                                     "trillDown", "fifths",  "octaves",   "steps"};
inline constexpr std::string_view kWetTo[] = {"monitor", "record", "everything"};
inline constexpr std::string_view kSlotKinds[] = {"lfo", "envelope", "step"};
inline constexpr std::string_view kShapes[] = {"sine", "triangle", "square", "sawUp", "sawDown", "random"};
inline constexpr std::string_view kHarmonyPresets[] = {"third", "fifth", "thirdFifth", "octaveDown", "choir"};

// Named choices the audio path reads as text, listed here for the status answers too.
inline constexpr std::string_view kUnits[] = {"degrees", "semitones"};
inline constexpr std::string_view kDelayDivisions[] = {"free", "1/4", "1/8", "1/8d", "1/8t", "1/16"};
inline constexpr std::string_view kSyncs[] = {"free", "4/1", "2/1", "1/1", "1/2", "1/4",
                                              "1/8",  "1/16", "1/2t", "1/4t", "1/8t", "1/8d"};

}  // namespace bnk::engine::names
