/*
 * Brings the remote server in line with the settings and reports the outcome as one status record.
 * The commands first change a setting, the pairing window, the token or a client connection, and
 * on success end in build_remote_status, so the caller sees the state after its change. Starting
 * and configuring both pass through start_remote_server, which stops the server or lets
 * bring_in_line keep or replace it. Token, pairing data and client list live in the hub that the
 * routes also use, so they are read here under the hub's locks.
 */
#include "remote/mod.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "platform/network.hpp"
#include "platform/platform.hpp"
#include "remote/assets.hpp"
#include "remote/auth.hpp"
#include "remote/hub.hpp"
#include "remote/lan.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"

namespace bnk::remote {

std::shared_ptr<RemoteState> make_remote_state(std::shared_ptr<ApiContext> context,
                                               std::shared_ptr<settings::SettingsState> settings,
                                               std::shared_ptr<platform::Platform> platform) {
    auto state = std::make_shared<RemoteState>();
    // Read before `settings` is moved into the state below; without settings there is simply no
    // stored token.
    const auto stored = settings ? settings->snapshot().remoteToken : std::nullopt;
    state->hub = ApiHub::create(std::move(context), token_from_setting(stored), "remote");
    state->settings = std::move(settings);
    state->platform = std::move(platform);
    state->page = phone_page(state->hub);
    return state;
}

std::string RemoteStatus::to_json() const {
    nlohmann::ordered_json j;
    // An absent value is written as null, so the key is there in either case.
    auto opt = [](const std::optional<std::string>& s) { return s ? nlohmann::ordered_json(*s) : nullptr; };
    j["enabled"] = enabled;
    j["running"] = running;
    j["port"] = port;
    j["bindError"] = opt(bindError);
    j["lanIps"] = lanIps;
    j["urls"] = urls;
    j["primaryUrl"] = opt(primaryUrl);
    j["qrSvg"] = opt(qrSvg);
    j["pairingCode"] = opt(pairingCode);
    j["pairs"] = pairs;
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : clients)
        list.push_back({{"id", c.id}, {"peer", c.peer}, {"userAgent", c.userAgent}, {"connectedAt", c.connectedAt}});
    j["clients"] = std::move(list);
    j["firewallRuleName"] = firewallRuleName;
    j["exePath"] = exePath;
    return j.dump();
}

std::string remote_exe_path(const RemoteState& state) {
    if (state.exe_path) return state.exe_path->string();
    std::error_code ec;
    // The error_code overload reports a failed read through `ec` instead of throwing; it then
    // becomes the empty string.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

// Does not take apply_lock, so it can run during a restart. The locks are taken at different
// moments, so the parts of the record may be slightly apart in time.
RemoteStatus build_remote_status(RemoteState& state) {
    RemoteStatus s;
    const settings::Settings copy = state.settings ? state.settings->snapshot() : settings::Settings{};
    std::optional<std::uint16_t> port;
    std::optional<std::string> died;
    {
        // Port and failure are copied out under the lock, since another thread may replace the
        // server once it is released.
        std::lock_guard g(state.server_lock);
        if (state.server) {
            port = state.server->local_address().port;
            died = state.server->failure();
        }
    }
    // A server whose thread ended on its own no longer answers: it is shown as stopped.
    const bool running = port && !died;
    s.enabled = copy.remoteEnabled;
    s.running = running;
    // A server that died still gives the port it was bound to; only an empty slot falls back to
    // the configured one.
    s.port = port.value_or(copy.remotePort);
    std::string token, code;
    bool window_open = false;
    {
        // Token, code, count and deadline are read in one hold so that they belong together.
        std::lock_guard g(state.hub->pairing_lock);
        token = state.hub->pairing.token;
        code = state.hub->pairing.code;
        s.pairs = state.hub->pairing.pairs;
        // The deadline is compared with the clock on each read, so a lapsed window counts as
        // closed even while windowUntil is still set.
        window_open = state.hub->pairing.windowUntil && *state.hub->pairing.windowUntil > state.hub->clock_ref().steady_now();
    }
    s.lanIps = lan_addresses(platform::network_of(state.platform));
    if (window_open) {
        s.pairingCode = code;
        // The code needs only an open window, the URLs also a running server. The token stands
        // after "#", a part of the URL that browsers do not send in the request.
        if (running)
            for (const auto& ip : s.lanIps) s.urls.push_back("http://" + ip + ":" + std::to_string(s.port) + "/#t=" + token);
    }
    if (!s.urls.empty()) {
        s.primaryUrl = s.urls.front();
        s.qrSvg = qr_svg(*s.primaryUrl);
    }
    {
        std::lock_guard g(state.bind_error_lock);
        // The failure of a server that died takes precedence over the stored bind error.
        s.bindError = died ? died : state.bind_error;
        s.clients = list_api_clients(*state.hub);
        s.exePath = remote_exe_path(state);
    }
    return s;
}

void save_remote_token(RemoteState& state) {
    if (!state.settings) return;
    const std::string token = state.hub->token();
    const auto current = state.settings->snapshot().remoteToken;
    // Runs on each spawn, so an unchanged token must not cost a settings write. A failed write is
    // only logged: the hub keeps its token in memory and the next call tries again.
    if (current && same_token(*current, token)) return;
    if (auto r = settings::set_key(*state.settings, "remoteToken", nlohmann::json(token)); !r)
        log::warn(kRemoteLog, "remote: could not save the token: {}", r.error());
}

namespace {

// Two calls never interleave a restart; the status can be read meanwhile.
void bring_in_line(RemoteState& state, std::uint16_t want) {
    std::lock_guard apply(state.apply_lock);
    replace_api_server(
        state, want,
        // A server whose thread died is replaced even on the same port.
        [](const ApiServer& s) { return !s.failure(); },
        [&](std::uint16_t old) {
            if (old != want) log::info(kRemoteLog, "remote: port changed {} -> {}, restarting", old, want);
        },
        [&] {
            save_remote_token(state);
            // A copy, so the port is filled in without changing the state's own address.
            SocketAddr address = state.bind_address;
            address.port = want;
            // A phone opens one of this machine's addresses (or its name); a page of a name
            // elsewhere that points here (DNS rebinding) is not answered, token or not.
            RequestChecks checks;
            // The check captures the platform pointer and the host name, not `state`. The name is
            // read once per spawn, so a renamed machine is known by its new name only after the
            // next one; addresses are looked up during the check.
            checks.own_host = [platform = state.platform, name = this_host_name()](std::string_view host,
                                                                                  std::uint16_t port) {
                return names_this_machine(host, port, platform::network_of(platform), name);
            };
            return spawn_api_server(address, remote_router(state.hub, state.page), "remote", state.limits,
                                    net::PeerClass::PrivateNetwork, std::move(checks));
        },
        [](const std::string& error) {
            log::warn(kRemoteLog, "remote: {}", error);
            return error;
        });
}

}  // namespace

RemoteStatus start_remote_server(RemoteState& state) {
    const settings::Settings copy = state.settings ? state.settings->snapshot() : settings::Settings{};
    if (!copy.remoteEnabled) stop_api_server(state);
    else bring_in_line(state, copy.remotePort);
    return build_remote_status(state);
}

// Both settings are saved before the server is touched, so switching on with a new port starts it
// directly on that port. A failed save returns at once, leaving window and server alone, but a
// port saved before a failing `enabled` stays saved. An argument left out changes nothing; without
// settings, port and enabled are ignored.
Result<RemoteStatus> remote_configure(RemoteState& state, std::optional<bool> enabled, std::optional<std::uint16_t> port,
                                      std::optional<bool> pairing) {
    if (port && state.settings)
        if (auto r = settings::set_key(*state.settings, "remotePort", nlohmann::json(*port)); !r) return fail(r.error());
    if (enabled && state.settings)
        if (auto r = settings::set_key(*state.settings, "remoteEnabled", nlohmann::json(*enabled)); !r)
            return fail(r.error());
    if (pairing) {
        if (*pairing) open_pairing_window(*state.hub);
        else close_pairing_window(*state.hub);
    }
    return start_remote_server(state);
}

RemoteStatus remote_regenerate(RemoteState& state) {
    // The token changes before the clients are closed; in the reverse order a client could
    // reconnect with the old token in between.
    regenerate_hub_token(*state.hub);
    save_remote_token(state);
    close_all_api_clients(*state.hub);
    log::info(kRemoteLog, "remote: token regenerated");
    return build_remote_status(state);
}

RemoteStatus remote_disconnect(RemoteState& state, std::uint64_t client) {
    bool found = false;
    {
        // Held over search and close, so the list cannot change under the loop. An unknown id is
        // no error: the caller just gets the current status.
        std::lock_guard g(state.hub->clients->lock);
        for (const auto& e : state.hub->clients->entries)
            if (e.client.id == client) {
                close_api_client(e);
                found = true;
                break;
            }
    }
    if (found) log::info(kRemoteLog, "remote: client {} disconnected from Settings", client);
    return build_remote_status(state);
}

// The local API's hub is fed by the automation tap instead.
void start_feeds(shell::App& app, RemoteState& state) {
    auto channels = state.hub->channels;
    for (std::string_view name : REMOTE_TAP_EVENTS)
        app.listen(std::string(name), [channels](std::string_view event, const std::string& payload) {
            forward_event_text(*channels, event, payload);
        });
    // Set only after the listeners above are registered.
    channels->tapInstalled.store(true);
    // A weak pointer, so the callback stored in the hub does not keep the app alive; once the app
    // is gone, a change of clients is ignored here.
    std::weak_ptr<shell::App> weak = app.shared_from_this();
    std::lock_guard g(state.hub->clients->on_change_lock);
    state.hub->clients->on_change = [weak](const std::vector<ApiClient>& clients) {
        if (auto a = weak.lock()) emit_remote_clients(*a, clients);
    };
}

}  // namespace bnk::remote
