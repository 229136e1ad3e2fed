/*
 * Turns shortcut text into a key combination and back, answers questions about other processes,
 * and supplies the fallback for the foreground window. The parser brings key names to one spelling
 * and the writer puts the modifiers in a fixed order, so "shift+ctrl+return" comes out as
 * "Ctrl+Shift+Enter". The process questions ask the kernel at each call and keep nothing, so an
 * answer can be out of date once it is returned.
 */
#include "platform/services.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace bnk::platform {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool named_key(const std::string& k) {
    static const char* const names[] = {"SPACE", "ENTER", "RETURN", "TAB", "ESCAPE", "BACKSPACE", "DELETE",
                                        "INSERT", "HOME", "END", "PAGEUP", "PAGEDOWN", "UP", "DOWN", "LEFT",
                                        "RIGHT"};
    for (const char* n : names)
        if (k == n) return true;
    if (k.size() >= 2 && k.size() <= 3 && k[0] == 'F') {
        int n = 0;
        auto [p, ec] = std::from_chars(k.data() + 1, k.data() + k.size(), n);
        // The whole rest must be a number, so "F1X" is refused, as are F0 and F25.
        return ec == std::errc() && p == k.data() + k.size() && n >= 1 && n <= 24;
    }
    return false;
}

// Expects a key that the parser has already accepted, in upper case and not empty. The shift to
// lower case below is right for letters only, which is why function keys return early.
std::string key_display(const std::string& up) {
    if (up.size() == 1 || (up[0] == 'F' && up.size() <= 3 && up[1] >= '0' && up[1] <= '9')) return up;
    if (up == "PAGEUP") return "PageUp";
    if (up == "PAGEDOWN") return "PageDown";
    std::string out = up.substr(0, 1);
    for (std::size_t i = 1; i < up.size(); ++i) out += static_cast<char>(up[i] - 'A' + 'a');
    return out;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator a;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        // Empty parts are kept and blanks are not trimmed: "Ctrl+" yields "Ctrl" and "", which
        // fails for want of a key, and "Ctrl +M" fails on the modifier "Ctrl ". The plus sign
        // itself can therefore not be the key.
        parts.emplace_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (parts.empty() || parts.back().empty()) return fail("no key in \"" + std::string(text) + "\"");
    // The last part is left out, as it is the key. A repeated modifier sets its flag again, and a
    // key without modifiers is accepted.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = upper(parts[i]);
        if (m == "CTRL" || m == "CONTROL") a.ctrl = true;
        else if (m == "SHIFT") a.shift = true;
        else if (m == "ALT" || m == "OPTION") a.alt = true;
        else if (m == "SUPER" || m == "META" || m == "WIN" || m == "CMD" || m == "COMMAND") a.super = true;
        else return fail("unknown modifier \"" + parts[i] + "\"");
    }
    const std::string k = upper(parts.back());
    const bool plain = k.size() == 1 && ((k[0] >= 'A' && k[0] <= 'Z') || (k[0] >= '0' && k[0] <= '9'));
    if (!plain && !named_key(k)) return fail("unknown key \"" + parts.back() + "\"");
    // Return is stored as Enter, so that both spellings compare equal.
    a.key = key_display(k == "RETURN" ? std::string("ENTER") : k);
    return a;
}

std::string accelerator_text(const Accelerator& a) {
    std::string out;
    if (a.ctrl) out += "Ctrl+";
    if (a.shift) out += "Shift+";
    if (a.alt) out += "Alt+";
    if (a.super) out += "Super+";
    return out + a.key;
}

bool process_alive(std::uint32_t pid) {
    // A larger id would turn negative in pid_t, and kill takes zero and negative numbers as groups
    // of processes.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 makes the checks without delivering anything. A process that has ended but was not
    // yet reaped still counts as alive.
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    // The process exists but belongs to someone else.
    return errno == EPERM;
}

std::optional<std::uint64_t> process_start_ticks(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!f || !std::getline(f, text)) return std::nullopt;
    // The command name may hold blanks and parentheses: the fields start after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "7 (a) b) S 1 ..." this leaves " S 1 ...", so the first word read is field 3.
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    // Fields 3 .. 22; the start time is field 22.
    for (int i = 3; i <= 22; ++i) {
        // Each pass overwrites the word, which leaves field 22 in it after the loop.
        if (!(rest >> field)) return std::nullopt;
    }
    std::uint64_t ticks = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
    if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
    return ticks;
}

}  // namespace bnk::platform

namespace bnk::platform {

Result<ForegroundWindow::Window> ForegroundWindow::foreground_window() {
    auto pid = foreground_pid();
    if (!pid) return fail(std::move(pid.error()));
    Window w;
    // Derived from the process id alone, so a window whose process cannot be told reads as not
    // present here.
    w.present = pid->has_value();
    w.pid = *pid;
    return w;
}

}  // namespace bnk::platform
