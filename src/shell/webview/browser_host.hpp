#pragma once
// The `browser` front-end host: serves the embedded front-end on the loopback
// address and carries the command bridge over a WebSocket. Every request needs the
// per-run token (given once in the printed link, then kept as a cookie), a Host of
// this server and, for the bridge, an Origin of this server.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "result.hpp"
#include "shell/app.hpp"

namespace bnk::shell {

struct AppManifest;

struct BrowserOptions {
    std::uint16_t port = 0;  // 0: a free port chosen by the system
    std::string token;       // empty: a fresh random token
    // A port that is taken is given up for a free one instead of failing the start.
    bool any_port_if_taken = false;
};

class BrowserHost : public FrontendHost {
public:
    static Result<std::shared_ptr<BrowserHost>> start(std::shared_ptr<App> app, const AppManifest& manifest,
                                                      BrowserOptions options = {});
    ~BrowserHost() override;

    std::uint16_t port() const;
    const std::string& token() const;
    // The link to open: "http://127.0.0.1:<port>/?t=<token>".
    std::string url() const;
    // Stops serving and closes every page's bridge; idempotent.
    void stop();

    void deliver_event(std::string_view window, std::string_view event, std::string_view payload) override;

    struct Impl;

private:
    explicit BrowserHost(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// 32 random bytes as 64 lower-case hex digits.
std::string random_token();
// Whether the text has that form.
bool is_token(std::string_view text);

// The address a page of an earlier run knows, kept for the user between runs so that a
// page left open across a quit and a new start reconnects to the new run.
struct KeptAddress {
    std::uint16_t port = 0;
    std::string token;
};
// "brannock-browser.json" in the user's private runtime folder ($XDG_RUNTIME_DIR); nothing
// when there is no such folder (the address is then made anew at each start).
std::optional<std::filesystem::path> kept_address_path();
// The kept address, when the file is a regular file of this user that nobody else may
// read and holds a port and a token; anything else is nothing.
std::optional<KeptAddress> read_kept_address(const std::filesystem::path& path);
// Writes the file owner-only (0600), replacing it whole.
Status keep_address(const std::filesystem::path& path, const KeptAddress& address);

}  // namespace bnk::shell
