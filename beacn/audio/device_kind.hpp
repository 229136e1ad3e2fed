#pragma once
// An opened BEACN audio device: a `BeacnMic` or a `BeacnStudio`.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "beacn/audio/data.hpp"
#include "beacn/audio/messages/mod.hpp"
#include "beacn/transfer.hpp"
#include "beacn/types.hpp"
#include "beacn/usb.hpp"

namespace beacn {

class BeacnAudioDevice {
public:
    struct Parts {
        UsbDeviceDescription description;
        std::string serial;
        std::unique_ptr<usb::DeviceHandle> device;
        std::shared_ptr<usb::InterfaceHandle> interface;
        FirmwareVersion version;
    };

    virtual ~BeacnAudioDevice();
    BeacnAudioDevice(const BeacnAudioDevice&) = delete;
    BeacnAudioDevice& operator=(const BeacnAudioDevice&) = delete;

    // Identity.
    std::uint16_t product_id() const { return description_.product_id; }
    std::string serial() const { return serial_; }
    FirmwareVersion version() const { return version_; }
    virtual DeviceType device_type() const = 0;
    TransferPart& transfer() { return transfer_; }
    const UsbDeviceDescription& description() const { return description_; }

    // Checks every message passes first.
    bool message_valid_for_device(const Message& m) const;
    bool message_valid_for_firmware(const Message& m) const;

    Result<Message> fetch_message(const Message& m);
    Result<Message> set_message(const Message& m);
    Result<ValueReply> request_value(std::uint32_t key);
    Result<ValueReply> write_value(std::uint32_t key, std::uint32_t value, bool verify);
    Result<usb::Bytes> level_data_request(std::uint8_t k);
    virtual Result<DeviceInfo> read_device_info();
    virtual Status write_command_frame(std::uint8_t command, std::span<const std::uint8_t> payload);

    // The entry point: a Set variant is written and read back, a Get variant fetched.
    Result<Message> handle_message(const Message& m);
    Result<LevelData> fetch_levels(const LevelData& request);

protected:
    BeacnAudioDevice(Parts parts, std::unique_ptr<usb::BulkEndpoint> out, std::unique_ptr<usb::BulkEndpoint> in);

private:
    UsbDeviceDescription description_;
    std::string serial_;
    std::unique_ptr<usb::DeviceHandle> device_;
    std::shared_ptr<usb::InterfaceHandle> interface_;
    FirmwareVersion version_;
    TransferPart transfer_;
};

class BeacnMic final : public BeacnAudioDevice {
public:
    BeacnMic(Parts parts, std::unique_ptr<usb::BulkEndpoint> out, std::unique_ptr<usb::BulkEndpoint> in)
        : BeacnAudioDevice(std::move(parts), std::move(out), std::move(in)) {}
    DeviceType device_type() const override { return DeviceType::BeacnMic; }
    Result<DeviceInfo> read_device_info() override;
    Status write_command_frame(std::uint8_t command, std::span<const std::uint8_t> payload) override;
};

class BeacnStudio final : public BeacnAudioDevice {
public:
    BeacnStudio(Parts parts, std::unique_ptr<usb::BulkEndpoint> out, std::unique_ptr<usb::BulkEndpoint> in)
        : BeacnAudioDevice(std::move(parts), std::move(out), std::move(in)) {}
    DeviceType device_type() const override { return DeviceType::BeacnStudio; }
};

}  // namespace beacn
