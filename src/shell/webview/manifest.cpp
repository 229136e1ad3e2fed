#include "shell/webview/manifest.hpp"
#include "log/threads.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "crash/crash_report.hpp"
#include "json/writer.hpp"
#include "settings/build_config.hpp"

namespace bnk::shell {

namespace {

// Where updates come from and the key they are verified with: the same build settings
// the updater uses (the stable channel's manifest under the product's site).
std::string update_endpoint() {
    std::string base(settings::kSiteUrl);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/update/latest.json";
}

bool parse_number(std::string_view s, std::uint64_t& out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

[[noreturn]] void fatal(const char* what) {
    throw std::runtime_error(std::string("the built-in application manifest is invalid: ") + what);
}

std::vector<std::uint8_t> default_icon() {
    // A level-blue disc on transparent ground, drawn once.
    std::vector<std::uint8_t> px(32 * 32 * 4, 0);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const int dx = 2 * x - 31, dy = 2 * y - 31;
            if (dx * dx + dy * dy > 30 * 30) continue;
            auto* p = &px[static_cast<std::size_t>((y * 32 + x) * 4)];
            p[0] = 0x1e;
            p[1] = 0x9d;
            p[2] = 0xf2;
            p[3] = 0xff;
        }
    return px;
}

}  // namespace

std::string SemVer::text() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = std::string(text.substr(plus + 1));
        if (v.build.empty()) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto d1 = text.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    if (!parse_number(text.substr(0, d1), v.major) || !parse_number(text.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
        !parse_number(text.substr(d2 + 1), v.patch))
        return std::nullopt;
    return v;
}

const WindowSpec* AppManifest::window(std::string_view label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

AppManifest build_app_context(const AssetTable& assets) {
    AppManifest m;
    m.product_name = "Brannock";
    m.version = "0.9.0";
    m.identifier = "com.moravel.brannock";

    WindowSpec main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Brannock";
    main.width = 1180;
    main.height = 760;
    main.min_width = 900;
    main.min_height = 600;
    m.windows.push_back(std::move(main));

    m.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};

    json::Writer w(json::Layout::Compact);
    w.begin_object();
    w.key("endpoints");
    w.begin_array();
    w.str(update_endpoint());
    w.end_array();
    w.key("pubkey");
    w.str(settings::kUpdatePublicKey);
    w.key("windows");
    w.begin_object();
    w.key("installMode");
    w.str("passive");
    w.end_object();
    w.end_object();
    m.plugins.emplace("updater", w.take());

    m.assets = assets;

    auto version = parse_semver(m.version);
    if (!version) fatal("the version is not a semantic version");
    m.package = PackageInfo{m.product_name, *version, "Brannock \u2014 mic control with an AI producer", "brannock",
                            "Moravel"};
    m.default_icon_rgba = default_icon();
    return m;
}

AppManifest build_app_context_on_thread(const std::function<AppManifest()>& build) {
    std::optional<AppManifest> built;
    const bool ran = crash::run_on_thread_with_stack("bnk-manifest", kManifestStackBytes, [&]() noexcept {
        try {
            built = build();
        } catch (const std::exception& e) {
            crash::write_crash_report(e.what(), nullptr);
        } catch (...) {
            crash::write_crash_report(crash::kNoTextMessage, nullptr);
        }
    });
    if (!ran) crash::fatal_exit("unable to create thread with 8MiB stack");
    if (!built) {
        std::fputs("brannock: the generated application context failed during its creation\n", stderr);
        crash::end_after_failure(crash::kFatalExitCode);
    }
    return std::move(*built);
}

AppManifest build_app_context_on_thread(const AssetTable& assets) {
    return build_app_context_on_thread([&assets] { return build_app_context(assets); });
}

}  // namespace bnk::shell
