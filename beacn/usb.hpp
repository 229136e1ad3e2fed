#pragma once
// The USB access layer as the library sees it: listing, opening, claiming an
// interface, choosing an alternate setting, bulk endpoints with timed transfers
// and halt clearing, and a watch for attached and detached devices.
// Two implementations: libusb (real devices) and the simulated bus (tests).
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "beacn/channel.hpp"
#include "beacn/timers.hpp"
#include "beacn/types.hpp"

namespace beacn::usb {

using Bytes = std::vector<std::uint8_t>;

class BulkEndpoint {
public:
    virtual ~BulkEndpoint() = default;
    virtual std::uint8_t address() const = 0;
    // The low 11 bits of the descriptor's maximum packet size.
    virtual std::uint16_t max_packet_size() const = 0;
    // One transfer under a time-out. A transfer that has not completed by then is
    // cancelled and fails with ErrorKind::Cancelled (unless it completed meanwhile).
    virtual Status write(std::span<const std::uint8_t> data, Duration timeout) = 0;
    virtual Result<Bytes> read(std::size_t length, Duration timeout) = 0;
    virtual Status clear_halt() = 0;
};

class InterfaceHandle {
public:
    virtual ~InterfaceHandle() = default;
    virtual Status set_alternate_setting(std::uint8_t alt) = 0;
    // Opens a bulk endpoint; address bit 7 gives the direction (set: IN).
    virtual Result<std::unique_ptr<BulkEndpoint>> open_bulk(std::uint8_t address) = 0;
};

class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    virtual Result<std::shared_ptr<InterfaceHandle>> claim_interface(std::uint8_t number) = 0;
};

struct Attached {
    UsbDeviceDescription device;
};
struct Detached {
    std::uint32_t device_id = 0;
};
using WatchEvent = std::variant<Attached, Detached>;

// Keeps a hot-plug watch running; dropping it stops the watch.
class Watch {
public:
    virtual ~Watch() = default;
};

class Bus {
public:
    virtual ~Bus() = default;
    // Every device present, in the layer's order. Never fails: a listing that
    // cannot be made yields fewer devices or none.
    virtual std::vector<UsbDeviceDescription> list_devices() = 0;
    virtual Result<std::unique_ptr<DeviceHandle>> open(const UsbDeviceDescription& d) = 0;
    // Starts delivering attach/detach events into `sink`. The stream ends when the
    // layer drops its sender.
    virtual Result<std::unique_ptr<Watch>> start_watch(Sender<WatchEvent> sink) = 0;
};

// The libusb implementation (hot-plug events where libusb offers them, else polling).
std::shared_ptr<Bus> make_libusb_bus();

}  // namespace beacn::usb
