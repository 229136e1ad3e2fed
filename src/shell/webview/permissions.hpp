#pragma once
// What the pages may call of the shell itself. The program's own commands are not in
// this table: every window may call all of them. Shell operations are granted to the
// windows "main" and "speak" for the local pages only; everything else is refused.
#include <span>
#include <string>
#include <string_view>

namespace bnk::shell {

struct ShellOperation {
    std::string_view name;  // "<facility>.<operation>", e.g. "window.title"
    bool granted;           // callable by the pages of "main" and "speak"
};

// Every shell operation the hosts know, granted or not.
std::span<const ShellOperation> shell_operations();

enum class Verdict { Allowed, Refused, Unknown };

// Decides one call of a shell operation from the window `label`; `local_origin` is
// false when the calling page is not one of the embedded pages.
Verdict check_shell_call(std::string_view label, bool local_origin, std::string_view operation);

// "Command <name> not allowed by ACL"
std::string acl_refusal_text(std::string_view operation);

// Whether the link-opening scope lets the shell open this address
// ("mailto:*", "tel:*", "http://*", "https://*").
bool link_in_scope(std::string_view url);

}  // namespace bnk::shell
