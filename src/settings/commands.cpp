/*
 * Answers the shell's commands for settings, application information, links, terms, problem
 * reports, updates and backups. A typical handler takes its shared state from App, reads its
 * arguments, does the work and answers through req.reply with JSON text or an error message.
 * need_state and need_arg send the refusal themselves, so a handler only returns when they come
 * back empty. Longer work goes through run_task, which moves the request into a blocking-pool
 * task, so arguments are read before that call. Application information is gathered once for both
 * the information command and the problem report, and open_in_explorer is the common route for
 * folders, links and mail.
 */
#include "settings/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "log/log.hpp"
#include "history/history.hpp"
#include "json/excerpt.hpp"
#include "json/writer.hpp"
#include "platform/desktop.hpp"
#include "platform/free_space.hpp"
#include "platform/platform.hpp"
#include "settings/backups.hpp"
#include "settings/build_config.hpp"
#include "settings_files/files.hpp"
#include "settings/mod.hpp"
#include "settings_files/paths.hpp"
#include "settings/start.hpp"
#include "settings_files/text.hpp"
#include "settings/updater.hpp"
#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/invoke.hpp"

namespace bnk::settings {

namespace fs = std::filesystem;
using nlohmann::json;
using shell::App;
using shell::InvokeRequest;

namespace {

// Looks up a state object; answers the missing-state error when start-up never registered it.
template <class T>
std::shared_ptr<T> need_state(App& app, InvokeRequest& req) {
    auto s = app.try_state<T>();
    // The request is already answered when this returns null, so the caller must return without
    // replying again.
    if (!s) req.reply.reject(shell::missing_state_text("state", req.command));
    return s;
}

// Reads one typed argument. An empty result means the request has been rejected with the parser's
// own message, so the caller just returns. The value is moved out and stays usable after the
// request itself is moved into a task.
template <class T>
std::optional<T> need_arg(InvokeRequest& req, std::string_view key) {
    auto v = shell::arg<T>(req, key);
    if (!v) {
        req.reply.reject(v.error());
        return std::nullopt;
    }
    return std::move(*v);
}

// Turns a Status into the reply. ok_text goes out as raw JSON, so the default is a JSON null and
// not the word in quotes; a caller passing a string value must quote it first.
void answer(InvokeRequest& req, const Status& st, const std::string& ok_text = "null") {
    if (st) req.reply.resolve_json(ok_text);
    else req.reply.reject(st.error());
}

// Runs a handler's body on the blocking pool (network and file work).
void run_task(App& app, InvokeRequest&& req, std::function<void(InvokeRequest&)> body) {
    // The task runs after the handler has returned, so the request moves into shared ownership and
    // copies of the lambda refer to one request. The caller's req is moved-from after this, and
    // body must own what it captures: no references to the handler's locals.
    auto shared = std::make_shared<InvokeRequest>(std::move(req));
    app.spawn_blocking([shared, body = std::move(body)] { body(*shared); });
}

// Backups, exports and imports can be started at will: the drive keeps its floor.
Status room_at(const std::shared_ptr<ModuleContext>& ctx, const fs::path& where) {
    // ctx may be null when the module context was not registered; the check then receives no
    // desktop.
    return platform::check_free_space(ctx ? &ctx->desktop() : nullptr, where);
}

// Prefers the module context's clock, so command times agree with those the modules take from it;
// the platform clock serves when no context is registered.
platform::SystemTime now(App& app) {
    auto ctx = app.try_state<ModuleContext>();
    return ctx ? ctx->clock().system_now() : platform::clock().system_now();
}

// ---- application information ----

struct LastCrash {
    // at stays empty when the file's modification time cannot be read; summary is cut to 200
    // characters.
    std::string file, path, at, summary;
};

// Snapshot for app_info_text and the problem report. Empty optionals mean "not known" or "not set"
// and become JSON null, which keeps them apart from a plain false.
struct AppInfo {
    std::string os, dataDir, logsDir, historyDir, exePath, updaterEndpoint;
    std::optional<std::string> package;
    std::string platform;  // "sim" or "linux": the machine the program runs on
    std::optional<bool> hwWritesEnvOverride;
    bool hwWritesEffective = true;
    std::optional<bool> autostartRegistered;
    std::optional<LastCrash> lastCrash;
};

// Takes the first n UTF-8 characters, not bytes, so a cut never lands inside a well-formed
// character.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx
        // is 4. For example 0xC3 >> 5 is 6, so "é" advances by 2 and counts once. A stray
        // continuation byte counts as 1, so the loop moves on even through malformed text.
        i += b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
        ++count;
    }
    // A sequence broken off at the end can push i past the text, hence the min.
    return std::string(s.substr(0, std::min(i, s.size())));
}

// Finds the crash file to tell the user about. Nothing is returned when crash reports are off,
// when there is no such file, or when the latest one was already seen.
std::optional<LastCrash> find_last_crash(const Settings& s) {
    if (!s.crashReports) return std::nullopt;
    auto logs = logs_dir();
    if (!logs) return std::nullopt;
    std::error_code ec;
    std::string best;
    // The error-code forms keep a missing or unreadable folder from throwing; the loop simply ends
    // and best stays as it was.
    for (fs::directory_iterator it(*logs, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_text(it->path().filename());
        // Names are compared as text, so "latest" means the greatest name, not the newest
        // modification time.
        if (name.starts_with("crash-") && name.ends_with(".txt") && name > best) best = name;
    }
    if (best.empty()) return std::nullopt;
    // Only the greatest name is compared with the seen one; older unseen files are not offered in
    // its place.
    if (s.lastCrashSeen && *s.lastCrashSeen == best) return std::nullopt;
    const fs::path p = *logs / best;
    std::string message = "(no message)";
    // A file that cannot be read still counts as a crash and keeps the "(no message)" text.
    if (auto text = read_utf8_file(p)) {
        std::size_t start = 0;
        while (start < text->size()) {
            std::size_t nl = text->find('\n', start);
            std::string_view line(text->data() + start, (nl == std::string::npos ? text->size() : nl) - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.starts_with("message:  ")) {
                // The prefix is 10 characters long: "message:" is 8, plus two spaces.
                message = std::string(line.substr(10));
                break;
            }
            // Stops at a last line without a newline. Without this, npos + 1 would wrap to 0 and
            // the scan would start over for ever.
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
    }
    LastCrash c;
    c.file = best;
    c.path = path_text(p);
    const auto mtime = fs::last_write_time(p, ec);
    if (!ec)
        c.at = local_rfc3339(std::chrono::time_point_cast<platform::Nanos>(std::chrono::file_clock::to_sys(mtime)));
    c.summary = first_chars(message, 200);
    return c;
}

// The updater's configuration may name its own site; the built-in address serves when the updater
// state is not registered.
std::string site_url(App& app) {
    auto st = app.try_state<UpdaterStatusState>();
    return st ? st->config().site_url : std::string(kSiteUrl);
}

// Collects what can be had and never fails: without a module context the desktop fields stay
// empty, and a folder that cannot be found leaves its string empty.
AppInfo gather_app_info(App& app, const Settings& s) {
    AppInfo info;
    auto ctx = app.try_state<ModuleContext>();
    if (ctx) {
        auto& d = ctx->desktop();
        info.os = d.os_name() + " " + d.os_version().value_or("Unknown");
        info.exePath = path_text(d.exe_path());
        info.package = d.program_package();
        info.platform = std::string(platform::kind_name(ctx->platform().kind()));
        // A failed query leaves the optional empty, so the reply says null and does not claim that
        // autostart is off.
        if (auto r = d.autostart_registered()) info.autostartRegistered = *r;
    } else {
        // Same "name version" shape as the normal case, with both halves unknown.
        info.os = "Unknown Unknown";
    }
    if (auto d = app_data_dir()) info.dataDir = path_text(*d);
    if (auto l = logs_dir()) info.logsDir = path_text(*l);
    if (auto h = history::history_dir()) info.historyDir = path_text(*h);
    info.hwWritesEnvOverride = hw_writes_env_override();
    info.hwWritesEffective = hw_writes_effective();
    info.lastCrash = find_last_crash(s);
    // The address depends on both the site and the user's update channel, so it is worked out from
    // the settings passed in.
    info.updaterEndpoint = channel_manifest_url(site_url(app), s.updateChannel);
    return info;
}

std::string app_info_text(App& app, const AppInfo& info) {
    bnk::json::Writer w(bnk::json::Layout::Compact, 1024);
    w.begin_object();
    w.key("version").str(kAppVersion);
    w.key("buildProfile").str("release");
    w.key("features").begin_array().str("neural").end_array();
    w.key("target").str("x86_64");
    w.key("os").str(info.os);
    w.key("platform").str(info.platform);
    w.key("dataDir").str(info.dataDir);
    w.key("logsDir").str(info.logsDir);
    w.key("historyDir").str(info.historyDir);
    w.key("exePath").str(info.exePath);
    // Null means that no override is set, while false means an override that turns writes off.
    w.key("hwWritesEnvOverride");
    if (info.hwWritesEnvOverride) w.boolean(*info.hwWritesEnvOverride);
    else w.null();
    w.key("hwWritesEffective").boolean(info.hwWritesEffective);
    w.key("autostartRegistered");
    if (info.autostartRegistered) w.boolean(*info.autostartRegistered);
    else w.null();
    w.key("lastCrash");
    if (info.lastCrash) {
        w.begin_object();
        w.key("file").str(info.lastCrash->file);
        w.key("path").str(info.lastCrash->path);
        w.key("at").str(info.lastCrash->at);
        w.key("summary").str(info.lastCrash->summary);
        w.end_object();
    } else {
        w.null();
    }
    w.key("updaterEndpoint").str(info.updaterEndpoint);
    w.key("docsUrl").str(site_url(app));
    w.key("repoUrl").str(kRepoUrl);
    // The package that installed the program (its package manager installs updates), or null.
    w.key("package").opt_str(info.package);
    w.end_object();
    return w.take();
}

// ---- terms ----

std::string with_path(std::string_view site, std::string_view path) {
    // Trailing slashes are dropped first, so a site given with or without one yields a single
    // slash before "/terms".
    std::string s(site);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s + std::string(path);
}

std::string terms_text(App& app, const Settings& s) {
    const std::string site = site_url(app);
    std::string site_slash = site;
    // siteUrl is sent with a closing slash whether or not the configuration has one.
    if (site_slash.empty() || site_slash.back() != '/') site_slash += '/';
    bnk::json::Writer w;
    w.begin_object();
    w.key("version").str(CURRENT_TERMS_VERSION);
    w.key("accepted").boolean(terms_accepted(s));
    w.key("acceptedAt").opt_str(s.termsAcceptedAt);
    w.key("acceptedVersion").opt_str(s.termsVersion);
    w.key("termsUrl").str(with_path(site, "/terms"));
    w.key("privacyUrl").str(with_path(site, "/privacy"));
    w.key("siteUrl").str(site_slash);
    w.key("supportEmail").str(kSupportEmail);
    w.end_object();
    return w.take();
}

// Returns the lower-case scheme before the first colon, or nothing if the text does not start like
// a URL. "HTTPS:..." gives "https"; "a/b:c" gives nothing, because a slash comes before the colon.
std::optional<std::string> scheme_of(std::string_view s) {
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = s[i];
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    }
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
    std::string out(s.substr(0, colon));
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Compares exactly, so the argument must already be in lower case, as scheme_of returns it.
bool allowed_scheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

}  // namespace

// ---- shared operations ----

Status open_in_explorer(platform::Desktop& desktop, std::string_view target) {
    // Handles a path or a link in one function: a folder goes to the file manager, an existing
    // file must not be a program, and what does not exist on disk is judged by its scheme.
    const fs::path p{std::string(target)};
    std::error_code ec;
    // symlink_status does not follow links, so a link to a folder is not taken for a folder here;
    // it goes on to the stat below and ends at open_default.
    const auto lst = fs::symlink_status(p, ec);
    if (!ec && fs::is_directory(lst)) {
        // If the file manager cannot show the folder, the default opener gets a try, and its
        // status becomes the result.
        if (desktop.show_folder(fs::absolute(p, ec))) return {};
        return desktop.open_default(target);
    }
    struct stat sb{};
    if (::stat(p.c_str(), &sb) == 0) {
        if (S_ISREG(sb.st_mode)) {
            // A program (or a launcher) is never started from here.
            bool program = (sb.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 || target.ends_with(".desktop");
            std::ifstream in(p, std::ios::binary);
            char magic[4] = {};
            // Catches an ELF binary that has no execute bit set. The literal is split because
            // "\x7fE" would read the E as a further hex digit. A file shorter than 4 bytes fails
            // the read and keeps the answer from its mode and name.
            if (in.read(magic, 4) && std::string_view(magic, 4) == "\x7f" "ELF") program = true;
            if (program) return fail("it is a program, which Brannock does not open");
        }
        return desktop.open_default(target);
    }
    // A one-letter scheme is not treated as a link, so text such as "c:name" passes on to the
    // default opener.
    if (auto scheme = scheme_of(target); scheme && scheme->size() > 1 && !allowed_scheme(*scheme))
        return fail("only web, mail and telephone links can be opened");
    return desktop.open_default(target);
}

Status open_sound_control_panel(platform::Desktop& desktop, std::string_view flow) {
    // Only "capture" selects the recording side; other values pass false.
    if (auto st = desktop.open_sound_settings(flow == "capture"); !st)
        return fail("Could not open Sound settings: " + st.error());
    return {};
}

// Decides whether a URL may be opened: its scheme must be allowed and it must begin with an entry
// of the allow list. The scheme test ignores case, the entry comparison does not.
bool link_allowed(std::string_view url) {
    auto scheme = scheme_of(url);
    if (!scheme || !allowed_scheme(*scheme)) return false;
    for (std::string_view entry : kLinkAllowList) {
        // An empty entry must be skipped, because every string starts with the empty string and it
        // would admit all URLs.
        if (entry.empty() || !url.starts_with(entry)) continue;
        const std::size_t host = entry.find("://");
        // True for an entry that is a scheme and host with no path. With no slash after the host,
        // find gives npos, which is at least any size; with one closing slash, it is found at size
        // - 1. An earlier slash means the entry has a path, and the plain prefix match decides.
        const bool bare_site = host != std::string_view::npos &&
                               entry.find('/', host + 3) >= entry.size() - (entry.ends_with('/') ? 1 : 0);
        // For a bare host the next character must be a slash, or the URL must end there. Otherwise
        // an entry ending in ".com" would also match a host that goes on as ".community".
        if (bare_site && !entry.ends_with('/') && url.size() > entry.size() && url[entry.size()] != '/') continue;
        return true;
    }
    return false;
}

// Builds the mailto link. The body is limited to 1500 bytes before encoding; the notice comes on
// top, and encoding can make each byte three characters long.
std::string build_problem_report_mail(std::string_view subject, std::string_view body) {
    std::string text(body);
    if (text.size() > 1500) {
        // text[cut] is the first byte to be dropped. If it is a continuation byte (10xxxxxx), the
        // cut moves back to the character's lead byte: a 3-byte character at 1499 to 1501 moves it
        // from 1500 to 1499, and the whole character goes.
        std::size_t cut = 1500;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
        text += "\n[... the full report is on your clipboard: paste it here]\n";
    }
    auto encode = [](std::string_view s) {
        std::string out;
        for (unsigned char c : s) {
            // Percent-encodes by byte, so a space becomes %20, a newline %0A, and "&" or "=" in
            // the text cannot split the link's fields.
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
            else out += fmt::format("%{:02X}", c);
        }
        return out;
    };
    return fmt::format("mailto:{}?subject={}&body={}", kSupportEmail, encode(subject), encode(text));
}

// ---- settings ----

void settings_get(App& app, InvokeRequest&& req) {
    auto st = need_state<SettingsState>(app, req);
    if (!st) return;
    req.reply.resolve_json(settings_compact_text(st->snapshot()));
}

// Stores one setting, then applies the side effects that certain keys have, and answers with the
// complete updated settings.
void settings_set(App& app, InvokeRequest&& req) {
    auto st = need_state<SettingsState>(app, req);
    if (!st) return;
    auto path = need_arg<std::string>(req, "path");
    if (!path) return;
    // Any value is welcome, null included; only a missing key is refused.
    json value;
    // Looks at the raw object first, so that an explicit null counts as a value. args() is read
    // only when the request does not carry bytes.
    if (!req.is_bytes() && req.args().is_object() && req.args().contains("value")) {
        value = req.args()["value"];
    } else {
        auto v = need_arg<json>(req, "value");
        if (!v) return;
        value = std::move(*v);
    }
    // Side effects below run only after this succeeds, and they use the stored result, not the raw
    // request value.
    auto updated = set_key(*st, *path, value);
    if (!updated) {
        req.reply.reject(updated.error());
        return;
    }
    if (*path == "historyRetentionDays") history::history_apply_retention(app, updated->historyRetentionDays);
    if (*path == "startWithWindows") {
        // The setting is already stored at this point, so a failure here is reported as saved but
        // not applied; the stored value is not rolled back.
        auto ctx = app.try_state<ModuleContext>();
        Status changed = ctx ? ctx->desktop().set_autostart(updated->startWithWindows)
                             : Status(fail("the desktop is not available"));
        if (!changed) {
            req.reply.reject("Saved, but the system refused the autostart change: " + changed.error());
            return;
        }
        log::info(kCommandsTarget, "autostart {}", updated->startWithWindows ? "registered" : "removed");
    }
    req.reply.resolve_json(settings_compact_text(*updated));
}

// ---- application information, folders and links ----

void app_info(App& app, InvokeRequest&& req) {
    auto st = need_state<SettingsState>(app, req);
    if (!st) return;
    const Settings s = st->snapshot();
    req.reply.resolve_json(app_info_text(app, gather_app_info(app, s)));
}

void app_open(App& app, InvokeRequest&& req) {
    auto ctx = need_state<ModuleContext>(app, req);
    if (!ctx) return;
    auto which = need_arg<std::string>(req, "which");
    if (!which) return;
    fs::path target;
    bool folder = true;
    if (*which == "logs") {
        auto l = logs_dir();
        // The ", void()" gives the expression type void whatever reject returns, so a void handler
        // can answer and leave in one statement.
        if (!l) return req.reply.reject("no logs folder"), void();
        target = *l;
    } else if (*which == "history") {
        auto h = history::history_dir();
        if (!h) return req.reply.reject("no history folder"), void();
        target = *h;
    } else if (*which == "data") {
        auto d = app_data_dir();
        if (!d) return req.reply.reject(d.error()), void();
        target = *d;
    } else if (which->starts_with("crash:")) {
        // Six characters are the "crash:" prefix: "crash:crash-1.txt" leaves "crash-1.txt".
        const std::string name = which->substr(6);
        // A name with either slash is refused, so the joined path names an entry directly in the
        // logs folder. The pattern is the one find_last_crash searches for; the shortest accepted
        // name is "crash-.txt", 10 characters.
        if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
            !name.starts_with("crash-") || !name.ends_with(".txt") || name.size() < 10)
            return req.reply.reject("not a crash file name"), void();
        auto l = logs_dir();
        if (!l) return req.reply.reject("no logs folder"), void();
        target = *l / name;
        folder = false;
    } else {
        return req.reply.reject(fmt::format("unknown folder \"{}\"", bnk::json::excerpt(*which))), void();
    }
    if (folder) {
        // A folder may not exist yet, so it is created before opening. A crash file is not
        // created, which is what the folder flag is for.
        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec) return req.reply.reject(fmt::format("Could not create {}: {}", path_text(target), ec.message())), void();
    }
    if (auto st = open_in_explorer(ctx->desktop(), target.string()); !st)
        return req.reply.reject(fmt::format("Could not open {}: {}", path_text(target), st.error())), void();
    req.reply.resolve_json("null");
}

void app_open_url(App& app, InvokeRequest&& req) {
    auto ctx = need_state<ModuleContext>(app, req);
    if (!ctx) return;
    auto url = need_arg<std::string>(req, "url");
    if (!url) return;
    // Stricter than the scheme test in open_in_explorer, which lets through web links to other
    // sites; this check must come first.
    if (!link_allowed(*url)) return req.reply.reject("Only Brannock's own links can be opened from here"), void();
    if (auto st = open_in_explorer(ctx->desktop(), *url); !st)
        return req.reply.reject(fmt::format("Could not open {}: {}", *url, st.error())), void();
    req.reply.resolve_json("null");
}

// ---- terms ----

void terms_status(App& app, InvokeRequest&& req) {
    auto st = need_state<SettingsState>(app, req);
    if (!st) return;
    req.reply.resolve_json(terms_text(app, st->snapshot()));
}

void terms_accept(App& app, InvokeRequest&& req) {
    auto st = need_state<SettingsState>(app, req);
    if (!st) return;
    auto version = need_arg<std::string>(req, "version");
    if (!version) return;
    // Acceptance is recorded only for the current text, so a window still showing an earlier
    // version is told to reopen.
    if (*version != CURRENT_TERMS_VERSION)
        return req.reply.reject(fmt::format(
                   "These terms are out of date (current version {}); reopen the window and try again",
                   CURRENT_TERMS_VERSION)),
               void();
    Settings updated;
    {
        // Copy, save and publish happen under one lock, so a change by another holder of this
        // mutex cannot slip in between and be overwritten.
        std::lock_guard g(st->mutex);
        Settings copy = st->settings;
        copy.termsAcceptedAt = utc_rfc3339(now(app));
        copy.termsVersion = std::string(CURRENT_TERMS_VERSION);
        // The file is written before the shared settings change: if saving fails, memory does not
        // show an acceptance that the disk lacks. Without a path, the acceptance lives in memory
        // only.
        if (st->path)
            if (auto saved = save_settings(*st->path, copy); !saved) return req.reply.reject(saved.error()), void();
        st->settings = copy;
        updated = copy;
        log::info(kSettingsTarget, "terms {} accepted at {}", *copy.termsVersion, *copy.termsAcceptedAt);
    }
    // Runs after the lock is released and off the caller's thread. The weak pointer keeps a queued
    // check from holding the application alive.
    if (updated.checkUpdatesAutomatically) {
        auto weak = app.weak_from_this();
        app.spawn_blocking([weak] {
            if (auto a = weak.lock()) run_update_check(*a);
        });
    }
    req.reply.resolve_json(terms_text(app, updated));
}

void terms_decline(App& app, InvokeRequest&& req) {
    // Declining writes nothing to the settings; it asks for an exit with code 0 and then answers.
    log::info(kCommandsTarget, "terms {} declined; quitting", CURRENT_TERMS_VERSION);
    app.request_exit(0);
    req.reply.resolve_json("null");
}

// ---- problem report ----

void app_report_problem(App& app, InvokeRequest&& req) {
    // Builds the report text and returns it with the support address. With openMail set, the mail
    // app is opened first, and a failure there rejects the request instead of returning the text.
    auto st = need_state<SettingsState>(app, req);
    if (!st) return;
    auto open_mail = need_arg<bool>(req, "openMail");
    if (!open_mail) return;
    const Settings s = st->snapshot();
    const AppInfo info = gather_app_info(app, s);
    std::string text = "Brannock problem report\n";
    text += fmt::format("Brannock {} (release, neural, x86_64)\n", kAppVersion);
    text += fmt::format("System: {}\n", info.os);
    text += fmt::format("Updates from: {}\n", info.updaterEndpoint);
    text += fmt::format("Hardware writes: {}\n", info.hwWritesEffective ? "allowed" : "off");
    if (info.lastCrash)
        text += fmt::format("Last crash: {} ({}); {}\n", info.lastCrash->at, info.lastCrash->file,
                            info.lastCrash->summary);
    text += "\nWhat happened (what you did, what you expected, what you saw):\n\n";
    if (*open_mail) {
        auto ctx = app.try_state<ModuleContext>();
        const std::string link = build_problem_report_mail("Brannock: problem report", text);
        // A mailto link normally names no file, so open_in_explorer reaches its scheme test, which
        // admits mailto. The link may carry a shortened body, while the reply below carries the
        // full text.
        if (!ctx || !open_in_explorer(ctx->desktop(), link))
            return req.reply.reject(fmt::format("Could not open your mail app. Copy the report and mail it to {}.",
                                                kSupportEmail)),
                   void();
    }
    bnk::json::Writer w;
    w.begin_object();
    w.key("text").str(text);
    w.key("email").str(kSupportEmail);
    w.end_object();
    req.reply.resolve_json(w.take());
}

// ---- updater ----

void updater_check(App& app, InvokeRequest&& req) {
    // A weak pointer is captured so that the queued task does not prolong the application's life;
    // if the application is gone, the task ends without a reply.
    auto weak = app.weak_from_this();
    run_task(app, std::move(req), [weak](InvokeRequest& r) {
        auto a = weak.lock();
        if (!a) return;
        r.reply.resolve_json(updater_status_text(run_update_check(*a)));
    });
}

// Answers from the status already held, without starting a check.
void updater_status(App& app, InvokeRequest&& req) {
    auto st = need_state<UpdaterStatusState>(app, req);
    if (!st) return;
    req.reply.resolve_json(updater_status_text(st->status()));
}

void updater_install(App& app, InvokeRequest&& req) {
    auto allow = need_arg<bool>(req, "allowWhileRunning");
    if (!allow) return;
    auto weak = app.weak_from_this();
    run_task(app, std::move(req), [weak, allow = *allow](InvokeRequest& r) {
        auto a = weak.lock();
        if (!a) return;
        // Checked inside the task, directly before installing, so it reflects the state at that
        // moment and not the one when the request was queued.
        if (auto st = refuse_while_running(*a, allow); !st) return r.reply.reject(st.error()), void();
        answer(r, install_available_update(*a));
    });
}

void updater_rollback_info(App& app, InvokeRequest&& req) {
    auto weak = app.weak_from_this();
    run_task(app, std::move(req), [weak](InvokeRequest& r) {
        auto a = weak.lock();
        if (!a) return;
        // Calls the updater's one-argument overload, not this handler. Its result is already JSON
        // text and is sent as it stands.
        auto info = settings::updater_rollback_info(*a);
        if (info) r.reply.resolve_json(*info);
        else r.reply.reject(info.error());
    });
}

void updater_rollback(App& app, InvokeRequest&& req) {
    auto allow = need_arg<bool>(req, "allowWhileRunning");
    if (!allow) return;
    auto weak = app.weak_from_this();
    run_task(app, std::move(req), [weak, allow = *allow](InvokeRequest& r) {
        auto a = weak.lock();
        if (!a) return;
        // The flag is handed to the updater's two-argument overload, whereas updater_install makes
        // the running check itself beforehand.
        answer(r, settings::updater_rollback(*a, allow));
    });
}

// ---- backups ----

void backups_list(App& app, InvokeRequest&& req) {
    auto st = need_state<BackupsState>(app, req);
    if (!st) return;
    req.reply.resolve_json(backup_listing_text(*st));
}

void backups_create(App& app, InvokeRequest&& req) {
    auto st = need_state<BackupsState>(app, req);
    if (!st) return;
    // Space is checked on the backup store before the lock is taken, so a full drive is refused
    // without holding up others.
    if (auto room = room_at(app.try_state<ModuleContext>(), backup_store(st->dir())); !room)
        return req.reply.reject(room.error()), void();
    // Holds three outcomes: an error, success with no backup because there were no settings files,
    // and a finished backup. The first two are rejected with different messages.
    Result<std::optional<BackupSummary>> r;
    {
        // The lock covers only the making of the backup; the listing is built after it is
        // released.
        std::lock_guard g(st->store_mutex());
        r = make_config_backup(st->dir(), "manual", now(app));
    }
    if (!r) return req.reply.reject(r.error()), void();
    if (!*r) return req.reply.reject("There are no settings files to back up yet."), void();
    req.reply.resolve_json(backup_listing_text(*st));
}

void backups_restore(App& app, InvokeRequest&& req) {
    auto st = need_state<BackupsState>(app, req);
    if (!st) return;
    auto id = need_arg<std::string>(req, "id");
    if (!id) return;
    auto report = restore_backup(*st, *id, now(app));
    if (!report) return req.reply.reject(report.error()), void();
    // Every module reads its file again in the new process.
    auto ctx = app.try_state<ModuleContext>();
    // The restart is queued only after the restore succeeded; a failed restore leaves the program
    // running.
    auto weak = app.weak_from_this();
    app.spawn_blocking([weak, ctx] {
        // The 600 ms pause leaves time for the reply to go out before the restart. If the sleep
        // reports false, the restart is dropped; without a context there is no pause.
        if (ctx && !ctx->sleep(std::chrono::milliseconds(600))) return;
        if (auto a = weak.lock()) a->request_restart();
    });
    req.reply.resolve_json(restore_report_text(*report));
}

void backups_delete(App& app, InvokeRequest&& req) {
    auto st = need_state<BackupsState>(app, req);
    if (!st) return;
    auto id = need_arg<std::string>(req, "id");
    if (!id) return;
    // The reply is the listing as it stands after the deletion, so the caller need not ask for it
    // separately.
    if (auto r = delete_backup(*st, *id); !r) return req.reply.reject(r.error()), void();
    req.reply.resolve_json(backup_listing_text(*st));
}

void backups_export(App& app, InvokeRequest&& req) {
    auto st = need_state<BackupsState>(app, req);
    if (!st) return;
    auto id = need_arg<std::string>(req, "id");
    if (!id) return;
    auto path = need_arg<std::string>(req, "path");
    if (!path) return;
    // Archive work can take long: it runs on the blocking pool, never on the caller's thread.
    run_task(app, std::move(req), [ctx = app.try_state<ModuleContext>(), st, id = *id, path = *path](InvokeRequest& r) {
        // Space is checked where the export is written, the target's parent folder, which may be
        // on another drive than the backup store.
        if (auto room = room_at(ctx, fs::path(path).parent_path()); !room) return answer(r, room);
        answer(r, export_backup(*st, id, fs::path(path)));
    });
}

void backups_import(App& app, InvokeRequest&& req) {
    auto st = need_state<BackupsState>(app, req);
    if (!st) return;
    auto path = need_arg<std::string>(req, "path");
    if (!path) return;
    // Taken before the task is queued, so the import carries the time of the request, not the time
    // a pool thread became free.
    const auto at = now(app);
    run_task(app, std::move(req), [ctx = app.try_state<ModuleContext>(), st, path = *path, at](InvokeRequest& r) {
        // An import is written into the backup store, so the space check looks there and not at
        // the folder of the source file.
        if (auto room = room_at(ctx, backup_store(st->dir())); !room) return r.reply.reject(room.error()), void();
        if (auto done = import_backup(*st, fs::path(path), at); !done) return r.reply.reject(done.error()), void();
        r.reply.resolve_json(backup_listing_text(*st));
    });
}

}  // namespace bnk::settings
