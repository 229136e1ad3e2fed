#pragma once
// The `browser` front-end host: serves the embedded front-end on the loopback
// address and carries the command bridge over a WebSocket. Every request needs the
// per-run token (given once in the printed link, then kept as a cookie), a Host of
// this server and, for the bridge, an Origin of this server.
#include <cstdint>
#include <memory>
#include <string>

#include "result.hpp"
#include "shell/app.hpp"

namespace bnk::shell {

struct AppManifest;

struct BrowserOptions {
    std::uint16_t port = 0;  // 0: a free port chosen by the system
    std::string token;       // empty: a fresh random token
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

}  // namespace bnk::shell
