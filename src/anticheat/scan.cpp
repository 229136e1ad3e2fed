// The system probe with its 600-second cache, and the detection scan that finds the
// table's anti-cheats and games and writes the warnings.
#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "anticheat/installed.hpp"
#include "anticheat/module.hpp"
#include "platform/audio.hpp"
#include "platform/platform.hpp"
#include "platform/system_facts.hpp"
#include "routing/sessions.hpp"

namespace bnk::anticheat {

namespace {

constexpr auto kProbeCache = std::chrono::seconds(600);

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Only ASCII letters ignore case; other bytes must be equal.
bool iequal(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

// The listing limited to media drivers is tried first, the full one only if that call fails. If
// both fail, the empty list makes driver_info_from report "unknown", not "notInstalled".
DriverInfo driver_step(platform::Platform& p, platform::SystemFacts& facts) {
    const bool loaded = virtual_driver_installed(p.audio());
    auto out = facts.run_pnputil({"/enum-drivers", "/class", "MEDIA"});
    if (!out) out = facts.run_pnputil({"/enum-drivers"});
    return driver_info_from(out ? parse_driver_packages(*out) : std::vector<DriverPackage>{}, loaded);
}

}  // namespace

// Gathers everything in a local SystemProbe without holding probe_m, then publishes it in one
// step. Readers therefore see the old answer or the new one, not a mixture.
void anticheat_probe(AntiCheatModule& m, bool force) {
    auto& clock = m.platform->clock();
    // The answer is as old as the probe's start: a slow probe that ends after a newer one
    // neither replaces it nor looks fresher than it is.
    const platform::SteadyTime started = clock.steady_now();
    if (!force) {
        // The lock is held just for the age check, so two threads may probe at once; the check
        // before publishing settles which result stays.
        std::lock_guard g(m.probe_m);
        if (m.probe.probedAt && std::chrono::duration_cast<std::chrono::seconds>(started - *m.probe.probedAt) < kProbeCache)
            return;
    }
    auto facts = platform::system_facts(*m.platform);
    SystemProbe p;
    if (auto opts = facts->start_options()) apply_start_options(p.boot, *opts);
    // This word already tells HVCI, so the separate query serves only when the word can't be read.
    // If both fail, hvci stays unknown. Flags found in the start options are kept, since the word
    // can only add to them.
    if (auto ci = facts->code_integrity_options()) {
        apply_code_integrity(p.boot, *ci);
    } else if (auto h = facts->hvci_enabled()) {
        p.boot.hvci = *h != 0;
    }
    // Left unset when the system gives no answer, which keeps "unknown" apart from "off".
    if (auto sb = facts->secure_boot_enabled()) p.boot.secureBoot = *sb != 0;
    p.driver = driver_step(*m.platform, *facts);
    std::vector<std::vector<std::string>> sources{facts->installed_programs(), facts->epic_games()};
    p.installed = installed_software_names(sources);
    // The Linux software list is added only when there are no kernel facts and a home folder is
    // set. The joined list goes through installed_software_names again, so both parts are treated
    // as one.
    if (!facts->kernel_facts() && m.links.home) {
        auto steam = linux_installed_software(*m.links.home);
        p.installed.insert(p.installed.end(), steam.begin(), steam.end());
        p.installed = installed_software_names({p.installed});
    }
    p.probedAt = started;
    const auto since_epoch = clock.system_now().time_since_epoch();
    // A time before 1970 is negative and would wrap to a huge number when made unsigned, so it
    // becomes 0.
    p.checkedAtMs = since_epoch.count() < 0
                        ? 0
                        : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    std::lock_guard g(m.probe_m);
    // If one probe starts at 10 s and another at 20 s, and the second ends first, the first finds
    // 20 > 10 here and drops its result.
    if (m.probe.probedAt && *m.probe.probedAt > started) return;
    m.probe = std::move(p);
}

// Returns a copy, so that a scan works on one fixed state while another probe may publish.
SystemProbe probe_copy(const AntiCheatModule& m) {
    std::lock_guard g(m.probe_m);
    return m.probe;
}

// False on Linux, before the first probe, and when the driver's state couldn't be determined.
// "notInstalled" still gives true: this is about the kind of device, not its presence. The
// safe-mode messages choose their wording by it.
bool own_devices_are_a_driver(const AntiCheatModule& m) {
    if (m.platform->kind() == platform::Kind::Linux) return false;
    std::lock_guard g(m.probe_m);
    return m.probe.driver && m.probe.driver->state != "unknown";
}

// Reads only its arguments and changes no shared state. `running` must be sorted and in lower
// case: it is searched with binary_search, which compares exactly.
ScanResult scan_findings(const CompatTable& t, const std::vector<std::pair<std::string, bool>>& services,
                         const std::vector<std::string>& running, const SystemProbe& probe) {
    ScanResult r;
    auto is_running = [&](const std::string& name) { return std::binary_search(running.begin(), running.end(), name); };
    // Returns a pointer into `services`, or null when the system doesn't know the name.
    auto known = [&](const std::string& name) -> const std::pair<std::string, bool>* {
        for (const auto& s : services)
            if (iequal(s.first, name)) return &s;
        return nullptr;
    };
    for (const auto& a : t.antiCheats) {
        DetectedAntiCheat d;
        bool present = false;
        for (const auto& s : a.services)
            if (auto k = known(s)) {
                // A stopped service still proves that the anti-cheat is installed; only a running
                // one marks it as running.
                d.seen.push_back(fmt::format("{} service ({})", k->first, k->second ? "running" : "stopped"));
                present = true;
                d.running = d.running || k->second;
            }
        for (const auto& s : a.drivers)
            if (auto k = known(s)) {
                // A loaded driver counts as present but not as running, so by itself it gives no
                // reason for safe mode.
                d.seen.push_back(fmt::format("{} driver ({})", k->first, k->second ? "loaded" : "not loaded"));
                present = true;
            }
        for (const auto& p : a.processes)
            if (is_running(p)) {
                d.seen.push_back(fmt::format("{} (running)", p));
                d.running = true;
            }
        d.games = compat_found_games(t, a, probe.installed, running);
        std::optional<std::string> first_running_game;
        for (const auto& g : d.games) {
            // An installed game is enough to list its anti-cheat, even when none of the services
            // or drivers was found.
            present = present || g.installed;
            if (g.running) {
                d.running = true;
                // The first running game is the one named in the reason.
                if (!first_running_game) first_running_game = g.name;
            }
        }
        if (!present && !d.running) continue;
        // The first running entry in table order sets the reason, and later ones don't replace it.
        // Entries with the status "works" are listed but never set one. The text is "Game is
        // running (Name)" when a game was found, otherwise "Name is running".
        if (d.running && a.status != "works" && !r.reason)
            r.reason = first_running_game ? fmt::format("{} is running ({})", *first_running_game, a.name)
                                          : fmt::format("{} is running", a.name);
        d.id = a.id;
        d.name = a.name;
        d.status = a.status;
        d.statusText = status_text(t, a);
        d.summary = a.summary;
        d.brannock = a.brannock;
        d.lastChecked = a.lastChecked;
        d.sources = a.sources;
        // True for every listed entry, including one known only by its running process.
        d.installed = true;
        d.blocksTestMode = blocks_test_mode(a);
        d.verified = a.verified;
        r.detected.push_back(std::move(d));
    }

    const auto& boot = probe.boot;
    // False as well when no driver information has been gathered yet.
    const bool test_signed = probe.driver && probe.driver->state == "testSigned";
    std::vector<AffectedAntiCheat> blocking;
    std::vector<std::string> blocking_names;
    for (const auto& d : r.detected)
        if (d.blocksTestMode) {
            blocking.push_back({d.name, d.games});
            blocking_names.push_back(d.name);
        }
    // Takes precedence over the separate warning about signature checks. With both settings on
    // there is one warning with two commands, and the text says "commands".
    if (boot.testSigning && !blocking.empty()) {
        std::vector<std::string> cmds{"bcdedit /set testsigning off"};
        if (boot.noIntegrityChecks) cmds.push_back("bcdedit /set nointegritychecks off");
        const std::string plural = cmds.size() == 2 ? "s" : "";
        // A test-signed driver depends on test mode, so its removal is put before the command.
        const std::string next =
            test_signed ? fmt::format("First remove the Brannock driver (the button below; it is test-signed, so without "
                                      "test mode it stops loading anyway), then run the command{} below in Terminal "
                                      "(Admin) and restart.",
                                      plural)
                        : fmt::format("Run the command{} below in Terminal (Admin) and restart.", plural);
        r.warnings.push_back(
            {"testModeBlocks", "high",
             fmt::format("{} won't start while Windows test mode is on", compat_affected_games(blocking)),
             fmt::format("Windows test-signing mode lets drivers without a Microsoft signature load, so {} refuse to run "
                         "while it is on. Brannock never changes your boot settings itself. {} Brannock keeps working "
                         "on VB-CABLE.",
                         join_with_and(blocking_names), next),
             cmds});
    } else if (boot.noIntegrityChecks && !blocking.empty()) {
        // Reached with a blocking anti-cheat only when test mode is off, so the two warnings don't
        // appear together.
        r.warnings.push_back({"noIntegrityChecks", "high", "Driver signature checks are switched off",
                              fmt::format("{} expect Windows to check driver signatures. Run the command below in "
                                          "Terminal (Admin) and restart.",
                                          compat_affected_games(blocking)),
                              {"bcdedit /set nointegritychecks off"}});
    }
    // Any detected anti-cheat is enough here, not just one that blocks test mode.
    if (boot.kernelDebug && !r.detected.empty())
        r.warnings.push_back({"kernelDebug", "medium", "Kernel debugging is on",
                              "Kernel anti-cheats commonly refuse to run with the kernel debugger enabled. Run the "
                              "command below in Terminal (Admin) and restart.",
                              {"bcdedit /debug off"}});
    // The reverse of the first warning: test mode is off, so it is the driver that can't load.
    if (test_signed && !boot.testSigning && !blocking.empty())
        r.warnings.push_back({"driverIdle", "info", "The Brannock driver is installed but cannot load",
                              "It is test-signed, and Windows only loads test-signed drivers in test mode. Brannock uses "
                              "VB-CABLE meanwhile. Removing the driver until the attestation-signed release keeps things "
                              "tidy.",
                              {}});
    // An unknown Secure Boot state doesn't compare equal to true, so it gives no warning.
    if (test_signed && boot.testSigning && boot.secureBoot == true)
        r.warnings.push_back({"secureBootTestMode", "info", "Secure Boot and test mode are both reported on",
                              "Windows normally refuses test mode while Secure Boot is on. Restart once and check again.",
                              {}});
    return r;
}

// Reads the system first, then stores the findings, then applies the safe-mode rules and finally
// announces the state.
void anticheat_scan(AntiCheatModule& m) {
    // Before anything is read: what the scan sees was there at this time at the latest.
    const platform::SteadyTime seen_at = m.platform->clock().steady_now();
    // The boot, driver and installed-software answers may come from the cache and be up to ten
    // minutes old, while services and processes are read anew on each scan.
    anticheat_probe(m, false);
    const auto& t = compat_table();
    // Services and drivers are asked for in one query; scan_findings tells them apart again by the
    // table's lists.
    std::vector<std::string> names;
    for (const auto& a : t.antiCheats) {
        names.insert(names.end(), a.services.begin(), a.services.end());
        names.insert(names.end(), a.drivers.begin(), a.drivers.end());
    }
    std::vector<std::pair<std::string, bool>> services;
    // If the query fails the list stays empty, and the scan goes on with processes and installed
    // games.
    if (auto known = platform::system_facts(*m.platform)->query_services(names))
        for (auto& s : *known) services.emplace_back(std::move(s.name), s.running);

    std::vector<std::string> exes;
    for (const auto& a : t.antiCheats) exes.insert(exes.end(), a.processes.begin(), a.processes.end());
    for (const auto& g : t.games) exes.insert(exes.end(), g.exes.begin(), g.exes.end());
    std::vector<std::string> lowered;
    for (const auto& e : exes) lowered.push_back(lower(e));
    std::vector<std::string> running;
    for (const auto& [exe, pid] : routing::find_pids_by_exe_names(m.platform->audio(), exes)) {
        (void)pid;
        const std::string l = lower(exe);
        // Keeps only names that equal a table entry when case is ignored.
        if (std::find(lowered.begin(), lowered.end(), l) != lowered.end()) running.push_back(l);
    }
    // The sorting is what scan_findings needs for its binary search; several processes of one
    // program then count once.
    std::sort(running.begin(), running.end());
    running.erase(std::unique(running.begin(), running.end()), running.end());

    auto r = scan_findings(t, services, running, probe_copy(m));
    // Copied before r.reason is moved away below, as the safe-mode update needs it too.
    std::optional<std::string> reason = r.reason;
    {
        // All three change under one lock, so a reader that takes it sees the list, warnings and
        // reason of the same scan.
        std::lock_guard g(m.detections_m);
        m.detected = std::move(r.detected);
        m.warnings = std::move(r.warnings);
        m.reason = std::move(r.reason);
    }
    // Called after detections_m is released, because a switch can take long. It gets the time from
    // the start of the scan, so a slow scan doesn't make its findings look newer.
    anticheat_update_safe_mode(m, std::move(reason), seen_at);
    emit_anticheat_state(m);
}

}  // namespace bnk::anticheat
