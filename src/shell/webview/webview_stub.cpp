#include "shell/webview/webview_host.hpp"

namespace bnk::shell {

struct WebviewHost::Impl {};

WebviewHost::WebviewHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebviewHost::~WebviewHost() = default;

Result<std::shared_ptr<WebviewHost>> WebviewHost::create(std::shared_ptr<App>, const AppManifest&) {
    return fail("The desktop window is not part of this build (WebKitGTK was not found when it was built)");
}
void WebviewHost::run() {}
void WebviewHost::deliver_event(std::string_view, std::string_view, std::string_view) {}
void WebviewHost::window_changed(std::string_view) {}
bool webview_built() { return false; }

}  // namespace bnk::shell
