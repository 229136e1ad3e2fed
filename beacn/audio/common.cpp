#include "beacn/audio/common.hpp"

#include <limits>

#include "beacn/audio/device_kind.hpp"
#include "beacn/log.hpp"

namespace beacn {

namespace {
constexpr std::string_view kCommonTarget = "beacn_lib::audio::common";
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
constexpr FirmwareVersion kNoLowest{0, 0, 0, 0};
constexpr FirmwareVersion kNoHighest{kMax, kMax, kMax, kMax};
constexpr FirmwareVersion k130{1, 3, 0, 0};

std::string bytes_list(std::uint32_t v) {
    return "[" + std::to_string(v & 0xFF) + ", " + std::to_string((v >> 8) & 0xFF) + ", " +
           std::to_string((v >> 16) & 0xFF) + ", " + std::to_string(v >> 24) + "]";
}
std::uint32_t value_of(const ValueReply& r) {
    return std::uint32_t(r[4]) | std::uint32_t(r[5]) << 8 | std::uint32_t(r[6]) << 16 | std::uint32_t(r[7]) << 24;
}
}  // namespace

FirmwareVersion parse_firmware_version(std::string_view text) {
    std::uint32_t fields[4] = {0, 0, 0, 0};
    std::size_t field = 0;
    std::size_t start = 0;
    while (field < 4) {
        const auto dot = text.find('.', start);
        const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (auto n = parse_u32(piece)) fields[field] = *n;
        ++field;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return FirmwareVersion{fields[0], fields[1], fields[2], fields[3]};
}

bool message_valid_for_kind(const Message& m, DeviceType kind) {
    if (!is_audio_device(kind)) return false;
    const bool studio = kind == DeviceType::BeacnStudio;
    if (const auto* h = std::get_if<Headphones>(&m)) {
        using K = Headphones::Kind;
        switch (h->set_kind()) {
            case K::MicMonitor:
            case K::MicChannelsLinked:
            case K::MicClassCompliant: return !studio;
            case K::StudioMicMonitor:
            case K::StudioChannelsLinked:
            case K::StudioDriverless: return studio;
            default: return true;
        }
    }
    if (const auto* l = std::get_if<Lighting>(&m)) {
        if (l->set_kind() == Lighting::Kind::Mode) return !studio;
        if (l->set_kind() == Lighting::Kind::StudioMode) return studio;
        return true;
    }
    if (const auto* s = std::get_if<MicSetup>(&m)) {
        if (s->set_kind() == MicSetup::Kind::MicGain) return !studio;
        return studio;
    }
    return true;
}

FirmwareBounds firmware_bounds(const Message& m) {
    if (const auto* b = std::get_if<BassEnhancement>(&m)) {
        using K = BassEnhancement::Kind;
        const auto k = b->set_kind();
        if (k == K::Enabled || k == K::Preset || k == K::Amount) return {kNoLowest, kNoHighest};
        return {kNoLowest, k130};
    }
    if (std::holds_alternative<EQHPLegacy>(m)) return {kNoLowest, k130};
    if (const auto* h = std::get_if<Headphones>(&m)) {
        if (h->set_kind() == Headphones::Kind::MicClassCompliant) return {FirmwareVersion{1, 2, 0, 188}, kNoHighest};
        return {kNoLowest, kNoHighest};
    }
    if (const auto* s = std::get_if<Subwoofer>(&m)) {
        using K = Subwoofer::Kind;
        if (s->set_kind() == K::Enabled || s->set_kind() == K::Amount) return {kNoLowest, kNoHighest};
        return {kNoLowest, k130};
    }
    if (std::holds_alternative<Controls>(m)) return {k130, kNoHighest};
    return {kNoLowest, kNoHighest};
}

// --- the device operations ------------------------------------------------------------------

BeacnAudioDevice::BeacnAudioDevice(Parts parts, std::unique_ptr<usb::BulkEndpoint> out,
                                   std::unique_ptr<usb::BulkEndpoint> in)
    : description_(std::move(parts.description)),
      serial_(std::move(parts.serial)),
      device_(std::move(parts.device)),
      interface_(std::move(parts.interface)),
      version_(parts.version) {
    transfer_.out = EndpointSlot{std::move(out), interface_, kOutEndpoint};
    transfer_.in = EndpointSlot{std::move(in), interface_, kInEndpoint};
}

BeacnAudioDevice::~BeacnAudioDevice() {
    // device_type() is not callable here (the derived part is gone); the product id tells.
    const auto kind = classify(description_.vendor_id, description_.product_id).value_or(DeviceType::BeacnMic);
    log(LogLevel::Debug, "beacn_lib::audio::device_kind", "Dropping " + std::string(to_string(kind)));
    // Endpoints go before the interface and the device.
    transfer_.out = {};
    transfer_.in = {};
    interface_.reset();
    device_.reset();
}

bool BeacnAudioDevice::message_valid_for_device(const Message& m) const {
    return message_valid_for_kind(m, device_type());
}

bool BeacnAudioDevice::message_valid_for_firmware(const Message& m) const {
    const auto bounds = firmware_bounds(m);
    if (version_ < bounds.lowest) {
        log(LogLevel::Warn, kCommonTarget, "Command Sent not valid for this firmware version:");
        log(LogLevel::Warn, kCommonTarget, "Device: " + version_.to_string() + " < " + bounds.lowest.to_string());
        log(LogLevel::Warn, kCommonTarget, to_string(m));
        return false;
    }
    if (version_ > bounds.highest) {
        log(LogLevel::Warn, kCommonTarget, "Command Sent not valid for this firmware version:");
        log(LogLevel::Warn, kCommonTarget, "Device: " + version_.to_string() + " > " + bounds.highest.to_string());
        log(LogLevel::Warn, kCommonTarget, to_string(m));
        return false;
    }
    return true;
}

Result<Message> BeacnAudioDevice::fetch_message(const Message& m) {
    if (!message_valid_for_device(m)) {
        log(LogLevel::Warn, kCommonTarget, "Cannot Fetch, Message not valid for this device:");
        log(LogLevel::Warn, kCommonTarget, to_string(m));
        return refuse("Cannot Fetch, Message not valid for this device.");
    }
    if (!message_valid_for_firmware(m)) return refuse("Command is not valid for this firmware version");
    auto key = parameter_key(m, version_);
    if (!key) return std::unexpected(key.error());
    auto reply = request_value(*key);
    if (!reply) return std::unexpected(reply.error());
    return decode_reply(*reply, device_type() == DeviceType::BeacnStudio, version_);
}

Result<Message> BeacnAudioDevice::set_message(const Message& m) {
    if (!message_valid_for_device(m)) {
        log(LogLevel::Warn, kCommonTarget, "Command Sent, Message not valid for this device:");
        log(LogLevel::Warn, kCommonTarget, to_string(m));
        return refuse("Command Sent, Message not valid for this device");
    }
    if (!message_valid_for_firmware(m)) return refuse("Command is not valid for this firmware version");
    auto key = parameter_key(m, version_);
    if (!key) return std::unexpected(key.error());
    auto value = parameter_value(m, version_.major, version_.minor);
    if (!value) return std::unexpected(value.error());
    const bool balance = std::holds_alternative<Controls>(m) && std::get<Controls>(m).kind == Controls::Kind::Balance;
    auto reply = write_value(*key, *value, !balance);
    if (!reply) return std::unexpected(reply.error());
    return decode_reply(*reply, device_type() == DeviceType::BeacnStudio, version_);
}

Result<ValueReply> BeacnAudioDevice::request_value(std::uint32_t key) { return beacn::request_value(transfer_, key); }

Result<ValueReply> BeacnAudioDevice::write_value(std::uint32_t key, std::uint32_t value, bool verify) {
    if (auto w = write_value_only(transfer_, key, value); !w) return std::unexpected(w.error());
    auto reply = beacn::request_value(transfer_, key);
    if (!reply) return reply;
    if (verify && value_of(*reply) != value) {
        log(LogLevel::Error, kCommonTarget,
            "Send Failed: Expecting: " + bytes_list(value) + " != Received: " + bytes_list(value_of(*reply)));
        return refuse("Value was not changed on the device!");
    }
    return reply;
}

Result<usb::Bytes> BeacnAudioDevice::level_data_request(std::uint8_t k) { return data_request(transfer_, k); }

Result<DeviceInfo> BeacnAudioDevice::read_device_info() { return beacn::read_device_info(transfer_); }

Status BeacnAudioDevice::write_command_frame(std::uint8_t command, std::span<const std::uint8_t> payload) {
    return beacn::write_command_frame(transfer_, command, payload);
}

Result<DeviceInfo> BeacnMic::read_device_info() { return refuse("This can only be executed on a Beacn Studio"); }

Status BeacnMic::write_command_frame(std::uint8_t, std::span<const std::uint8_t>) {
    return refuse("This can only be executed on a Beacn Studio");
}

Result<Message> BeacnAudioDevice::handle_message(const Message& m) {
    return is_set(m) ? set_message(m) : fetch_message(m);
}

Result<LevelData> BeacnAudioDevice::fetch_levels(const LevelData& request) {
    if (!request.is_request()) {
        log(LogLevel::Warn, kCommonTarget, "Cannot Fetch, Message not valid for this device:");
        return refuse("Message is not a valid request");
    }
    auto reply = level_data_request(level_request_byte(request.kind));
    if (!reply) return std::unexpected(reply.error());
    return parse_levels(request.kind, device_type(), *reply);
}

}  // namespace beacn
