/*
 * Finds a device by its location, opens it over USB, and reads its serial number and firmware
 * version. open_audio_device() looks the location up, classifies the device and reaches
 * open_kind() through open_mic() or open_studio(). open_kind() runs open_and_identify(), which
 * performs the handshake on endpoints of its own, then opens fresh endpoints on the same interface
 * for the finished object. A failing step ends the sequence and its error is returned; failures to
 * open the device, the interface or an endpoint are also logged.
 */
#include "beacn/common.hpp"
#include "beacn/unicode_alnum.hpp"


#include <algorithm>

#include "beacn/log.hpp"

namespace beacn {

namespace {

std::string pid_list(std::span<const std::uint16_t> ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(ids[i]);
    }
    return s + "]";
}

// Passes a result through unchanged, logging the text of an error at debug level. Returning the
// by-value parameter moves it, so move-only results such as device handles can go through.
template <class T>
Result<T> logged(Result<T> r) {
    if (!r) log(LogLevel::Debug, "beacn_lib", r.error().text);
    return r;
}
Status logged(Status r) {
    if (!r) log(LogLevel::Debug, "beacn_lib", r.error().text);
    return r;
}

// Decodes one code point; returns its length, or 0 for an invalid sequence.
std::size_t decode_one(std::span<const std::uint8_t> s, std::size_t i, char32_t& cp) {
    // Precondition: i is below s.size(), which the loop in clean_serial() ensures.
    const std::uint8_t c = s[i];
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t need;
    // lo and hi bound the first continuation byte only. The special cases below refuse overlong
    // forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0;
        const std::uint8_t b = s[i + k];
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
        // For C3 A9, cp starts as 0x03 and becomes 0x03 << 6 | 0x29 = 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

// Expects a code point that decode_one() accepted, as it checks no range. U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string clean_serial(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        const std::size_t n = decode_one(bytes, i, cp);
        if (n == 0) {
            // Only one byte is skipped, so a valid character after a bad lead byte survives: C3 41
            // still yields the letter A.
            ++i;  // the replacement character would be dropped anyway
            continue;
        }
        if (is_unicode_alnum(cp)) append_utf8(out, cp);
        i += n;
    }
    return out;
}

Result<OpenReply> parse_open_reply(std::span<const std::uint8_t> reply) {
    // Exactly eight bytes are enough; the serial is then empty.
    if (reply.size() < 8) return refuse("failed to fill whole buffer");
    // Little-endian: bytes 01 02 03 04 become 0x04030201.
    const std::uint32_t word = std::uint32_t(reply[4]) | std::uint32_t(reply[5]) << 8 | std::uint32_t(reply[6]) << 16 |
                               std::uint32_t(reply[7]) << 24;
    auto serial = reply.subspan(8);
    const auto zero = std::find(serial.begin(), serial.end(), std::uint8_t{0});
    // The serial ends at the first zero byte, or at the end of the reply when there is none.
    serial = serial.first(static_cast<std::size_t>(zero - serial.begin()));
    return OpenReply{FirmwareVersion::from_word(word), clean_serial(serial)};
}

std::shared_ptr<usb::Bus> default_bus() {
    // Initialised once, even with concurrent first calls, and shared by later callers.
    static std::shared_ptr<usb::Bus> bus = usb::make_libusb_bus();
    return bus;
}

std::vector<UsbDeviceDescription> list_usb_devices(usb::Bus& bus) { return bus.list_devices(); }

Result<UsbDeviceDescription> find_device(usb::Bus& bus, const DeviceLocation& location) {
    // The first match in a fresh listing is returned.
    for (const auto& d : list_usb_devices(bus)) {
        if (d.vendor_id == kBeacnVendorId && location_of(d) == location) return d;
    }
    return refuse("Device not found");
}

Result<Identified> open_and_identify(usb::Bus& bus, const UsbDeviceDescription& d,
                                     std::span<const std::uint16_t> product_ids,
                                     std::span<const std::uint8_t> commands, std::uint8_t interface_number) {
    // Checked before the bus is touched, so a wrong product is refused without being opened.
    if (std::find(product_ids.begin(), product_ids.end(), d.product_id) == product_ids.end())
        return refuse("Expecting PIDs " + pid_list(product_ids) + " but got " + std::to_string(d.product_id));
    auto device = logged(bus.open(d));
    if (!device) return std::unexpected(device.error());
    auto iface = logged((*device)->claim_interface(interface_number));
    if (!iface) return std::unexpected(iface.error());
    if (auto alt = logged((*iface)->set_alternate_setting(1)); !alt) return std::unexpected(alt.error());
    auto out = logged((*iface)->open_bulk(kOutEndpoint));
    if (!out) return std::unexpected(out.error());
    auto in = logged((*iface)->open_bulk(kInEndpoint));
    if (!in) return std::unexpected(in.error());

    EndpointSlot out_slot{std::move(*out), *iface, kOutEndpoint};
    EndpointSlot in_slot{std::move(*in), *iface, kInEndpoint};
    for (std::uint8_t c : commands) {
        // The commands go out in the order given, one four-byte message each, and a single reply
        // is read after the last.
        const std::uint8_t cmd[4] = {0x00, 0x00, 0x00, c};
        if (auto w = transfer_out(out_slot, cmd, kOpenTimeout); !w) return std::unexpected(w.error());
    }
    // Asks for at least 64 bytes, even when the endpoint reports a smaller packet size.
    const std::size_t want = std::max<std::size_t>(in_slot.endpoint->max_packet_size(), 64);
    auto reply = transfer_in(in_slot, want, kOpenTimeout);
    if (!reply) return std::unexpected(reply.error());
    auto parsed = parse_open_reply(*reply);
    if (!parsed) return std::unexpected(parsed.error());
    log(LogLevel::Debug, "beacn_lib::common",
        "Loaded Device, Location: " + d.bus_id + "." + std::to_string(d.address) + ", Serial: " + parsed->serial +
            ", Version: " + parsed->version.to_string());
    // The endpoints opened here are released; the opener opens its own.
    out_slot = {};
    in_slot = {};
    return Identified{d, std::move(*device), std::move(*iface), std::move(parsed->serial), parsed->version};
}

namespace {
template <class Kind>
Result<std::unique_ptr<BeacnAudioDevice>> open_kind(usb::Bus& bus, const UsbDeviceDescription& d,
                                                    std::span<const std::uint16_t> ids) {
    auto id = open_and_identify(bus, d, ids, kOpenCommands, kControlInterface);
    if (!id) return std::unexpected(id.error());
    // The interface is still needed here; it is moved into parts only after both endpoints are
    // open.
    auto out = logged(id->interface->open_bulk(kOutEndpoint));
    if (!out) return std::unexpected(out.error());
    auto in = logged(id->interface->open_bulk(kInEndpoint));
    if (!in) return std::unexpected(in.error());
    BeacnAudioDevice::Parts parts{std::move(id->description), std::move(id->serial), std::move(id->device),
                                  std::move(id->interface), id->version};
    return std::unique_ptr<BeacnAudioDevice>(new Kind(std::move(parts), std::move(*out), std::move(*in)));
}
}  // namespace

Result<std::unique_ptr<BeacnAudioDevice>> open_mic(usb::Bus& bus, const UsbDeviceDescription& d) {
    return open_kind<BeacnMic>(bus, d, kMicProductIds);
}

Result<std::unique_ptr<BeacnAudioDevice>> open_studio(usb::Bus& bus, const UsbDeviceDescription& d) {
    return open_kind<BeacnStudio>(bus, d, kStudioProductIds);
}

Result<std::unique_ptr<BeacnAudioDevice>> open_audio_device(usb::Bus& bus, const DeviceLocation& location) {
    auto d = find_device(bus, location);
    if (!d) return std::unexpected(d.error());
    // An unknown product gives an empty kind, which equals neither value, so it falls through to
    // the refusal.
    const auto kind = classify(d->vendor_id, d->product_id);
    if (kind == DeviceType::BeacnMic) return open_mic(bus, *d);
    if (kind == DeviceType::BeacnStudio) return open_studio(bus, *d);
    return refuse("Unknown Device");
}

Result<std::unique_ptr<BeacnAudioDevice>> open_audio_device(const DeviceLocation& location) {
    return open_audio_device(*default_bus(), location);
}

}  // namespace beacn
