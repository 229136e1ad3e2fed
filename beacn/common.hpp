#pragma once
// Discovery and opening of BEACN devices.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "beacn/audio/device_kind.hpp"
#include "beacn/types.hpp"
#include "beacn/usb.hpp"

namespace beacn {

inline constexpr std::uint16_t kMicProductIds[] = {0x0001, 0x8001};
inline constexpr std::uint16_t kStudioProductIds[] = {0x0003};
inline constexpr std::uint8_t kOpenCommands[] = {0xA0, 0xA1};

// The bus used when none is given: libusb, created on first use.
std::shared_ptr<usb::Bus> default_bus();

std::vector<UsbDeviceDescription> list_usb_devices(usb::Bus& bus);
Result<UsbDeviceDescription> find_device(usb::Bus& bus, const DeviceLocation& location);

Result<std::unique_ptr<BeacnAudioDevice>> open_audio_device(usb::Bus& bus, const DeviceLocation& location);
Result<std::unique_ptr<BeacnAudioDevice>> open_audio_device(const DeviceLocation& location);
Result<std::unique_ptr<BeacnAudioDevice>> open_mic(usb::Bus& bus, const UsbDeviceDescription& d);
Result<std::unique_ptr<BeacnAudioDevice>> open_studio(usb::Bus& bus, const UsbDeviceDescription& d);

struct Identified {
    UsbDeviceDescription description;
    std::unique_ptr<usb::DeviceHandle> device;
    std::shared_ptr<usb::InterfaceHandle> interface;
    std::string serial;
    FirmwareVersion version;
};
Result<Identified> open_and_identify(usb::Bus& bus, const UsbDeviceDescription& d,
                                     std::span<const std::uint16_t> product_ids,
                                     std::span<const std::uint8_t> commands, std::uint8_t interface_number);

// Reads the open reply: version word at offset 4, serial number from offset 8.
struct OpenReply {
    FirmwareVersion version;
    std::string serial;
};
Result<OpenReply> parse_open_reply(std::span<const std::uint8_t> reply);
// Decodes UTF-8 (invalid sequences dropped) and keeps only letters and digits.
std::string clean_serial(std::span<const std::uint8_t> bytes);

}  // namespace beacn
