/*
 * Finds a newer release, downloads its package and hands it to the platform once its signature
 * holds. Updater::build fixes the key and endpoint, check fetches the JSON manifest and decides by
 * version whether to return a Release, and download_and_install streams that release's package
 * into a staging file while hashing it. Signature work is split in two: parse_signature covers
 * format and key id, check_signature the cryptography, so a malformed signature is refused before
 * the download. libsodium and libcurl are initialised once per process, on first use. Failures
 * travel back as texts in Result or Status.
 */
#include "settings/update_client.hpp"

#include <curl/curl.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "log/log.hpp"
#include "platform/desktop.hpp"
#include "settings_files/files.hpp"
#include "settings_files/net_text.hpp"
#include "settings_files/text.hpp"
#include "settings/updater.hpp"

namespace bnk::settings {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- versions ----

namespace {

// An empty string does not count as digits, which lets parse_semver refuse "1..2" without a
// separate test.
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// from_chars reports overflow as an error and the end-pointer test refuses trailing characters, so
// 18446744073709551616 and "12x" both give nothing.
std::optional<std::uint64_t> to_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Walks the dot-separated identifiers; an empty one, as in "a..b" or after a trailing dot, fails.
// The flag is set for pre-releases, where "01" is refused, and clear for build metadata, where
// "001" is allowed.
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero) {
    if (s.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == s.npos ? s.npos : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
        if (numeric_no_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
        if (dot == s.npos) return true;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // Build metadata is cut off first because it may contain hyphens: in "1.4.0+a-b" the hyphen
    // must not start a pre-release. "1.4.0-beta.2+abc" gives build "abc", then pre "beta.2", and
    // leaves "1.4.0" for the numbers. A bare trailing '+' or '-' fails, as an empty identifier
    // list is not valid.
    if (auto plus = text.find('+'); plus != text.npos) {
        v.build = std::string(text.substr(plus + 1));
        if (!valid_identifiers(v.build, false)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != text.npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (!valid_identifiers(v.pre, true)) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = text.find('.', start);
        if ((i < 2) == (dot == text.npos)) return std::nullopt;
        const std::string_view piece = text.substr(start, i < 2 ? dot - start : text.npos);
        if (!all_digits(piece) || (piece.size() > 1 && piece[0] == '0')) return std::nullopt;
        auto n = to_u64(piece);
        if (!n) return std::nullopt;
        *parts[i] = *n;
        start = dot + 1;
    }
    return v;
}

int compare_prerelease(std::string_view a, std::string_view b) {
    // An empty string means a release, which ranks above its pre-releases: "" against "beta" gives
    // 1.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
    std::size_t ia = 0, ib = 0;
    // Compares pairs of identifiers until one differs. "beta.2" against "beta.11" ties on "beta",
    // then 2 has fewer digits than 11, giving -1, where a plain text comparison would give the
    // opposite.
    for (;;) {
        const std::size_t da = a.find('.', ia), db = b.find('.', ib);
        const std::string_view x = a.substr(ia, da == a.npos ? a.npos : da - ia);
        const std::string_view y = b.substr(ib, db == b.npos ? b.npos : db - ib);
        const bool nx = all_digits(x), ny = all_digits(y);
        int c = 0;
        if (nx && ny) {
            // Numbers of any length: longer (without leading zeros) is larger.
            std::string_view tx = x.substr(std::min(x.find_first_not_of('0'), x.size()));
            std::string_view ty = y.substr(std::min(y.find_first_not_of('0'), y.size()));
            c = tx.size() != ty.size() ? (tx.size() < ty.size() ? -1 : 1) : tx.compare(ty);
        } else if (nx != ny) {
            // A numeric identifier ranks below one with letters, so "1" comes before "alpha".
            c = nx ? -1 : 1;
        } else {
            c = x.compare(y);
        }
        if (c != 0) return c < 0 ? -1 : 1;
        const bool ea = da == a.npos, eb = db == b.npos;
        // When the shared identifiers are equal, the shorter list ranks lower: "beta" comes before
        // "beta.1".
        if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
        ia = da + 1;
        ib = db + 1;
    }
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    if (int c = compare_prerelease(a.pre, b.pre)) return c;
    // Metadata is compared as plain text, so "9" ranks above "10", and no metadata ranks below
    // some.
    const int c = a.build.compare(b.build);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- minisign ----

namespace {

std::once_flag g_sodium_once;
void init_sodium() {
    std::call_once(g_sodium_once, [] {
        if (sodium_init() < 0) {
            // Verification then fails on its own; nothing else to do here.
        }
    });
}

// Decoded data is shorter than its base64, so a buffer of the text's length suffices and is cut
// down afterwards. Whitespace is skipped; as no end pointer is passed, any other stray character
// makes the call fail.
std::optional<std::string> base64_decode(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// A final newline yields an extra empty last line, and empty text yields one empty line. Carriage
// returns are dropped, so files with Windows line ends read the same.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string line(text.substr(start, nl == text.npos ? text.npos : nl - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == text.npos) break;
        start = nl + 1;
    }
    return out;
}

// The text of a minisign file given either as itself or as base64 of it.
std::string file_text(std::string_view given) {
    if (given.starts_with("untrusted comment:")) return std::string(given);
    // A bare key line decodes too, but to key bytes instead of a comment, so it falls through and
    // is returned unchanged.
    if (auto decoded = base64_decode(given); decoded && decoded->starts_with("untrusted comment:")) return *decoded;
    return std::string(given);
}

}  // namespace

// Reduces the input to the key line, which is the second line when a comment comes first. Decoded,
// it must be 42 bytes: 2 for the algorithm "Ed", 8 for the key id and 32 for the Ed25519 key,
// which is why the copies start at offsets 2 and 10.
Result<MinisignKey> parse_minisign_public_key(std::string_view text) {
    init_sodium();
    const std::string file = file_text(trim_unicode(text));
    std::string line = file;
    if (file.starts_with("untrusted comment:")) {
        auto lines = lines_of(file);
        if (lines.size() < 2) return fail("the update public key is not a minisign key");
        line = lines[1];
    }
    auto raw = base64_decode(trim_unicode(line));
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return fail("the update public key is not a minisign key");
    MinisignKey key;
    std::memcpy(key.key_id, raw->data() + 2, 8);
    std::memcpy(key.public_key, raw->data() + 10, 32);
    return key;
}

namespace {

// A minisign signature read and checked against the key's id; the message check follows.
struct ParsedSignature {
    // Decides which message check_signature must be given: the digest when true, the package bytes
    // when false.
    bool prehashed = false;
    std::string sig;  // algorithm, key id, 64 signature bytes
    std::string comment;
    // The 64-byte signature that covers the signature bytes in sig together with the comment.
    std::string global;
};

// Checks form, not authenticity: four lines (untrusted comment, signature, trusted comment,
// comment signature), a known algorithm and the id of our key. Nothing is proven about the package
// until check_signature has run on the result.
Result<ParsedSignature> parse_signature(const MinisignKey& key, std::string_view signature) {
    init_sodium();
    const auto lines = lines_of(file_text(trim_unicode(signature)));
    if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:"))
        return fail("the package signature is not a minisign signature");
    auto sig = base64_decode(lines[1]);
    // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. check_signature relies on this
    // length when it reads 64 bytes from offset 10.
    if (!sig || sig->size() != 74) return fail("the package signature is not a minisign signature");
    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return fail("the package signature uses an unknown algorithm");
    // The id just tells which key is meant; comparing it gives a key mix-up its own message
    // instead of a general verification failure.
    if (std::memcmp(sig->data() + 2, key.key_id, 8) != 0)
        return fail("the package signature was made with another key than the update key");
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (!lines[2].starts_with(kTrusted)) return fail("the package signature lacks its trusted comment");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the package signature's comment signature is malformed");
    return ParsedSignature{prehashed, std::move(*sig), lines[2].substr(kTrusted.size()), std::move(*global)};
}

// `message` is the package itself (legacy signatures) or its BLAKE2b-512 digest.
Status check_signature(const MinisignKey& key, const ParsedSignature& p, std::string_view message) {
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(p.sig.data() + 10);
    if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                    key.public_key) != 0)
        return fail("the package signature did not verify");
    // The second signature covers the first one's 64 bytes followed by the trusted comment, so a
    // comment moved over from another package fails here. The "trusted comment: " prefix is not
    // part of the signed text, which is why parse_signature strips it.
    std::string signed_comment(p.sig.data() + 10, 64);
    signed_comment += p.comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(p.global.data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.public_key) != 0)
        return fail("the package signature's trusted comment did not verify");
    return {};
}

}  // namespace

Status minisign_verify(const MinisignKey& key, std::string_view signature, std::string_view data) {
    auto parsed = parse_signature(key, signature);
    if (!parsed) return fail(std::move(parsed.error()));
    if (!parsed->prehashed) return check_signature(key, *parsed, data);
    // crypto_generichash is BLAKE2b, and its largest output, 64 bytes, is the BLAKE2b-512 digest
    // that prehashed signatures cover.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    return check_signature(key, *parsed, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ---- HTTP ----

namespace {

std::once_flag g_curl_once;

// State shared between http_get_to and the write callback. The pointers refer to the caller's
// arguments, which outlive the blocking transfer. The last two fields record why on_write stopped,
// since libcurl itself reports no more than a write error.
struct Transfer {
    const HttpSink* sink;
    const HttpOptions* options;
    CURL* curl;
    std::uint64_t received = 0;
    bool too_large = false;
    std::optional<std::string> sink_error;
};

// Returning a count other than the one delivered makes libcurl abort. The limit is tested before
// the sink sees the chunk: with a limit of 100, 90 received and 20 arriving, the sink keeps its 90
// and the transfer ends.
size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (t->received + len > t->options->max_bytes) {
        t->too_large = true;
        return 0;
    }
    if (auto st = (*t->sink)(std::string_view(data, len)); !st) {
        t->sink_error = std::move(st.error());
        return 0;
    }
    t->received += len;
    if (t->options->on_chunk) {
        // libcurl reports -1 when the server announced no length; the callback then gets no total.
        curl_off_t total = -1;
        curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
        t->options->on_chunk(len, total >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(total))
                                             : std::nullopt);
    }
    return len;
}

// https everywhere; plain http only to this machine (tests, local mirrors).
Status check_address(const std::string& url) {
    // Using libcurl's own URL parser keeps this check and the later request in agreement about the
    // host. A prefix test on the text would also accept a longer name that merely begins with
    // "localhost".
    CURLU* u = curl_url();
    Status st;
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        st = fail("the address " + url + " does not read");
    } else {
        const std::string s = scheme, h = host;
        // libcurl returns an IPv6 host inside its brackets, hence the form of the last comparison.
        const bool loopback = h == "127.0.0.1" || h == "localhost" || h == "[::1]";
        if (s != "https" && !(s == "http" && loopback)) st = fail("the address " + url + " is not an https address");
    }
    // Both pointers may still be null when parsing stopped early; curl_free accepts that.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return st;
}

}  // namespace

Status http_get_to(const std::string& url, const HttpOptions& options, const HttpSink& sink) {
    if (auto st = check_address(url); !st) return fail(std::move(st.error()));
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* c = curl_easy_init();
    if (!c) return fail("could not start an HTTP request");
    Transfer t{&sink, &options, c};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to https even when the first address was plain http on the loopback host.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which a program with several threads
    // needs.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
    // No limit is set on the whole transfer, so a large package may take long. Instead, a transfer
    // slower than 1 byte per second for 60 seconds is ended.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Brannock-Updater");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // The reasons recorded by on_write come first: in both cases rc is a mere write error and
    // would hide them.
    if (t.too_large) return fail(url + " sent more than " + std::to_string(options.max_bytes) + " bytes");
    if (t.sink_error) return fail(std::move(*t.sink_error));
    if (rc != CURLE_OK) {
        log::info(kUpdaterTarget, "http: request to {} failed: {}", url, errbuf[0] ? errbuf : curl_easy_strerror(rc));
        return fail(network_failure_text(rc, host_of_url(url)));
    }
    // Tested after the body has gone to the sink, so on this failure the sink may hold an error
    // page. Callers must drop what they collected, as http_get and download_and_install do.
    if (status >= 400) return fail(fmt::format("the server answered {} with status code {}", url, status));
    return {};
}

Result<std::string> http_get(const std::string& url, const HttpOptions& options) {
    std::string body;
    auto st = http_get_to(url, options, [&](std::string_view chunk) -> Status {
        body.append(chunk);
        return {};
    });
    if (!st) return fail(std::move(st.error()));
    return body;
}

// ---- the facility ----

std::optional<std::string> release_date_text(std::string_view s) {
    auto t = parse_rfc3339(s);
    if (!t) return std::nullopt;
    long offset = 0;
    if (!(s.back() == 'Z' || s.back() == 'z')) {
        // Relies on parse_rfc3339 having accepted the text: without a Z, the last six characters
        // are the offset. "+05:30" gives 5 * 3600 + 30 * 60 = 19800 seconds.
        const std::string_view tail = s.substr(s.size() - 6);
        offset = ((tail[1] - '0') * 10 + (tail[2] - '0')) * 3600L + ((tail[4] - '0') * 10 + (tail[5] - '0')) * 60L;
        if (tail[0] == '-') offset = -offset;
    }
    using namespace std::chrono;
    // Adding the offset to the parsed time gives back the wall clock of the text: 07:05 UTC with
    // +02:00 prints as 9:05.
    const std::int64_t ns = t->time_since_epoch().count() + std::int64_t{offset} * 1'000'000'000;
    std::int64_t secs = ns / 1'000'000'000, nanos = ns % 1'000'000'000;
    // Division truncates toward zero, so times before 1970 leave negative remainders; borrowing a
    // second here, and a day below, brings them into range. -1 ns becomes second -1 with 999999999
    // ns, then day -1 at 23:59:59.
    if (nanos < 0) nanos += 1'000'000'000, --secs;
    std::int64_t days = secs / 86400, sod = secs % 86400;
    if (sod < 0) sod += 86400, --days;
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    // Padding to nine digits before trimming keeps the place value: 50000000 ns becomes
    // "050000000", then "05". One digit always stays, so zero prints as "0".
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.size() > 1 && frac.back() == '0') frac.pop_back();
    const long off = offset < 0 ? -offset : offset;
    return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                       sod / 60 % 60, sod % 60, frac, offset < 0 ? '-' : '+', off / 3600, off / 60 % 60, off % 60);
}

// Key and address are checked here so that check and download_and_install can count on them. An
// empty comparator selects the default rule in check.
Result<Updater> Updater::build(std::string public_key, std::string endpoint, std::string current_version,
                               VersionComparator comparator) {
    auto key = parse_minisign_public_key(public_key);
    if (!key) return fail(std::move(key.error()));
    if (auto st = check_address(endpoint); !st) return fail(std::move(st.error()));
    Updater u;
    u.key_ = *key;
    u.endpoint_ = std::move(endpoint);
    u.current_ = std::move(current_version);
    u.comparator_ = std::move(comparator);
    return u;
}

Result<std::optional<Release>> Updater::check() const {
    // The manifest is held whole in memory, so it is limited to 1 MiB.
    auto body = http_get(endpoint_, HttpOptions{.max_bytes = 1u << 20});
    if (!body) return fail(std::move(body.error()));
    json m = json::parse(*body, nullptr, false);
    if (m.is_discarded() || !m.is_object()) return fail("the update manifest is not a JSON object");
    // A missing field and one of another type are treated alike, so a numeric "version" counts as
    // none.
    auto text = [&](const json& o, const char* k) -> std::optional<std::string> {
        auto it = o.find(k);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto version = text(m, "version");
    if (!version) return fail("the update manifest has no version");
    std::string v = *version;
    if (v.starts_with('v')) v.erase(0, 1);
    if (!parse_semver(v)) return fail("the update manifest's version " + *version + " is not a semantic version");
    // Without a comparator, a release must be strictly newer: the same version gives no update,
    // nor does a running version that does not parse. A comparator replaces this rule entirely and
    // may accept an older release.
    const bool counts = comparator_ ? comparator_(current_, v) : [&] {
        auto a = parse_semver(current_);
        auto b = parse_semver(v);
        return a && b && compare_semver(*b, *a) > 0;
    }();
    // Returns before the package fields are read, so a manifest lacking them is no error when
    // there is nothing to install.
    if (!counts) return std::optional<Release>{};
    const json* target = &m;
    // A "platforms" object, when present, must hold our entry. Without one, url and signature are
    // read from the top level of the manifest.
    if (auto p = m.find("platforms"); p != m.end() && p->is_object()) {
        auto it = p->find("linux-x86_64");
        if (it == p->end() || !it->is_object()) return fail("the update manifest has no package for linux-x86_64");
        target = &*it;
    }
    Release r;
    r.version = v;
    r.current_version = current_;
    r.notes = text(m, "notes");
    // A date that does not read is left empty and does not stop the update.
    if (auto d = text(m, "pub_date")) r.date = release_date_text(*d);
    auto url = text(*target, "url");
    auto sig = text(*target, "signature");
    if (!url || !sig) return fail("the update manifest lacks the package's url or signature");
    r.url = *url;
    r.signature = *sig;
    return std::optional<Release>(std::move(r));
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// write may take just part of the bytes or be interrupted by a signal, so the loop advances by
// what was taken until none are left.
Status write_fully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Status Updater::download_and_install(const Release& release, const fs::path& staging_dir, platform::Desktop& desktop,
                                     const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                                     const std::function<void()>& on_downloaded) const {
    // A signature that cannot be read ends the install before anything is fetched.
    auto signature = parse_signature(key_, release.signature);
    if (!signature) return fail(std::move(signature.error()));

    std::string folder_name;
    // Characters such as a slash are dropped, so the version adds at most one path component;
    // "1.4.0-beta.2" stays as it is.
    for (char c : release.version)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+') folder_name += c;
    const fs::path dir = staging_dir / folder_name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("could not stage the update in {}: {}", path_text(dir), ec.message()));
    ::chmod(staging_dir.c_str(), 0700);
    ::chmod(dir.c_str(), 0700);

    // The package goes straight to a private file, hashed on the way; it is never held
    // whole in memory and never made runnable before its signature holds.
    const fs::path partial = dir / "brannock.download";
    Fd file;
    // O_TRUNC clears what an interrupted download left, O_NOFOLLOW refuses a symbolic link at this
    // name, and read access is needed for the mapping below. The mode here applies just to a newly
    // created file, hence the fchmod that follows.
    file.fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file.fd < 0) return fail(fmt::format("could not stage the update in {}: {}", path_text(partial), errno_text(errno)));
    ::fchmod(file.fd, 0600);
    // Uses the same parameters as minisign_verify, no key and 64 bytes of output, so hashing chunk
    // by chunk ends in the same digest.
    crypto_generichash_state hash;
    crypto_generichash_init(&hash, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::uint64_t size = 0;
    auto got = http_get_to(release.url, HttpOptions{.max_bytes = kMaxPackageBytes, .on_chunk = on_chunk},
                           [&](std::string_view chunk) -> Status {
                               if (auto st = write_fully(file.fd, chunk); !st)
                                   return fail(fmt::format("could not stage the update in {}: {}", path_text(partial),
                                                           st.error()));
                               crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(chunk.data()),
                                                         chunk.size());
                               size += chunk.size();
                               return {};
                           });
    // Removes the download and passes the failure on; an error from the removal is ignored so that
    // the first one reaches the caller.
    auto discard = [&](Status st) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        return st;
    };
    if (!got) return discard(fail(std::move(got.error())));
    // Called before verification: it tells that the bytes have arrived, not that they were
    // accepted.
    if (on_downloaded) on_downloaded();
    // Flushing before the rename keeps a crash from leaving the final name on data that never
    // reached the disk.
    if (::fsync(file.fd) != 0)
        return discard(fail(fmt::format("could not stage the update in {}: {}", path_text(partial), errno_text(errno))));

    Status verified;
    if (signature->prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&hash, digest, sizeof digest);
        verified = check_signature(key_, *signature,
                                   std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    } else if (size == 0) {
        // mmap rejects a length of zero, so an empty package is checked as an empty message.
        verified = check_signature(key_, *signature, {});
    } else {
        // Legacy signatures cover the bytes themselves: read them through a mapping of
        // the file just written.
        void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0);
        if (map == MAP_FAILED) {
            verified = fail(fmt::format("could not read the staged update: {}", errno_text(errno)));
        } else {
            verified = check_signature(key_, *signature, std::string_view(static_cast<const char*>(map), size));
            ::munmap(map, size);
        }
    }
    if (!verified) return discard(verified);

    const fs::path staged = dir / "brannock";
    // Execute permission and the final name are given after the check above has passed. Both names
    // lie in one directory, so rename replaces an earlier staged program in a single step.
    if (::fchmod(file.fd, 0700) != 0 || ::rename(partial.c_str(), staged.c_str()) != 0)
        return discard(fail(fmt::format("could not stage the update in {}: {}", path_text(staged), errno_text(errno))));
    // A failure here leaves the staged program in its folder; discard handles the download name,
    // which no longer exists after the rename.
    return desktop.install_program(staged);
}

}  // namespace bnk::settings
