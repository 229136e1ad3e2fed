#pragma once
// The application manifest: who the program is and how the shell dresses it. Built
// once at start from constants; nothing in it comes from disk or settings.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/webview/assets.hpp"

namespace bnk::shell {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    std::string text() const;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Parses "MAJOR.MINOR.PATCH[-pre][+build]".
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string description;
    std::string package_name;
    std::string authors;
};

struct WindowSpec {
    std::string label;
    std::string url;  // page of the embedded front-end
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    std::optional<int> max_width, max_height;
    bool center = false;
    bool visible = false;
    bool focus = true, focusable = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false;
    bool decorations = true, shadow = true, transparent = false;
    bool always_on_top = false, always_on_bottom = false;
    bool skip_taskbar = false, content_protected = false;
    bool drag_drop = true;
    bool zoom_hotkeys = false, browser_extensions = false, incognito = false;
    bool script = true, autofill = true;
    bool use_https_scheme = false;
};

struct BuildSettings {
    std::string frontend_dist = "../dist";
    std::string dev_url = "http://127.0.0.1:1420/";
};

struct AppManifest {
    std::string product_name;
    std::string version;
    std::string identifier;
    PackageInfo package;
    std::vector<WindowSpec> windows;
    BuildSettings build;
    std::vector<std::string> bundle_icons;
    // The 32 x 32 RGBA default window icon (4096 bytes).
    std::vector<std::uint8_t> default_icon_rgba;
    // Facility key to its JSON configuration text; only "updater".
    std::map<std::string, std::string> plugins;
    AssetTable assets;
    // Extra security headers and policy: none (see the hosts for the policy they add).
    std::optional<std::string> csp;

    const WindowSpec* window(std::string_view label) const;
};

// Builds the manifest around the asset table that the caller passes.
AppManifest build_app_context(const AssetTable& assets);

inline constexpr std::size_t kManifestStackBytes = 8u << 20;

// Runs build_app_context on a thread with an 8 MiB stack and waits for it. When that
// thread cannot be made, or the build fails on it (the failure gets its crash report),
// the process ends with the fatal exit code.
AppManifest build_app_context_on_thread(const AssetTable& assets);
// The same around any builder.
AppManifest build_app_context_on_thread(const std::function<AppManifest()>& build);

}  // namespace bnk::shell
