#pragma once
// The obs-websocket version 5 message layer: one parsed frame per text message from
// OBS, the two messages the client sends (Identify, Request), the authentication string
// and the protocol's fixed vocabulary as the client uses it. No I/O here.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bnk::automation::obs {

inline constexpr std::string_view kObsLog = "brannock_lib::automation::obs";
inline constexpr std::string_view kObsFxLog = "brannock_lib::automation::obs::fx";

// General (1), Scenes (4) and Outputs (64).
inline constexpr std::uint32_t kEventSubscriptions = 69;
inline constexpr std::uint32_t kRpcVersion = 1;

inline constexpr std::string_view kInitScene = "init-scene";
inline constexpr std::string_view kInitRecord = "init-record";
inline constexpr std::string_view kInitStream = "init-stream";
inline constexpr std::string_view kMuteId = "mute";

enum class ObsKind : std::uint8_t { Hello, Identified, Event, RequestResponse, Other };

struct ObsAuthChallenge {
    std::string challenge;
    std::string salt;
};

// One parsed frame; only the fields of its kind are filled.
struct ObsMessage {
    ObsKind kind = ObsKind::Other;
    // Hello
    std::optional<std::string> obsWebSocketVersion;
    std::optional<ObsAuthChallenge> authentication;
    // Event
    std::string eventType;
    nlohmann::json eventData;
    // RequestResponse
    std::string requestId;
    bool result = false;
    std::optional<std::string> comment;
    nlohmann::json responseData;
};

// Errors: "OBS sent something that is not JSON: ..." and "OBS sent a frame without an opcode".
Result<ObsMessage> obs_parse_frame(std::string_view text);
// The Identify message as compact JSON.
std::string obs_identify_message(const std::optional<std::string>& authentication);
// The Request message as compact JSON (the client thread sends it as one text frame).
std::string obs_request_text(std::string_view requestType, std::string_view requestId,
                             const std::optional<nlohmann::json>& requestData);
// base64(sha256(base64(sha256(password + salt)) + challenge)): 44 characters.
std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge);
// The text of one of OBS's own close codes (4008 to 4011), or none.
std::optional<std::string_view> obs_close_text(std::uint16_t code);

}  // namespace bnk::automation::obs
