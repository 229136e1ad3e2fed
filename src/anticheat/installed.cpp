/*
 * Walks from a home folder to Steam's installation folders, from those to their libraries, and
 * from the libraries' manifests to names, which are normalised, sorted and made unique. The
 * manifests are read line by line, by cutting each line at its quotes, while the Epic ones are
 * parsed as JSON. A file that is absent, unreadable or malformed is skipped without an error, so a
 * short list may also mean that something did not read. No state is kept: each call reads the disk
 * again.
 */
#include "anticheat/installed.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "mixer/text.hpp"

namespace bnk::anticheat {

namespace fs = std::filesystem;

namespace {

// In a line holding "path" and then "/games", both quoted, the pieces are the indent, path, the
// gap, /games and the rest. The key is thus piece 1 and the value piece 3, and a line with both
// gives at least four pieces. A line without quotes gives one piece.
std::vector<std::string> split_quotes(std::string_view line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const auto q = line.find('"', start);
        out.emplace_back(line.substr(start, q == std::string_view::npos ? std::string_view::npos : q - start));
        if (q == std::string_view::npos) return out;
        start = q + 1;
    }
}

// The views point into the caller's text, which must outlive them. Text ending in a line feed
// gives one more, empty line, and empty text gives a single empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        start = end + 1;
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// None means the file did not open; an empty file gives an empty string, which the callers read as
// a file without names.
std::optional<std::string> read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return s.str();
}

// The folder's entries in name order, none when it does not list.
std::vector<fs::path> listing(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The order of a directory iterator is unspecified, hence the sort. A failed increment ends
    // the loop, and the entries read before it are kept.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// Each folder once, compared component by component (a trailing separator aside).
std::vector<fs::path> unique_paths(const std::vector<fs::path>& paths) {
    // "/a/b/" normalises to a path with an empty file name, so its parent "/a/b" becomes the key;
    // a bare root stays as it is. Only the text is compared, so links are not resolved here.
    auto key = [](const fs::path& p) {
        auto n = p.lexically_normal();
        return n.has_filename() || n == n.root_path() ? n : n.parent_path();
    };
    std::vector<fs::path> out;
    for (const auto& p : paths)
        if (std::none_of(out.begin(), out.end(), [&](const fs::path& o) { return key(o) == key(p); })) out.push_back(p);
    return out;
}

}  // namespace

std::string normalize_software_name(std::string_view name) {
    std::string kept;
    // Marks go before the words are joined, so the blanks left around a removed mark collapse too:
    // "Foo ™ Bar" becomes "foo bar".
    for (std::size_t i = 0; i < name.size();) {
        if (name.substr(i).starts_with("\u00A9") || name.substr(i).starts_with("\u00AE")) {
            // In UTF-8 these two marks take two bytes each and "™" takes three; skipping fewer
            // would leave a broken character in the name.
            i += 2;
            continue;
        }
        if (name.substr(i).starts_with("\u2122")) {
            i += 3;
            continue;
        }
        kept += name[i++];
    }
    std::string joined;
    std::istringstream words(kept);
    for (std::string w; words >> w;) joined += (joined.empty() ? "" : " ") + w;
    return mixer::lower_text(joined);
}

std::vector<std::string> vdf_library_paths(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : lines_of(text)) {
        auto pieces = split_quotes(line);
        if (pieces.size() < 4 || ascii_lower(pieces[1]) != "path") continue;
        std::string p;
        for (std::size_t i = 0; i < pieces[3].size(); ++i) {
            p += pieces[3][i];
            // The first backslash of a pair is copied and the second skipped, so four become two
            // and a lone one stays.
            if (pieces[3][i] == '\\' && i + 1 < pieces[3].size() && pieces[3][i + 1] == '\\') ++i;
        }
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::string> steam_manifest_names(const std::vector<fs::path>& libraries) {
    std::vector<std::string> out;
    for (const auto& lib : libraries)
        for (const auto& f : listing(lib / "steamapps")) {
            const std::string name = ascii_lower(f.filename().string());
            if (name.size() < 12 || !name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
            auto text = read_text(f);
            if (!text) continue;
            for (auto line : lines_of(*text)) {
                auto pieces = split_quotes(line);
                // Unlike the file name, the key must match in case. The first such line wins, so a
                // manifest gives at most one name.
                if (pieces.size() >= 4 && pieces[1] == "name") {
                    out.push_back(pieces[3]);
                    break;
                }
            }
        }
    return out;
}

std::vector<std::string> epic_manifest_names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& f : listing(folder)) {
        const std::string name = f.filename().string();
        const auto dot = name.rfind('.');
        // A name with its only dot in front, such as ".item", has no extension and is passed over.
        if (dot == std::string::npos || dot == 0 || ascii_lower(name.substr(dot + 1)) != "item") continue;
        auto text = read_text(f);
        if (!text) continue;
        // With exceptions turned off, malformed text gives a discarded value, which is no object
        // and is skipped below.
        const auto v = nlohmann::json::parse(*text, nullptr, false);
        if (!v.is_object()) continue;
        if (auto it = v.find("DisplayName"); it != v.end() && it->is_string()) out.push_back(it->get<std::string>());
    }
    return out;
}

std::vector<fs::path> steam_libraries(const fs::path& steam_root) {
    // The root comes first, so its spelling is the one kept when the file names it again.
    std::vector<fs::path> libs{steam_root};
    if (auto vdf = read_text(steam_root / "steamapps" / "libraryfolders.vdf"))
        for (const auto& p : vdf_library_paths(*vdf)) libs.emplace_back(p);
    return unique_paths(libs);
}

std::vector<fs::path> linux_steam_roots(const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& rel : {".local/share/Steam", ".steam/steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam"}) {
        const fs::path p = home / rel;
        if (!fs::is_directory(p / "steamapps", ec)) continue;
        // ~/.steam/steam is usually a link to the first: the same Steam once.
        const auto real = fs::weakly_canonical(p, ec);
        // Links are resolved only to compare; the path that is kept is the unresolved one.
        const bool seen = std::any_of(out.begin(), out.end(), [&](const fs::path& o) {
            std::error_code e2;
            return fs::weakly_canonical(o, e2) == real;
        });
        if (!seen) out.push_back(p);
    }
    return out;
}

std::vector<std::string> installed_software_names(const std::vector<std::vector<std::string>>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources)
        for (const auto& n : s) out.push_back(normalize_software_name(n));
    // Sorting must follow normalising and precede unique, which drops only neighbouring equals.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> linux_installed_software(const fs::path& home) {
    std::vector<fs::path> libraries;
    for (const auto& root : linux_steam_roots(home))
        for (auto& l : steam_libraries(root)) libraries.push_back(std::move(l));
    // Two Steam installations can name the same library, so duplicates are dropped across roots as
    // well, before its manifests are read twice.
    return installed_software_names({steam_manifest_names(unique_paths(libraries))});
}

}  // namespace bnk::anticheat
