#pragma once
// A `Message` names one parameter of a BEACN audio device: one of fourteen groups,
// and in it a Set variant (with the new value) or a Get variant.
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "beacn/audio/messages/bass_enhancement.hpp"
#include "beacn/audio/messages/compressor.hpp"
#include "beacn/audio/messages/controls.hpp"
#include "beacn/audio/messages/deesser.hpp"
#include "beacn/audio/messages/eq_headphones.hpp"
#include "beacn/audio/messages/eq_headphones_legacy.hpp"
#include "beacn/audio/messages/eq_microphone.hpp"
#include "beacn/audio/messages/exciter.hpp"
#include "beacn/audio/messages/expander.hpp"
#include "beacn/audio/messages/headphones.hpp"
#include "beacn/audio/messages/lighting.hpp"
#include "beacn/audio/messages/mic_setup.hpp"
#include "beacn/audio/messages/subwoofer.hpp"
#include "beacn/audio/messages/suppressor.hpp"
#include "beacn/audio/messages/value.hpp"
#include "beacn/types.hpp"

namespace beacn {

using Message = std::variant<BassEnhancement, Compressor, DeEsser, EQMicrophone, EQHeadphones, EQHPLegacy, Exciter,
                             Expander, Headphones, Lighting, MicSetup, Subwoofer, Suppressor, Controls>;

enum class Group : std::uint8_t {
    BassEnhancement,
    Compressor,
    DeEsser,
    EQMicrophone,
    EQHeadphones,
    EQHPLegacy,
    Exciter,
    Expander,
    Headphones,
    Lighting,
    MicSetup,
    Subwoofer,
    Suppressor,
    Controls,
};
inline constexpr std::size_t kGroupCount = 14;

std::string_view to_string(Group g);
inline Group group_of(const Message& m) { return static_cast<Group>(m.index()); }
// The variant's position within its group's enumeration.
std::size_t variant_index(const Message& m);
// Set variants come first in every group; their count decides Set against Get.
std::size_t set_variant_count(Group g);
bool is_set(const Message& m);
// The parameter's name (Set name) and position within its group.
std::string_view parameter_name(const Message& m);

// Text forms: compact (what logs show) and expanded (one element a line).
std::string to_string(const Message& m);
std::string to_string_expanded(const Message& m);
std::string to_string(RGBA c);
template <class G>
std::string group_text(const G& g) {
    std::string s = to_string(Message(g));
    // Strip "Group(" ... ")".
    return s.substr(G::name.size() + 1, s.size() - G::name.size() - 2);
}

// Translation to and from the wire.
Result<std::uint32_t> parameter_key(const Message& m, const FirmwareVersion& fw);
Result<std::uint32_t> parameter_value(const Message& m, std::uint32_t major, std::uint32_t minor);
// `reply` must be the eight bytes of a value reply: key (bytes 0 to 3), value (4 to 7).
Result<Message> decode_reply(std::span<const std::uint8_t> reply, bool studio, const FirmwareVersion& fw);

// The Get messages that read one group's whole state from a device.
Result<std::vector<Message>> beacn_getter_list(Group g, DeviceType kind, const FirmwareVersion& fw);
// All fourteen lists, in group order.
Result<std::vector<Message>> whole_device_getters(DeviceType kind, const FirmwareVersion& fw);

}  // namespace beacn
