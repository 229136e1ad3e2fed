/*
 * Answers the front-end's anti-cheat commands, each by resolving or rejecting the reply carried in
 * its request. Handlers that need the shared AntiCheatModule fetch it first, and arguments are
 * checked before any work starts. State, check, mode switch and driver removal then move the
 * request to a worker through `blocking`, while the report, the table and link opening answer on
 * the calling thread. A removal whose script ran records its outcome and sets or clears the
 * module's error; only a successful one probes and scans again.
 */
#include "anticheat/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "anticheat/compat.hpp"
#include "anticheat/module.hpp"
#include "doctor/mod.hpp"
#include "doctor/pass.hpp"
#include "platform/desktop.hpp"
#include "platform/elevation.hpp"
#include "platform/platform.hpp"
#include "settings/build_config.hpp"
#include "settings/commands.hpp"
#include "shell/args.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"

namespace bnk::anticheat {

namespace {

// Used for both the repair record and the reply of a successful removal, so the two read the same.
constexpr std::string_view kRemoved =
    "The Brannock driver is removed. Brannock uses VB-CABLE until you install the attestation-signed driver from a "
    "future update.";
constexpr std::string_view kNoPackage =
    "This build has no driver package, so it cannot remove the Brannock driver. Run driver\\uninstall.ps1 from the "
    "driver package as administrator, or remove \"Brannock Virtual Audio\" in Device Manager.";
constexpr std::string_view kNoDriverHere =
    "There is no Brannock driver to remove on this system: its virtual devices are its own devices in the sound "
    "server.";

// Expects a code other than 0. Code 3 has its own sentence; any other is quoted, so 1 gives "The
// driver removal reported exit code 1; check Device Manager ...".
std::string removal_failure(std::uint32_t code) {
    if (code == 3) return "The driver removal was not elevated; nothing was removed.";
    return fmt::format("The driver removal reported exit code {}; check Device Manager for \"Brannock Virtual Audio\".",
                       code);
}

// Replaces the module's error under its mutex, as workers and other threads share the module;
// nullopt clears it.
void set_error(AntiCheatModule& m, std::optional<std::string> e) {
    std::lock_guard g(m.error_m);
    m.error = std::move(e);
}

// Runs `body` on a blocking worker; a body that throws answers "<prefix>: " and what it threw.
void blocking(shell::App& app, shell::InvokeRequest&& req, std::string prefix,
              std::function<void(shell::InvokeRequest&)> body) {
    // The request is moved away here, so a caller must not use `req` afterwards and the body
    // replies through `r`. The closure owns prefix and body because it can run after this function
    // has returned.
    shell::run_blocking(app, std::move(req), "anticheat", [prefix = std::move(prefix), body = std::move(body)](
                                                                 shell::InvokeRequest& r) {
        try {
            body(r);
        } catch (const std::exception& e) {
            r.reply.reject(fmt::format("{}: {}", prefix, e.what()));
        } catch (...) {
            // Something thrown that is not a std::exception has no text to quote, but the request
            // still needs an answer.
            r.reply.reject(prefix + ": unknown failure");
        }
    });
}

}  // namespace

void anticheat_state(shell::App& app, shell::InvokeRequest&& req) {
    auto m = shell::state_or_refuse<AntiCheatModule>(app, req);
    if (!m) return;
    // Starts no probe or scan of its own, unlike anticheat_check.
    blocking(app, std::move(req), "The check did not finish",
             [m](shell::InvokeRequest& r) { r.reply.resolve_json(anticheat_state_json(anticheat_evaluate(*m))); });
}

void anticheat_check(shell::App& app, shell::InvokeRequest&& req) {
    auto m = shell::state_or_refuse<AntiCheatModule>(app, req);
    if (!m) return;
    blocking(app, std::move(req), "The check did not finish", [m](shell::InvokeRequest& r) {
        // Probe and scan come before the evaluation, so the answer rests on this check and not on
        // an earlier one.
        anticheat_probe(*m, true);
        anticheat_scan(*m);
        r.reply.resolve_json(anticheat_state_json(anticheat_evaluate(*m)));
    });
}

void anticheat_set_mode(shell::App& app, shell::InvokeRequest&& req) {
    auto m = shell::state_or_refuse<AntiCheatModule>(app, req);
    if (!m) return;
    auto text = shell::arg<std::string>(req, "mode");
    // Arguments are read before `blocking` takes the request, and a bad mode is refused without
    // starting a worker.
    if (!text) return (void)req.reply.reject(text.error());
    auto mode = parse_safe_mode(*text);
    if (!mode) return (void)req.reply.reject(mode.error());
    blocking(app, std::move(req), "Safe mode did not switch", [m, mode = *mode](shell::InvokeRequest& r) {
        auto s = anticheat_set_safe_mode(*m, mode);
        // A switch that fails in the ordinary way answers with its own text; the prefix given
        // above is added only to exceptions.
        if (!s) return (void)r.reply.reject(s.error());
        r.reply.resolve_json(*s);
    });
}

void anticheat_report(shell::App& app, shell::InvokeRequest&& req) {
    auto m = shell::state_or_refuse<AntiCheatModule>(app, req);
    if (!m) return;
    auto open_mail = shell::arg<bool>(req, "openMail");
    if (!open_mail) return (void)req.reply.reject(open_mail.error());
    // Built whether or not a mail is wanted, since a successful reply carries the text in both
    // cases.
    const std::string text =
        anticheat_report_text(anticheat_evaluate(*m), settings::kAppVersion, m->platform->desktop().os_name());
    if (*open_mail) {
        const auto link = settings::build_problem_report_mail("Brannock: game / anti-cheat problem", text);
        if (auto r = m->platform->desktop().open_default(link); !r) {
            req.reply.reject(fmt::format(
                "Could not open your mail app. The report is on your clipboard: paste it into a mail to {}.",
                settings::kSupportEmail));
            return;
        }
    }
    // ordered_json keeps "text" before "email"; the plain json type would sort the keys.
    nlohmann::ordered_json out{{"text", text}, {"email", settings::kSupportEmail}};
    req.reply.resolve_json(out.dump());
}

// Needs neither the app nor the module, because the table is process-wide.
void anticheat_compat(shell::App&, shell::InvokeRequest&& req) { req.reply.resolve_json(compat_table_json(compat_table())); }

// Formatted rather than concatenated: GCC 12 misreads `string + literal` on these
// constants as an out-of-bounds read.
std::string vb_cable_download_url() { return fmt::format("{}Cable/", settings::kLinkAllowList[2]); }

// The parts are joined without a separator, so the site address has to end in a slash.
// anticheat_open_link compares against this exact result.
std::string compatibility_page_url() { return fmt::format("{}compatibility", settings::kSiteUrl); }

void anticheat_open_link(shell::App& app, shell::InvokeRequest&& req) {
    auto m = shell::state_or_refuse<AntiCheatModule>(app, req);
    if (!m) return;
    auto url = shell::arg<std::string>(req, "url");
    if (!url) return (void)req.reply.reject(url.error());
    // Byte for byte one of the known pages; an entry without a link offers none.
    bool known = *url == vb_cable_download_url();
    // The test for an empty link comes first: without it, an empty "url" argument would match an
    // entry that has no link.
    for (const auto& a : compat_table().antiCheats)
        for (const auto& s : a.sources) known = known || (!s.url.empty() && s.url == *url);
    known = known || *url == compatibility_page_url();
    // Whole strings were compared, so a known page with an extra slash or other letter case is
    // refused too. Nothing reaches the desktop's open call before this point.
    if (!known) {
        req.reply.reject("Only links from the compatibility list can be opened from here");
        return;
    }
    if (auto r = m->platform->desktop().open_default(*url); !r) {
        req.reply.reject(fmt::format("Could not open {}: {}", *url, r.error()));
        return;
    }
    // Success has no value to return, and the reply takes JSON text, hence the literal null.
    req.reply.resolve_json("null");
}

void anticheat_uninstall_driver(shell::App& app, shell::InvokeRequest&& req) {
    auto m = shell::state_or_refuse<AntiCheatModule>(app, req);
    if (!m) return;
    if (m->platform->kind() == platform::Kind::Linux) {
        req.reply.reject(std::string(kNoDriverHere));
        return;
    }
    // The strong reference keeps the app alive for the worker, which waits for the elevated script
    // to end.
    auto self = app.shared_from_this();
    blocking(app, std::move(req), "The driver removal did not finish", [self, m](shell::InvokeRequest& r) {
        // Looked up before elevation is requested, so the user is not prompted when there is no
        // script to run.
        auto script = doctor::driver_package_dir(m->platform->desktop().exe_path(), "uninstall.ps1");
        if (!script) {
            r.reply.reject(std::string(kNoPackage));
            return;
        }
        const auto ps = doctor::powershell_path();
        // The policy switch applies to this one PowerShell process and lets the script run where
        // the machine's policy would block it; -NoProfile keeps profile scripts out of the
        // elevated session.
        auto code = platform::elevation_of(m->platform)
                        .run_elevated(ps, {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File", script->string()}, true);
        // Declined or not started: nothing removed, nothing recorded.
        if (!code && !code.error().no_exit_code) {
            r.reply.reject(platform::elevation_failure_text(ps, code.error()));
            return;
        }
        // The script ran: a code other than 0, or none at all, is a failed removal.
        if (!code || *code != 0) {
            // Exit code 3 takes the sentence from removal_failure; a run that ended without a code
            // takes the elevation text. The same message goes to the record, the module and the
            // reply.
            const std::string message =
                code ? removal_failure(*code) : platform::elevation_failure_text(ps, code.error());
            // A failed removal is recorded as failed.
            (void)doctor::watchdog_record_repair(*self, {"antiCheat", message, false, false, "manual", std::nullopt,
                                                         std::nullopt});
            // Set before the rejection goes out, so whoever reacts to the reply finds the module
            // already updated.
            set_error(*m, message);
            r.reply.reject(message);
            return;
        }
        (void)doctor::watchdog_record_repair(*self, {"antiCheat", std::string(kRemoved), true, true, "manual",
                                                     std::nullopt, std::nullopt});
        // The roles that used the driver's endpoints move now, automatic repair or not.
        if (auto pass = self->try_state<doctor::CheckPass>()) (void)pass->run(doctor::Trigger::DeviceChange, true);
        // Drops the error of an earlier failed attempt, then probes and scans again, because what
        // the module learned before dates from when the driver was still installed.
        set_error(*m, std::nullopt);
        anticheat_probe(*m, true);
        anticheat_scan(*m);
        // Dumping through the json type adds the quotes and escapes; the bare sentence would not
        // be valid JSON.
        r.reply.resolve_json(nlohmann::json(std::string(kRemoved)).dump());
    });
}

}  // namespace bnk::anticheat
