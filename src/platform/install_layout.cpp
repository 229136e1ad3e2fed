/*
 * Works out from the program's path where its companion files lie, which dpkg package owns it, and
 * what its start-at-login entry says. The layout is computed by pure path steps plus one folder
 * check, and the path getters build on its prefix. The running program's layout and package are
 * each found on first use and kept for the life of the process.
 */
#include "platform/install_layout.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/own_program.hpp"

namespace bnk::platform {

namespace fs = std::filesystem;

fs::path InstallLayout::helper(std::string_view name) const {
    // With no known program path the bare name is returned, with no folder in front of it.
    if (program.empty()) return fs::path(name);
    return installed ? prefix / "libexec" / "brannock" / name : program.parent_path() / name;
}

fs::path InstallLayout::library(std::string_view name) const {
    if (program.empty()) return fs::path(name);
    return installed ? prefix / "lib" / "brannock" / name : program.parent_path() / name;
}

fs::path InstallLayout::resources() const { return prefix / "share" / "brannock"; }
fs::path InstallLayout::docs() const { return prefix / "share" / "doc" / "brannock"; }
fs::path InstallLayout::desktop_entry() const { return prefix / "share" / "applications" / kDesktopEntryName; }

InstallLayout install_layout_of(const fs::path& program) {
    InstallLayout l;
    l.program = program;
    if (program.empty()) return l;
    const fs::path dir = program.parent_path();
    // "/usr/libexec/brannock/brannock" has its prefix two folders above its own: "/usr".
    if (dir.filename() == "brannock" && dir.parent_path().filename() == "libexec") {
        l.prefix = dir.parent_path().parent_path();
        l.installed = true;
        return l;
    }
    l.prefix = dir.parent_path();
    std::error_code ec;
    // A folder called "bin" proves nothing alone: "/work/bin/brannock" counts as installed only if
    // "/work/libexec/brannock" is a folder. With the error code, a missing folder gives false and
    // does not throw.
    l.installed = dir.filename() == "bin" && fs::is_directory(l.prefix / "libexec" / "brannock", ec);
    return l;
}

const InstallLayout& install_layout() {
    static const InstallLayout layout = install_layout_of(installed_program());
    return layout;
}

namespace {

bool list_holds(const fs::path& list, const std::string& needle) {
    std::ifstream in(list, std::ios::binary);
    if (!in) return false;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // One path a line: the file matches a whole line only.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        // For "/usr/bin/foo" a hit inside "/usr/bin/foobar" fails here, as the next character is
        // 'b'; the search then goes on one character later.
        const std::size_t end = at + needle.size();
        if ((at == 0 || text[at - 1] == '\n') && (end == text.size() || text[end] == '\n')) return true;
    }
    return false;
}

std::string package_of_list(const fs::path& list) {
    std::string name = list.stem().string();
    // Multi-arch packages' lists are named "<package>:<arch>.list".
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    return name;
}

}  // namespace

std::optional<std::string> package_owning(const fs::path& file, const fs::path& dpkg_info) {
    if (file.empty()) return std::nullopt;
    // The lists are compared as text, so "." and ".." must go first. Symbolic links are not
    // resolved.
    const std::string needle = file.lexically_normal().string();
    std::error_code ec;
    std::vector<fs::path> lists;
    // A folder that cannot be read ends the loop through the error code, and the answer is then
    // that no package owns the file.
    for (fs::directory_iterator it(dpkg_info, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".list") lists.push_back(it->path());
    // Our own package's list first: the common answer costs one small read, not the
    // whole database.
    std::stable_partition(lists.begin(), lists.end(),
                          [](const fs::path& p) { return package_of_list(p) == "brannock"; });
    for (const auto& list : lists)
        if (list_holds(list, needle)) return package_of_list(list);
    return std::nullopt;
}

std::string autostart_entry(std::string_view desktop_entry, std::string_view exec) {
    std::string out;
    bool in_main = false, found = false;
    std::size_t start = 0;
    while (start < desktop_entry.size()) {
        std::size_t nl = desktop_entry.find('\n', start);
        // A last line without a newline ends at the text's end; the next start then lies past it
        // and stops the loop.
        if (nl == std::string_view::npos) nl = desktop_entry.size();
        std::string_view line = desktop_entry.substr(start, nl - start);
        start = nl + 1;
        if (line.starts_with('[')) {
            // Just the first main group is copied. A second one, like other groups, switches
            // copying off until the next header.
            in_main = line == "[Desktop Entry]";
            if (in_main && !found) {
                found = true;
                out += line;
                out += '\n';
            } else {
                in_main = false;
            }
            continue;
        }
        if (!in_main) continue;
        // A line without '=' is taken whole as its key, so blank lines and comments in the main
        // group are copied too.
        std::string_view key = line.substr(0, line.find('='));
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        // TryExec names the program on the PATH, which a prefix install may not be on;
        // the actions are groups of their own, left out here.
        if (key == "Exec" || key == "TryExec" || key == "Actions" || key == "X-GNOME-Autostart-enabled") continue;
        out += line;
        out += '\n';
    }
    if (!found) out = "[Desktop Entry]\nType=Application\nName=Brannock\nTerminal=false\n";
    // These lines can go at the very end because no other group was copied: they still belong to
    // the main group.
    out += "Exec=";
    out += exec;
    out += "\nX-GNOME-Autostart-enabled=true\n";
    return out;
}

const std::optional<std::string>& running_program_package() {
    static const std::optional<std::string> package = package_owning(installed_program());
    return package;
}

}  // namespace bnk::platform
