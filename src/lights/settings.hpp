#pragma once
// The lights settings ("lights.json"): the records, their JSON forms, the load-time
// normalisation, the value rules every address and number passes, and the save.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <netinet/in.h>

#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::platform {
class Credentials;
}
namespace bnk::json {
template <class R>
struct RecordDesc;
}

namespace bnk::lights {

inline constexpr std::string_view kLog = "brannock_lib::lights";

struct ReactiveSettings {
    bool enabled = false;
    float rateHz = 30.0f;
    bool operator==(const ReactiveSettings&) const = default;
};

struct OscTarget {
    std::string host = "127.0.0.1";
    std::uint16_t port = 9000;
    bool enabled = true;
    bool operator==(const OscTarget&) const = default;
};

struct OscInSettings {
    bool enabled = false;
    std::uint16_t port = 9001;
    bool lan = false;
    bool operator==(const OscInSettings&) const = default;
};

struct OscSettings {
    bool enabled = false;
    float rateHz = 30.0f;
    std::vector<OscTarget> targets;
    OscInSettings in;
    bool operator==(const OscSettings&) const = default;
};

struct HueSettings {
    std::optional<std::string> bridge;
    // The bridge key: in memory only; the file never holds it (the credential store does).
    std::optional<std::string> username;
    std::vector<std::string> lights;
    // The bridge discovery service the user chose ("Find bridges"); none is built in.
    std::optional<std::string> discovery;
    bool operator==(const HueSettings&) const = default;
};

struct GoveeDevice {
    std::string ip;
    std::string sku;
    std::string device;
    bool enabled = false;
    bool operator==(const GoveeDevice&) const = default;
};

struct GoveeSettings {
    std::vector<GoveeDevice> devices;
    bool operator==(const GoveeSettings&) const = default;
};

struct LightSettings {
    bool enabled = false;
    std::string preset = "voiceGlow";
    std::string colour = "#ffb347";
    float brightness = 0.8f;
    bool safe = true;
    float maxFlashHz = 3.0f;
    bool muteRed = false;
    HueSettings hue;
    GoveeSettings govee;
    bool operator==(const LightSettings&) const = default;
};

struct LightsSettings {
    ReactiveSettings reactive;
    OscSettings osc;
    LightSettings lights;
    bool operator==(const LightsSettings&) const = default;

    // The value form (floats as the 64-bit numbers of the same value); carries `username`.
    static nlohmann::json serialize(const LightsSettings& s);
    // Strict about types, lenient about presence; the reader's text on failure.
    static Result<LightsSettings> deserialize(const nlohmann::json& v);
    void normalise();
};

// lights.json's name and top-level members, for the start-up check of the files.
settings::RecordFile lights_record_file();

// The records' fields, listed once for the reader and the writer (json/reader_record.hpp).
const bnk::json::RecordDesc<ReactiveSettings>& record_descriptor(std::type_identity<ReactiveSettings>);
const bnk::json::RecordDesc<OscTarget>& record_descriptor(std::type_identity<OscTarget>);
const bnk::json::RecordDesc<OscInSettings>& record_descriptor(std::type_identity<OscInSettings>);
const bnk::json::RecordDesc<OscSettings>& record_descriptor(std::type_identity<OscSettings>);
const bnk::json::RecordDesc<HueSettings>& record_descriptor(std::type_identity<HueSettings>);
const bnk::json::RecordDesc<GoveeDevice>& record_descriptor(std::type_identity<GoveeDevice>);
const bnk::json::RecordDesc<GoveeSettings>& record_descriptor(std::type_identity<GoveeSettings>);
const bnk::json::RecordDesc<LightSettings>& record_descriptor(std::type_identity<LightSettings>);
const bnk::json::RecordDesc<LightsSettings>& record_descriptor(std::type_identity<LightsSettings>);

inline constexpr std::string_view kPresets[] = {"voiceGlow", "beatFlash", "keyColours", "muteRed"};
bool is_preset(std::string_view name);

// "#rrggbb" with six hexadecimal digits of either case.
std::optional<std::array<std::uint8_t, 3>> parse_colour(std::string_view text);

// The pretty file text; `username` is always written as null.
std::string lights_file_text(const LightsSettings& s);

// Where the bridge key is kept; none leaves the key in memory only (tests, no store).
using KeyStore = std::shared_ptr<platform::Credentials>;

// Writes the key to the credential store (or removes it), then the file through
// "lights.json.tmp". Without a path nothing is written and the result is ok.
Status save_lights_settings(const std::optional<std::filesystem::path>& path, const LightsSettings& s,
                            const KeyStore& keys = nullptr);

// ---- value rules ----
// An IPv4 or IPv6 address.
struct IpAddress {
    bool v6 = false;
    in_addr v4{};
    in6_addr six{};
};
bool address_on_lan(const IpAddress& a);
Result<IpAddress> parse_lan_address(std::string_view text);
std::string address_text(const IpAddress& a);
// "a.b.c.d:port" or "[v6]:port".
std::string socket_text(const IpAddress& a, std::uint16_t port);

Result<double> require_number_in_range(std::string_view name, const nlohmann::json& v, double lo, double hi);
Result<OscTarget> parse_osc_target(const nlohmann::json& v);
Result<std::vector<OscTarget>> parse_osc_targets(const nlohmann::json& v);
Result<std::string> parse_light_id(const nlohmann::json& v);
// A discovery service address: https, or plain http only to this machine.
Result<std::string> parse_discovery_address(std::string_view text);
Result<std::vector<std::string>> parse_light_ids(const nlohmann::json& v);

}  // namespace bnk::lights
