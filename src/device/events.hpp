#pragma once
// How the device thread tells the front-end about the microphone: "device:state",
// "device:presence" and "device:restore-available". A failed emission is logged and
// dropped; the published state already holds what a reader needs.
#include <memory>
#include <string>

#include "device/manager.hpp"

namespace bnk::device {

struct DevicePresence {
    bool connected = false;
    std::string serial;
};
std::string presence_json(const DevicePresence& p);

class DeviceEventSink {
public:
    virtual ~DeviceEventSink() = default;
    virtual void emit_state(const MicState& s) = 0;
    virtual void emit_presence(const DevicePresence& p) = 0;
    virtual void emit_restore_available(const RestoreOffer& o) = 0;
};

// The sink over the shell's event facility.
std::unique_ptr<DeviceEventSink> make_app_event_sink(std::weak_ptr<shell::App> app);

}  // namespace bnk::device
