/*
 * Fills in WebviewHost for a build without WebKitGTK: create() fails with a readable reason and
 * the other members do nothing or refuse.
 */
#include "shell/webview/webview_host.hpp"

namespace bnk::shell {

// Empty but complete, because the unique_ptr destroyed in the destructor below needs a complete
// Impl to delete.
struct WebviewHost::Impl {};

WebviewHost::WebviewHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebviewHost::~WebviewHost() = default;

Result<std::shared_ptr<WebviewHost>> WebviewHost::create(std::shared_ptr<App>, const AppManifest&) {
    return fail("The desktop window is not part of this build (WebKitGTK was not found when it was built)");
}
void WebviewHost::run() {}
void WebviewHost::deliver_event(std::string_view, std::string_view, std::string_view) {}
void WebviewHost::window_changed(std::string_view) {}
Status WebviewHost::show_tray(std::string_view) { return fail("this front-end shows no tray icon"); }
void WebviewHost::tray_changed(std::string_view) {}
std::optional<std::uint64_t> WebviewHost::native_window_handle(std::string_view) { return std::nullopt; }
bool webview_built() { return false; }

}  // namespace bnk::shell
