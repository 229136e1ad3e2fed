/*
 * Looks for updates, installs them and rolls them back, publishing the progress as a status that
 * is kept in UpdaterStatusState and emitted as an event. Each operation builds a fresh Updater
 * from a copy of the stored config, so a changed channel or site counts from the next call.
 * Install and rollback both end in updater_download_and_install, which stages the package and
 * schedules the restart. They write update-state.json before that, because its previousVersion
 * later tells the rollback which version to ask for. States fetched from the app may be absent,
 * and most helpers then fall back to a default.
 */
#include "settings/updater.hpp"
#include "json/reader_record.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "log/log.hpp"
#include "json/writer.hpp"
#include "platform/desktop.hpp"
#include "platform/free_space.hpp"
#include "settings_files/files.hpp"
#include "settings/mod.hpp"
#include "settings_files/paths.hpp"
#include "settings/start.hpp"
#include "settings_files/text.hpp"
#include "settings/update_client.hpp"
#include "shell/app.hpp"

namespace bnk::settings {

using nlohmann::json;

// ---- JSON forms ----

namespace {
// One object form shared by the "updater:available" event, the status's "update" member and the
// rollback's "available" member, so a change here reaches all three.
template <class W>
void write_info(W& w, const UpdateInfo& u) {
    w.begin_object();
    w.key("version").str(u.version);
    w.key("currentVersion").str(u.currentVersion);
    w.key("notes").opt_str(u.notes);
    w.key("date").opt_str(u.date);
    w.end_object();
}
}  // namespace

std::string update_info_text(const UpdateInfo& u) {
    bnk::json::Writer w;
    write_info(w, u);
    return w.take();
}

std::string updater_status_text(const UpdaterStatus& s) {
    bnk::json::Writer w;
    w.begin_object();
    w.key("state").str(s.state);
    w.key("checkedAt").opt_str(s.checkedAt);
    w.key("update");
    if (s.update) write_info(w, *s.update);
    else w.null();
    w.key("error").opt_str(s.error);
    w.end_object();
    return w.take();
}

// ---- texts and addresses ----

std::string updater_error_text(std::string_view e) {
    if (e.find("404") != std::string_view::npos)
        return "No release has been published yet (the update manifest returned 404).";
    // Lower-cased for matching only; the message still quotes the error in its own case.
    std::string lower(e);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("signature") != std::string::npos)
        return fmt::format("The update's signature did not verify; it was not installed. ({})", e);
    return fmt::format("Could not check for updates: {}", e);
}

namespace {
// Drops every trailing slash, so that appending a path that starts with one never doubles it.
std::string site_base(std::string_view site) {
    std::string s(site);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}
std::string filter_version(std::string_view v) {
    std::string out;
    for (char c : v)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '+')
            out += c;
    return out;
}
}  // namespace

std::string channel_manifest_url(std::string_view site_url, std::string_view channel) {
    return site_base(site_url) + (channel == "beta" ? "/update/beta/latest.json" : "/update/latest.json");
}

std::string rollback_manifest_url(std::string_view site_url, std::string_view running,
                                  const std::optional<std::string>& previous) {
    std::string url = site_base(site_url) + "/update/rollback.json?from=" + filter_version(running);
    // With no remembered version the query carries only `from`.
    if (previous) url += "&version=" + filter_version(*previous);
    return url;
}

// ---- versions ----

std::optional<PlainVersion> parse_plain_version(std::string_view text) {
    text = trim_unicode(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    PlainVersion v;
    // The pre-release is cut off before the split at dots, so its own dots are not taken for
    // version numbers: "1.4.0-beta.10" gives 1.4.0 and "beta.10".
    if (auto dash = text.find('-'); dash != text.npos) {
        v.isRelease = false;
        v.preRelease = std::string(text.substr(dash + 1));
        text = text.substr(0, dash);
    }
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        pieces.push_back(text.substr(start, dot == text.npos ? text.npos : dot - start));
        if (dot == text.npos) break;
        start = dot + 1;
    }
    // A single number is refused, while two are enough: "1.3" leaves patch at its default 0.
    if (pieces.size() < 2) return std::nullopt;
    std::uint64_t* out[3] = {&v.major, &v.minor, &v.patch};
    // Pieces after the third are neither read nor checked, so "1.2.3.x" reads as 1.2.3.
    for (std::size_t i = 0; i < 3 && i < pieces.size(); ++i) {
        std::string_view p = pieces[i];
        // std::from_chars takes no leading plus, so one is removed here; a lone "+" then fails the
        // empty test.
        if (p.starts_with('+')) p.remove_prefix(1);
        if (p.empty()) return std::nullopt;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), *out[i]);
        // Both tests are needed: a number too big for 64 bits sets `ec`, while "0+5" (from
        // "1.4.0+5") parses as 0 and shows only by `end` stopping early.
        if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    }
    return v;
}

// Strictly older: equal versions give false, and so does a text that cannot be read on either
// side. A false result therefore does not mean that `a` is newer.
bool version_is_older(std::string_view a, std::string_view b) {
    auto x = parse_plain_version(a);
    auto y = parse_plain_version(b);
    if (!x || !y) return false;
    if (x->major != y->major) return x->major < y->major;
    if (x->minor != y->minor) return x->minor < y->minor;
    if (x->patch != y->patch) return x->patch < y->patch;
    // With equal numbers a pre-release comes before its release: 1.4.0-beta.2 is older than 1.4.0,
    // and not the other way round.
    if (x->isRelease != y->isRelease) return !x->isRelease;
    // Semantic-version precedence of the pre-release part (beta.9 before beta.10).
    return compare_prerelease(x->preRelease, y->preRelease) < 0;
}

// ---- update-state.json ----

const bnk::json::RecordDesc<UpdateState>& record_descriptor(std::type_identity<UpdateState>) {
    using bnk::json::field;
    using bnk::json::Presence;
    static const bnk::json::FieldDesc<UpdateState> fields[] = {
        field<&UpdateState::previousVersion>("previousVersion", Presence::Defaulted),
        field<&UpdateState::updatedTo>("updatedTo", Presence::Defaulted),
        field<&UpdateState::updatedAt>("updatedAt", Presence::Defaulted),
        field<&UpdateState::channel>("channel", Presence::Defaulted),
    };
    // Static like the field table, because the caller gets a reference that must outlive this
    // call.
    static const bnk::json::RecordDesc<UpdateState> desc{"struct UpdateState", "", [] { return UpdateState{}; },
                                                         fields, bnk::json::Forms::ObjectOnly};
    return desc;
}

template <>
struct JsonRecord<UpdateState> {
    static UpdateState defaults() { return {}; }
    static json to_value(const UpdateState& s) { return bnk::json::record_tree(s); }
    static Result<UpdateState> read_value(const json& v) {
        // Tested before the codec runs, so that a file holding an array or a plain value gets this
        // message.
        if (!v.is_object()) return fail("invalid type, expected struct UpdateState");
        auto r = bnk::json::Codec<UpdateState>::value(v);
        if (!r) return fail(r.error().text());
        return std::move(*r);
    }
};

// The member names come from the descriptor that also reads and writes the file, so a field added
// there is known here without a second list.
RecordFile update_state_record_file() {
    return {"update-state.json", bnk::json::field_keys(record_descriptor(std::type_identity<UpdateState>{}))};
}

UpdateState load_update_state() {
    auto dir = app_data_dir();
    if (!dir) return {};
    return load_lenient<UpdateState>(*dir / "update-state.json");
}

// Failure is only logged, and without a data folder nothing is written. Callers go on with the
// install either way; what is lost is the remembered version.
void write_update_state(const UpdateState& s) {
    auto dir = app_data_dir();
    if (!dir) return;
    // Through a sibling and a rename like every module file: a crash mid-write must not
    // leave a cut file where the rollback looks for the previous version.
    const auto written =
        write_json_text_atomically(*dir / "update-state.json", bnk::json::record_text(s, bnk::json::Layout::Pretty));
    if (!written) log::warn(kUpdaterTarget, "updater: {}", written.error());
}

// ---- status ----

namespace {
std::shared_ptr<UpdaterStatusState> status_state(shell::App& app) { return app.try_state<UpdaterStatusState>(); }

// Prefers the module context's clock, so status stamps and update-state.json follow the same clock
// as the module; the platform clock serves when there is no context.
std::string now_stamp(shell::App& app) {
    auto ctx = app.try_state<ModuleContext>();
    return local_rfc3339(ctx ? ctx->clock().system_now() : platform::clock().system_now());
}

std::string current_update_channel(shell::App& app) {
    auto s = app.try_state<SettingsState>();
    return s ? s->snapshot().updateChannel : std::string("stable");
}

// config() hands out a copy made under its lock, so the lock is not held while the updater is
// built or the manifest fetched.
Result<Updater> build_channel_updater(shell::App& app) {
    auto st = status_state(app);
    const UpdaterConfig c = st ? st->config() : UpdaterConfig{};
    return Updater::build(c.public_key, channel_manifest_url(c.site_url, current_update_channel(app)),
                          c.current_version);
}

UpdateInfo info_of(const Release& r) { return UpdateInfo{r.version, r.current_version, r.notes, r.date}; }

// Lets "installing" and "error" statuses carry on the update already found, since
// set_updater_status replaces the whole status.
std::optional<UpdateInfo> current_update(shell::App& app) {
    auto st = status_state(app);
    return st ? st->status().update : std::nullopt;
}
}  // namespace

// Without a module context this gives nothing, so refuse_when_packaged lets the call pass;
// updater_download_and_install then fails for want of the same context.
std::optional<std::string> program_package(shell::App& app) {
    auto ctx = app.try_state<ModuleContext>();
    return ctx ? ctx->desktop().program_package() : std::nullopt;
}

std::string package_manager_text(std::string_view package) {
    return fmt::format("Brannock was installed with the package \"{}\", so your package manager installs its updates "
                       "(for example: sudo apt update && sudo apt install --only-upgrade {}).",
                       package, package);
}

namespace {
// The package manager owns the program's files: replacing them here would be undone, or
// undo its record, at its next upgrade.
Status refuse_when_packaged(shell::App& app) {
    if (auto package = program_package(app)) return fail(package_manager_text(*package));
    return {};
}
}  // namespace

// Replaces the status as a whole: an `update` or `error` passed as nullopt clears the earlier one.
// checkedAt is stamped on every change, "installing" included, not only after a check.
UpdaterStatus set_updater_status(shell::App& app, std::string state, std::optional<UpdateInfo> update,
                                 std::optional<std::string> error) {
    UpdaterStatus s{std::move(state), now_stamp(app), std::move(update), std::move(error)};
    // Stored before the event goes out, so a listener that asks for the status on hearing it does
    // not get the one before. Without the state object the event is still sent.
    if (auto st = status_state(app)) st->replace(s);
    app.emit("updater:status", updater_status_text(s));
    return s;
}

// Publishes "checking", then exactly one of "error", "up-to-date" or "available", and returns that
// last status. It installs nothing; auto_update_task acts on the returned state.
UpdaterStatus run_update_check(shell::App& app) {
    set_updater_status(app, "checking", std::nullopt, std::nullopt);
    auto updater = build_channel_updater(app);
    if (!updater) return set_updater_status(app, "error", std::nullopt, updater.error());
    auto found = updater->check();
    if (!found) {
        log::warn(kUpdaterTarget, "update check failed: {}", found.error());
        return set_updater_status(app, "error", std::nullopt, updater_error_text(found.error()));
    }
    // Two levels: a failed `found` means the check itself broke, a successful but empty one means
    // there is no release to offer.
    if (!*found) {
        log::info(kUpdaterTarget, "update check: up to date");
        return set_updater_status(app, "up-to-date", std::nullopt, std::nullopt);
    }
    const UpdateInfo info = info_of(**found);
    log::info(kUpdaterTarget, "update available: {} (running {})", info.version, info.currentVersion);
    // Sent while the stored status is still "checking"; the "available" status follows on the next
    // line.
    app.emit("updater:available", update_info_text(info));
    return set_updater_status(app, "available", info, std::nullopt);
}

// The names are put into sentences, with " and " between them when both chains are live. An absent
// LiveChainsState counts as nothing live.
std::vector<std::string> running_chains(shell::App& app) {
    std::vector<std::string> out;
    if (auto chains = app.try_state<LiveChainsState>()) {
        if (chains->mic_live()) out.push_back("mic chain");
        if (chains->speakers_live()) out.push_back("speakers chain");
    }
    return out;
}

Status refuse_while_running(shell::App& app, bool allow_while_running) {
    if (allow_while_running) return {};
    const auto live = running_chains(app);
    if (live.empty()) return {};
    std::string names;
    for (std::size_t i = 0; i < live.size(); ++i) names += (i ? " and " : "") + live[i];
    return fail(fmt::format("Your {} is live. Installing restarts Brannock, which interrupts your audio for a few "
                            "seconds. Confirm to install anyway.",
                            names));
}

// The release was already found by the caller, for any channel or for a rollback, so the stable
// address below does not choose what is installed. Success means installed with a restart
// scheduled, not yet restarted. Every failure leaves an "error" status behind, replacing the
// "installing" that the callers set.
Status updater_download_and_install(shell::App& app, const Release& release) {
    auto ctx = app.try_state<ModuleContext>();
    // The rollback's release comes from another manifest, but the key is the same.
    auto st = status_state(app);
    const UpdaterConfig c = st ? st->config() : UpdaterConfig{};
    auto facility = Updater::build(c.public_key, channel_manifest_url(c.site_url, "stable"), c.current_version);
    const auto data_dir = app_data_dir();
    const auto staging = (data_dir ? *data_dir : std::filesystem::path(".")) / "updates";
    // The package is staged before it is installed: the drive keeps its floor.
    if (ctx)
        if (auto room = platform::check_free_space(&ctx->desktop(), staging); !room) {
            // The status must change before this early return, or the window would stay on
            // "installing".
            set_updater_status(app, "error", current_update(app), room.error());
            return room;
        }
    Status result;
    // Tested first, so a successful `result` implies a context; the restart task below uses `ctx`
    // without a test on the strength of that.
    if (!ctx) {
        result = fail("the updater is not running in this process");
    } else if (!facility) {
        result = fail(facility.error());
    } else {
        std::uint64_t downloaded = 0;
        result = facility->download_and_install(
            release, staging, ctx->desktop(),
            [&](std::size_t len, std::optional<std::uint64_t> total) {
                // `len` is the size of one chunk, while the event carries the running sum: chunks
                // of 1000 and 500 bytes report 1000, then 1500.
                downloaded += len;
                bnk::json::Writer w;
                w.begin_object();
                w.key("downloaded").u64(downloaded);
                w.key("total");
                if (total) w.u64(*total);
                else w.null();
                w.end_object();
                app.emit("updater:progress", w.take());
            },
            [] { log::info(kUpdaterTarget, "update downloaded; installing"); });
    }
    if (result) {
        log::info(kUpdaterTarget, "update installed; relaunching");
        auto weak = app.weak_from_this();
        // The pause gives this call time to return its result before the restart. The weak pointer
        // keeps the waiting task from prolonging the app's life, and a sleep that returns false
        // ends it without a restart.
        app.spawn_blocking([weak, ctx] {
            if (!ctx->sleep(std::chrono::milliseconds(400))) return;
            if (auto a = weak.lock()) a->request_restart();
        });
        return {};
    }
    const std::string text = updater_error_text(result.error());
    set_updater_status(app, "error", current_update(app), text);
    return fail(text);
}

// Does not look at live audio itself: a caller must ask first, as auto_update_task does with
// running_chains.
Status install_available_update(shell::App& app) {
    if (auto st = refuse_when_packaged(app); !st) return st;
    auto updater = build_channel_updater(app);
    if (!updater) return fail(std::move(updater.error()));
    // Checks again even after a run_update_check, because the stored status holds only an
    // UpdateInfo and the install needs the full Release.
    auto found = updater->check();
    if (!found) return fail(updater_error_text(found.error()));
    if (!*found) {
        set_updater_status(app, "up-to-date", std::nullopt, std::nullopt);
        return fail("You already have the latest version.");
    }
    set_updater_status(app, "installing", current_update(app), std::nullopt);
    const Release& r = **found;
    // Written before the download, so it stays even if the install fails. That does no harm: after
    // a failed step from 1.4.0 to 1.5.0 the file names 1.4.0 as previous, and remembered_version
    // ignores it because 1.4.0 is still running.
    write_update_state(UpdateState{r.current_version, r.version, now_stamp(app), current_update_channel(app)});
    return updater_download_and_install(app, r);
}

namespace {
std::optional<std::string> remembered_version(const std::string& running) {
    auto prev = load_update_state().previousVersion;
    if (prev && version_is_older(*prev, running)) return prev;
    return std::nullopt;
}

// The comparison passed last turns the usual direction round: a release is accepted only when
// strictly below the running version. From 1.5.0, 1.4.0 passes, while 1.5.0, 1.6.0 and versions
// that do not parse are refused. The update channel plays no part, and the public key is the same
// as for updates.
Result<Updater> build_rollback_updater(shell::App& app, const std::string& running,
                                       const std::optional<std::string>& previous) {
    auto st = status_state(app);
    const UpdaterConfig c = st ? st->config() : UpdaterConfig{};
    return Updater::build(c.public_key, rollback_manifest_url(c.site_url, running, previous), running,
                          [](const std::string& current, const std::string& release) {
                              auto a = parse_semver(release);
                              auto b = parse_semver(current);
                              return a && b && compare_semver(*a, *b) < 0;
                          });
}

std::string running_version(shell::App& app) {
    auto st = status_state(app);
    return st ? st->config().current_version : std::string();
}
}  // namespace

// Only informs: it changes neither the status nor update-state.json. "previousVersion" is what
// this machine remembers and "available" what the site offers, so either can be null without the
// other.
Result<std::string> updater_rollback_info(shell::App& app) {
    const std::string running = running_version(app);
    const auto previous = remembered_version(running);
    auto updater = build_rollback_updater(app, running, previous);
    if (!updater) return fail(std::move(updater.error()));
    auto found = updater->check();
    if (!found) return fail(updater_error_text(found.error()));
    bnk::json::Writer w;
    w.begin_object();
    w.key("currentVersion").str(running);
    w.key("previousVersion").opt_str(previous);
    w.key("available");
    if (*found) write_info(w, info_of(**found));
    else w.null();
    w.end_object();
    return w.take();
}

Status updater_rollback(shell::App& app, bool allow_while_running) {
    // Both refusals come before the manifest is fetched and before any status changes, so a
    // refused rollback leaves no trace in the window.
    if (auto st = refuse_while_running(app, allow_while_running); !st) return st;
    if (auto st = refuse_when_packaged(app); !st) return st;
    const std::string running = running_version(app);
    const auto previous = remembered_version(running);
    auto updater = build_rollback_updater(app, running, previous);
    if (!updater) return fail(std::move(updater.error()));
    auto found = updater->check();
    if (!found) return fail(updater_error_text(found.error()));
    if (!*found) return fail("There is no earlier version on the release site to go back to.");
    log::info(kUpdaterTarget, "rolling back from {} to {}", running, (*found)->version);
    // Clears the update found earlier, since the version being installed is not that one; a later
    // "error" status then carries none either.
    set_updater_status(app, "installing", std::nullopt, std::nullopt);
    // Forgets the previous version, as the program is now moving back to an earlier one; a further
    // rollback starts with no remembered version.
    write_update_state(UpdateState{});
    return updater_download_and_install(app, **found);
}

// Blocks its thread until a sleep returns false, so it needs a thread of its own. It returns at
// once if the context or the settings are absent at the start.
void auto_update_task(shell::App& app) {
    auto ctx = app.try_state<ModuleContext>();
    auto settings = app.try_state<SettingsState>();
    if (!ctx || !settings) return;
    if (!ctx->sleep(std::chrono::seconds(5))) return;
    for (;;) {
        // Read anew on each pass, so switching automatic checks on or off, or accepting the terms,
        // counts from the next pass without a restart.
        const Settings s = settings->snapshot();
        if (s.checkUpdatesAutomatically && terms_accepted(s)) {
            const UpdaterStatus status = run_update_check(app);
            if (status.state == "available") {
                // A live chain is never cut by an automatic install, not even on the
                // first pass: the window offers the install instead.
                const auto live = running_chains(app);
                // The package test comes before the one for live audio, because a packaged program
                // is not installed from here in either case.
                if (auto package = program_package(app)) {
                    log::info(kUpdaterTarget, "update available; the package manager installs it (package {})",
                              *package);
                } else if (!live.empty()) {
                    std::string names;
                    for (std::size_t i = 0; i < live.size(); ++i) names += (i ? " and " : "") + live[i];
                    log::info(kUpdaterTarget, "update waiting: the {} is live; Install is offered in the window",
                              names);
                } else {
                    log::info(kUpdaterTarget, "installing the update automatically");
                    // A failure is only logged here, and the next pass tries again.
                    if (auto r = install_available_update(app); !r)
                        log::warn(kUpdaterTarget, "automatic update failed: {}", r.error());
                }
            }
        }
        // Counted from the end of a pass and slept even when the check was skipped, so a slow
        // check or download pushes the next one back.
        if (!ctx->sleep(std::chrono::seconds(21600))) return;
    }
}

}  // namespace bnk::settings
