/*
 * Picks a media type from a path's extension through a fixed table, and wraps a stored body in a
 * successful answer with its type and caching headers.
 */
#include "net/assets.hpp"

#include <utility>

namespace bnk::net {

std::string_view media_type(std::string_view path, std::string_view fallback) {
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    // A dot before the last slash belongs to a directory, so "v1.2/readme" has no extension;
    // "app.min.js" gives "js".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return fallback;
    const std::string_view ext = path.substr(dot + 1);
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"js", "text/javascript; charset=utf-8"},  {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},        {"html", "text/html; charset=utf-8"},
        {"json", "application/json; charset=utf-8"}, {"map", "application/json; charset=utf-8"},
        {"webmanifest", "application/manifest+json"}, {"svg", "image/svg+xml"},
        {"png", "image/png"},                      {"ico", "image/x-icon"},
        {"txt", "text/plain; charset=utf-8"},      {"woff2", "font/woff2"},
    };
    for (const auto& [e, type] : kTypes)
        if (iequals(e, ext)) return type;
    // A trailing dot leaves an empty extension, which matches no entry. The result then views the
    // caller's text, so it lasts no longer than that does.
    return fallback;
}

HttpResponse file_response(std::string_view content_type, std::string body, std::string_view cache_control) {
    HttpResponse r;
    r.status = 200;
    r.content_type = std::string(content_type);
    r.body = std::move(body);
    r.headers.emplace_back("Cache-Control", std::string(cache_control));
    // Browsers then hold to the declared type instead of guessing from the bytes, so the table
    // entry has to be right.
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return r;
}

}  // namespace bnk::net
