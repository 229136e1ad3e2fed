#pragma once
// App names: "spotify.exe" and "spotify" name one program, so rules and settings stored
// with either form keep matching.
#include <string>
#include <string_view>

namespace bnk::platform {

// An app name without one trailing ".exe": "spotify.exe" and "spotify" name one program,
// so rules stored with either form keep matching.
inline std::string_view app_stem(std::string_view exe) {
    if (exe.size() > 4 && exe.ends_with(".exe")) exe.remove_suffix(4);
    return exe;
}
inline bool same_app(std::string_view a, std::string_view b) { return app_stem(a) == app_stem(b); }
// Whether a list of app names holds the app under either form.
template <class List>
bool lists_app(const List& list, std::string_view exe) {
    for (const auto& e : list)
        if (same_app(e, exe)) return true;
    return false;
}
// Orders app names by their stem, so a map keyed by app finds "spotify.exe" under "spotify".
struct AppNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return app_stem(a) < app_stem(b); }
};

// The label of an application known only by its executable: "Karaoke backing" for the
// karaoke player, else the name without a trailing ".exe", its first character in upper
// case (full Unicode mapping); a name that is only ".exe" stays as it is, never empty.
// The one function every module labels apps with.
inline constexpr std::string_view kKaraokePlayerExe = "brannock-karaoke.exe";
std::string app_label_from_exe(std::string_view exe);

// Executables that many programs share (a script interpreter, a Java VM, an Electron
// runtime, a browser): their apps are told apart by what their streams call them.
bool is_shared_runtime(std::string_view exe);
// What an app is known by: its executable's name ("spotify"), or, for an app of a shared
// runtime that names itself otherwise, the executable with that name (its sandbox id when
// it has one, else the stream's application name), lower case: "python3 (calibre)".
std::string app_identity(std::string_view exe, std::string_view app_name, std::string_view app_id = {});
// The executable an identity belongs to: "python3" for "python3 (calibre)"; any other
// identity is its own executable.
std::string_view app_executable(std::string_view identity);
// Whether a name stored for apps (a duck rule's, a scene's) covers the app known as
// `identity`: its own name under either form, or the shared runtime's executable it runs
// under, as such names were stored before those apps had rows of their own.
inline bool name_covers_app(std::string_view stored, std::string_view identity) {
    if (same_app(stored, identity)) return true;
    const std::string_view exe = app_executable(identity);
    return exe != identity && same_app(stored, exe);
}

}  // namespace bnk::platform
