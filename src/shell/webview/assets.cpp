/*
 * Turns a request path into a decompressed front-end file with its content type, and builds the
 * content security policy for the pages. serve_asset() reduces the path to a key, tries
 * find_asset() with several spellings of it, and unpacks the entry it finds on each request, as
 * nothing is cached here.
 */
#include "shell/webview/assets.hpp"

#include <brotli/decode.h>

namespace bnk::shell {

// The pointer leads into the table's own storage and is valid only as long as that is.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key) {
    // The table holds a handful of files: a scan over exact keys is as fast as a hash.
    for (const auto& e : table.files)
        if (e.path == key) return &e;
    return nullptr;
}

Result<std::string> decompress(const AssetEntry& entry) {
    std::string out(entry.raw_size, '\0');
    std::size_t decoded = out.size();
    const auto rc = BrotliDecoderDecompress(entry.size, entry.data, &decoded,
                                            reinterpret_cast<std::uint8_t*>(out.data()));
    // decoded goes in as the room available and comes back as the bytes written, so a stream that
    // ends early is caught by the second test.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.raw_size)
        return fail("The front-end file " + std::string(entry.path) + " is damaged in this build");
    return out;
}

std::string_view content_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension. The
    // comparison below is exact, so ".HTML" also gets "text/plain".
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "text/plain";
    const std::string_view ext = path.substr(dot);
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {".html", "text/html"}, {".js", "text/javascript"}, {".css", "text/css"},
        {".png", "image/png"},  {".svg", "image/svg+xml"},
    };
    for (const auto& t : kTypes)
        if (t.ext == ext) return t.type;
    return "text/plain";
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
    std::string_view p = request_path;
    if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
    std::string key = p.empty() || p == "/" ? std::string("/index.html") : std::string(p);
    if (key.front() != '/') key.insert(key.begin(), '/');

    const AssetEntry* entry = find_asset(table, key);
    if (!entry) entry = find_asset(table, key + ".html");
    if (!entry) {
        // "/docs/?a=1" has become "/docs/" by now; "/docs/" and "/docs/.html" were tried, and
        // dropping the slash here gives "/docs/index.html" and not a double slash.
        std::string dir = key;
        if (dir.back() == '/') dir.pop_back();
        entry = find_asset(table, dir + "/index.html");
    }
    if (!entry) entry = find_asset(table, "/index.html");
    if (!entry) return std::nullopt;

    auto body = decompress(*entry);
    if (!body) return std::nullopt;
    // Key and type come from the entry found, so an unknown path such as "/x.png" that falls back
    // to the index page is sent as "text/html".
    return ServedAsset{std::string(entry->path), content_type_for(entry->path), std::move(*body)};
}

std::string content_security_policy(const AssetTable& table, std::string_view connect_src,
                                    std::string_view own_scheme) {
    // With the scheme "app" this becomes "'self' app:", and the script, style, image and font
    // rules share it.
    std::string self = "'self'";
    if (!own_scheme.empty()) {
        self += ' ';
        self += own_scheme;
        self += ':';
    }
    std::string script = "script-src " + self;
    for (auto h : table.script_hashes) {
        script += ' ';
        script += h;
    }
    std::string csp = "default-src 'none'; " + script + "; style-src " + self + "; img-src " + self +
                      " data:; font-src " + self + "; connect-src ";
    csp += connect_src.empty() ? std::string_view("'none'") : connect_src;
    csp += "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";
    return csp;
}

}  // namespace bnk::shell
