#pragma once
// The system default microphone: makes a chosen capture endpoint the default of all
// three roles, remembers in system-defaults.json the defaults from before the first
// change (the user's originals) and the microphone chosen, and reports the current
// defaults beside the product's virtual microphone and the BEACN Mic.
//
// Every writer of system-defaults.json (this module, the audio set-up, the watchdog, the
// uninstaller) changes it through update_system_defaults, under one process-wide lock,
// so a read-change-write of one never loses another's change.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/record_members.hpp"
#include "shell/command_entry.hpp"

namespace bnk::platform {
class AudioSystem;
class DeviceEnumerator;
class Platform;
enum class Role : std::uint32_t;
}  // namespace bnk::platform
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::defaultmic {

inline constexpr std::string_view kDefaultMicLog = "brannock_lib::defaultmic";

struct Endpoint {
    std::string id;
    std::string name;
    bool operator==(const Endpoint&) const = default;
};

struct ChosenMic {
    std::string target;  // exactly as given
    std::string id;
    std::string name;
    std::string chosenAt;
    bool operator==(const ChosenMic&) const = default;
};

struct Originals {
    std::string recordedAt;
    std::optional<Endpoint> console;
    std::optional<Endpoint> multimedia;
    std::optional<Endpoint> communications;
    bool operator==(const Originals&) const = default;
};

struct SystemDefaults {
    std::optional<ChosenMic> chosen;
    std::optional<Originals> originals;
    bool operator==(const SystemDefaults&) const = default;
};

// system-defaults.json's name and top-level members, for the start-up check of the files.
settings::RecordFile system_defaults_record_file();

struct DefaultMicStatus {
    std::optional<Endpoint> console;
    std::optional<Endpoint> multimedia;
    std::optional<Endpoint> communications;
    std::optional<Endpoint> brannock;
    std::optional<Endpoint> beacn;
    bool isBrannock = false;
    bool operator==(const DefaultMicStatus&) const = default;
};

// ---- system-defaults.json ----

Result<SystemDefaults> read_system_defaults(const nlohmann::json& value);
std::string serialize_system_defaults(const SystemDefaults& d);
// The file in the application-data folder, or "no application data folder".
Result<std::filesystem::path> system_defaults_path();
// Never fails: no folder or no readable file gives both parts null; an entry that does
// not read is null and the rest of the file is kept, down to each recorded original.
SystemDefaults lenient_load_system_defaults();
SystemDefaults lenient_load_system_defaults(const std::filesystem::path& path);
// Loads, lets `change` edit the record and writes it back, all under the file's lock.
// Errors: "no application data folder", "Could not create|write|replace ...".
Status update_system_defaults(const std::function<void(SystemDefaults&)>& change);

// ---- endpoints and status ----

// "Could not open the audio device enumerator: ...".
Result<std::shared_ptr<platform::DeviceEnumerator>> open_device_enumerator(platform::AudioSystem& audio);
std::optional<Endpoint> default_capture_endpoint_id(platform::DeviceEnumerator& en, platform::Role role,
                                                    const std::vector<Endpoint>& captures);
// The product's virtual microphone (own driver, else the VB-Audio cable; only the cable
// while the anti-cheat safe mode is engaged).
std::optional<Endpoint> find_capture_endpoint_by_names(const std::vector<Endpoint>& captures);
// Exact id or name (after trimming), else the first name starting with the text in any
// case; a blank text finds nothing.
std::optional<Endpoint> find_endpoint_by_name(const std::vector<Endpoint>& captures, std::string_view text);

Result<DefaultMicStatus> default_mic_status(platform::AudioSystem& audio);
Result<DefaultMicStatus> set_default_mic(platform::AudioSystem& audio, std::string_view target);
// The same with the record kept in `file` (none: no application data folder, so the change
// is made and nothing is recorded).
Result<DefaultMicStatus> set_default_mic(platform::AudioSystem& audio, std::string_view target,
                                         const std::optional<std::filesystem::path>& file);

std::string default_mic_status_json(const DefaultMicStatus& s);
nlohmann::json serialize_default_mic_state(const DefaultMicStatus& s);

// ---- the module ----

// What the commands reach: the machine's audio.
struct DefaultMicModule {
    std::shared_ptr<platform::Platform> platform;
};
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);

void defaultmic_get(shell::App& app, shell::InvokeRequest&& req);
void defaultmic_set(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"defaultmic_get", defaultmic_get},
    {"defaultmic_set", defaultmic_set},
};

}  // namespace bnk::defaultmic

template <>
struct bnk::settings::JsonRecord<bnk::defaultmic::Originals> {
    static bnk::defaultmic::Originals defaults() { return {}; }
    static nlohmann::json to_value(const bnk::defaultmic::Originals& o);
    static Result<bnk::defaultmic::Originals> read_value(const nlohmann::json& v);
};

template <>
struct bnk::settings::JsonRecord<bnk::defaultmic::SystemDefaults> {
    static bnk::defaultmic::SystemDefaults defaults() { return {}; }
    static nlohmann::json to_value(const bnk::defaultmic::SystemDefaults& d);
    static Result<bnk::defaultmic::SystemDefaults> read_value(const nlohmann::json& v) {
        return bnk::defaultmic::read_system_defaults(v);
    }
};
