#pragma once
// Philips Hue over the bridge's HTTP interface, Govee over its LAN UDP interface, and the
// "bnk-lights-out" thread that sends the light commands to both.
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lights/module.hpp"

namespace bnk::lights {

struct HueBridge {
    std::string id;
    std::string ip;
};

// ---- Hue ----
Result<std::vector<HueBridge>> hue_discover_bridges(LightsModule& m);
Result<LightsStatus> lights_hue_pair_action(LightsModule& m, const std::string& address);
Result<std::vector<HueLight>> hue_fetch_lights(LightsModule& m, const std::string& address, const std::string& key);
Result<LightsStatus> lights_hue_refresh_action(LightsModule& m);
std::optional<std::string> hue_answer_error(std::string_view answer);
// The body of one light state request ({"on":false,...} or {"bri":..,"xy":[x,y]}).
std::string hue_state_body(const LightCommand& c);
Status hue_set_light(LightsModule& m, const std::string& bridge, const std::string& key, const std::string& id,
                     const LightCommand& c);
// "http://" + the address (IPv6 in brackets) + the bridge port when not 80 + path.
std::string hue_url(const LightsModule& m, const std::string& address, std::string_view path);

// ---- Govee ----
struct FoundGovee {
    std::string ip, device, sku;
};
std::optional<FoundGovee> parse_govee_scan_answer(std::string_view datagram);
Result<LightsStatus> lights_govee_discover_action(LightsModule& m);
std::string govee_scan_message();
std::string govee_turn_message(bool on);
std::string govee_colour_message(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::string govee_brightness_message(int percent);

// ---- the output thread ----
class LightsOutput {
public:
    explicit LightsOutput(LightsModule& m) : m_(m) {}
    // Sends one taken command (steps 2 to 4 of a turn).
    void send(const LightCommand& c);

private:
    struct GoveeMemory {
        std::optional<bool> power;
        std::optional<std::array<std::uint8_t, 3>> colour;
        std::optional<int> percent;
    };
    LightsModule& m_;
    std::map<std::string, GoveeMemory> govee_;
    std::map<std::string, LightCommand> hue_;
    std::size_t rotation_ = 0;
    std::optional<std::string> last_hue_error_;
};

void lights_output_loop(std::shared_ptr<LightsModule> m);

}  // namespace bnk::lights
