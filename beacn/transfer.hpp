#pragma once
// The lowest layer of talking to an opened device: the two bulk endpoints of the
// control interface, the transfer lock, the transfer loop (time-out per attempt,
// one retry after a cleared stall) and the request formats.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "beacn/timers.hpp"
#include "beacn/types.hpp"
#include "beacn/usb.hpp"

namespace beacn {

inline constexpr std::uint8_t kOutEndpoint = 0x03;
inline constexpr std::uint8_t kInEndpoint = 0x83;
inline constexpr std::uint8_t kControlInterface = 3;

inline constexpr std::uint8_t kMarkerValueRequest = 0xA3;
inline constexpr std::uint8_t kMarkerValueWrite = 0xA4;
inline constexpr std::uint8_t kMarkerDataRequest = 0xA5;
inline constexpr std::uint8_t kMarkerFramed = 0xAC;

inline constexpr Duration kRequestTimeout = std::chrono::seconds(3);
inline constexpr Duration kWriteTimeout = std::chrono::milliseconds(200);
inline constexpr Duration kOpenTimeout = std::chrono::seconds(2);

// One endpoint slot: the opened endpoint and what is needed to open it again.
struct EndpointSlot {
    std::unique_ptr<usb::BulkEndpoint> endpoint;
    std::shared_ptr<usb::InterfaceHandle> interface;
    std::uint8_t address = 0;
};

// The transfer part of an opened device. The lock keeps each request with its reply.
struct TransferPart {
    std::mutex lock;
    EndpointSlot out;
    EndpointSlot in;

    std::size_t max_packet_size() const;
};

// The transfer loop in each direction.
Status transfer_out(EndpointSlot& slot, std::span<const std::uint8_t> data, Duration timeout);
Result<usb::Bytes> transfer_in(EndpointSlot& slot, std::size_t length, Duration timeout);

// --- request formats (pure) ----------------------------------------------------------------

using ValueReply = std::array<std::uint8_t, 8>;

std::array<std::uint8_t, 4> value_request_bytes(std::uint32_t key);
std::array<std::uint8_t, 8> value_write_bytes(std::uint32_t key, std::uint32_t value);
std::array<std::uint8_t, 4> data_request_bytes(std::uint8_t k);
inline constexpr std::array<std::uint8_t, 4> kDeviceInfoRequest = {0x00, 0x00, 0x01, kMarkerFramed};

// Checks a value reply against the request it answers.
Result<ValueReply> check_value_reply(std::span<const std::uint8_t> reply, std::uint32_t key);

// The whole frame of a framed command: 3-byte body length, 0xAC, then the body.
Result<usb::Bytes> command_frame(std::uint8_t command, std::span<const std::uint8_t> payload);

struct DeviceInfoEntry {
    std::string text;
    std::uint8_t kind = 0;
    friend bool operator==(const DeviceInfoEntry&, const DeviceInfoEntry&) = default;
};
// None: the device says it has no information.
using DeviceInfo = std::optional<std::vector<DeviceInfoEntry>>;
Result<DeviceInfo> parse_device_info(std::span<const std::uint8_t> reply);

// Checks UTF-8 and returns the error text of the first bad sequence, if any.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> bytes);

// --- requests on a transfer part ---------------------------------------------------------------

Result<ValueReply> request_value(TransferPart& t, std::uint32_t key);
Status write_value_only(TransferPart& t, std::uint32_t key, std::uint32_t value);
Result<usb::Bytes> data_request(TransferPart& t, std::uint8_t k);
Result<DeviceInfo> read_device_info(TransferPart& t);
Status write_command_frame(TransferPart& t, std::uint8_t command, std::span<const std::uint8_t> payload);

}  // namespace beacn
