// A mic's state follows the messages the mic confirms: each changes the one value it names.
#include "device/mic_state.hpp"

#include <cmath>

#include "beacn/audio/common.hpp"
#include "device/codes.hpp"

namespace bnk::device {

namespace {

// The record's colours have three components, so the fourth one of a device colour is dropped
// here.
Rgb rgb_of(const beacn::RGBA& c) { return Rgb{c.red, c.green, c.blue}; }

// Address 0 selects the simple set and any other address the advanced one, so no address is
// refused. The result is a reference into the record, so an assignment through it changes the
// state itself.
template <class Set>
Set& set_of(DynamicsPair<Set>& p, std::uint8_t addr) {
    return addr == 0 ? p.simple : p.advanced;
}

// Fills a short band list up to nine before a band is changed.
EqBand* band_of(EqState& eq, std::uint8_t set, std::uint8_t band) {
    // Taken by reference so that the resize and the returned pointer both concern the record's own
    // vector. The pointer must be used at once, because a later resize of the same list could
    // leave it dangling.
    auto& list = (set == 0 ? eq.simple : eq.advanced).bands;
    // Added entries carry EqBand's defaults (kind notSet, frequency 1000, gain 0, q 0.7) and
    // existing ones stay as they are. With four bands stored and a message for band 6, entries 4
    // to 8 are created first and then entry 6 is changed. A longer list is not cut.
    if (list.size() < kEqBands) list.resize(kEqBands);
    // The test uses the real size: index 9 yields null for a nine-band list, and the caller then
    // reports the message as not stored.
    if (band >= list.size()) return nullptr;
    return &list[band];
}

}  // namespace

// Works out the message's group at compile time and its kind at run time, then writes a single
// field. The result is true when a field was assigned, even if the new value equals the old one,
// so it does not tell whether anything changed.
bool MicState::apply_message(const beacn::Message& message) {
    // A message for which is_set is false is turned away before any field is looked at, so it
    // cannot alter the record.
    if (!beacn::is_set(message)) return false;
    // The lambda is instantiated once per message group. K is the kind enumeration of that group,
    // which is why names such as Enabled or Amount can recur in the branches below without
    // clashing.
    return std::visit(
        [this](const auto& m) -> bool {
            using G = std::decay_t<decltype(m)>;
            using K = typename G::Kind;
            // A non-finite reading is not kept: no saved file may become unreadable.
            if (m.info().kind == beacn::ValueKind::F32 && !std::isfinite(m.f32())) return false;
            if constexpr (std::is_same_v<G, beacn::BassEnhancement>) {
                auto& b = bass;
                switch (m.kind) {
                    case K::Drive: b.drive = m.f32(); return true;
                    case K::Mix: b.mix = m.f32(); return true;
                    case K::Enabled: b.enabled = m.boolean(); return true;
                    // The record keeps names, not device codes. The same table is read the other
                    // way when a path is set, so changing an entry affects both directions.
                    case K::Preset: b.preset = std::string(name_of(kPresetNames, m.raw)); return true;
                    case K::Amount: b.amount = m.f32(); return true;
                    case K::Attack: b.attack = m.f32(); return true;
                    case K::Release: b.release = m.f32(); return true;
                    case K::Threshold: b.threshold = m.f32(); return true;
                    case K::Knee: b.knee = m.f32(); return true;
                    case K::MakeupGain: b.makeupGain = m.f32(); return true;
                    case K::Ratio: b.ratio = m.f32(); return true;
                    case K::Cutoff: b.cutoff = m.f32(); return true;
                    case K::Q: b.q = m.f32(); return true;
                    case K::LowerCutoff: b.lowerCutoff = m.f32(); return true;
                    case K::LowerQ: b.lowerQ = m.f32(); return true;
                    // A kind without a field in the record ends here and is reported as not
                    // stored.
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::Compressor>) {
                // The mode belongs to the pair as a whole, not to one of its two sets, so it is
                // dealt with before addr1 is used to choose a set.
                if (m.kind == K::Mode) {
                    compressor.mode = std::string(name_of(kModeNames, m.raw));
                    return true;
                }
                // From here on addr1 names the set: with address 1, a Ratio of 4 lands in
                // compressor.advanced.ratio and compressor.simple stays untouched.
                auto& c = set_of(compressor, m.addr1);
                switch (m.kind) {
                    case K::Attack: c.attack = m.f32(); return true;
                    case K::Release: c.release = m.f32(); return true;
                    case K::Threshold: c.threshold = m.f32(); return true;
                    case K::Ratio: c.ratio = m.f32(); return true;
                    case K::MakeupGain: c.makeupGain = m.f32(); return true;
                    case K::Enabled: c.enabled = m.boolean(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::Expander>) {
                if (m.kind == K::Mode) {
                    expander.mode = std::string(name_of(kModeNames, m.raw));
                    return true;
                }
                // The set is chosen by the message's address and not by expander.mode, so the
                // values of the set not in use are kept up to date as well.
                auto& e = set_of(expander, m.addr1);
                switch (m.kind) {
                    case K::Threshold: e.threshold = m.f32(); return true;
                    case K::Ratio: e.ratio = m.f32(); return true;
                    case K::Enabled: e.enabled = m.boolean(); return true;
                    case K::Attack: e.attack = m.f32(); return true;
                    case K::Release: e.release = m.f32(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::DeEsser>) {
                switch (m.kind) {
                    case K::Amount: deesser.amount = m.f32(); return true;
                    case K::Enabled: deesser.enabled = m.boolean(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::EQMicrophone>) {
                // Handled before band_of, since the mode has no band and must not be turned away
                // because of its addresses.
                if (m.kind == K::Mode) {
                    eq.mode = std::string(name_of(kModeNames, m.raw));
                    return true;
                }
                // addr1 is the set and addr2 the band: 1 and 3 with a Gain of -2.5 set
                // eq.advanced.bands[3].gain. The null check that follows must stay ahead of the
                // switch, which dereferences the pointer.
                EqBand* band = band_of(eq, m.addr1, m.addr2);
                if (!band) return false;
                switch (m.kind) {
                    case K::Type: band->kind = std::string(name_of(kBandKindNames, m.raw)); return true;
                    case K::Gain: band->gain = m.f32(); return true;
                    case K::Frequency: band->frequency = m.f32(); return true;
                    case K::Q: band->q = m.f32(); return true;
                    case K::Enabled: band->enabled = m.boolean(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::EQHPLegacy>) {
                // The three bands are separate members and not a list, so the address is mapped by
                // hand: 0 bass, 1 mids, 2 treble. Any other address gives null and the message is
                // not stored.
                HeadphoneEqBand* band = m.addr1 == 0   ? &headphones.eq.bass
                                        : m.addr1 == 1 ? &headphones.eq.mids
                                        : m.addr1 == 2 ? &headphones.eq.treble
                                                       : nullptr;
                if (!band) return false;
                switch (m.kind) {
                    case K::Amount: band->amount = m.f32(); return true;
                    case K::Enabled: band->enabled = m.boolean(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::Exciter>) {
                switch (m.kind) {
                    case K::Amount: exciter.amount = m.f32(); return true;
                    case K::Frequency: exciter.frequency = m.f32(); return true;
                    case K::Enabled: exciter.enabled = m.boolean(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::Headphones>) {
                auto& h = headphones;
                switch (m.kind) {
                    case K::HeadphoneLevel: h.level = m.f32(); return true;
                    case K::MicMonitor: h.micMonitor = m.f32(); return true;
                    case K::MicChannelsLinked: h.micChannelsLinked = m.boolean(); return true;
                    case K::MicOutputGain: h.micOutputGain = m.f32(); return true;
                    case K::HeadphoneType: h.headphoneType = std::string(name_of(kHeadphoneTypeNames, m.raw)); return true;
                    case K::FXEnabled: h.fxEnabled = m.boolean(); return true;
                    case K::MicClassCompliant: h.micClassCompliant = m.boolean(); return true;
                    case K::MicFromLoopback: h.micFromLoopback = m.boolean(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::Lighting>) {
                auto& l = lighting;
                switch (m.kind) {
                    case K::Mode: l.mode = std::string(name_of(kLightingModeNames, m.raw)); return true;
                    case K::Colour1: l.colour1 = rgb_of(m.rgba()); return true;
                    case K::Colour2: l.colour2 = rgb_of(m.rgba()); return true;
                    case K::Speed: l.speed = m.i32(); return true;
                    // The message value is signed but the field is unsigned. A negative reading is
                    // stored as 0, because a plain cast would turn -1 into 4294967295.
                    // SuspendBrightness below is already read as unsigned and needs no such step.
                    case K::Brightness: l.brightness = m.i32() < 0 ? 0u : static_cast<std::uint32_t>(m.i32()); return true;
                    case K::MeterSource: l.meterSource = std::string(name_of(kMeterSourceNames, m.raw)); return true;
                    case K::MeterSensitivity: l.meterSensitivity = m.f32(); return true;
                    case K::MuteMode: l.muteMode = std::string(name_of(kMuteModeNames, m.raw)); return true;
                    case K::MuteColour: l.muteColour = rgb_of(m.rgba()); return true;
                    case K::SuspendMode: l.suspendMode = std::string(name_of(kSuspendModeNames, m.raw)); return true;
                    case K::SuspendBrightness: l.suspendBrightness = m.u32(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::MicSetup>) {
                // The record has one field for this group, so any other kind is reported as not
                // stored.
                if (m.kind != K::MicGain) return false;
                micGain = m.u32();
                return true;
            } else if constexpr (std::is_same_v<G, beacn::Subwoofer>) {
                switch (m.kind) {
                    case K::MakeupGain: subwoofer.makeupGain = m.f32(); return true;
                    case K::Ratio: subwoofer.ratio = m.f32(); return true;
                    case K::Mix: subwoofer.mix = m.f32(); return true;
                    case K::Enabled: subwoofer.enabled = m.boolean(); return true;
                    // The amount is a whole number here, unlike the float amounts of the other
                    // groups, so it is read with i32.
                    case K::Amount: subwoofer.amount = m.i32(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::Suppressor>) {
                switch (m.kind) {
                    case K::Enabled: suppressor.enabled = m.boolean(); return true;
                    case K::Amount: suppressor.amount = m.f32(); return true;
                    case K::Style: suppressor.style = std::string(name_of(kStyleNames, m.raw)); return true;
                    case K::Sensitivity: suppressor.sensitivity = m.f32(); return true;
                    case K::AdaptTime: suppressor.adaptTime = m.f32(); return true;
                    default: return false;
                }
            } else if constexpr (std::is_same_v<G, beacn::Controls>) {
                // The kind is tested before the optional is touched, so a message that cannot be
                // stored does not make the controls appear in the record.
                if (m.kind != K::Mono && m.kind != K::Balance) return false;
                // The controls stay absent until the first such message arrives. That message
                // creates them with defaults: a Balance of 20 on an empty optional leaves mono
                // false and balance 20. Later messages keep the other value.
                if (!controls) controls = Controls{};
                if (m.kind == K::Mono) controls->mono = m.boolean();
                else controls->balance = m.i32();
                return true;
            } else {
                return false;  // the headphone equaliser of 1.3 is read but not kept
            }
        },
        message);
}

}  // namespace bnk::device
