#pragma once
// The updater facility: fetching a release manifest, downloading a package,
// verifying its minisign signature (Ed25519, plain or prehashed with BLAKE2b-512)
// and handing the verified program to the platform to put in place.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bnk::platform {
class Desktop;
}

namespace bnk::settings {

// ---- versions ----
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // empty for a release
    std::string build;  // build metadata, compared last
};
// Strict semantic version ("1.4.0-beta.2+abc").
std::optional<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence: <0, 0, >0. Build metadata breaks ties last.
int compare_semver(const SemVer& a, const SemVer& b);
// Pre-release precedence by dot-separated identifiers (numeric ones numerically).
int compare_prerelease(std::string_view a, std::string_view b);

// ---- minisign ----
struct MinisignKey {
    std::uint8_t key_id[8];
    std::uint8_t public_key[32];
};
// A key given as the base64 of the key file, as the key file's text, or as its key line.
Result<MinisignKey> parse_minisign_public_key(std::string_view text);
// Verifies `data` against a signature given as the base64 of the .minisig file or its
// text. Every failure text names the signature.
Status minisign_verify(const MinisignKey& key, std::string_view signature, std::string_view data);

// ---- HTTP ----
struct HttpOptions {
    std::uint64_t max_bytes = 64ull << 20;
    // Called per chunk with the chunk's length and the announced total (Content-Length).
    std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
};
// GET over https (plain http only for the loopback address). A status of 400 or above
// fails with a text that carries the code.
Result<std::string> http_get(const std::string& url, const HttpOptions& options = {});
// The same, handing the body to `sink` chunk by chunk; a failing sink ends the transfer
// with its text.
using HttpSink = std::function<Status(std::string_view chunk)>;
Status http_get_to(const std::string& url, const HttpOptions& options, const HttpSink& sink);

// The largest update package a download accepts.
inline constexpr std::uint64_t kMaxPackageBytes = 1ull << 30;

// ---- the facility ----
struct Release {
    std::string version;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> date;  // "2026-10-06 9:05:00.0 +00:00:00"
    std::string url;
    std::string signature;
};

// Whether a release counts, given the running version and the release's version.
using VersionComparator = std::function<bool(const std::string& current, const std::string& release)>;

class Updater {
public:
    // Fails when the key or the address does not read.
    static Result<Updater> build(std::string public_key, std::string endpoint, std::string current_version,
                                 VersionComparator comparator = {});
    // No release, a release, or the error.
    Result<std::optional<Release>> check() const;
    // Streams the package to a private file under `staging_dir` (at most
    // kMaxPackageBytes), verifies it against the public key, and only then makes it the
    // staged program and asks the platform to put it in place.
    Status download_and_install(const Release& release, const std::filesystem::path& staging_dir,
                                platform::Desktop& desktop,
                                const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                                const std::function<void()>& on_downloaded) const;
    const std::string& endpoint() const { return endpoint_; }

private:
    MinisignKey key_{};
    std::string endpoint_;
    std::string current_;
    VersionComparator comparator_;
};

// "2026-10-06 9:05:00.0 +00:00:00" from an RFC 3339 time; nothing when it does not read.
std::optional<std::string> release_date_text(std::string_view rfc3339);

}  // namespace bnk::settings
