/*
 * Generates message groups from parameter tables: one list macro yields a struct's kinds, its
 * ParamInfo table and its typed factories. A typed value enters through a factory,
 * ValueTraits<T>::raw packs it into the 32-bit `raw`, and value_as or an accessor such as f32
 * unpacks it again. The struct stores no type beside the bits, so a reader has to consult
 * info().kind before choosing an accessor. A row's value type needs its ValueTraits
 * specialization, and its shape a matching BEACN_FACTORY_ macro, before BEACN_GROUP is expanded
 * with it.
 */
#pragma once
// Value types, enumerations and the small machinery every message group is built
// from: each group is a plain struct holding its variant, up to two address
// fields and the 32-bit raw value; a table describes each parameter.
#include <bit>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace beacn {

// Tells how the 32 bits of `raw` are to be read. Several value types share a kind: Percent and
// EQGain are both F32, and only their type names differ.
enum class ValueKind : std::uint8_t { F32, I32, U32, Bool, Enum, Rgba };
// Tells which address fields count: None uses neither, Mode and HPBand use addr1 alone, ModeBand
// and SideBand use both. The enumerator names double as suffixes of the BEACN_FACTORY_ macros, so
// a new shape needs a macro of the same name.
enum class AddrShape : std::uint8_t { None, Mode, ModeBand, SideBand, HPBand };

struct RGBA {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
    friend bool operator==(const RGBA&, const RGBA&) = default;
};

using EnumNameFn = std::string_view (*)(std::uint32_t code);

// Declared without a definition, so a table row whose type has no specialization fails to compile.
template <class T>
struct ValueTraits;

template <>
struct ValueTraits<bool> {
    static constexpr ValueKind kind = ValueKind::Bool;
    static constexpr std::string_view name = "bool";
    static constexpr EnumNameFn enum_name = nullptr;
    static constexpr std::uint32_t raw(bool v) { return v ? 1u : 0u; }
    // Every nonzero word reads as true, while raw() writes only 0 or 1; a 2 read here and packed
    // again becomes 1.
    static constexpr bool from(std::uint32_t r) { return r != 0; }
};

template <>
struct ValueTraits<RGBA> {
    static constexpr ValueKind kind = ValueKind::Rgba;
    static constexpr std::string_view name = "RGBA";
    static constexpr EnumNameFn enum_name = nullptr;
    // Kept in memory as red, green, blue, alpha from the low byte up (not the wire form).
    static constexpr std::uint32_t raw(RGBA c) {
        // Each channel is widened before its shift; alpha shifted as a plain int could run into
        // the sign bit. Red 0x11, green 0x22, blue 0x33 and alpha 0x44 pack to 0x44332211.
        return std::uint32_t(c.red) | std::uint32_t(c.green) << 8 | std::uint32_t(c.blue) << 16 |
               std::uint32_t(c.alpha) << 24;
    }
    // Exact inverse of raw(): each cast keeps the low eight bits of the shifted word, so no masks
    // are needed.
    static constexpr RGBA from(std::uint32_t r) {
        return RGBA{std::uint8_t(r), std::uint8_t(r >> 8), std::uint8_t(r >> 16), std::uint8_t(r >> 24)};
    }
};

// Makes a one-field struct and its traits. The number is copied bit for bit, not converted: a
// float 1.0 becomes 0x3F800000 and an integer -1 becomes 0xFFFFFFFF. Number must be 32 bits wide
// or bit_cast won't compile, and the macro must be expanded inside namespace beacn because it
// specializes ValueTraits. Equality here compares numbers, so 0.0 equals -0.0, whereas a group
// compares `raw` and tells the two apart.
#define BEACN_NUMBER_VALUE(Name, Number, Kind)                                                           \
    struct Name {                                                                                        \
        Number value = 0;                                                                                \
        friend bool operator==(const Name&, const Name&) = default;                                      \
    };                                                                                                   \
    template <>                                                                                          \
    struct ValueTraits<Name> {                                                                           \
        static constexpr ValueKind kind = ValueKind::Kind;                                               \
        static constexpr std::string_view name = #Name;                                                  \
        static constexpr EnumNameFn enum_name = nullptr;                                                 \
        static constexpr std::uint32_t raw(Name v) { return std::bit_cast<std::uint32_t>(v.value); }     \
        static constexpr Name from(std::uint32_t r) { return Name{std::bit_cast<Number>(r)}; }           \
    };

// These three wrappers fix the pairing of C++ type and ValueKind, so a value declared through them
// can't be stored as one and described as the other.
#define BEACN_F32_VALUE(Name) BEACN_NUMBER_VALUE(Name, float, F32)
#define BEACN_I32_VALUE(Name) BEACN_NUMBER_VALUE(Name, std::int32_t, I32)
#define BEACN_U32_VALUE(Name) BEACN_NUMBER_VALUE(Name, std::uint32_t, U32)

// Each quantity gets a struct of its own with no conversion between them, so a factory that takes
// a SubwooferRatio rejects a Percent although both hold a float. The name given here is also the
// type_name that ParamInfo reports.
BEACN_F32_VALUE(Percent)
BEACN_F32_VALUE(TimeFrame)
BEACN_F32_VALUE(MakeUpGain)
BEACN_F32_VALUE(BassDrive)
BEACN_F32_VALUE(BassAmount)
BEACN_F32_VALUE(BassThreshold)
BEACN_F32_VALUE(BassKnee)
BEACN_F32_VALUE(BassRatio)
BEACN_F32_VALUE(BassCutoff)
BEACN_F32_VALUE(BassQ)
BEACN_F32_VALUE(CompressorThreshold)
BEACN_F32_VALUE(CompressorRatio)
BEACN_F32_VALUE(ExpanderThreshold)
BEACN_F32_VALUE(ExpanderRatio)
BEACN_F32_VALUE(EQGain)
BEACN_F32_VALUE(EQFrequency)
BEACN_F32_VALUE(EQQ)
BEACN_F32_VALUE(HPEQValue)
BEACN_F32_VALUE(ExciterFreq)
BEACN_F32_VALUE(HPLevel)
BEACN_F32_VALUE(HPMicMonitorLevel)
BEACN_F32_VALUE(HPMicOutputGain)
BEACN_F32_VALUE(LightingMeterSensitivty)
BEACN_I32_VALUE(LightingSpeed)
BEACN_I32_VALUE(LightingBrightness)
BEACN_U32_VALUE(LightingSuspendBrightness)
BEACN_U32_VALUE(MicGain)
BEACN_U32_VALUE(StudioMicGain)
BEACN_F32_VALUE(SubwooferMakeupGain)
BEACN_F32_VALUE(SubwooferRatio)
BEACN_I32_VALUE(SubwooferAmount)
BEACN_F32_VALUE(SuppressorSensitivity)
BEACN_F32_VALUE(SuppressorAdaptTime)
BEACN_I32_VALUE(Balance)

// Enumerations: member names by code; an unknown code has the empty name.
#define BEACN_ENUM(Name, ...)                                                               \
    enum class Name : std::uint8_t { __VA_ARGS__ };                                         \
    std::string_view enum_member_name_##Name(std::uint32_t code);                            \
    bool enum_valid_##Name(std::uint32_t code);                                              \
    template <>                                                                             \
    struct ValueTraits<Name> {                                                              \
        static constexpr ValueKind kind = ValueKind::Enum;                                  \
        static constexpr std::string_view name = #Name;                                     \
        static constexpr EnumNameFn enum_name = &enum_member_name_##Name;                   \
        static constexpr std::uint32_t raw(Name v) { return static_cast<std::uint32_t>(v); } \
        static constexpr Name from(std::uint32_t r) { return static_cast<Name>(r); }        \
    };                                                                                      \
    inline std::string_view to_string(Name v) { return enum_member_name_##Name(static_cast<std::uint32_t>(v)); }

BEACN_ENUM(ProcessingMode, Simple, Advanced)
BEACN_ENUM(EQBand, Band1, Band2, Band3, Band4, Band5, Band6, Band7, Band8, Band9)
BEACN_ENUM(HeadphoneSide, Left, Right)
BEACN_ENUM(HPEQBand, Bass, Mids, Treble)
BEACN_ENUM(EQBandType, NotSet, LowPassFilter, HighPassFilter, NotchFilter, BellBand, LowShelf, HighShelf)
BEACN_ENUM(BassPreset, Preset1, Preset2, Preset3, Preset4)
BEACN_ENUM(LightingMode, Solid = 0, Spectrum = 1, Gradient = 2, ReactiveRing = 5, ReactiveMeterUp = 6,
           ReactiveMeterDown = 7, SparkleRandom = 10, SparkleMeter = 11)
BEACN_ENUM(StudioLightingMode, Solid = 0, PeakMeter = 5, SolidSpectrum = 13)
BEACN_ENUM(LightingMeterSource, Microphone, Headphones)
BEACN_ENUM(LightingMuteMode, Nothing, Solid, Off)
BEACN_ENUM(LightingSuspendMode, Nothing, Off, Brightness)
BEACN_ENUM(SuppressorStyle, Instant, Adaptive, Snapshot)
BEACN_ENUM(HeadphoneOutputType, LineLevel, NormalPower, HighImpedance, InEarMonitors)

// One parameter of a group: its Set and Get names, its address fields and value.
struct ParamInfo {
    // Both names are views of string literals made from the table row, so they stay valid for the
    // whole run.
    std::string_view set_name;
    std::string_view get_name;
    // Needed to interpret addr1 and addr2: an addr1 of 1 means Advanced under Mode, Right under
    // SideBand and Mids under HPBand.
    AddrShape shape;
    ValueKind kind;
    // The bare name from ValueTraits, without a namespace: a row that says beacn::Percent gives
    // "Percent".
    std::string_view type_name;
    // Null unless `kind` is Enum, so check before calling.
    EnumNameFn enum_name;
};

// The text of a 32-bit float: shortest round-trip digits, plain with at least one
// fractional digit, or e-notation for very large or very small magnitudes.
std::string float_text(float v);

// --- group generation -------------------------------------------------------------

#define BEACN_KIND_SET(Name, Shape, VT) Name,
// BEACN_GROUP runs the list through BEACN_KIND_SET and then through this macro, which gives the
// kinds their layout: with n rows, row i is Set kind i and Get kind i + n. is_set, param, set_kind
// and get_kind all rest on that arithmetic, so no enumerator may be added between or before the
// two runs.
#define BEACN_KIND_GET(Name, Shape, VT) Get##Name,
// Builds one ParamInfo per row; the trailing comma lets the rows follow each other as an array
// initializer. A Set and its Get share the entry, which is why it holds both names.
#define BEACN_PARAM_INFO(Name, Shape, VT)                                                                  \
    ::beacn::ParamInfo{#Name, "Get" #Name, ::beacn::AddrShape::Shape, ::beacn::ValueTraits<VT>::kind,      \
                       ::beacn::ValueTraits<VT>::name, ::beacn::ValueTraits<VT>::enum_name},

// Pastes the row's shape onto the macro name to pick the factory signature. Each pick defines two
// static functions, one for Set and one for Get; they can bear the same names as the kinds because
// Kind is a scoped enumeration.
#define BEACN_FACTORY(Name, Shape, VT) BEACN_FACTORY_##Shape(Name, VT)
// The value is packed as given, with no range check; in Subwoofer and Suppressor that happens
// later, in parameter_value. Unused fields and the `raw` of a Get are set to 0, so a Get built
// here equals one made by as_get, since equality compares all four fields.
#define BEACN_FACTORY_None(Name, VT)                                                                      \
    static constexpr Self Name(VT v) { return Self{Kind::Name, 0, 0, ::beacn::ValueTraits<VT>::raw(v)}; } \
    static constexpr Self Get##Name() { return Self{Kind::Get##Name, 0, 0, 0}; }
// The mode goes into addr1 as its enumerator value: Simple is 0 and Advanced is 1.
#define BEACN_FACTORY_Mode(Name, VT)                                                         \
    static constexpr Self Name(::beacn::ProcessingMode m, VT v) {                            \
        return Self{Kind::Name, std::uint8_t(m), 0, ::beacn::ValueTraits<VT>::raw(v)};       \
    }                                                                                        \
    static constexpr Self Get##Name(::beacn::ProcessingMode m) { return Self{Kind::Get##Name, std::uint8_t(m), 0, 0}; }
// Mode in addr1, band in addr2, both counted from 0: Advanced with Band3 is stored as 1 and 2.
#define BEACN_FACTORY_ModeBand(Name, VT)                                                               \
    static constexpr Self Name(::beacn::ProcessingMode m, ::beacn::EQBand b, VT v) {                   \
        return Self{Kind::Name, std::uint8_t(m), std::uint8_t(b), ::beacn::ValueTraits<VT>::raw(v)};   \
    }                                                                                                  \
    static constexpr Self Get##Name(::beacn::ProcessingMode m, ::beacn::EQBand b) {                    \
        return Self{Kind::Get##Name, std::uint8_t(m), std::uint8_t(b), 0};                             \
    }
// Laid out like ModeBand but with the side in addr1: Right with Band1 is stored as 1 and 0. The
// numbers alone don't tell the two apart; the row's shape does.
#define BEACN_FACTORY_SideBand(Name, VT)                                                               \
    static constexpr Self Name(::beacn::HeadphoneSide s, ::beacn::EQBand b, VT v) {                    \
        return Self{Kind::Name, std::uint8_t(s), std::uint8_t(b), ::beacn::ValueTraits<VT>::raw(v)};   \
    }                                                                                                  \
    static constexpr Self Get##Name(::beacn::HeadphoneSide s, ::beacn::EQBand b) {                     \
        return Self{Kind::Get##Name, std::uint8_t(s), std::uint8_t(b), 0};                             \
    }
// The band is the only address and so sits in addr1, unlike the EQBand shapes, which keep theirs
// in addr2: Treble is stored as 2 and 0.
#define BEACN_FACTORY_HPBand(Name, VT)                                                          \
    static constexpr Self Name(::beacn::HPEQBand b, VT v) {                                     \
        return Self{Kind::Name, std::uint8_t(b), 0, ::beacn::ValueTraits<VT>::raw(v)};          \
    }                                                                                           \
    static constexpr Self Get##Name(::beacn::HPEQBand b) { return Self{Kind::Get##Name, std::uint8_t(b), 0, 0}; }

// A group struct: `kind` is the variant (Set variants first, then Get variants in
// the same order); `addr1`/`addr2` are the address fields in declaration order;
// `raw` is the value (only meaningful for Set variants).
#define BEACN_GROUP(GroupName, LIST)                                                                 \
    struct GroupName {                                                                               \
        using Self = GroupName;                                                                      \
        enum class Kind : std::uint8_t { LIST(BEACN_KIND_SET) LIST(BEACN_KIND_GET) };                \
        Kind kind{};                                                                                 \
        std::uint8_t addr1 = 0;                                                                      \
        std::uint8_t addr2 = 0;                                                                      \
        std::uint32_t raw = 0;                                                                       \
        static constexpr std::string_view name = #GroupName;                                         \
        static constexpr ::beacn::ParamInfo params[] = {LIST(BEACN_PARAM_INFO)};                     \
        static constexpr std::size_t param_count = std::size(params);                                \
        LIST(BEACN_FACTORY)                                                                          \
        constexpr std::size_t index() const { return static_cast<std::size_t>(kind); }              \
        constexpr bool is_set() const { return index() < param_count; }                              \
        constexpr std::size_t param() const { return is_set() ? index() : index() - param_count; }   \
        constexpr const ::beacn::ParamInfo& info() const { return params[param()]; }                 \
        /* The Set variant of the same parameter, or the Get variant. */                            \
        constexpr Kind set_kind() const { return static_cast<Kind>(param()); }                       \
        constexpr Kind get_kind() const { return static_cast<Kind>(param() + param_count); }         \
        constexpr Self as_get() const { return Self{get_kind(), addr1, addr2, 0}; }                  \
        constexpr Self with_value(std::uint32_t r) const { return Self{set_kind(), addr1, addr2, r}; } \
        float f32() const { return std::bit_cast<float>(raw); }                                      \
        std::int32_t i32() const { return static_cast<std::int32_t>(raw); }                          \
        std::uint32_t u32() const { return raw; }                                                    \
        bool boolean() const { return raw != 0; }                                                    \
        ::beacn::RGBA rgba() const { return ::beacn::ValueTraits<::beacn::RGBA>::from(raw); }        \
        template <class T>                                                                           \
        T value_as() const {                                                                         \
            return ::beacn::ValueTraits<T>::from(raw);                                               \
        }                                                                                            \
        friend constexpr bool operator==(const Self&, const Self&) = default;                        \
    };

}  // namespace beacn
