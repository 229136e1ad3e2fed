#pragma once
// Simulated BEACN Mics for the simulated machine: a plausible register set written at
// the byte level of the library's simulated device, and the test-only scenario file
// named by BRANNOCK_SIM_BEACN, so the running program (and browser tests of the Mic
// page) can meet a microphone of a chosen firmware, state and driver situation.
//
//   {
//     "mics": [{"serial": "SIM0001", "firmware": "1.2.0.9", "values": {"micGain": 14}}],
//     "driver": {"instances": [{"id": "USB\\VID_33AE&PID_8001&MI_03\\6&1", "present": true, "guids": []}],
//                "elevated": false, "promptDeclined": false}
//   }
//
// "firmware" is four dotted numbers (default 1.3.0.0); "values" are microphone paths
// written over the plausible defaults; "present": false keeps a mic off the bus.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "beacn/sim/sim_bus.hpp"
#include "device/mic_state.hpp"
#include "result.hpp"

namespace bnk::device {

class SimDriverFacility;

inline constexpr std::string_view kSimBeacnEnv = "BRANNOCK_SIM_BEACN";

// The version word of the open reply for a dotted version text.
std::uint32_t version_word(std::string_view firmware);
// A state a freshly unpacked mic of that firmware could hold.
MicState plausible_state(std::string_view firmware);
// Writes every settable value of `state` into the device's registers, as the mic of
// the device's firmware keeps them.
Status seed_registers(beacn::sim::SimDevice& dev, const MicState& state);
// A simulated mic with that serial, firmware and state, at a location of its own.
std::shared_ptr<beacn::sim::SimDevice> make_sim_mic(std::uint32_t device_id, std::string_view serial,
                                                    std::string_view firmware, const MicState& state);

Status apply_sim_beacn_scenario(beacn::sim::SimBus& bus, SimDriverFacility& driver, const nlohmann::json& scenario);
Status load_sim_beacn_scenario(beacn::sim::SimBus& bus, SimDriverFacility& driver, const std::filesystem::path& file);

}  // namespace bnk::device
