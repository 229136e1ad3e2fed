/*
 * Simulates a USB bus and its devices in memory, with faults and replies that a caller can script.
 * SimBus lists and opens devices and reports changes to the watch sinks; opening goes from
 * SimHandle to SimInterface to SimEndpoint, and all three work on the same SimDevice. A write is
 * recorded and passed to answer(), which may queue a reply for a later read. The device's mutex
 * guards its registers, queues and counters; time-outs are spent on the supplied clock with that
 * mutex released.
 */
#include "beacn/sim/sim_bus.hpp"

#include <algorithm>
#include <bit>

namespace beacn::sim {

namespace {
Error layer_error(std::string text) { return Error{ErrorKind::Unknown, 0, std::move(text)}; }

class SimEndpoint final : public usb::BulkEndpoint {
public:
    SimEndpoint(std::shared_ptr<SimDevice> d, std::uint8_t address, std::shared_ptr<Clock> clock)
        : d_(std::move(d)), address_(address), clock_(std::move(clock)) {}
    std::uint8_t address() const override { return address_; }
    // USB keeps the packet size in the low 11 bits, so 0x0A00 reports 512.
    std::uint16_t max_packet_size() const override { return d_->max_packet_size & 0x7FF; }
    Status write(std::span<const std::uint8_t> data, Duration timeout) override {
        return d_->on_write(data, timeout, *clock_);
    }
    Result<usb::Bytes> read(std::size_t length, Duration timeout) override {
        return d_->on_read(length, timeout, *clock_);
    }
    Status clear_halt() override { return d_->on_clear_halt(); }

private:
    std::shared_ptr<SimDevice> d_;
    std::uint8_t address_;
    std::shared_ptr<Clock> clock_;
};

class SimInterface final : public usb::InterfaceHandle {
public:
    SimInterface(std::shared_ptr<SimDevice> d, std::shared_ptr<Clock> clock) : d_(std::move(d)), clock_(std::move(clock)) {}
    Status set_alternate_setting(std::uint8_t alt) override {
        if (d_->alt_error) return std::unexpected(*d_->alt_error);
        if (alt != 1) return std::unexpected(layer_error("alternate setting not found"));
        d_->set_alt(alt);
        return {};
    }
    Result<std::unique_ptr<usb::BulkEndpoint>> open_bulk(std::uint8_t address) override {
        // Bit 7 of a USB endpoint address marks the device-to-host direction, so 0x03 and 0x83 are
        // endpoint 3 out and in.
        if (address == 0x03 && d_->out_endpoint_error) return std::unexpected(*d_->out_endpoint_error);
        if (address == 0x83 && d_->in_endpoint_error) return std::unexpected(*d_->in_endpoint_error);
        if (address != 0x03 && address != 0x83)
            return std::unexpected(layer_error("specified endpoint does not exist on this interface"));
        return std::unique_ptr<usb::BulkEndpoint>(new SimEndpoint(d_, address, clock_));
    }

private:
    std::shared_ptr<SimDevice> d_;
    std::shared_ptr<Clock> clock_;
};

class SimHandle final : public usb::DeviceHandle {
public:
    SimHandle(std::shared_ptr<SimDevice> d, std::shared_ptr<Clock> clock) : d_(std::move(d)), clock_(std::move(clock)) {
        // Interfaces and endpoints hold the device, not this handle, so open_handles() counts live
        // SimHandle objects alone.
        d_->add_handle(1);
    }
    ~SimHandle() override { d_->add_handle(-1); }
    Result<std::shared_ptr<usb::InterfaceHandle>> claim_interface(std::uint8_t number) override {
        if (d_->claim_error) return std::unexpected(*d_->claim_error);
        if (number != 3 || !d_->has_interface3) return std::unexpected(layer_error("Interface not found"));
        return std::shared_ptr<usb::InterfaceHandle>(new SimInterface(d_, clock_));
    }

private:
    std::shared_ptr<SimDevice> d_;
    std::shared_ptr<Clock> clock_;
};

class SimWatch final : public usb::Watch {
public:
    explicit SimWatch(std::function<void()> stop) : stop_(std::move(stop)) {}
    ~SimWatch() override { stop_(); }

private:
    std::function<void()> stop_;
};

// Little-endian; v must already reach off + 4 bytes. 0x01020304 is stored as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& v, std::size_t off, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) v[off + i] = std::uint8_t(w >> (8 * i));
}
}  // namespace

// --- device -------------------------------------------------------------------------------

SimDevice::SimDevice(std::uint16_t vendor_id, std::uint16_t product_id, std::uint32_t device_id, std::string bus_id,
                     std::uint8_t address)
    : vendor_id_(vendor_id), product_id_(product_id), device_id_(device_id), bus_id_(std::move(bus_id)),
      address_(address) {
    serial_bytes = {'S', 'I', 'M', '0', '0', '1'};
}

std::shared_ptr<SimDevice> SimDevice::mic(std::uint32_t device_id, std::string bus_id, std::uint8_t address) {
    return std::make_shared<SimDevice>(kBeacnVendorId, 0x0001, device_id, std::move(bus_id), address);
}

std::shared_ptr<SimDevice> SimDevice::studio(std::uint32_t device_id, std::string bus_id, std::uint8_t address) {
    auto d = std::make_shared<SimDevice>(kBeacnVendorId, 0x0003, device_id, std::move(bus_id), address);
    // With this set, answer() replies to a four-byte 0xAC message with key 0x010000.
    d->device_info_reply = std::vector<std::uint8_t>{0, 0, 0, 0};
    return d;
}

UsbDeviceDescription SimDevice::description() const {
    return UsbDeviceDescription{vendor_id_, product_id_, device_id_, bus_id_, address_};
}

void SimDevice::set_register(std::uint32_t key, std::uint32_t value) {
    std::lock_guard lock(m_);
    // Keys are three bytes in a message, so the top byte is dropped: 0x0100000C and 0x00000C are
    // the same register. A frozen key can still be set here.
    registers_[key & 0xFFFFFF] = value;
}

std::optional<std::uint32_t> SimDevice::register_value(std::uint32_t key) const {
    std::lock_guard lock(m_);
    auto it = registers_.find(key & 0xFFFFFF);
    // A register that was not set is told apart here, whereas a 0xA3 message reads it as 0.
    if (it == registers_.end()) return std::nullopt;
    return it->second;
}

void SimDevice::freeze(std::uint32_t key) {
    std::lock_guard lock(m_);
    frozen_.push_back(key & 0xFFFFFF);
}

// Queued replies are read before computed ones, and each one read also discards the oldest
// computed reply, so it stands in for it.
void SimDevice::queue_reply(std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(m_);
    queued_.push_back(std::move(bytes));
}

// With times 2, the next two transfers in that direction fail. A value of 0 or less still fails
// once, since take_fault() counts down after the match.
void SimDevice::fail_next(bool in, ErrorKind kind, int times) {
    std::lock_guard lock(m_);
    faults_.push_back(Fault{in, kind, times});
}

void SimDevice::disconnect() {
    std::lock_guard lock(m_);
    // Once this is set, reads and writes fail before any scripted fault is looked at.
    gone_ = true;
}

std::vector<std::vector<std::uint8_t>> SimDevice::writes() const {
    std::lock_guard lock(m_);
    return writes_;
}
std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> SimDevice::commands() const {
    std::lock_guard lock(m_);
    return commands_;
}
int SimDevice::reads() const {
    std::lock_guard lock(m_);
    return reads_;
}
int SimDevice::clear_halts() const {
    std::lock_guard lock(m_);
    return clear_halts_;
}
int SimDevice::open_handles() const {
    std::lock_guard lock(m_);
    return handles_;
}
std::uint8_t SimDevice::alternate_setting() const {
    std::lock_guard lock(m_);
    return alt_;
}
void SimDevice::add_handle(int delta) {
    std::lock_guard lock(m_);
    handles_ += delta;
}
void SimDevice::set_alt(std::uint8_t alt) {
    std::lock_guard lock(m_);
    alt_ = alt;
}

// Returns the error for this transfer, or nothing if it may go ahead. The caller holds lock on m_
// and holds it again on return. Faults for the other direction are skipped and keep their place.
std::optional<Error> SimDevice::take_fault(bool in, Duration timeout, Clock& clock, std::unique_lock<std::mutex>& lock) {
    if (gone_) return Error{ErrorKind::Disconnected, 0, transfer_error_text(ErrorKind::Disconnected, 0)};
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->in != in) continue;
        const ErrorKind kind = it->kind;
        if (--it->times <= 0) faults_.erase(it);
        if (kind == ErrorKind::Cancelled) {
            // A time-out takes its full time on the clock; unlocking lets other threads use the
            // device meanwhile.
            lock.unlock();
            clock.sleep_for(timeout);
            lock.lock();
        }
        if (kind == ErrorKind::Disconnected) gone_ = true;
        return Error{kind, kind == ErrorKind::Unknown ? -99 : 0, transfer_error_text(kind, -99)};
    }
    return std::nullopt;
}

Status SimDevice::on_write(std::span<const std::uint8_t> data, Duration timeout, Clock& clock) {
    std::unique_lock lock(m_);
    if (auto f = take_fault(false, timeout, clock, lock)) return std::unexpected(*f);
    // A faulted write never gets here, so writes() holds only those that succeeded, including
    // messages that answer() ignores.
    writes_.emplace_back(data.begin(), data.end());
    answer(data);
    return {};
}

Result<usb::Bytes> SimDevice::on_read(std::size_t length, Duration timeout, Clock& clock) {
    std::unique_lock lock(m_);
    if (auto f = take_fault(true, timeout, clock, lock)) return std::unexpected(*f);
    // Counts reads that find nothing to return as well, but not those stopped by a fault.
    ++reads_;
    std::vector<std::uint8_t> reply;
    if (!queued_.empty()) {
        reply = std::move(queued_.front());
        queued_.pop_front();
        if (!pending_.empty()) pending_.pop_front();
    } else if (!pending_.empty()) {
        reply = std::move(pending_.front());
        pending_.pop_front();
    } else {
        // Nothing to say: the read waits out its time-out.
        lock.unlock();
        clock.sleep_for(timeout);
        return std::unexpected(Error{ErrorKind::Cancelled, 0, transfer_error_text(ErrorKind::Cancelled, 0)});
    }
    if (reply.size() > length) reply.resize(length);
    return reply;
}

Status SimDevice::on_clear_halt() {
    std::lock_guard lock(m_);
    ++clear_halts_;
    if (clear_halt_error) return std::unexpected(*clear_halt_error);
    return {};
}

std::vector<std::uint8_t> SimDevice::level_reply(std::uint8_t k) const {
    std::size_t len = 68;
    // Product 0x0003 gives longer replies for k 4 and k 6; level_reply_length overrides any of
    // these sizes.
    if (product_id_ == 0x0003) len = k == 4 ? 128 : k == 6 ? 184 : 68;
    if (auto it = level_reply_length.find(k); it != level_reply_length.end()) len = it->second;
    // The first four bytes stay zero. With 68 bytes, 16 floats follow, from 0.01 at offset 4 to
    // 0.16 at offset 64.
    std::vector<std::uint8_t> r(len, 0);
    // Reading at offset o is o / 400: easy to recognise in tests.
    for (std::size_t off = 4; off + 4 <= len; off += 4) put_u32(r, off, std::bit_cast<std::uint32_t>(float(off) / 400.0f));
    return r;
}

// Called with m_ held, so it must not lock it again. Byte 3 selects the action and bytes 0 to 2
// form a little-endian key; a message of the wrong length gets no reply and changes no register.
void SimDevice::answer(std::span<const std::uint8_t> d) {
    if (d.size() < 4) return;
    const std::uint8_t marker = d[3];
    const std::uint32_t key = std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16;
    switch (marker) {
        case 0xA0:
            seen_a0_ = d.size() == 4 && key == 0;
            return;
        case 0xA1: {
            // 0xA1 counts only after 0xA0 and uses it up, so the pair has to be sent again for
            // another reply.
            if (!seen_a0_ || d.size() != 4 || key != 0) return;
            seen_a0_ = false;
            if (open_reply) {
                pending_.push_back(*open_reply);
                return;
            }
            std::vector<std::uint8_t> r(8, 0);
            put_u32(r, 4, version_word);
            // No zero byte is added: with the six-byte default serial, the reply is 14 bytes long.
            r.insert(r.end(), serial_bytes.begin(), serial_bytes.end());
            pending_.push_back(std::move(r));
            return;
        }
        case 0xA3: {
            if (d.size() != 4) return;
            const auto it = registers_.find(key);
            const std::uint32_t v = it == registers_.end() ? 0 : it->second;
            // Echoes the key with marker 0xA4; reply_sub_byte can replace the third byte with a
            // different one.
            std::vector<std::uint8_t> r{d[0], d[1], reply_sub_byte.value_or(d[2]), 0xA4, 0, 0, 0, 0};
            put_u32(r, 4, v);
            pending_.push_back(std::move(r));
            return;
        }
        case 0xA4: {
            if (d.size() != 8) return;
            if (std::find(frozen_.begin(), frozen_.end(), key) != frozen_.end()) return;
            // For key 0x00000C, the bits C2480000 are -50.0 and end up as FFFFFFCE, the integer
            // -50. The step through int32_t is needed because converting a negative float straight
            // to unsigned is undefined.
            std::uint32_t v = std::uint32_t(d[4]) | std::uint32_t(d[5]) << 8 | std::uint32_t(d[6]) << 16 |
                              std::uint32_t(d[7]) << 24;
            // The balance arrives as a float but the device keeps it as an integer.
            if (key == 0x00000C) v = static_cast<std::uint32_t>(static_cast<std::int32_t>(std::bit_cast<float>(v)));
            registers_[key] = v;
            return;
        }
        case 0xA5:
            if (d.size() == 4) pending_.push_back(level_reply(d[0]));
            return;
        case 0xAC: {
            if (d.size() == 4 && key == 0x010000) {
                if (device_info_reply) pending_.push_back(*device_info_reply);
                return;
            }
            // The key is the length after the four-byte header. The minimum of 12 bytes keeps key
            // - 8 from wrapping below zero.
            if (d.size() < 4 + 8 || key + 4 != d.size()) return;
            // A 15-byte message has key 11 and n 3: d[5] is stored with d[6] to d[8], and the last
            // six bytes are left out.
            const std::size_t n = key - 8;
            commands_.emplace_back(d[5], std::vector<std::uint8_t>(d.begin() + 6, d.begin() + 6 + static_cast<std::ptrdiff_t>(n)));
            return;
        }
        default: return;
    }
}

// --- bus ----------------------------------------------------------------------------------

SimBus::SimBus(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void SimBus::add(std::shared_ptr<SimDevice> d) {
    std::lock_guard lock(m_);
    devices_.push_back(std::move(d));
}

void SimBus::attach(std::shared_ptr<SimDevice> d) {
    // Listed first, so that whoever gets the event can already find the device on the bus.
    add(d);
    emit_attach(d);
}

void SimBus::emit_attach(const std::shared_ptr<SimDevice>& d) {
    std::vector<Sender<usb::WatchEvent>> sinks;
    {
        std::lock_guard lock(m_);
        // Sending on copies keeps m_ free while try_send() takes the locks of the channel and its
        // waker.
        sinks = sinks_;
    }
    for (auto& s : sinks) s.try_send(usb::Attached{d->description()});
}

// The device leaves the listing without an event, and handles already open keep working.
void SimBus::hide(std::uint32_t id) {
    std::lock_guard lock(m_);
    devices_.erase(std::remove_if(devices_.begin(), devices_.end(),
                                  [&](const auto& d) { return d->description().device_id == id; }),
                   devices_.end());
}

void SimBus::emit_detach(std::uint32_t id) {
    std::vector<Sender<usb::WatchEvent>> sinks;
    {
        std::lock_guard lock(m_);
        sinks = sinks_;
    }
    for (auto& s : sinks) s.try_send(usb::Detached{id});
}

void SimBus::detach(std::uint32_t id) {
    {
        // Transfers fail first, then the listing shrinks, then the event goes out, so a receiver
        // of the event finds the device gone in both ways.
        std::lock_guard lock(m_);
        for (auto& d : devices_)
            if (d->description().device_id == id) d->disconnect();
    }
    hide(id);
    emit_detach(id);
}

void SimBus::end_watch() {
    std::vector<Sender<usb::WatchEvent>> sinks;
    {
        std::lock_guard lock(m_);
        // Swapped out so that the senders are destroyed after m_ is released; destroying a
        // channel's last sender disconnects it and wakes its receiver.
        sinks.swap(sinks_);
    }
}

int SimBus::list_calls() const {
    std::lock_guard lock(m_);
    return list_calls_;
}

std::vector<UsbDeviceDescription> SimBus::list_devices() {
    std::lock_guard lock(m_);
    ++list_calls_;
    std::vector<UsbDeviceDescription> out;
    for (const auto& d : devices_) out.push_back(d->description());
    return out;
}

Result<std::unique_ptr<usb::DeviceHandle>> SimBus::open(const UsbDeviceDescription& want) {
    std::shared_ptr<SimDevice> found;
    {
        std::lock_guard lock(m_);
        for (const auto& d : devices_)
            if (d->description().device_id == want.device_id) found = d;
    }
    if (!found) return std::unexpected(Error{ErrorKind::Disconnected, 0, "No such device (it may have been disconnected)"});
    if (found->open_error) return std::unexpected(*found->open_error);
    return std::unique_ptr<usb::DeviceHandle>(new SimHandle(found, clock_));
}

Result<std::unique_ptr<usb::Watch>> SimBus::start_watch(Sender<usb::WatchEvent> sink) {
    std::lock_guard lock(m_);
    if (watch_error_) return std::unexpected(layer_error(*watch_error_));
    sinks_.push_back(std::move(sink));
    // The watch keeps a plain pointer to the bus, so the bus must outlive it.
    return std::unique_ptr<usb::Watch>(new SimWatch([this] { end_watch(); }));
}

}  // namespace beacn::sim
