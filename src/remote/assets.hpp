#pragma once
// The phone page's files, stored in the executable and served by the remote itself,
// and its web app manifest.
#include <span>
#include <string_view>

#include "remote/http.hpp"
#include "remote/routes.hpp"

namespace bnk::remote {

struct PhoneAsset {
    std::string_view path;  // relative, "/"-separated, no leading "/"
    std::string_view bytes;
};

// Sorted by path; empty when the page was not built into this program.
extern const std::span<const PhoneAsset> PHONE_ASSETS;

std::string_view asset_content_type(std::string_view path);
// The 200 reply for one stored file, or nothing when it is not stored.
std::optional<HttpResponse> serve_embedded_asset(std::span<const PhoneAsset> assets, std::string path);
// Every request no route matched, whatever its method.
HttpResponse asset_fallback(std::span<const PhoneAsset> assets, const HttpRequest& req);
// GET /manifest.webmanifest: start_url carries the token only for a client that sent it.
HttpResponse manifest_handler(ApiHub& hub, const HttpRequest& req);

// The page handlers of the remote router over a file table.
RemotePage phone_page(std::shared_ptr<ApiHub> hub, std::span<const PhoneAsset> assets = PHONE_ASSETS);

}  // namespace bnk::remote
