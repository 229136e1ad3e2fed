#include "doctor/pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "platform/device_names.hpp"
#include "log/log.hpp"
#include "doctor/devices.hpp"
#include "platform/audio.hpp"

namespace bnk::doctor {

namespace {
using audiosetup::RepairKind;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

bool report_only(RepairKind k) {
    return k == RepairKind::Missing || k == RepairKind::ChosenMicMissing || k == RepairKind::VirtualMicMissing ||
           k == RepairKind::SafeModeKept;
}
}  // namespace

std::string_view trigger_name(Trigger t) {
    switch (t) {
        case Trigger::Startup: return "startup";
        case Trigger::Resume: return "resume";
        case Trigger::DeviceChange: return "deviceChange";
        case Trigger::Periodic: return "periodic";
        case Trigger::Manual: return "manual";
        case Trigger::AntiCheat: return "antiCheat";
    }
    return "manual";
}

std::string_view issue_kind_name(RepairKind k) {
    switch (k) {
        case RepairKind::Rebind: return "rebind";
        case RepairKind::Remember: return "remember";
        case RepairKind::Missing: return "missing";
        case RepairKind::DefaultMic: return "defaultMic";
        case RepairKind::ChosenMicMissing: return "missing";
        case RepairKind::Route: return "route";
        case RepairKind::Restart: return "restart";
        case RepairKind::VirtualMicMissing: return "virtualMic";
        case RepairKind::SafeModeKept: return "antiCheat";
    }
    return "missing";
}

bool is_own_endpoint_name(std::string_view name) {
    return name.starts_with("Brannock ") || name.find("(Brannock Virtual Audio)") != std::string_view::npos;
}

std::optional<VmicFinding> vmic_finding(const VmicSlot& s, bool safe_mode, bool own_driver) {
    const std::string_view own = own_driver ? "the Brannock driver" : "Brannock's own device";
    if (!s.current && !s.resolved) return std::nullopt;
    if (!s.current) return VmicFinding{fmt::format("{} is back on \"{}\".", s.label, *s.resolved), true};
    if (s.resolved && *s.resolved == *s.current) {
        if (s.output_open) return std::nullopt;
        return VmicFinding{fmt::format("{} on \"{}\" had stopped; Brannock opened it again.", s.label, *s.current), true};
    }
    if (s.resolved) {
        if (safe_mode && is_own_endpoint_name(*s.current))
            return VmicFinding{fmt::format("Anti-cheat safe mode: {} plays into \"{}\" instead of {} until safe mode "
                                           "ends.",
                                           s.label, *s.resolved, own),
                               true};
        return VmicFinding{
            fmt::format("{}: \"{}\" is gone, so its mix now plays into \"{}\".", s.label, *s.current, *s.resolved), true};
    }
    if (safe_mode)
        return VmicFinding{fmt::format("Anti-cheat safe mode: {} is paused (no free {} to carry it instead of {}). It "
                                       "comes back when safe mode ends.",
                                       s.label, own_driver ? "VB-CABLE" : "device", own),
                           false};
    return VmicFinding{fmt::format("{}: \"{}\" is gone. Brannock pauses that mix until the device (or another virtual "
                                   "cable) is back.",
                                   s.label, *s.current),
                       false};
}

std::string names_reset_message(const std::vector<std::string>& names) {
    const bool one = names.size() == 1;
    return fmt::format("A VB-Audio update gave {} back {} old name{} ({}). Open Audio setup to name {} again.",
                       one ? "a cable" : "the cables", one ? "its" : "their", one ? "" : "s", join(names, ", "),
                       one ? "it" : "them");
}

std::optional<std::filesystem::path> driver_package_dir(const std::filesystem::path& exe, std::string_view file) {
    if (exe.empty() || !exe.has_parent_path()) return std::nullopt;
    const auto path = exe.parent_path() / "driver" / std::string(file);
    std::error_code ec;
    // The file counts when its metadata can be read.
    if (!std::filesystem::exists(std::filesystem::status(path, ec)) || ec) return std::nullopt;
    return path;
}

std::filesystem::path powershell_path() {
    const char* windir = std::getenv("WINDIR");
    const std::filesystem::path root = windir && *windir ? windir : "C:\\Windows";
    return root / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

ChainCheckResult chain_check(RestartTable& table, const std::string& chain, bool wanted, bool running,
                             std::optional<std::string> error, platform::SteadyTime now) {
    ChainCheckResult r{std::move(error), wanted, running, true};
    std::lock_guard g(table.m);
    auto& e = table.entries[chain];
    if (wanted && !running) {
        if (e.count == 0) {
            r.may_restart = true;
        } else if (e.count >= 8) {
            r.may_restart = false;
        } else {
            const auto wait = std::min<std::int64_t>(5LL << (e.count - 1), 300);
            const auto elapsed = now > e.last ? std::chrono::duration_cast<std::chrono::seconds>(now - e.last).count() : 0;
            r.may_restart = elapsed >= wait;
        }
    } else {
        e = audiosetup::RestartMemory{};
        r.may_restart = true;
    }
    return r;
}

CheckPass::CheckPass(std::shared_ptr<Journal> journal, PassLinks links, platform::Clock& clock)
    : journal_(std::move(journal)), links_(std::move(links)), clock_(clock) {}

void CheckPass::set_repairs(std::function<std::vector<PlannedIssue>(const PlanInputs&)> plan,
                            std::function<Status(const audiosetup::RepairStep&)> apply) {
    std::lock_guard pass(pass_m_);
    links_.plan = std::move(plan);
    links_.apply = std::move(apply);
}

void CheckPass::set_status_sink(std::function<void(const std::string&)> emit) {
    std::lock_guard pass(pass_m_);
    links_.emit_status = std::move(emit);
}

WatchdogStatusFields CheckPass::status() const {
    WatchdogStatusFields s;
    {
        std::lock_guard g(fields_m_);
        s.lastCheckAt = last_check_at_;
        s.lastTrigger = last_trigger_;
        s.lastError = last_error_;
    }
    s.checks = checks_.load();
    std::lock_guard g(issues_m_);
    s.issues = issues_;
    return s;
}

std::map<std::string, audiosetup::DeviceBinding> CheckPass::bindings() const {
    std::lock_guard g(bindings_m_);
    return bindings_;
}

void CheckPass::set_binding(const std::string& role, audiosetup::DeviceBinding b) {
    std::lock_guard g(bindings_m_);
    bindings_[role] = std::move(b);
}

WatchdogStatusFields CheckPass::run(Trigger trigger, bool fix) {
    const std::string trig(trigger_name(trigger));
    auto record = [&](std::string kind, std::string message, bool fixed, bool ok, std::optional<std::string> action,
                      std::optional<std::string> arg) {
        if (journal_) journal_->record({std::move(kind), std::move(message), fixed, ok, trig, std::move(action), std::move(arg)});
    };
    {
        std::lock_guard pass(pass_m_);
        checks_.fetch_add(1);
        auto scanned = links_.scan ? links_.scan() : Result<std::vector<ScannedEndpoint>>(fail("no audio system"));
        if (!scanned) {
            log::warn(kWatchdogLog, "watchdog: could not read the audio setup: {}", scanned.error());
            std::lock_guard g(fields_m_);
            last_check_at_ = local_stamp_now();
            last_trigger_ = trig;
            last_error_ = scanned.error();
        } else {
            PlanInputs in;
            in.endpoints = std::move(*scanned);
            if (links_.configured) in.configured = links_.configured();
            if (links_.default_mic) {
                if (auto s = links_.default_mic()) in.defaultMic = std::move(*s);
                else log::debug(kWatchdogLog, "watchdog: default mic: {}", s.error());
            }
            if (links_.routes) {
                if (auto r = links_.routes()) in.routes = std::move(*r);
                else log::debug(kWatchdogLog, "watchdog: routes: {}", r.error());
            }
            {
                std::lock_guard g(bindings_m_);
                in.bindings = bindings_;
                const auto now = clock_.steady_now();
                const ChainCheckResult mic = links_.mic_chain ? links_.mic_chain() : ChainCheckResult{};
                const ChainCheckResult spk = links_.speakers_chain ? links_.speakers_chain() : ChainCheckResult{};
                in.mic = chain_check(restarts_, "mic", mic.wanted, mic.running, mic.error, now);
                in.speakers = chain_check(restarts_, "speakers", spk.wanted, spk.running, spk.error, now);
                if (links_.system_defaults) in.systemDefaults = links_.system_defaults();
            }
            const bool apply = fix || trigger == Trigger::AntiCheat || (links_.auto_repair ? links_.auto_repair() : true);
            in.safeMode = links_.safe_mode && links_.safe_mode();
            in.ownDriver = links_.own_driver;
            const std::vector<PlannedIssue> plan = links_.plan ? links_.plan(in) : std::vector<PlannedIssue>{};
            std::set<std::string> known;
            {
                std::lock_guard g(issues_m_);
                for (const auto& i : issues_) known.insert(i.key);
            }
            std::vector<OpenIssue> open;
            std::set<std::string> routes_repaired;
            for (const auto& issue : plan) {
                const RepairKind k = issue.step.kind;
                const std::string kind(issue_kind_name(k));
                if (k == RepairKind::Remember) {
                    if (links_.apply) (void)links_.apply(issue.step);
                    continue;
                }
                if (report_only(k)) {
                    std::optional<std::string> action;
                    if (k == RepairKind::Missing && issue.step.role == "listen") action = "openAudioSetup";
                    else if (k == RepairKind::VirtualMicMissing) {
                        if (links_.exe_path && driver_package_dir(*links_.exe_path, "install.ps1")) action = "installDriver";
                        else if (links_.own_driver) action = "openVbCable";
                    }
                    else if (k == RepairKind::SafeModeKept && links_.own_driver) action = "openVbCable";
                    if (!known.contains(issue.key)) record(kind, issue.message, false, true, action, std::nullopt);
                    open.push_back({issue.key, kind, issue.message, action});
                    continue;
                }
                if (!apply) {
                    if (!known.contains(issue.key))
                        record(kind, issue.summary + " Automatic fixing is off.", false, true, std::nullopt, std::nullopt);
                    open.push_back({issue.key, kind, issue.summary, "fixNow"});
                    continue;
                }
                // Repaired at the last pass and wrong again: setting it once more would
                // only be told as fixed again at every pass.
                if (k == RepairKind::Route && !fix && routes_repaired_.contains(issue.key)) {
                    const std::string& text = issue.unheld.empty() ? issue.summary : issue.unheld;
                    if (!known.contains(issue.key)) record(kind, text, false, false, std::nullopt, std::nullopt);
                    open.push_back({issue.key, kind, text, "fixNow"});
                    routes_repaired.insert(issue.key);
                    continue;
                }
                std::uint32_t earlier = 0;
                if (k == RepairKind::Restart) {
                    const std::string chain = issue.step.chain == audiosetup::RepairChain::Mic ? "mic" : "speakers";
                    std::lock_guard g(restarts_.m);
                    auto& e = restarts_.entries[chain];
                    earlier = e.count;
                    ++e.count;
                    e.last = clock_.steady_now();
                }
                const Status done = links_.apply ? links_.apply(issue.step) : fail("Repairs are not available");
                if (done) {
                    std::optional<std::string> action, arg;
                    if (k == RepairKind::DefaultMic) {
                        action = "keepWindowsDefault";
                        if (in.defaultMic && in.defaultMic->console) arg = in.defaultMic->console->id;
                    }
                    record(kind, issue.message, true, true, action, arg);
                    if (k == RepairKind::Route) routes_repaired.insert(issue.key);
                } else {
                    if (!(k == RepairKind::Restart && earlier >= 1))
                        record(kind, issue.summary + ", Brannock tried to fix it but could not: " + done.error(), true,
                               false, std::nullopt, std::nullopt);
                    open.push_back({issue.key, kind, issue.summary + " (" + done.error() + ")", "fixNow"});
                }
            }

            // The virtual microphones, while the mic chain runs.
            if (links_.vmic_slots && in.mic.running)
                if (auto slots = links_.vmic_slots()) {
                    std::vector<VmicFinding> found;
                    for (const auto& s : *slots)
                        if (auto f = vmic_finding(s, in.safeMode, in.ownDriver)) found.push_back(*f);
                    auto resolved_of = [](const std::vector<VmicSlot>& v) {
                        std::vector<std::optional<std::string>> out;
                        for (const auto& s : v) out.push_back(s.resolved);
                        return out;
                    };
                    const bool same = last_applied_ && resolved_of(*last_applied_) == resolved_of(*slots);
                    if (!found.empty() && !same) {
                        bool fixed = false;
                        if (apply) {
                            last_applied_ = *slots;
                            fixed = true;
                            const bool opens = std::any_of(found.begin(), found.end(), [](const VmicFinding& f) { return f.opens_endpoint; });
                            if (opens && links_.ensure_engine_running)
                                if (auto r = links_.ensure_engine_running(); !r) {
                                    std::vector<std::string> texts;
                                    for (const auto& f : found) texts.push_back(f.text);
                                    found = {{join(texts, " ") + " Brannock could not restart the microphone: " + r.error(), false}};
                                    fixed = false;
                                }
                            if (links_.vmic_apply) links_.vmic_apply(*slots);
                        }
                        for (const auto& f : found) {
                            if (fixed) {
                                record("virtualMics", f.text, true, true, std::nullopt, std::nullopt);
                                continue;
                            }
                            const std::string key = "virtualMics:" + f.text;
                            if (!known.contains(key))
                                record("virtualMics", apply ? f.text : f.text + " Automatic fixing is off.", false, true,
                                       std::nullopt, std::nullopt);
                            open.push_back({key, "virtualMics", f.text, "fixNow"});
                        }
                    }
                }

            // Endpoint names a driver update put back.
            if (links_.reset_names)
                if (auto names = links_.reset_names(); names && !names->empty()) {
                    const std::string message = names_reset_message(*names);
                    if (!known.contains("namesReset"))
                        record("audioSetup", message, false, true, "openAudioSetup", std::nullopt);
                    open.push_back({"namesReset", "audioSetup", message, "openAudioSetup"});
                }

            routes_repaired_ = std::move(routes_repaired);
            {
                std::lock_guard g(issues_m_);
                issues_ = std::move(open);
            }
            std::lock_guard g(fields_m_);
            last_check_at_ = local_stamp_now();
            last_trigger_ = trig;
            last_error_.reset();
        }
    }
    std::function<void(const std::string&)> emit;
    {
        std::lock_guard pass(pass_m_);
        emit = links_.emit_status;
    }
    if (emit) emit(trig);
    return status();
}

Result<std::vector<ScannedEndpoint>> scan_endpoints(platform::AudioSystem& audio) {
    std::vector<ScannedEndpoint> out;
    auto listed = for_each_active_endpoint(audio, [&](const ActiveEndpoint& a) {
        // A VB-CABLE endpoint carrying one of the product's names is taken under its cable
        // name, the name the device list and the chosen devices use.
        const std::string name = platform::canonical_endpoint_name(a.friendly_name);
        out.push_back({a.id, name, a.flow, name, a.props->interface_name.value_or(""), a.props->container_id});
    });
    if (!listed) return fail(listed.error());
    return out;
}

}  // namespace bnk::doctor
