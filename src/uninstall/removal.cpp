/*
 * Removes what needs administrator rights: the driver, the firewall rule and the changed device
 * names. On Linux only names can be left, and they go through the naming helper. Elsewhere a plan
 * is collected, turned into one PowerShell script and run elevated once, so there is a single
 * request for rights. The script reports through prefixed output lines and its exit code, which
 * are read back into one step. The store of original names ties the parts together: it decides
 * which names to restore, and a name is dropped from it once its restoration is confirmed.
 */
#include <fmt/format.h>

#include "anticheat/probe.hpp"
#include "audiosetup/naming.hpp"
#include "audiosetup/store.hpp"
#include "doctor/pass.hpp"
#include "platform/desktop.hpp"
#include "platform/elevation.hpp"
#include "platform/platform.hpp"
#include "remote/firewall.hpp"
#include "remote/mod.hpp"
#include "settings_files/paths.hpp"
#include "uninstall/uninstall.hpp"

namespace bnk::uninstall {

namespace {

constexpr std::string_view kStepTitle = "Device names, driver and firewall rule";
constexpr std::string_view kNoPackage =
    "This build has no driver package, so it cannot remove the Brannock driver. Run driver\\uninstall.ps1 from the "
    "driver package as administrator, or remove \"Brannock Virtual Audio\" in Device Manager.";
constexpr std::string_view kNothingHere = "There is no Brannock driver or firewall rule to remove on this system.";
constexpr std::string_view kNamesPrefix = "bnk-names: ";
constexpr std::string_view kFirewallPrefix = "bnk-firewall: ";

// Empty parts leave no double space: {"a", "", "b"} gives "a b". Callers rely on this when they
// pass an absent note as "".
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts)
        if (!p.empty()) out += (out.empty() ? "" : " ") + p;
    return out;
}

// Building the sentence also updates the store through forget_restored_names, so it must be called
// once per set of results. With three results of which two succeeded it says "2 of 3 device names
// put back."
std::string names_sentence(const std::vector<audiosetup::RenameResult>& results) {
    const std::size_t ok = forget_restored_names(results);
    if (ok == results.size()) return fmt::format("{} device name(s) put back.", ok);
    return fmt::format("{} of {} device names put back.", ok, results.size());
}

// The value after `prefix` on a line of the elevated run's output.
std::optional<std::string> output_line(const std::string& output, std::string_view prefix) {
    // The first line that starts with the prefix wins. For "bnk-firewall: 0\r\n" the carriage
    // return is cut off and "0" is returned, which matters because the caller compares the whole
    // value.
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        // A last line without a newline runs to the end of the text; stepping past it then ends
        // the loop.
        if (end == std::string::npos) end = output.size();
        std::string_view line(output.data() + at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
        at = end + 1;
    }
    return std::nullopt;
}

void push(std::vector<UninstallStep>& steps, bool ok, std::string detail) {
    steps.push_back({std::string(kStepTitle), ok, std::move(detail)});
}

// Linux: the names go back through the naming helper; no driver or firewall rule exists.
void remove_on_linux(const std::shared_ptr<platform::Platform>& platform, bool remove_driver,
                     std::vector<UninstallStep>& steps) {
    // Names are put back whether or not the driver's removal was asked for; the flag only decides
    // if an empty result is worth a step.
    const auto renames = uninstall_names_to_restore(platform);
    if (renames.empty()) {
        if (remove_driver) push(steps, true, "Nothing to remove. " + std::string(kNothingHere));
        return;
    }
    auto results = audiosetup::run_naming_helper(platform, renames);
    if (!results) return push(steps, false, results.error() + " " + std::string(kNothingHere));
    // One failed name marks the step as failed, yet the names that did go back are still forgotten
    // by names_sentence.
    const bool all = std::all_of(results->begin(), results->end(), [](const auto& r) { return r.ok; });
    push(steps, all, names_sentence(*results) + " " + std::string(kNothingHere));
}

}  // namespace

// Inside single quotes PowerShell expands nothing, and a quote is written twice: C:\Bob's becomes
// 'C:\Bob''s'.
std::string ps_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string compose_removal_script(const RemovalPlan& plan) {
    // With 'Continue' an error in one part does not stop the later ones. $code stays 0 unless the
    // driver part sets it.
    std::string s = "$ErrorActionPreference = 'Continue'\n$code = 0\n";
    if (!plan.renames.empty()) {
        // The request travels inside this script: the naming mode reads it on its input
        // and answers on its output.
        auto request = audiosetup::HelperRequest::to_json(plan.renames);
        // A single-quoted here-string keeps the JSON literal, with no expansion of $ or quotes.
        // Its closing mark must stand at the start of a line, hence the newline before it.
        s += "$names = @'\n" + (request ? *request : std::string("{}")) + "\n'@\n";
        s += "$result = $names | & " + ps_quote(plan.exe.string()) + " --name-devices - -\n";
        // The answer is joined into a single line, because output_line reads no further than the
        // line that carries the prefix.
        s += "Write-Output ('" + std::string(kNamesPrefix) + "' + ($result -join ''))\n";
    }
    if (plan.firewallRule) {
        s += "netsh advfirewall firewall delete rule name=\"" + std::string(remote::kFirewallRuleName) +
             "\" | Out-Null\n";
        // $LASTEXITCODE has to be printed before the next program runs, which would overwrite it.
        // Out-Null leaves it as netsh set it.
        s += "Write-Output ('" + std::string(kFirewallPrefix) + "' + $LASTEXITCODE)\n";
    }
    if (plan.driverScript) {
        s += "& " + ps_quote(plan.driverScript->string()) + " -Quiet -RemoveCertificate | Out-Null\n";
        s += "$code = $LASTEXITCODE\n";
    }
    s += "exit $code\n";
    return s;
}

// The count comes from the results alone; the outcome of saving the store is not looked at.
// Entries whose restoration failed stay, so a later run can try them again.
std::size_t forget_restored_names(const std::vector<audiosetup::RenameResult>& results) {
    auto store = audiosetup::lenient_load_device_names();
    std::size_t ok = 0;
    for (const auto& r : results)
        if (r.ok) {
            store.forget(r.id);
            ++ok;
        }
    if (auto path = audiosetup::device_names_path()) (void)audiosetup::NameStore::save(*path, store);
    return ok;
}

std::vector<platform::Rename> uninstall_names_to_restore(const std::shared_ptr<platform::Platform>& platform) {
    const auto store = audiosetup::lenient_load_device_names();
    // With no named entry the audio system is not asked at all. A failed listing below also gives
    // an empty list, which callers treat as nothing to restore.
    if (std::none_of(store.originals.begin(), store.originals.end(), [](const auto& o) { return o.named; })) return {};
    auto endpoints = audiosetup::list_audio_endpoints(platform->audio());
    if (!endpoints) return {};
    return audiosetup::restore_renames(store.originals, *endpoints);
}

bool uninstall_has_firewall_rule(const std::shared_ptr<platform::Platform>& platform) {
    // Only the sim machine keeps a Windows firewall: the rule is there when its netsh's
    // last add or delete added it.
    auto* netsh = remote::sim_netsh(platform);
    if (!netsh) return false;
    // The runs are replayed in order: add, delete, add ends as present, while add, delete ends as
    // absent. Runs with neither word change nothing.
    bool present = false;
    for (const auto& run : netsh->runs()) {
        if (std::find(run.begin(), run.end(), "add") != run.end()) present = true;
        else if (std::find(run.begin(), run.end(), "delete") != run.end()) present = false;
    }
    return present;
}

void uninstall_remove_driver(const std::shared_ptr<platform::Platform>& platform, bool remove_driver,
                             std::vector<UninstallStep>& steps) {
    if (platform->kind() == platform::Kind::Linux) return remove_on_linux(platform, remove_driver, steps);

    RemovalPlan plan;
    plan.exe = platform->desktop().exe_path();
    std::optional<std::string> driver_missing;
    if (remove_driver) {
        plan.driverScript = doctor::driver_package_dir(plan.exe, "uninstall.ps1");
        // Without the package the driver stays, but the rule and the names still go.
        if (!plan.driverScript && anticheat::virtual_driver_installed(platform->audio()))
            driver_missing = std::string(kNoPackage);
    }
    // The rule and the names do not depend on remove_driver; they are collected on every run that
    // gets here.
    plan.firewallRule = uninstall_has_firewall_rule(platform);
    plan.renames = uninstall_names_to_restore(platform);
    // With nothing for the script to do, no elevation is requested. A step is added only if the
    // driver's removal was asked for.
    if (!plan.driverScript && !plan.firewallRule && plan.renames.empty()) {
        if (driver_missing) push(steps, false, *driver_missing);
        else if (remove_driver) push(steps, true, "Nothing to remove.");
        return;
    }
    std::optional<std::string> names_note;
    // The script would have to start the program itself to restore names. Without its path the
    // names are dropped from the plan, and the other parts continue.
    if (plan.exe.empty() && !plan.renames.empty()) {
        names_note = "The program's own path is unknown, so the device names were not put back.";
        plan.renames.clear();
        if (!plan.driverScript && !plan.firewallRule) return push(steps, false, join({*names_note, driver_missing.value_or("")}));
    }

    platform::ElevatedRequest request;
    request.exe = doctor::powershell_path();
    // The final "-" makes PowerShell read its commands from standard input, which is where the
    // composed script goes.
    request.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", "-"};
    request.input = compose_removal_script(plan);
    auto run = platform::elevation_of(platform).run_elevated(request);
    // Without a run there is no output to read, so the stored originals stay as they are for
    // another attempt.
    if (!run) return push(steps, false, join({platform::elevation_failure_text(request.exe, run.error()),
                                              driver_missing.value_or("")}));

    std::vector<std::string> parts;
    bool ok = !driver_missing && !names_note;
    if (names_note) parts.push_back(*names_note);
    if (!plan.renames.empty()) {
        auto listed = output_line(run->output, kNamesPrefix);
        // A missing line and an unreadable list end the same way: the names count as unconfirmed
        // and none is forgotten.
        auto results = listed ? audiosetup::RenameResult::read_list(*listed)
                              : Result<std::vector<audiosetup::RenameResult>>(fail("no answer"));
        if (results) {
            parts.push_back(names_sentence(*results));
            ok = ok && std::all_of(results->begin(), results->end(), [](const auto& r) { return r.ok; });
        } else {
            parts.push_back("The device names could not be confirmed; check them in Audio setup.");
            ok = false;
        }
    }
    bool rule_removed = false;
    if (plan.firewallRule) {
        auto code = output_line(run->output, kFirewallPrefix);
        rule_removed = code && *code == "0";
        // The script ran the machine's own netsh: the sim machine keeps what it did.
        if (rule_removed)
            if (auto* netsh = remote::sim_netsh(platform))
                netsh->record({"advfirewall", "firewall", "delete", "rule",
                               "name=" + std::string(remote::kFirewallRuleName)});
        if (!rule_removed) {
            parts.push_back(fmt::format("The Remote's firewall rule \"{}\" was not removed{}.",
                                        remote::kFirewallRuleName, code ? " (netsh exit code " + *code + ")" : ""));
            ok = false;
        }
    }
    if (plan.driverScript) {
        // The exit code is judged only when the driver script was part of the plan, since it
        // belongs to that part alone.
        if (run->exit_code == 0) {
            parts.push_back(rule_removed ? "Removed the Brannock driver and the Remote's firewall rule."
                                         : "Removed the Brannock driver.");
        } else if (run->exit_code == 3) {
            parts.push_back("The driver removal was not elevated; nothing was removed.");
            ok = false;
        } else {
            parts.push_back(fmt::format("The driver removal reported exit code {}; check Device Manager for "
                                        "\"Brannock Virtual Audio\".",
                                        run->exit_code));
            ok = false;
        }
        // On exit code 0 the rule is already named in the joint sentence, so it gets its own only
        // when the driver part failed.
        if (run->exit_code != 0 && rule_removed) parts.push_back("Removed the Remote's firewall rule.");
    } else if (rule_removed) {
        parts.push_back("Removed the Remote's firewall rule.");
    }
    if (driver_missing) parts.push_back(*driver_missing);
    push(steps, ok, join(parts));
}

}  // namespace bnk::uninstall
