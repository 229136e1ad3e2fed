// The USB access layer on libusb. Hot-plug comes from libusb's own notifications
// where the platform offers them, else from polling the device list once a second.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "beacn/log.hpp"
#include "beacn/threads.hpp"
#include "beacn/usb.hpp"

namespace beacn::usb {

namespace {

constexpr std::string_view kUsbTarget = "beacn_lib::usb";

const char* kUdevHint =
    "install the udev rule for BEACN devices (vendor 0x33AE) described in beacn/README.md, then unplug and "
    "replug the device";

Error layer_error(int rc, std::string_view what) {
    return Error{ErrorKind::Unknown, rc, std::string(what) + ": " + libusb_strerror(rc)};
}

ErrorKind kind_of(int rc) {
    switch (rc) {
        case LIBUSB_ERROR_TIMEOUT:
        case LIBUSB_ERROR_INTERRUPTED: return ErrorKind::Cancelled;
        case LIBUSB_ERROR_PIPE: return ErrorKind::Stall;
        case LIBUSB_ERROR_NO_DEVICE:
        case LIBUSB_ERROR_NOT_FOUND: return ErrorKind::Disconnected;
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_OVERFLOW: return ErrorKind::Fault;
        case LIBUSB_ERROR_INVALID_PARAM: return ErrorKind::InvalidArgument;
        default: return ErrorKind::Unknown;
    }
}

Error transfer_failure(int rc) {
    const auto k = kind_of(rc);
    return Error{k, k == ErrorKind::Unknown ? rc : 0, transfer_error_text(k, rc)};
}

// libusb reads a time-out of 0 as no limit, so zero, negative and sub-millisecond durations become
// 1 ms: 500 microseconds truncates to 0 and would otherwise wait without end.
unsigned timeout_ms(Duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 1u : static_cast<unsigned>(ms);
}

// Makes the description that listing, opening and the watch compare by. If the descriptor can't be
// read, vendor and product stay 0, which classify turns down as no BEACN device; bus and address
// are filled in regardless. Bus 1 with address 5 gives bus_id "001" and device_id 0x0105, that is
// 261.
UsbDeviceDescription describe(libusb_device* dev) {
    UsbDeviceDescription d;
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(dev, &desc) == 0) {
        d.vendor_id = desc.idVendor;
        d.product_id = desc.idProduct;
    }
    const std::uint8_t bus = libusb_get_bus_number(dev);
    d.address = libusb_get_device_address(dev);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03u", static_cast<unsigned>(bus));
    d.bus_id = buf;
    // Linux gives every attachment a fresh address on its bus, so bus and address
    // together name one attached device.
    d.device_id = std::uint32_t(bus) << 8 | d.address;
    return d;
}

class LibusbContext;
std::vector<UsbDeviceDescription> list_on(libusb_context* ctx);

// Owns one libusb context, shared by the bus, its open handles and a running watch; libusb_exit
// runs when the last of them lets go. A failed start leaves the context null, and users must test
// get() for this, since libusb takes null to mean its default context.
class LibusbContext {
public:
    LibusbContext() {
        if (libusb_init(&ctx_) != 0) ctx_ = nullptr;
    }
    ~LibusbContext() {
        if (ctx_) libusb_exit(ctx_);
    }
    libusb_context* get() const { return ctx_; }

private:
    libusb_context* ctx_ = nullptr;
};

std::vector<UsbDeviceDescription> list_on(libusb_context* ctx) {
    std::vector<UsbDeviceDescription> out;
    if (!ctx) return out;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n < 0) return out;
    for (ssize_t i = 0; i < n; ++i) out.push_back(describe(list[i]));
    // The 1 also drops the list's reference on each device; the descriptions are copies and
    // outlive both.
    libusb_free_device_list(list, 1);
    return out;
}

// Timed synchronous transfers on one endpoint. It shares the device handle but not the interface
// claim, so its owner must keep the Interface alive while using it; EndpointSlot holds both.
class Endpoint final : public BulkEndpoint {
public:
    Endpoint(std::shared_ptr<libusb_device_handle> h, std::uint8_t address, std::uint16_t mps)
        : h_(std::move(h)), address_(address), mps_(mps) {}
    std::uint8_t address() const override { return address_; }
    std::uint16_t max_packet_size() const override { return mps_; }
    Status write(std::span<const std::uint8_t> data, Duration timeout) override {
        // libusb takes a non-const buffer for either direction, hence the copy.
        std::vector<std::uint8_t> copy(data.begin(), data.end());
        int done = 0;
        const int rc = libusb_bulk_transfer(h_.get(), address_, copy.data(), static_cast<int>(copy.size()), &done,
                                            timeout_ms(timeout));
        if (rc != 0) return std::unexpected(transfer_failure(rc));
        return {};
    }
    // Asks for up to length bytes and returns those that came: a request for 64 answered by 8
    // gives a vector of 8. Without the final resize, the zeros from the allocation would pass for
    // received data.
    Result<Bytes> read(std::size_t length, Duration timeout) override {
        Bytes buf(length);
        int done = 0;
        const int rc = libusb_bulk_transfer(h_.get(), address_, buf.data(), static_cast<int>(buf.size()), &done,
                                            timeout_ms(timeout));
        // A time-out that already moved data counts as completed.
        if (rc != 0 && !(rc == LIBUSB_ERROR_TIMEOUT && done > 0)) return std::unexpected(transfer_failure(rc));
        buf.resize(static_cast<std::size_t>(done));
        return buf;
    }
    Status clear_halt() override {
        const int rc = libusb_clear_halt(h_.get(), address_);
        if (rc != 0) return std::unexpected(layer_error(rc, "clearing the endpoint halt failed"));
        return {};
    }

private:
    std::shared_ptr<libusb_device_handle> h_;
    std::uint8_t address_;
    std::uint16_t mps_;
};

// Holds the claim on one interface, made once libusb_claim_interface has succeeded and given up in
// the destructor. The destructor body runs before h_ is dropped, so the handle is still open for
// the release.
class Interface final : public InterfaceHandle {
public:
    Interface(std::shared_ptr<libusb_device_handle> h, std::uint8_t number) : h_(std::move(h)), number_(number) {}
    ~Interface() override { libusb_release_interface(h_.get(), number_); }

    Status set_alternate_setting(std::uint8_t alt) override {
        const int rc = libusb_set_interface_alt_setting(h_.get(), number_, alt);
        if (rc == 0) {
            // Changed only on success, because open_bulk searches the setting that alt_ names. It
            // starts at 0, USB's default setting.
            alt_ = alt;
            return {};
        }
        if (rc == LIBUSB_ERROR_NO_DEVICE) return std::unexpected(Error{ErrorKind::Disconnected, 0, "device disconnected"});
        // Here the code is about the setting, so it isn't reported as a lost device the way
        // kind_of reports it for a transfer.
        if (rc == LIBUSB_ERROR_NOT_FOUND) return std::unexpected(Error{ErrorKind::Unknown, rc, "alternate setting not found"});
        return std::unexpected(Error{ErrorKind::Unknown, rc, "failed to set alternate setting"});
    }

    // Checks the request against the active configuration before an endpoint is made. If a setting
    // other than 0 is wanted, set_alternate_setting must come first, since the search covers the
    // current setting alone.
    Result<std::unique_ptr<BulkEndpoint>> open_bulk(std::uint8_t address) override {
        libusb_config_descriptor* cfg = nullptr;
        if (libusb_get_active_config_descriptor(libusb_get_device(h_.get()), &cfg) != 0 || !cfg)
            return std::unexpected(Error{ErrorKind::Disconnected, 0, "device disconnected"});
        // Frees the descriptor on every return below. found points into it and must not be kept
        // past this function.
        std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> guard(cfg,
                                                                                          libusb_free_config_descriptor);
        const libusb_endpoint_descriptor* found = nullptr;
        for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
            const auto& itf = cfg->interface[i];
            for (int a = 0; a < itf.num_altsetting && !found; ++a) {
                const auto& alt = itf.altsetting[a];
                if (alt.bInterfaceNumber != number_ || alt.bAlternateSetting != alt_) continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    if ((alt.endpoint[e].bEndpointAddress & 0x0F) == (address & 0x0F)) {
                        found = &alt.endpoint[e];
                        break;
                    }
                }
            }
        }
        if (!found)
            return std::unexpected(Error{ErrorKind::Unknown, 0, "specified endpoint does not exist on this interface"});
        if ((found->bEndpointAddress & 0x80) != (address & 0x80))
            return std::unexpected(Error{ErrorKind::Unknown, 0, "incorrect endpoint direction"});
        if ((found->bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
            return std::unexpected(Error{ErrorKind::Unknown, 0, "incorrect endpoint type"});
        // The size is masked to 11 bits, so 0x0200 gives 512. The endpoint takes a share of the
        // handle, which keeps the device open even after the Device object is gone.
        return std::unique_ptr<BulkEndpoint>(
            new Endpoint(h_, address, static_cast<std::uint16_t>(found->wMaxPacketSize & 0x7FF)));
    }

private:
    std::shared_ptr<libusb_device_handle> h_;
    std::uint8_t number_;
    std::uint8_t alt_ = 0;
};

class Device final : public DeviceHandle {
public:
    explicit Device(std::shared_ptr<libusb_device_handle> h) : h_(std::move(h)) {}

    // Looks the number up in the active configuration before claiming. A descriptor that can't be
    // read leaves present false and ends in the same "Interface not found" error.
    Result<std::shared_ptr<InterfaceHandle>> claim_interface(std::uint8_t number) override {
        libusb_config_descriptor* cfg = nullptr;
        bool present = false;
        if (libusb_get_active_config_descriptor(libusb_get_device(h_.get()), &cfg) == 0 && cfg) {
            // i is only a position in the array, so the number has to be read from the first
            // alternate setting: interface 3 need not sit at index 3.
            for (int i = 0; i < cfg->bNumInterfaces; ++i)
                if (cfg->interface[i].num_altsetting > 0 && cfg->interface[i].altsetting[0].bInterfaceNumber == number)
                    present = true;
            libusb_free_config_descriptor(cfg);
        }
        if (!present) return std::unexpected(Error{ErrorKind::Unknown, 0, "Interface not found"});
        // Let libusb take the interface from a kernel driver and give it back on release.
        libusb_set_auto_detach_kernel_driver(h_.get(), 1);
        const int rc = libusb_claim_interface(h_.get(), number);
        if (rc == 0) return std::shared_ptr<InterfaceHandle>(new Interface(h_, number));
        if (rc == LIBUSB_ERROR_BUSY)
            return std::unexpected(Error{
                ErrorKind::Unknown, rc,
                "The BEACN device's control interface is held by another program or a kernel driver: close other "
                "programs that control the device (another instance of this program, a BEACN utility) and try again"});
        if (rc == LIBUSB_ERROR_ACCESS)
            return std::unexpected(Error{ErrorKind::Unknown, rc,
                                         std::string("No permission to take the BEACN device's control interface "
                                                     "from its kernel driver: ") + kUdevHint});
        return std::unexpected(layer_error(rc, "incompatible driver is installed for this device"));
    }

private:
    std::shared_ptr<libusb_device_handle> h_;
};

// Runs stop when dropped. The empty default lets start_watch give up before stop is set, as when
// registering the callback fails.
class Watch final : public usb::Watch {
public:
    ~Watch() override { stop(); }
    std::function<void()> stop = [] {};
};

class LibusbBus final : public Bus {
public:
    LibusbBus() : ctx_(std::make_shared<LibusbContext>()) {}

    std::vector<UsbDeviceDescription> list_devices() override { return list_on(ctx_->get()); }

    // Lists the bus again and searches it for the description. All three ids must agree: if the
    // device has gone and a different model now has its bus and address, the result is
    // Disconnected rather than a handle to the wrong device.
    Result<std::unique_ptr<DeviceHandle>> open(const UsbDeviceDescription& want) override {
        if (!ctx_->get()) return std::unexpected(Error{ErrorKind::Unknown, 0, "USB access is not available (libusb failed to start)"});
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx_->get(), &list);
        if (n < 0) return std::unexpected(layer_error(static_cast<int>(n), "listing USB devices failed"));
        libusb_device* dev = nullptr;
        for (ssize_t i = 0; i < n && !dev; ++i) {
            const auto d = describe(list[i]);
            if (d.device_id == want.device_id && d.vendor_id == want.vendor_id && d.product_id == want.product_id)
                dev = list[i];
        }
        libusb_device_handle* h = nullptr;
        int rc = dev ? libusb_open(dev, &h) : LIBUSB_ERROR_NO_DEVICE;
        // Has to follow libusb_open, which takes its own reference on the device; freeing the list
        // first could leave dev dangling.
        libusb_free_device_list(list, 1);
        if (rc == LIBUSB_ERROR_ACCESS)
            return std::unexpected(Error{ErrorKind::Unknown, rc,
                                         std::string("Permission denied opening the BEACN device: ") + kUdevHint});
        if (rc == LIBUSB_ERROR_NO_DEVICE)
            return std::unexpected(Error{ErrorKind::Disconnected, 0, "device disconnected"});
        if (rc != 0) return std::unexpected(layer_error(rc, "opening the USB device failed"));
        auto ctx = ctx_;  // the context outlives every handle
        return std::unique_ptr<DeviceHandle>(
            new Device(std::shared_ptr<libusb_device_handle>(h, [ctx](libusb_device_handle* p) { libusb_close(p); })));
    }

    // Reports changes only. Devices already attached give no event: the hot-plug branch registers
    // without the enumerate flag, and the polling branch takes its first list as known. They have
    // to come from list_devices. Both branches put their clean-up in stop and share a WatchState,
    // which the thread and stop keep alive.
    Result<std::unique_ptr<usb::Watch>> start_watch(Sender<WatchEvent> sink) override {
        if (!ctx_->get()) return std::unexpected(Error{ErrorKind::Unknown, 0, "libusb failed to start"});
        auto state = std::make_shared<WatchState>();
        state->sink = std::move(sink);
        state->ctx = ctx_;
        auto w = std::make_unique<Watch>();
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            // The callback gets a bare pointer to state, so state must live until the callback is
            // deregistered; the copy held by w->stop sees to that.
            const int rc = libusb_hotplug_register_callback(
                ctx_->get(),
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                &WatchState::callback, state.get(), &state->handle);
            if (rc != LIBUSB_SUCCESS) return std::unexpected(layer_error(rc, "failed to initialize hotplug notifications"));
            state->thread = start_library_thread("beacn-usb-event", [state] {
                // Hot-plug events, transfers and their time-outs all wake the library's
                // poll, and so does the stop: the time-out only bounds a wake-up lost.
                timeval tv{60, 0};
                while (!state->stopping.load()) libusb_handle_events_timeout_completed(state->ctx->get(), &tv, nullptr);
            });
            // The order matters. The flag is set before the wake-ups, so the loop finds it when it
            // wakes, and the join comes before the sink is dropped, so the event thread can't send
            // into an empty sink. stop must not run on that thread, which would then join itself.
            w->stop = [state] {
                state->stopping.store(true);
                libusb_hotplug_deregister_callback(state->ctx->get(), state->handle);  // wakes the event loop
                libusb_interrupt_event_handler(state->ctx->get());
                if (state->thread.joinable()) state->thread.join();
                state->sink.reset();
            };
        } else {
            log(LogLevel::Debug, kUsbTarget, "hot-plug notifications unavailable, polling the device list");
            state->thread = start_library_thread("beacn-usb-poll", [state] {
                auto list_devices = [&] { return list_on(state->ctx->get()); };
                auto known = list_devices();
                while (!state->stopping.load()) {
                    // The one-second wait is cut into 100 ms steps so that stop, which joins this
                    // thread, isn't held up for the full second.
                    for (int i = 0; i < 10 && !state->stopping.load(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    auto now = list_devices();
                    auto same = [](const UsbDeviceDescription& a, const UsbDeviceDescription& b) {
                        return a.device_id == b.device_id;
                    };
                    // Departures go out before arrivals. A device replugged between two lists
                    // returns under a new address: known {261} and now {262} send Detached 261,
                    // then Attached 262.
                    for (const auto& d : known)
                        if (std::none_of(now.begin(), now.end(), [&](const auto& x) { return same(x, d); }))
                            state->sink.try_send(Detached{d.device_id});
                    for (const auto& d : now)
                        if (std::none_of(known.begin(), known.end(), [&](const auto& x) { return same(x, d); }))
                            state->sink.try_send(Attached{d});
                    known = std::move(now);
                }
            });
            // No wake-up call is needed here, as the poll loop tests the flag between its short
            // sleeps.
            w->stop = [state] {
                state->stopping.store(true);
                if (state->thread.joinable()) state->thread.join();
                state->sink.reset();
            };
        }
        return std::unique_ptr<usb::Watch>(std::move(w));
    }

private:
    // State shared by the callback, the thread and stop. ctx keeps libusb running until the watch
    // is done, even if the bus goes first; stopping is atomic because one thread sets it while
    // another reads it.
    struct WatchState {
        Sender<WatchEvent> sink;
        std::shared_ptr<LibusbContext> ctx;
        libusb_hotplug_callback_handle handle = 0;
        std::thread thread;
        std::atomic<bool> stopping{false};

        // For a device that has left, describe still works, as libusb keeps its descriptor, bus
        // and address in memory. Detached therefore carries the same id as the arrival did.
        static int LIBUSB_CALL callback(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user) {
            auto* self = static_cast<WatchState*>(user);
            const auto d = describe(dev);
            if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
                self->sink.try_send(Attached{d});
            } else {
                self->sink.try_send(Detached{d.device_id});
            }
            // 0 keeps the callback registered; returning 1 would make libusb remove it after this
            // event.
            return 0;
        }
    };

    std::shared_ptr<LibusbContext> ctx_;
};

}  // namespace

// Each call makes a bus with its own context. A failed libusb start isn't reported here but by the
// bus: an empty list, or an error from open and start_watch.
std::shared_ptr<Bus> make_libusb_bus() { return std::make_shared<LibusbBus>(); }

}  // namespace beacn::usb
