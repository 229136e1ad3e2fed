#include "shell/webview/operation_args.hpp"

namespace bnk::shell {

std::optional<std::string> read_arg(const nlohmann::json& v, FileFilter& out) {
    if (!v.is_object()) return argread::type_reason(v, "a file filter {name, extensions}");
    if (auto it = v.find("name"); it != v.end() && !it->is_null())
        if (auto err = read_arg(*it, out.name)) return "name: " + *err;
    if (auto it = v.find("extensions"); it != v.end() && !it->is_null())
        if (auto err = read_arg(*it, out.extensions)) return "extensions: " + *err;
    return std::nullopt;
}

Result<FileDialogRequest> read_file_dialog_request(std::string_view op, const nlohmann::json& args) {
    FileDialogRequest r;
    auto title = operation_arg<std::optional<std::string>>(op, args, "title");
    if (!title) return fail(title.error());
    auto filters = operation_arg<std::optional<std::vector<FileFilter>>>(op, args, "filters");
    if (!filters) return fail(filters.error());
    auto path = operation_arg<std::optional<std::string>>(op, args, "defaultPath");
    if (!path) return fail(path.error());
    auto multiple = operation_arg<std::optional<bool>>(op, args, "multiple");
    if (!multiple) return fail(multiple.error());
    auto directory = operation_arg<std::optional<bool>>(op, args, "directory");
    if (!directory) return fail(directory.error());
    r.title = std::move(*title);
    if (*filters) r.filters = std::move(**filters);
    r.default_path = std::move(*path);
    r.multiple = multiple->value_or(false);
    r.directory = directory->value_or(false);
    return r;
}

}  // namespace bnk::shell
