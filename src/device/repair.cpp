/*
 * Finds the mic's control interface, reports its state and, where driver steps apply, registers a
 * missing interface GUID and restarts the device. The work goes through DriverFacility,
 * implemented here by a simulated machine and a Linux sysfs reader. device_repair deletes the old
 * result file, starts the elevated helper and reads the file it leaves. run_repair_mic_helper is
 * the other side: it lists, writes, restarts and stores its report through write_repair_result.
 * The file and the exit code carry the outcome back, so both sides must agree on their meaning.
 */
#include "device/repair.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "log/log.hpp"
#include "device/files.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/install_layout.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::device {

namespace fs = std::filesystem;

namespace {

// Gives the key without its hive, so callers put "HKLM\" in front for display. An id "USB\A\1"
// gives "SYSTEM\CurrentControlSet\Enum\USB\A\1\Device Parameters".
std::string registry_key(std::string_view id) {
    return "SYSTEM\\CurrentControlSet\\Enum\\" + std::string(id) + "\\Device Parameters";
}

// Changes ASCII letters only and does not depend on the locale; other bytes pass through as they
// are.
std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Both sides are upper-cased, so the case in which an instance id is spelled does not matter.
bool is_control_interface(std::string_view id) { return upper(id).starts_with(upper(kControlInterfacePrefix)); }

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    // Text of nothing but white space ends here; going on with npos would make substr throw.
    if (b == std::string_view::npos) return {};
    // The + 1 keeps the last character: for " ok\n" the first kept index is 1 and the last is 2,
    // so the length is 2.
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

}  // namespace

// The helper's report (repair-result.json) and the command's answer.
const json::RecordDesc<RepairReport>& record_descriptor(std::type_identity<RepairReport>) {
    using json::field;
    using json::Presence;
    // Every field is required, so a result file that lacks one does not parse and device_repair
    // falls back to the exit code.
    static const json::FieldDesc<RepairReport> f[] = {
        field<&RepairReport::ok>("ok", Presence::Required),
        field<&RepairReport::message>("message", Presence::Required),
        field<&RepairReport::instances>("instances", Presence::Required),
        field<&RepairReport::log>("log", Presence::Required),
        field<&RepairReport::at>("at", Presence::Required),
    };
    // Static because the function returns a reference to it. The count in the second text is
    // written by hand and has to follow the field list above.
    static const json::RecordDesc<RepairReport> d{"struct RepairReport", "struct RepairReport with 5 elements",
                                                  [] { return RepairReport{}; }, f};
    return d;
}

std::string repair_report_json(const RepairReport& r, bool pretty) {
    return json::record_text(r, pretty ? json::Layout::Pretty : json::Layout::Compact);
}

// Turns the reader's error into plain text, so callers need not know the JSON error type.
Result<RepairReport> parse_repair_report(std::string_view text) {
    auto r = json::read_text_document<RepairReport>(text,
                                                    [](json::TextReader& t) { return json::Codec<RepairReport>::text(t); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// ---- the simulated facility -------------------------------------------------------------------

Result<std::vector<MicInterfaceInstance>> SimDriverFacility::list_mic_interface_instances() {
    std::lock_guard g(mutex);
    if (list_error) return fail(*list_error);
    std::vector<MicInterfaceInstance> out;
    for (const auto& i : instances) {
        // Other simulated devices may share the list; they are left out here, but the methods that
        // take an id still find them.
        if (!is_control_interface(i.id)) continue;
        MicInterfaceInstance m;
        m.instanceId = i.id;
        m.present = i.present;
        // An absent device is never shown as started and never carries a problem code, whatever
        // the simulated entry says.
        m.started = i.present && i.started;
        m.problem = i.present ? i.problem : std::nullopt;
        // Without a registry key there is nowhere for GUIDs to be stored, so the list is empty and
        // guidPresent becomes false, which makes the helper select this instance.
        m.guids = i.has_key ? i.guids : std::vector<std::string>{};
        m.guidPresent = !m.guids.empty();
        m.registryKey = "HKLM\\" + registry_key(i.id);
        out.push_back(std::move(m));
    }
    return out;
}

bool SimDriverFacility::is_process_elevated() {
    std::lock_guard g(mutex);
    // One object plays both processes: in_helper_ is set while run_elevated_helper runs the
    // helper, and it decides whose elevation is answered.
    return in_helper_ ? helper_elevated : main_elevated;
}

// An empty optional means success and a value is the error code. write_interface_guid follows the
// same convention; reenumerate does not.
std::optional<std::uint32_t> SimDriverFacility::open_key_for_write(const std::string& id) {
    std::lock_guard g(mutex);
    for (const auto& i : instances)
        if (i.id == id) return i.has_key ? std::nullopt : std::optional<std::uint32_t>(2);
    return 2;
}

// Does not look at has_key itself: the helper calls open_key_for_write first and stops if that
// fails.
std::optional<std::uint32_t> SimDriverFacility::write_interface_guid(const std::string& id) {
    std::lock_guard g(mutex);
    for (auto& i : instances) {
        if (i.id != id) continue;
        // Replaces the whole list, so a second write leaves one GUID and not a duplicate.
        i.guids = {std::string(kInterfaceGuid)};
        recorded.push_back("set DeviceInterfaceGUIDs " + id);
        return std::nullopt;
    }
    return 2;
}

// The command always starts here, and restart_exit picks between success and a failing exit code.
// The id is not checked against the instances.
CommandRun SimDriverFacility::run_restart(const std::string& id) {
    std::lock_guard g(mutex);
    recorded.push_back("pnputil /restart-device " + id);
    CommandRun r;
    r.started = true;
    r.exit_code = restart_exit;
    r.output = restart_exit == 0 ? "Restarted device: " + id : "Failed to restart device: " + id;
    return r;
}

// Here a value is the result of the call, with 0 for a known id, and an empty optional means the
// device was not found.
std::optional<std::uint32_t> SimDriverFacility::reenumerate(const std::string& id) {
    std::lock_guard g(mutex);
    recorded.push_back("reenumerate " + id);
    for (const auto& i : instances)
        if (i.id == id) return 0u;
    return std::nullopt;
}

// The three early outcomes are tested in order, so a declined prompt wins over a start error, and
// that over a missing handle. None of them runs the helper.
ElevatedRun SimDriverFacility::run_elevated_helper() {
    // When an exit code is set in advance the helper is skipped and writes no report, which
    // exercises the path in device_repair that has only the code to go by.
    std::optional<int> override_exit;
    {
        // The lock covers this block only. The helper calls back into methods that take the same
        // mutex, so holding it across the run would block them.
        std::lock_guard g(mutex);
        recorded.push_back("runas --repair-mic");
        if (prompt_declined) return {ElevatedRun::Outcome::Cancelled, {}, 0};
        if (start_error) return {ElevatedRun::Outcome::Failed, *start_error, 0};
        if (no_handle) return {ElevatedRun::Outcome::NoHandle, {}, 0};
        override_exit = helper_exit_override;
        in_helper_ = true;
    }
    // The simulated machine runs the helper in this process: the registry it changes
    // is this machine's.
    int code = override_exit ? *override_exit : run_repair_mic_helper(*this);
    std::lock_guard g(mutex);
    // Reset after the helper returns, so later elevation queries answer for the main process
    // again.
    in_helper_ = false;
    return {ElevatedRun::Outcome::Finished, {}, code};
}

// ---- the Linux facility ------------------------------------------------------------------------

namespace {

// Gives nothing for a file that is missing, unreadable or empty, so a comparison with an expected
// value simply fails.
std::optional<std::string> read_line(const fs::path& p) {
    std::ifstream in(p);
    std::string s;
    if (!in || !std::getline(in, s)) return std::nullopt;
    return trim(s);
}

// Reads devices from a sysfs directory given by the caller, which lets it run on any directory
// tree of the same shape.
class LinuxDriverFacility final : public DriverFacility {
public:
    explicit LinuxDriverFacility(fs::path sysfs) : sysfs_(std::move(sysfs)) {}

    // This answer makes device_repair and the helper return early with the Linux text and keeps
    // needsRepair false. The registry and restart methods below therefore just report that they
    // cannot work.
    bool applies() const override { return false; }

    Result<std::vector<MicInterfaceInstance>> list_mic_interface_instances() override {
        std::error_code ec;
        fs::directory_iterator it(sysfs_, ec);
        if (ec) return fail("could not list " + settings::path_text(sysfs_) + ": " + ec.message());
        std::vector<std::string> names;
        // An error in the middle of the walk ends it, and the names read so far are still used;
        // only a failure to open the directory is returned as an error.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            names.push_back(it->path().filename().string());
        }
        // Directory order is unspecified; sorting makes the output repeatable.
        std::sort(names.begin(), names.end());
        std::vector<MicInterfaceInstance> out;
        for (const auto& dev : names) {
            // Names with a colon are interfaces, such as "1-2:1.3" of device "1-2". They are
            // looked up below through their device and must not be listed as devices themselves.
            if (dev.find(':') != std::string::npos) continue;
            // A directory without a readable idVendor gives an empty optional, which is unequal to
            // the text and so is skipped too.
            if (read_line(sysfs_ / dev / "idVendor") != "33ae") continue;
            const std::string product = upper(read_line(sysfs_ / dev / "idProduct").value_or("0000"));
            // The control interface (number 3) when the device has one, else the device.
            std::optional<std::string> control;
            for (const auto& n : names)
                if (n.starts_with(dev + ":") && read_line(sysfs_ / n / "bInterfaceNumber") == "03") control = n;
            MicInterfaceInstance m;
            // Builds an id in the Windows form: product "00ab" on port "1-2" with a control
            // interface becomes "USB\VID_33AE&PID_00AB&MI_03\1-2". Without that interface the
            // "&MI_03" part is missing.
            m.instanceId = "USB\\VID_33AE&PID_" + product + (control ? "&MI_03\\" : "\\") + dev;
            m.present = true;
            const fs::path node = sysfs_ / (control ? *control : dev);
            m.registryKey = node.string();
            std::error_code lec;
            // The last part of the link target is the driver's name. With no link no driver is
            // bound, and the instance counts as not started.
            const auto target = fs::read_symlink(node / "driver", lec);
            if (!lec) m.driver = target.filename().string();
            m.started = m.driver.has_value();
            out.push_back(std::move(m));
        }
        return out;
    }

    bool is_process_elevated() override { return ::geteuid() == 0; }
    std::optional<std::uint32_t> open_key_for_write(const std::string&) override { return 2; }
    std::optional<std::uint32_t> write_interface_guid(const std::string&) override { return 2; }
    CommandRun run_restart(const std::string&) override { return {false, "not available on Linux", 0, {}}; }
    std::optional<std::uint32_t> reenumerate(const std::string&) override { return std::nullopt; }
    ElevatedRun run_elevated_helper() override { return {ElevatedRun::Outcome::Failed, linux_repair_text(), 0}; }

private:
    fs::path sysfs_;
};

}  // namespace

namespace {
// What gives a user access to the mic on Linux, as --help points at it.
std::string udev_rule_text() {
    // The vendor id in the rule is the one the sysfs listing looks for, so the two change
    // together. The uaccess tag takes effect only from a rules file that sorts before systemd's
    // seat rules, so the 70 in the name matters.
    return "install the udev rule for BEACN devices (vendor 0x33AE) described in " +
           (platform::install_layout().docs() / kUdevDocument).string() +
           ": put the line SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"33ae\", MODE=\"0660\", TAG+=\"uaccess\" in "
           "/etc/udev/rules.d/70-beacn.rules, run \"sudo udevadm control --reload-rules\" and \"sudo udevadm "
           "trigger\", then unplug the mic and plug it in again";
}
}  // namespace

std::string linux_repair_text() {
    return "driver repair does not apply on Linux: the BEACN Mic needs no driver change here. If Brannock cannot "
           "open it, " +
           udev_rule_text();
}

std::shared_ptr<DriverFacility> make_linux_driver_facility(fs::path sysfs) {
    return std::make_shared<LinuxDriverFacility>(std::move(sysfs));
}

// ---- the commands' work ------------------------------------------------------------------------

std::string device_diagnostics_json(DriverFacility& facility, const DiagnosticsInputs& in) {
    // A failed listing does not fail the diagnostics: the instances come out empty, micOnUsb and
    // needsRepair are false, and the "error" field at the end tells this apart from a mic that is
    // not there.
    auto listed = facility.list_mic_interface_instances();
    const std::vector<MicInterfaceInstance> instances = listed ? *listed : std::vector<MicInterfaceInstance>{};
    bool on_usb = false, needs = false;
    for (const auto& i : instances) {
        on_usb = on_usb || i.present;
        // Only a present instance counts. An absent one without the GUID does not raise
        // needsRepair, though the helper would still write its key.
        needs = needs || (i.present && !i.guidPresent);
    }
    json::Writer w(json::Layout::Compact, 1024);
    w.begin_object();
    w.key("instances").begin_array();
    for (const auto& i : instances) {
        w.begin_object();
        w.key("instanceId").str(i.instanceId);
        w.key("present").boolean(i.present);
        w.key("started").boolean(i.started);
        w.key("problem");
        if (i.problem) w.u64(*i.problem);
        else w.null();
        w.key("guidPresent").boolean(i.guidPresent);
        w.key("guids").begin_array();
        for (const auto& g : i.guids) w.str(g);
        w.end_array();
        w.key("registryKey").str(i.registryKey);
        // Left out altogether when unknown, unlike "problem", which is written as null.
        if (i.driver) w.key("driver").str(*i.driver);
        w.end_object();
    }
    w.end_array();
    w.key("micOnUsb").boolean(on_usb);
    // Where the driver steps do not apply there is nothing to repair.
    w.key("needsRepair").boolean(facility.applies() && needs);
    w.key("connected").boolean(in.connected);
    w.key("serial").str(in.serial);
    w.key("openResult").str(in.open_result);
    w.key("holders").begin_array();
    for (const auto& h : in.holders) {
        w.begin_object();
        w.key("pid").u64(h.pid);
        w.key("exe").str(h.exe);
        w.end_object();
    }
    w.end_array();
    w.key("elevated").boolean(facility.is_process_elevated());
    w.key("exePath").str(in.exe_path);
    w.key("error");
    if (listed) w.null();
    else w.str(listed.error());
    w.end_object();
    return w.take();
}

Result<RepairReport> device_repair(DriverFacility& facility) {
    if (!facility.applies()) return RepairReport{false, linux_repair_text(), {}, {}, utc_now_text()};
    auto dir = settings::app_data_dir();
    // The old report has to go before the helper starts; otherwise a helper that dies without
    // writing would have the previous run's result shown as its own.
    if (dir) {
        std::error_code ec;
        fs::remove(*dir / kRepairResultFile, ec);
    }
    const ElevatedRun run = facility.run_elevated_helper();
    switch (run.outcome) {
        case ElevatedRun::Outcome::NoExecutable: return fail("could not find our own executable: " + run.error);
        case ElevatedRun::Outcome::Cancelled: return fail("the administrator prompt was cancelled; nothing was changed");
        case ElevatedRun::Outcome::Failed: return fail("could not start the elevated repair helper: " + run.error);
        case ElevatedRun::Outcome::NoHandle: return fail("the repair helper started but gave no process handle");
        case ElevatedRun::Outcome::Finished: break;
    }
    const int code = run.exit_code;
    const std::string left_none = "the repair helper exited with code " + std::to_string(code) + " and left no report";
    // These are the helper's codes for work done (0) and nothing to do (3); 1 and 2 are its
    // failures. The code decides only when there is no usable report.
    const bool ok_code = code == 0 || code == 3;
    std::optional<RepairReport> parsed;
    if (dir) {
        if (auto text = settings::read_utf8_file(*dir / kRepairResultFile)) {
            if (auto r = parse_repair_report(*text)) parsed = std::move(*r);
        }
    }
    // An unreadable or malformed file is treated like a missing one. The time stays empty because
    // no report gave one.
    if (!parsed) return RepairReport{ok_code, left_none, {}, {}, ""};
    // A report without a message cannot explain itself, so the exit code supplies both text and
    // verdict; its instances, log and time are kept.
    if (parsed->message.empty()) {
        parsed->message = left_none;
        parsed->ok = ok_code;
    }
    return std::move(*parsed);
}

// Failures here are silent by design of the signature: the caller gets no result, and
// device_repair then sees no new file and judges by the exit code.
void write_repair_result(const RepairReport& r) {
    auto dir = settings::app_data_dir();
    if (!dir) return;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    // The elevated copy writes into the user's folder: a link planted at either name
    // must not redirect the write, so the temporary file is made new, never followed.
    const fs::path file = *dir / kRepairResultFile;
    const fs::path tmp = settings::temp_sibling(file);
    // Clears a leftover from an interrupted run, since O_EXCL refuses any name that already
    // exists.
    fs::remove(tmp, ec);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = repair_report_json(r, true);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from what is done. An interrupted
    // call is tried again; any other error or a zero count leaves done short.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed before the rename, so the final name is given only to a complete file.
    // On any failure the temporary file is removed.
    const bool whole = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    // rename replaces a link at the final name instead of writing through it.
    if (!whole || ::rename(tmp.c_str(), file.c_str()) != 0) fs::remove(tmp, ec);
}

namespace {
void say(std::FILE* to, const std::string& line) {
    std::fputs((line + "\n").c_str(), to);
    std::fflush(to);
}
}  // namespace

// Returns 0 when the GUIDs were written, 1 when listing or writing failed, 2 when not elevated and
// 3 when there was nothing to do. Each return is preceded by write_repair_result, because that
// file is what device_repair reads.
int run_repair_mic_helper(DriverFacility& facility) {
    RepairReport report;
    report.at = utc_now_text();
    if (!facility.applies()) {
        // Nothing is repaired here, and nothing is claimed to be.
        report.message = linux_repair_text();
        write_repair_result(report);
        say(stdout, report.message);
        return 3;
    }
    if (!facility.is_process_elevated()) {
        report.message = "the repair helper must run elevated (it was started without administrator rights)";
        write_repair_result(report);
        say(stderr, report.message);
        return 2;
    }
    auto listed = facility.list_mic_interface_instances();
    if (!listed) {
        report.message = "could not enumerate the mic: " + listed.error();
        write_repair_result(report);
        say(stderr, report.message);
        return 1;
    }
    std::vector<MicInterfaceInstance> selected;
    for (const auto& i : *listed)
        if (!i.guidPresent) selected.push_back(i);
    // Present instances come first, in their listed order. The write loop stops at the first
    // failure, so a key of an absent device cannot keep a plugged-in one from being written.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const auto& a, const auto& b) { return a.present && !b.present; });
    // Absent instances get the GUID as well but cannot be restarted, so only present ones are
    // gathered here.
    std::vector<std::string> restarts;
    for (const auto& i : selected) {
        report.instances.push_back(i.instanceId);
        if (i.present) restarts.push_back(i.instanceId);
    }
    if (selected.empty()) {
        report.ok = true;
        // Said on Linux: what was looked for is the mic on USB, and access to it is the udev rule.
        report.message = listed->empty()
                              ? "no BEACN Mic found on USB (is it plugged in?); once it is, if Brannock cannot open it, " +
                                    udev_rule_text()
                              : "every instance already has the interface GUID; nothing to repair";
        write_repair_result(report);
        say(stdout, report.message);
        return 3;
    }
    // All keys are written before any restart. A failure ends the run with code 1 and no restarts;
    // GUIDs already written stay, and their log lines go into the report.
    for (const auto& i : selected) {
        const std::string key = registry_key(i.instanceId);
        if (auto code = facility.open_key_for_write(i.instanceId)) {
            report.message = "could not open HKLM\\" + key + " for writing: error " + std::to_string(*code);
        } else if (auto wcode = facility.write_interface_guid(i.instanceId)) {
            report.message = "could not write DeviceInterfaceGUIDs under HKLM\\" + key + ": error " + std::to_string(*wcode);
        } else {
            report.log.push_back("wrote DeviceInterfaceGUIDs = " + std::string(kInterfaceGuid) + " under HKLM\\" + key);
            log::info(kRepairTarget, "{}", report.log.back());
            continue;
        }
        write_repair_result(report);
        say(stderr, report.message);
        return 1;
    }
    // Counts clean restarts only; a re-enumeration does not add to it. With two devices, one
    // restarted and one re-enumerated, this is 1 and the report is ok; with none present, it is ok
    // without any restart.
    std::size_t restarted = 0;
    for (const auto& id : restarts) {
        const std::string command = "pnputil /restart-device " + id;
        const CommandRun run = facility.run_restart(id);
        bool fallback = true;
        if (!run.started) {
            report.log.push_back(command + " could not start: " + run.start_error);
        } else if (run.exit_code != 0) {
            const auto u = static_cast<std::uint32_t>(run.exit_code);
            // Codes with the top bit set are shown in hex, as a signed decimal would be hard to
            // recognise: -1 becomes "exit code: 0xffffffff", while 5 stays "exit code: 5".
            const std::string status =
                (u & 0x80000000u) ? fmt::format("exit code: {:#x}", u) : fmt::format("exit code: {}", run.exit_code);
            report.log.push_back(command + " exited with " + status + ": " + trim(run.output));
        } else {
            report.log.push_back(command + " succeeded");
            ++restarted;
            fallback = false;
        }
        if (fallback) {
            // A value is logged whatever it is, since it is the result of the call and not a sign
            // of failure; an empty optional means the device node could not be located.
            if (auto cr = facility.reenumerate(id))
                report.log.push_back("CM_Reenumerate_DevNode(" + id + ") -> CR " + std::to_string(*cr));
            else
                report.log.push_back("CM_Locate_DevNodeW(" + id + ") failed");
        }
    }
    // The GUID only takes effect once the device starts again: without one good restart
    // the mic stays unusable until it is replugged.
    report.ok = restarts.empty() || restarted > 0;
    report.message = "registered the interface GUID on " + std::to_string(selected.size()) +
                     " instance(s) and restarted " + std::to_string(restarts.size());
    write_repair_result(report);
    say(stdout, report.message);
    for (const auto& l : report.log) say(stdout, "  " + l);
    // The code is 0 even if no restart succeeded, because the writes were done; report.ok carries
    // the outcome of the restarts.
    return 0;
}

}  // namespace bnk::device
