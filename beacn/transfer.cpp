/*
 * Turns requests into byte frames, carries them over a pair of bulk endpoints and checks what
 * comes back. An exchange holds the part's lock from its write to the end of its read, so threads
 * sharing the part cannot take each other's replies. Raw transfers go through one loop that opens
 * an endpoint on demand and retries once after a stall. Errors are returned as values.
 */
#include "beacn/transfer.hpp"

#include <algorithm>

#include "beacn/log.hpp"

namespace beacn {

namespace {
constexpr std::string_view kTransferTarget = "beacn_lib::transfer";

// Runs op on the slot's endpoint, opening it first if the slot is empty. The caller holds the
// part's lock, since the slot is changed here. op may run twice, so it must be repeatable.
template <class Op>
auto transfer_loop(EndpointSlot& slot, Op op) -> decltype(op(*slot.endpoint)) {
    // Success and errors other than a stall return at once. A stall on attempt 0 is cleared and
    // tried again; one on attempt 1 is returned.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!slot.endpoint) {
            if (!slot.interface) return transfer_error(ErrorKind::Disconnected);
            auto ep = slot.interface->open_bulk(slot.address);
            // Whatever the reason, an endpoint that cannot be opened is reported as a disconnected
            // device.
            if (!ep) return transfer_error(ErrorKind::Disconnected);
            slot.endpoint = std::move(*ep);
        }
        auto r = op(*slot.endpoint);
        if (r) return r;
        if (r.error().kind == ErrorKind::Stall && attempt == 0) {
            auto cleared = slot.endpoint->clear_halt();
            if (cleared) continue;
            log(LogLevel::Error, kTransferTarget, "Failed to clear endpoint halt state: " + cleared.error().text);
            // The stall itself is returned, so callers see why the transfer failed and not why the
            // clean-up did.
            return r;
        }
        return r;
    }
    return refuse("Transfer loop exited without completing, this should never happen!");
}
}  // namespace

// The IN endpoint may not be open yet when the read length is worked out, because the loop opens
// it later; 64 is used then.
std::size_t TransferPart::max_packet_size() const {
    return in.endpoint ? in.endpoint->max_packet_size() : 64;
}

Status transfer_out(EndpointSlot& slot, std::span<const std::uint8_t> data, Duration timeout) {
    return transfer_loop(slot, [&](usb::BulkEndpoint& ep) { return ep.write(data, timeout); });
}

Result<usb::Bytes> transfer_in(EndpointSlot& slot, std::size_t length, Duration timeout) {
    return transfer_loop(slot, [&](usb::BulkEndpoint& ep) { return ep.read(length, timeout); });
}

// Only the low 24 bits of the key are sent, as the fourth byte holds the marker.
std::array<std::uint8_t, 4> value_request_bytes(std::uint32_t key) {
    return {std::uint8_t(key), std::uint8_t(key >> 8), std::uint8_t(key >> 16), kMarkerValueRequest};
}

std::array<std::uint8_t, 8> value_write_bytes(std::uint32_t key, std::uint32_t value) {
    return {std::uint8_t(key),   std::uint8_t(key >> 8),  std::uint8_t(key >> 16),  kMarkerValueWrite,
            std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

std::array<std::uint8_t, 4> data_request_bytes(std::uint8_t k) { return {k, 0x00, 0x00, kMarkerDataRequest}; }

Result<ValueReply> check_value_reply(std::span<const std::uint8_t> reply, std::uint32_t key) {
    if (reply.size() != 8) return refuse("Invalid Response Length Received");
    // A valid reply carries the value-write marker, not the request's. For key 0x012202 it starts
    // 02 22; the third byte is not compared.
    if (reply[0] != std::uint8_t(key) || reply[1] != std::uint8_t(key >> 8) || reply[3] != kMarkerValueWrite)
        return refuse("Invalid Response Received");
    ValueReply out{};
    std::copy(reply.begin(), reply.end(), out.begin());
    return out;
}

Result<usb::Bytes> command_frame(std::uint8_t command, std::span<const std::uint8_t> payload) {
    const std::size_t n = payload.size();
    // The body is the inner length byte, the command, the payload and six closing bytes, hence n +
    // 8. The four head bytes are not counted.
    const std::size_t body = n + 8;
    if (body > 0xFFFFFF)
        return refuse("Command frame too large: a body of " + std::to_string(body) + " bytes does not fit in 24 bits");
    usb::Bytes f;
    f.reserve(body + 4);
    f.push_back(std::uint8_t(body));
    f.push_back(std::uint8_t(body >> 8));
    f.push_back(std::uint8_t(body >> 16));
    f.push_back(kMarkerFramed);
    // Kept to 8 bits: a payload of 250 gives 256, which is sent as 0.
    f.push_back(std::uint8_t(n + 6));
    f.push_back(command);
    f.insert(f.end(), payload.begin(), payload.end());
    for (std::uint8_t b : {0x00, 0xCD, 0xCD, 0xCD, 0xCD, 0x00}) f.push_back(b);
    return f;
}

// Returns nothing for valid text, otherwise a message with the position of the first bad sequence.
std::optional<std::string> utf8_error(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        std::size_t need = 0;
        // These bounds apply to the second byte only; later bytes may be anything from 80 to BF.
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // A smaller second byte after E0 would be an overlong form, and a larger one after ED
            // would encode a surrogate.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            // After F0 the bound again excludes overlong forms; after F4 it stops at U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(i);
        }
        // Counts the bytes accepted so far, lead byte included: E2 82 41 is reported as a bad
        // sequence of 2 bytes.
        std::size_t good = 1;
        for (std::size_t k = 1; k <= need; ++k) {
            // Tested before the byte is read; text that stops inside a sequence is called
            // incomplete, not invalid.
            if (i + k >= s.size()) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
            const std::uint8_t b = s[i + k];
            const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h)
                return "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " + std::to_string(i);
            ++good;
        }
        i += need + 1;
    }
    return std::nullopt;
}

Result<DeviceInfo> parse_device_info(std::span<const std::uint8_t> reply) {
    if (reply.size() < 3)
        return refuse("Invalid device information length: expected at least 3 bytes, got " + std::to_string(reply.size()));
    const std::size_t len = std::size_t(reply[0]) | std::size_t(reply[1]) << 8 | std::size_t(reply[2]) << 16;
    // 0xFFFFFF yields no list at all, while 0 yields an empty one. Both are settled before the
    // size check, so three bytes are enough for them.
    if (len == 0xFFFFFF) return DeviceInfo{};
    std::vector<DeviceInfoEntry> entries;
    if (len == 0) return DeviceInfo{std::move(entries)};
    if (reply.size() < len + 4)
        return refuse("Invalid device information length: expected " + std::to_string(len + 4) + " bytes, got " +
                      std::to_string(reply.size()));
    const auto data = reply.subspan(4, len);
    std::size_t off = 0;
    while (off < len) {
        const std::size_t t = data[off];
        if (t == 0) break;
        // An entry takes t + 2 bytes and must end within len. The test also guarantees that the
        // kind byte read next exists.
        if (off + t + 2 > len) return refuse("Truncated Entry, aborting");
        const std::uint8_t kind = data[off + 1];
        const auto text = data.subspan(off + 2, t);
        if (auto err = utf8_error(text)) return refuse(*err);
        // Kinds of 5 and above are stored as 0.
        entries.push_back(DeviceInfoEntry{std::string(text.begin(), text.end()), kind >= 5 ? std::uint8_t(0) : kind});
        off += t + 2;
    }
    // Folds ASCII letters only, so the order does not depend on the locale.
    auto lower = [](const std::string& s) {
        std::string o = s;
        for (auto& c : o)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return o;
    };
    // Stable, so entries that differ only in case keep the device's order.
    std::stable_sort(entries.begin(), entries.end(), [&](const DeviceInfoEntry& a, const DeviceInfoEntry& b) {
        const auto la = lower(a.text), lb = lower(b.text);
        // Compared as unsigned bytes, because char may be signed and would put non-ASCII text
        // before ASCII.
        return std::lexicographical_compare(la.begin(), la.end(), lb.begin(), lb.end(),
                                            [](char x, char y) { return std::uint8_t(x) < std::uint8_t(y); });
    });
    return DeviceInfo{std::move(entries)};
}

Result<ValueReply> request_value(TransferPart& t, std::uint32_t key) {
    const auto req = value_request_bytes(key);
    // Held over both the write and the read, so that the reply read belongs to this request.
    std::lock_guard lock(t.lock);
    if (auto w = transfer_out(t.out, req, kRequestTimeout); !w) return std::unexpected(w.error());
    auto r = transfer_in(t.in, t.max_packet_size(), kRequestTimeout);
    if (!r) return std::unexpected(r.error());
    return check_value_reply(*r, key);
}

// Reads no answer, so success means that the bytes were sent.
Status write_value_only(TransferPart& t, std::uint32_t key, std::uint32_t value) {
    const auto bytes = value_write_bytes(key, value);
    std::lock_guard lock(t.lock);
    return transfer_out(t.out, bytes, kWriteTimeout);
}

Result<usb::Bytes> data_request(TransferPart& t, std::uint8_t k) {
    const auto req = data_request_bytes(k);
    std::lock_guard lock(t.lock);
    if (auto w = transfer_out(t.out, req, kRequestTimeout); !w) return std::unexpected(w.error());
    // The reply is handed back as received; checking it is left to the caller.
    return transfer_in(t.in, t.max_packet_size(), kRequestTimeout);
}

Result<DeviceInfo> read_device_info(TransferPart& t) {
    std::lock_guard lock(t.lock);
    if (auto w = transfer_out(t.out, kDeviceInfoRequest, kRequestTimeout); !w) return std::unexpected(w.error());
    // The list can be longer than one packet, so the read asks for up to 1024 bytes.
    auto r = transfer_in(t.in, 1024, kRequestTimeout);
    if (!r) return std::unexpected(r.error());
    return parse_device_info(*r);
}

Status write_command_frame(TransferPart& t, std::uint8_t command, std::span<const std::uint8_t> payload) {
    // Built before the lock is taken, so a payload that is too large is refused with nothing sent.
    auto frame = command_frame(command, payload);
    if (!frame) return std::unexpected(frame.error());
    std::lock_guard lock(t.lock);
    return transfer_out(t.out, *frame, kRequestTimeout);
}

}  // namespace beacn
