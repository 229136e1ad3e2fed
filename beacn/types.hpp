#pragma once
// The vocabulary of the BEACN device library: device kinds, locations, firmware
// versions and the error value every operation returns.
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace beacn {

inline constexpr std::uint16_t kBeacnVendorId = 0x33AE;

enum class DeviceType : std::uint8_t { BeacnMic = 0, BeacnStudio = 1, BeacnMixCreate = 2, BeacnMix = 3 };

std::string_view to_string(DeviceType t);
// The kind of a USB device, or none when it is no BEACN device.
std::optional<DeviceType> classify(std::uint16_t vendor_id, std::uint16_t product_id);
inline bool is_audio_device(DeviceType t) { return t == DeviceType::BeacnMic || t == DeviceType::BeacnStudio; }

// What kind of failure an error is. Refused covers the library's own texts;
// the rest are the USB access layer's transfer error kinds.
enum class ErrorKind : std::uint8_t { Refused, Cancelled, Stall, Disconnected, Fault, InvalidArgument, Unknown };

struct Error {
    ErrorKind kind = ErrorKind::Refused;
    int code = 0;  // the platform's code for Unknown, else 0
    std::string text;

    // A failure of the USB transport (the device is unreachable or misbehaving),
    // as opposed to a refusal of the request itself.
    bool is_transfer() const { return kind != ErrorKind::Refused; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> refuse(std::string text) { return std::unexpected(Error{ErrorKind::Refused, 0, std::move(text)}); }
inline std::unexpected<Error> transfer_error(ErrorKind kind, int code = 0);
std::string transfer_error_text(ErrorKind kind, int code);
inline std::unexpected<Error> transfer_error(ErrorKind kind, int code) {
    return std::unexpected(Error{kind, code, transfer_error_text(kind, code)});
}

struct FirmwareVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::uint32_t build = 0;

    friend auto operator<=>(const FirmwareVersion&, const FirmwareVersion&) = default;
    static FirmwareVersion from_word(std::uint32_t word);
    std::string to_string() const;  // "1.2.0.188"
};

// Firmware 1.3.0 build 0 or later in major.minor terms ("new numbering").
inline bool new_numbering(std::uint32_t major, std::uint32_t minor) { return major > 1 || (major == 1 && minor >= 3); }
inline bool new_numbering(const FirmwareVersion& v) { return new_numbering(v.major, v.minor); }
// After 1.3.0 build 0, compared field by field.
inline bool late_firmware(const FirmwareVersion& v) { return v > FirmwareVersion{1, 3, 0, 0}; }

// The USB access layer's description of one attached device (the fields the library reads).
struct UsbDeviceDescription {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint32_t device_id = 0;  // the layer's identity of the attached device
    std::string bus_id;
    std::uint8_t address = 0;
};

struct DeviceLocation {
    std::string id;   // 16 lower-case hex digits
    std::string bus;  // normalised bus identifier
    std::uint8_t address = 0;

    friend bool operator==(const DeviceLocation&, const DeviceLocation&) = default;
    std::string to_string() const;  // "bus.address"
};

DeviceLocation location_of(const UsbDeviceDescription& d);

// SipHash-1-3 (c = 1, d = 3) or any other round counts, 128-bit key as two words.
std::uint64_t siphash(const void* data, std::size_t len, std::uint64_t k0, std::uint64_t k1, int c_rounds, int d_rounds);

// Reads an unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s);

}  // namespace beacn
