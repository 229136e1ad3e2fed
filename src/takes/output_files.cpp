#include "takes/output_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "settings_files/files.hpp"
#include "soundboard/library.hpp"

namespace bnk::takes {

namespace fs = std::filesystem;

namespace {

bool control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool forbidden_ascii(unsigned char c) {
    switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
        default: return false;
    }
}

// Cuts to at most `max` bytes without splitting a UTF-8 sequence.
void cut_bytes(std::string& s, std::size_t max) {
    if (s.size() <= max) return;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
}

// Whether anything (a file, a folder, a dangling link) has this name.
bool name_taken(const fs::path& p) {
    std::error_code ec;
    // A failing test counts as a free name.
    return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

}  // namespace

std::string safe_file_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // C1 control characters (U+0080..U+009F) are two bytes: C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            ++i;
            continue;
        }
        if (control(c)) continue;
        out.push_back(forbidden_ascii(c) ? '-' : static_cast<char>(c));
    }
    out = soundboard::trim_unicode(out);
    if (out.size() > kMaxSafeNameBytes) {
        cut_bytes(out, kMaxSafeNameBytes);
        out = soundboard::trim_unicode(out);
    }
    if (out == "." || out == "..") out = "-";
    return out;
}

Result<fs::path> job_output_path(const fs::path& folder, std::string_view base, std::string_view suffix,
                                 std::string_view extension, const std::optional<fs::path>& avoid) {
    std::string title = safe_file_name(base);
    const std::string tag = safe_file_name(suffix);
    if (!tag.empty()) title += fmt::format(" ({})", tag);
    for (unsigned n = 1; n <= kMaxOutputCandidates; ++n) {
        const std::string name =
            n == 1 ? fmt::format("{}.{}", title, extension) : fmt::format("{} {}.{}", title, n, extension);
        const fs::path candidate = folder / name;
        // Names on this system differ by every byte, letter case included.
        if (avoid && candidate == *avoid) continue;
        if (!name_taken(candidate)) return candidate;
    }
    return fail(fmt::format("Too many files called \"{}\" in {}", title, settings::path_text(folder)));
}

fs::path partial_output_path(const fs::path& path) {
    fs::path p = path;
    p += ".part";
    return p;
}

Status move_output_into_place(const fs::path& partial, const fs::path& final_path) {
    const auto appeared = [&]() -> Status {
        std::error_code ec;
        fs::remove(partial, ec);
        return fail(fmt::format("{} appeared while the job ran; nothing was overwritten", settings::path_text(final_path)));
    };
    if (name_taken(final_path)) return appeared();
    // The kernel refuses to replace an existing name, so a file created after the test
    // above is still never overwritten.
    if (::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) == 0) return {};
    int err = errno;
    if (err == EEXIST) return appeared();
    if (err == EINVAL || err == ENOSYS) {
        // A file system without the no-replace rename: a hard link fails on an existing
        // name just the same.
        if (::link(partial.c_str(), final_path.c_str()) == 0) {
            ::unlink(partial.c_str());
            return {};
        }
        err = errno;
        if (err == EEXIST) return appeared();
    }
    return fail(fmt::format("Could not finish {}: {}", settings::path_text(final_path),
                            std::error_code(err, std::system_category()).message()));
}

std::vector<fs::path> RemoveOnExit::partial_paths(const std::vector<fs::path>& all) {
    std::vector<fs::path> out;
    for (const auto& p : all)
        if (p.filename().string().ends_with(".part")) out.push_back(p);
    return out;
}

RemoveOnExit::~RemoveOnExit() {
    if (keep) return;
    std::error_code ec;
    for (const auto& p : paths) std::filesystem::remove(p, ec);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace bnk::takes
