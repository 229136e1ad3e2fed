#pragma once
// USB diagnostics of the microphone's control interface and the driver repair helper.
// The repair registers the interface GUID that the Windows USB layer needs; the
// facility below stands in for the system's device lists, registry, elevation and
// restart tool. On Linux the driver steps do not apply: access is a udev rule.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace bnk::device {

struct DeviceManager;

inline constexpr std::string_view kRepairTarget = "brannock_lib::device::repair";
inline constexpr std::string_view kControlInterfacePrefix = "USB\\VID_33AE&PID_8001&MI_03\\";
inline constexpr std::string_view kInterfaceGuid = "{8F6B1E2A-6C0D-4C41-9A0B-2D5E7F3A1C90}";
inline constexpr std::string_view kRepairResultFile = "repair-result.json";
// What the repair says on Linux; it names the installed copy of the udev document.
std::string linux_repair_text();
inline constexpr std::string_view kUdevDocument = "UDEV.md";

struct MicInterfaceInstance {
    std::string instanceId;
    bool present = false;
    bool started = false;
    std::optional<std::uint32_t> problem;
    bool guidPresent = false;
    std::vector<std::string> guids;
    std::string registryKey;
    // Linux: the kernel driver bound to the interface ("usbfs" while a program holds it).
    std::optional<std::string> driver;
};

struct RepairReport {
    bool ok = false;
    std::string message;
    std::vector<std::string> instances;
    std::vector<std::string> log;
    std::string at;
};
std::string repair_report_json(const RepairReport& r, bool pretty);
Result<RepairReport> parse_repair_report(std::string_view text);

// The outcome of one restart command run as a child process.
struct CommandRun {
    bool started = false;
    std::string start_error;
    int exit_code = 0;
    std::string output;
};

// How the elevated start of the helper went.
struct ElevatedRun {
    enum class Outcome { Finished, NoExecutable, Cancelled, Failed, NoHandle } outcome = Outcome::Finished;
    std::string error;  // NoExecutable, Failed
    int exit_code = 0;  // Finished
};

class DriverFacility {
public:
    virtual ~DriverFacility() = default;
    // False where driver binding is no concern of the program (Linux).
    virtual bool applies() const = 0;
    virtual Result<std::vector<MicInterfaceInstance>> list_mic_interface_instances() = 0;
    virtual bool is_process_elevated() = 0;
    // Opens the instance's key for setting values: the system's error code on failure.
    virtual std::optional<std::uint32_t> open_key_for_write(const std::string& instance_id) = 0;
    // Sets DeviceInterfaceGUIDs to the interface GUID: the system's error code on failure.
    virtual std::optional<std::uint32_t> write_interface_guid(const std::string& instance_id) = 0;
    virtual CommandRun run_restart(const std::string& instance_id) = 0;
    // The re-enumeration fallback: none when the node cannot be located, else its CR code.
    virtual std::optional<std::uint32_t> reenumerate(const std::string& instance_id) = 0;
    // Starts this program elevated with "--repair-mic" and waits for it.
    virtual ElevatedRun run_elevated_helper() = 0;
};

// The facility that reports the steps do not apply, and lists the BEACN devices on USB
// with their bound driver from `sysfs` (normally /sys/bus/usb/devices).
std::shared_ptr<DriverFacility> make_linux_driver_facility(std::filesystem::path sysfs = "/sys/bus/usb/devices");

// The simulated machine's stand-in: instances, registry values, elevation and the
// restart tool are scripted; what the repair does is recorded.
class SimDriverFacility final : public DriverFacility {
public:
    struct Instance {
        std::string id;
        bool present = true;
        bool started = true;
        std::optional<std::uint32_t> problem;
        std::vector<std::string> guids;
        bool has_key = true;  // the "Device Parameters" key exists
    };

    std::mutex mutex;
    std::vector<Instance> instances;
    std::optional<std::string> list_error;
    bool main_elevated = false;    // the program itself
    bool helper_elevated = true;   // the helper started through the prompt
    bool prompt_declined = false;
    std::optional<std::string> start_error;
    bool no_handle = false;
    int restart_exit = 0;
    std::optional<int> helper_exit_override;  // a helper that ends without its report
    std::vector<std::string> recorded;          // "runas ...", "pnputil ..."

    bool applies() const override { return true; }
    Result<std::vector<MicInterfaceInstance>> list_mic_interface_instances() override;
    bool is_process_elevated() override;
    std::optional<std::uint32_t> open_key_for_write(const std::string& instance_id) override;
    std::optional<std::uint32_t> write_interface_guid(const std::string& instance_id) override;
    CommandRun run_restart(const std::string& instance_id) override;
    std::optional<std::uint32_t> reenumerate(const std::string& instance_id) override;
    ElevatedRun run_elevated_helper() override;

private:
    bool in_helper_ = false;
};

// ---- the two commands' work and the helper mode ----

struct Holder {
    std::uint32_t pid = 0;
    std::string exe;
};

struct DiagnosticsInputs {
    bool connected = false;
    std::string serial;
    std::string open_result;
    std::vector<Holder> holders;
    std::string exe_path;
};
// The DeviceDiagnostics answer as compact JSON.
std::string device_diagnostics_json(DriverFacility& facility, const DiagnosticsInputs& in);

// The device_repair sequence: the report, or one of its error texts.
Result<RepairReport> device_repair(DriverFacility& facility);

// The elevated mode; returns the exit code (0 repaired, 1 failed, 2 not elevated, 3 nothing).
int run_repair_mic_helper(DriverFacility& facility);
// Writes repair-result.json into the application-data folder; failures are ignored.
void write_repair_result(const RepairReport& r);

}  // namespace bnk::device
