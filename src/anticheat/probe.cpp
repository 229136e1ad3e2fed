/*
 * Turns what Windows reports about its boot, code integrity and driver store into plain structs,
 * and those structs into JSON. The start options and the code-integrity word both write into one
 * BootOptions, while the driver listing becomes a list of packages from which one is picked and
 * classed by its signer. The functions keep no state between calls, and text that can't be read
 * ends as an empty, zero or "unknown" value, not as an error.
 */
#include "anticheat/probe.hpp"

#include <algorithm>
#include <charconv>

#include "platform/devices.hpp"
#include "json/writer.hpp"
#include "watchdog/plan.hpp"

namespace bnk::anticheat {

namespace {

// The Unicode White_Space characters, as UTF-8.
constexpr std::string_view kSpaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00A0", "\u1680", "\u2000",
                                        "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                        "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

// Works on bytes but skips a multi-byte space as a whole, so no stray half of one ends up in a
// word. Runs of spaces, and spaces at either end, give no empty words.
std::vector<std::string> split_white(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        for (auto sp : kSpaces)
            if (s.substr(i).starts_with(sp)) {
                len = sp.size();
                break;
            }
        if (len) {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is emptied before the next word
            // is built.
            cur.clear();
            i += len;
        } else {
            cur += s[i++];
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

// Changes only a to z, whatever the locale, so the bytes of other UTF-8 characters stay intact.
std::string upper_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

void tri(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
    w.key(key);
    if (v) w.boolean(*v);
    else w.null();
}

}  // namespace

// Flags are only ever set here, not cleared, so what an earlier source found survives.
// "testsigning debugport=com1" sets testSigning and kernelDebug; a token such as "NODEBUG" matches
// nothing.
void apply_start_options(BootOptions& boot, std::string_view start_options) {
    for (auto token : split_white(start_options)) {
        token = upper_ascii(std::move(token));
        if (token == "DEBUG") boot.kernelDebug = true;
        else if (token == "DISABLE_INTEGRITY_CHECKS") boot.noIntegrityChecks = true;
        else if (token == "TESTSIGNING") boot.testSigning = true;
        else if (token.starts_with("DEBUGPORT=")) boot.kernelDebug = true;
    }
}

void apply_code_integrity(BootOptions& boot, std::uint32_t options) {
    if (options & 0x02) boot.testSigning = true;
    if (options & 0x80) boot.kernelDebug = true;
    // Unlike the two flags above, this is assigned either way: after the call hvci is known, and a
    // clear bit means false. 0x402, for instance, sets testSigning and hvci and leaves kernelDebug
    // as it was.
    boot.hvci = (options & 0x400) != 0;
}

std::string boot_options_json(const BootOptions& b) {
    json::Writer w;
    w.begin_object();
    w.key("testSigning").boolean(b.testSigning);
    w.key("noIntegrityChecks").boolean(b.noIntegrityChecks);
    w.key("kernelDebug").boolean(b.kernelDebug);
    tri(w, "secureBoot", b.secureBoot);
    tri(w, "hvci", b.hvci);
    w.end_object();
    return w.take();
}

// A "Published Name" line opens a package and closes the one before it; the last one is closed
// after the loop. Keys must match exactly, case included, so a listing with other labels gives an
// empty list.
std::vector<DriverPackage> parse_driver_packages(std::string_view output) {
    std::vector<DriverPackage> out;
    std::optional<DriverPackage> cur;
    std::string last_key;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        // A last line without a newline runs to the end of the text; `start` then passes the size
        // and the loop ends.
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto colon = line.find(':');
        // A line without a colon continues the value above it, which matters only for the
        // attributes, as they can span several lines.
        if (colon == std::string_view::npos) {
            const auto t = trim(line);
            if (!t.empty() && cur && last_key == "Attributes") cur->attributes.emplace_back(t);
            continue;
        }
        const std::string key(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        // Recorded for unknown keys too, so that their continuation lines aren't taken for
        // attributes.
        last_key = key;
        if (key == "Published Name") {
            if (cur) out.push_back(std::move(*cur));
            cur = DriverPackage{};
            cur->publishedName = value;
            continue;
        }
        if (!cur) continue;
        if (key == "Original Name") cur->originalName = value;
        else if (key == "Provider Name") cur->providerName = value;
        else if (key == "Driver Version") cur->driverVersion = value;
        else if (key == "Signer Name") cur->signerName = value;
        else if (key == "Attributes") {
            std::size_t from = 0;
            // With `<=` an empty value or a trailing comma costs one more pass, whose empty piece
            // is dropped.
            while (from <= value.size()) {
                auto comma = value.find(',', from);
                if (comma == std::string_view::npos) comma = value.size();
                if (auto piece = trim(value.substr(from, comma - from)); !piece.empty()) cur->attributes.emplace_back(piece);
                from = comma + 1;
            }
        }
    }
    if (cur) out.push_back(std::move(*cur));
    return out;
}

// Each part between dots gives one number, so positions stay aligned for comparison. Text without
// words gives a single 0.
std::vector<std::uint32_t> parse_driver_version(std::string_view text) {
    const auto words = split_white(text);
    if (words.empty()) return {0};
    std::vector<std::uint32_t> out;
    std::string_view word = words.back();
    std::size_t from = 0;
    while (from <= word.size()) {
        auto dot = word.find('.', from);
        if (dot == std::string_view::npos) dot = word.size();
        std::string_view piece = word.substr(from, dot - from);
        // from_chars accepts no plus sign, so one is removed first.
        if (piece.starts_with('+')) piece.remove_prefix(1);
        std::uint32_t n = 0;
        const auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // The whole piece must be a number that fits 32 bits: "1a", "4294967296" and an empty
        // piece all become 0.
        out.push_back(ec == std::errc() && p == piece.data() + piece.size() && !piece.empty() ? n : 0);
        from = dot + 1;
    }
    return out;
}

DriverInfo driver_info_from(const std::vector<DriverPackage>& packages, bool loaded) {
    DriverInfo info;
    info.loaded = loaded;
    const DriverPackage* best = nullptr;
    std::vector<std::uint32_t> best_version;
    for (const auto& p : packages) {
        if (lower_ascii(p.originalName) != "brannock.inf") continue;
        // Numbers are compared, not text, so 1.10.0 is newer than 1.9.0.
        auto v = parse_driver_version(p.driverVersion);
        // Lexicographic order: a prefix is the smaller; the later of equals wins.
        if (!best || !(v < best_version)) {
            best = &p;
            best_version = std::move(v);
        }
    }
    if (!best) {
        // "notInstalled" needs evidence: a listing that has packages but not this one, and no
        // endpoint present. An empty list may come from a failed query, and present endpoints
        // contradict a missing package, so both give "unknown".
        info.state = packages.empty() || loaded ? "unknown" : "notInstalled";
        return info;
    }
    const std::string& s = best->signerName;
    if (s == "Microsoft Windows Hardware Compatibility Publisher") {
        const bool attested = std::any_of(best->attributes.begin(), best->attributes.end(),
                                          [](const std::string& a) { return lower_ascii(a) == "attested"; });
        // Both kinds carry the same signer name; only the attribute, compared without case, tells
        // them apart.
        info.state = attested ? "attestationSigned" : "whqlSigned";
    } else if (s.find("Brannock Test Signing") != std::string::npos || lower_ascii(s).find("test") != std::string::npos) {
        info.state = "testSigned";
    } else {
        // A package with an empty signer name also lands here, and `signer` then stays unset.
        info.state = "otherSigner";
    }
    if (!best->signerName.empty()) info.signer = best->signerName;
    if (!best->driverVersion.empty()) info.version = best->driverVersion;
    info.published = best->publishedName;
    return info;
}

std::string driver_info_json(const DriverInfo& d) {
    json::Writer w;
    w.begin_object();
    w.key("state").str(d.state);
    w.key("signer").opt_str(d.signer);
    w.key("version").opt_str(d.version);
    w.key("published").opt_str(d.published);
    w.key("loaded").boolean(d.loaded);
    w.end_object();
    return w.take();
}

// One matching endpoint in either direction is enough.
bool virtual_driver_installed(platform::AudioSystem& audio) {
    auto list = platform::enumerate_audio_devices(audio);
    if (!list) return false;
    return std::any_of(list->begin(), list->end(),
                       [](const auto& d) { return watchdog::is_own_driver_endpoint_name(d.name); });
}

}  // namespace bnk::anticheat
