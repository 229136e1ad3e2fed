#pragma once
// The front-end's files, compiled into the program from the front-end build, and the
// rules by which the shell serves them (index fallback, content types, the content
// security policy).
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bnk::shell {

// One file: its request path ("/" + path relative to the build output) and its
// Brotli-compressed bytes.
struct AssetEntry {
    std::string_view path;
    const unsigned char* data = nullptr;
    std::size_t size = 0;      // compressed
    std::size_t raw_size = 0;  // decompressed
};

struct AssetTable {
    std::span<const AssetEntry> files;
    // Source expressions of the script files ("'sha256-<base64>'").
    std::span<const std::string_view> script_hashes;
};

// The table generated from the front-end build.
const AssetTable& embedded_assets();

// The entry with exactly this key, or null.
const AssetEntry* find_asset(const AssetTable& table, std::string_view key);

// The decompressed bytes of one entry.
Result<std::string> decompress(const AssetEntry& entry);

// "text/html" for ".html" and so on; "text/plain" for what the shell does not know.
std::string_view content_type_for(std::string_view path);

struct ServedAsset {
    std::string key;  // the entry that answered
    std::string_view content_type;
    std::string body;
};

// Answers a request path: empty or "/" is the index page; an unknown path tries
// path + ".html", path + "/index.html" and falls back to the index page. A query or
// fragment is ignored. Nothing when the table holds no index page.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// The policy for the pages: only the embedded files (and the script's hash), plus
// the bridge address when the bridge is a network connection (`connect_src`, empty
// for none). `own_scheme` names the custom scheme the pages come from, for engines
// whose 'self' does not cover one (empty for none).
std::string content_security_policy(const AssetTable& table, std::string_view connect_src,
                                    std::string_view own_scheme = {});

}  // namespace bnk::shell
