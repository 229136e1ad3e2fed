#pragma once
// Typed readers for the arguments of the hosts' own operations ("dialog.open",
// "dialog.upload_begin" ...). A page may send anything: every value is checked before a
// host acts on it, and a wrong one answers the call with an error instead of throwing
// on the host's thread.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "shell/args.hpp"

namespace bnk::shell {

// Reads `key` of an operation's arguments. A missing key (or a null) is an error
// unless T is std::optional, which then holds nothing.
template <class T>
Result<T> operation_arg(std::string_view op, const nlohmann::json& args, std::string_view key) {
    const nlohmann::json* v = nullptr;
    if (args.is_object())
        if (auto it = args.find(key); it != args.end()) v = &*it;
    if (!v || v->is_null()) {
        if constexpr (detail::is_optional<T>::value) return T{};
        else return fail(v ? null_key_text(op, key) : missing_key_text(op, key));
    }
    T out{};
    if (auto err = read_arg(*v, out)) return fail(invalid_arg_text(key, op, *err));
    return out;
}

// One file type of a file dialog: {"name", "extensions": ["wav", ...]}.
struct FileFilter {
    std::string name = "Files";
    std::vector<std::string> extensions;
};
std::optional<std::string> read_arg(const nlohmann::json& v, FileFilter& out);

// "dialog.open" / "dialog.save": {title, filters, defaultPath, multiple, directory}.
struct FileDialogRequest {
    std::optional<std::string> title;
    std::vector<FileFilter> filters;
    std::optional<std::string> default_path;
    bool multiple = false;
    bool directory = false;
};
Result<FileDialogRequest> read_file_dialog_request(std::string_view op, const nlohmann::json& args);

}  // namespace bnk::shell
