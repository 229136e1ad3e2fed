#pragma once
// A simulated USB bus with scriptable BEACN devices that answer at the byte level:
// the opening exchange, value requests and writes against a register store, level
// replies, the Studio's device information and framed commands, and faults on demand.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "beacn/timers.hpp"
#include "beacn/usb.hpp"

namespace beacn::sim {

class SimDevice {
public:
    SimDevice(std::uint16_t vendor_id, std::uint16_t product_id, std::uint32_t device_id, std::string bus_id,
              std::uint8_t address);
    static std::shared_ptr<SimDevice> mic(std::uint32_t device_id = 1, std::string bus_id = "001", std::uint8_t address = 5);
    static std::shared_ptr<SimDevice> studio(std::uint32_t device_id = 2, std::string bus_id = "001",
                                             std::uint8_t address = 6);

    UsbDeviceDescription description() const;

    // --- scripting -----------------------------------------------------------------------
    std::uint32_t version_word = 0x13000000;  // 1.3.0.0
    std::vector<std::uint8_t> serial_bytes;   // what follows offset 8 of the open reply
    std::optional<std::vector<std::uint8_t>> open_reply;  // replaces the whole open reply
    std::uint16_t max_packet_size = 512;
    bool has_interface3 = true;
    std::optional<Error> open_error, claim_error, alt_error, out_endpoint_error, in_endpoint_error;
    std::optional<Error> clear_halt_error;
    std::optional<std::uint8_t> reply_sub_byte;  // third byte of value replies (default: echo)
    std::map<std::uint8_t, std::size_t> level_reply_length;  // by request byte
    std::optional<std::vector<std::uint8_t>> device_info_reply;

    void set_register(std::uint32_t key, std::uint32_t value);
    std::optional<std::uint32_t> register_value(std::uint32_t key) const;
    // Writes to this key are ignored (the read-back keeps the old value).
    void freeze(std::uint32_t key);
    // The next IN read returns these bytes instead of the device's own answer.
    void queue_reply(std::vector<std::uint8_t> bytes);
    // The next `times` transfers in that direction fail with `kind`. Cancelled
    // means the device does not answer: the transfer waits out its time-out.
    void fail_next(bool in, ErrorKind kind, int times = 1);
    // From now on the device is gone: every transfer fails as disconnected.
    void disconnect();

    // --- observation -----------------------------------------------------------------------
    std::vector<std::vector<std::uint8_t>> writes() const;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> commands() const;  // framed commands
    int reads() const;
    int clear_halts() const;
    int open_handles() const;
    std::uint8_t alternate_setting() const;

    // --- used by the simulated endpoints ---------------------------------------------------
    Status on_write(std::span<const std::uint8_t> data, Duration timeout, Clock& clock);
    Result<usb::Bytes> on_read(std::size_t length, Duration timeout, Clock& clock);
    Status on_clear_halt();
    void add_handle(int delta);
    void set_alt(std::uint8_t alt);

private:
    std::optional<Error> take_fault(bool in, Duration timeout, Clock& clock, std::unique_lock<std::mutex>& lock);
    void answer(std::span<const std::uint8_t> data);
    std::vector<std::uint8_t> level_reply(std::uint8_t k) const;

    std::uint16_t vendor_id_, product_id_;
    std::uint32_t device_id_;
    std::string bus_id_;
    std::uint8_t address_;

    mutable std::mutex m_;
    std::map<std::uint32_t, std::uint32_t> registers_;
    std::vector<std::uint32_t> frozen_;
    std::deque<std::vector<std::uint8_t>> pending_;  // replies waiting to be read
    std::deque<std::vector<std::uint8_t>> queued_;   // scripted replies
    struct Fault {
        bool in;
        ErrorKind kind;
        int times;
    };
    std::vector<Fault> faults_;
    bool gone_ = false;
    bool halted_in_ = false, halted_out_ = false;
    bool seen_a0_ = false;
    std::vector<std::vector<std::uint8_t>> writes_;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> commands_;
    int reads_ = 0, clear_halts_ = 0, handles_ = 0;
    std::uint8_t alt_ = 0;
};

class SimBus final : public usb::Bus {
public:
    explicit SimBus(std::shared_ptr<Clock> clock);

    void add(std::shared_ptr<SimDevice> d);           // present, no event
    void attach(std::shared_ptr<SimDevice> d);        // present, with an attached event
    void detach(std::uint32_t device_id);             // gone, with a detached event
    void hide(std::uint32_t device_id);               // gone from the listing, no event (yet)
    void emit_detach(std::uint32_t device_id);        // only the event
    void emit_attach(const std::shared_ptr<SimDevice>& d);  // only the event
    void fail_watch_start(std::string text) { watch_error_ = std::move(text); }
    void end_watch();                                 // the event stream ends
    int list_calls() const;
    Clock& clock() { return *clock_; }

    std::vector<UsbDeviceDescription> list_devices() override;
    Result<std::unique_ptr<usb::DeviceHandle>> open(const UsbDeviceDescription& d) override;
    Result<std::unique_ptr<usb::Watch>> start_watch(Sender<usb::WatchEvent> sink) override;

private:
    std::shared_ptr<Clock> clock_;
    mutable std::mutex m_;
    std::vector<std::shared_ptr<SimDevice>> devices_;
    std::vector<Sender<usb::WatchEvent>> sinks_;
    std::optional<std::string> watch_error_;
    int list_calls_ = 0;
};

}  // namespace beacn::sim
