/*
 * Answers the phone page's requests from a table of files held in memory. Requests no route
 * matched are reduced to a relative path and looked up, with index.html standing in for page
 * addresses that name no file. The manifest is built per request, because its start address
 * depends on the token the client sent. phone_page binds both handlers to the hub and the table
 * for the router.
 */
#include "remote/assets.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "net/assets.hpp"
#include "remote/auth.hpp"
#include "remote/hub.hpp"

namespace bnk::remote {

namespace {

HttpResponse plain(unsigned status, std::string text) {
    return text_response(status, std::move(text));
}

}  // namespace

std::string_view asset_content_type(std::string_view path) { return net::media_type(path); }

std::optional<HttpResponse> serve_embedded_asset(std::span<const PhoneAsset> assets, std::string path) {
    std::ranges::replace(path, '\\', '/');
    // The path must equal a table entry exactly, so ".." has no special meaning and cannot lead
    // outside the table.
    const auto it = std::ranges::find(assets, std::string_view(path), &PhoneAsset::path);
    if (it == assets.end()) return std::nullopt;
    // Files under assets/ may be cached for a year without asking again, so changed content there
    // needs a new file name. Everything else is revalidated on each use, which lets a new
    // index.html take effect at once.
    return net::file_response(asset_content_type(path), std::string(it->bytes),
                              path.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
}

HttpResponse asset_fallback(std::span<const PhoneAsset> assets, const HttpRequest& req) {
    std::string path = req.path;
    if (const auto q = path.find('?'); q != std::string::npos) path.resize(q);
    // Drops all leading slashes, since table paths have none; a path of slashes alone becomes
    // empty.
    path.erase(0, path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
    // The bare address asks for the shell: without it, the missing-bundle text, not a 404.
    const bool shell_asked = path.empty();
    if (shell_asked) path = "index.html";
    if (auto found = serve_embedded_asset(assets, path)) return *found;
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // A dot in the last segment marks a file request: "icons/x.png" gets 404 when absent, while
    // "settings/audio" goes on to the shell so the page can handle that address itself.
    if (!shell_asked && last.find('.') != std::string_view::npos) return plain(404, "not found");
    if (auto shell = serve_embedded_asset(assets, "index.html")) return *shell;
    return plain(503,
                 "Brannock Remote: the phone app bundle is missing from this build.\n"
                 "Build the phone page (npm run build:phone in ui/), then build the application again.");
}

HttpResponse manifest_handler(ApiHub& hub, const HttpRequest& req) {
    std::string start_url = "/";
    if (req.query)
        if (auto pairs = decode_form_query(*req.query))
            for (const auto& [name, value] : *pairs)
                if (name == "t") {
                    // Only a client that already presented the current token gets it back;
                    // otherwise start_url stays "/".
                    if (hub_token_matches(hub, value)) {
                        const auto b = value.find_first_not_of(" \t\r\n");
                        const auto e = value.find_last_not_of(" \t\r\n");
                        // The token goes after "#" because browsers do not send the fragment to
                        // the server when they open the address.
                        start_url = "/#t=" + (b == std::string::npos ? std::string() : value.substr(b, e - b + 1));
                    }
                    // The first "t" decides, even when it does not match; later ones are ignored.
                    break;
                }
    nlohmann::ordered_json m;
    m["name"] = "Brannock Remote";
    m["short_name"] = "Brannock";
    m["description"] = "Remote control for Brannock on this network";
    m["id"] = "/";
    m["start_url"] = start_url;
    m["scope"] = "/";
    m["display"] = "standalone";
    m["orientation"] = "portrait";
    m["background_color"] = "#0a1420";
    m["theme_color"] = "#0d1b2a";
    m["icons"] = nlohmann::ordered_json::array(
        {{{"src", "/icons/icon-192.png"}, {"sizes", "192x192"}, {"type", "image/png"}},
         {{"src", "/icons/icon-512.png"}, {"sizes", "512x512"}, {"type", "image/png"}},
         {{"src", "/icons/icon-maskable-512.png"}, {"sizes", "512x512"}, {"type", "image/png"}, {"purpose", "maskable"}}});
    HttpResponse r;
    r.status = 200;
    r.content_type = "application/manifest+json";
    r.body = m.dump();
    // The body may hold the token, so no cache may keep it.
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// The manifest handler shares ownership of the hub, but the fallback holds only a view, so the
// asset table must outlive the page.
RemotePage phone_page(std::shared_ptr<ApiHub> hub, std::span<const PhoneAsset> assets) {
    RemotePage page;
    page.manifest = [hub](HttpRequest& req, Router::Respond respond) { respond(manifest_handler(*hub, req)); };
    page.fallback = [assets](HttpRequest& req, Router::Respond respond) { respond(asset_fallback(assets, req)); };
    return page;
}

}  // namespace bnk::remote
