#pragma once
// The record of the audio set-up page: the four check rows, the pickers' lists, the
// virtual microphone and speakers, the naming state, what follows the headphones, the
// levels, a summary, notes and the last error; with its compact text and value writers.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

#include "platform/device_names.hpp"

namespace bnk::audiosetup {

struct SetupCheck {
    std::string label;
    bool ok = false;
};

struct SetupFix {
    std::string action;
    std::string label;
};

struct SetupRow {
    std::string status;
    std::string title;
    std::string what;
    std::string detail;
    std::vector<SetupCheck> checks;
    std::optional<SetupFix> fix;
};

struct ListenStatus {
    std::string id;
    std::string name;
    std::string label;
    bool present = false;
};

struct DeviceRef {
    std::string id;
    std::string name;
    std::string label;
};

struct VirtualMicStatus {
    bool exists = false;
    std::optional<std::string> via;
    bool named = false;
    bool isDefault = false;
    std::optional<DeviceRef> device;
};

struct VirtualSpeakersStatus {
    bool installed = false;
    std::optional<std::string> via;
    bool named = false;
    bool on = false;
    bool running = false;
    bool isDefault = false;
    bool makeDefault = false;
    std::optional<DeviceRef> device;
};

struct NamedEndpoint {
    std::string id;
    std::string original;
    std::string ours;
};

struct NamesStatus {
    std::vector<platform::Rename> pending;
    std::vector<NamedEndpoint> named;
    bool canRestore = false;
    bool resetByUpdate = false;
    bool driver = false;
};

struct FollowRow {
    std::string feature;
    std::string label;
    std::string what;
    bool follows = true;
    std::optional<std::string> device;
    std::optional<std::string> deviceLabel;
};

struct SetupLevels {
    std::optional<float> mic;
    std::optional<float> bnkMic;
};

// Whether a voice reached the microphone and Brannock Mic in the last seconds, and whether
// the microphone reached full scale (clipped) then: the one answer the rows, their checks
// and the pages give.
struct SetupHeard {
    bool mic = false;
    bool bnkMic = false;
    bool micClipping = false;
};

struct AudioSetupState {
    SetupRow mic, headphones, bnkMic, bnkSpeakers;  // the rows, in the page's order
    std::vector<platform::SetupDevice> mics;
    std::vector<platform::SetupDevice> outputs;
    std::optional<std::string> micDevice;
    bool micChainRunning = false;
    std::optional<ListenStatus> listen;
    bool alsoDefault = false;
    std::optional<DeviceRef> windowsDefaultOutput;
    VirtualMicStatus bnkMicStatus;
    VirtualSpeakersStatus speakers;
    NamesStatus names;
    std::vector<FollowRow> follow;
    SetupLevels levels;
    SetupHeard heard;
    std::vector<std::string> summary;
    std::string vbCableUrl;
    std::vector<std::string> notes;
    std::optional<std::string> error;

    std::string to_json_compact() const;
    nlohmann::json serialize() const;
};

// "audiosetup:level" payload: {"mic", "bnkMic"}.
std::string setup_levels_json(const SetupLevels& levels);

}  // namespace bnk::audiosetup
