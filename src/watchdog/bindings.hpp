#pragma once
// device-bindings.json: the endpoint each audio role was last bound to, and the one the
// user really chose when a fallback stands in for it.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audiosetup/repair.hpp"
#include "result.hpp"
#include "settings_files/bad_entries.hpp"

namespace bnk::watchdog {

using BindingMap = std::map<std::string, audiosetup::DeviceBinding>;

// Pretty text, members in role order.
std::string bindings_text(const BindingMap& m);
// Reads the file's text: a member that does not read is dropped (and named in `dropped`,
// a few by name and the rest counted), the others kept; a text that is no JSON object
// gives none, and why in `unusable`.
BindingMap read_bindings_text(std::string_view text, settings::BadEntries* dropped = nullptr,
                              std::string* unusable = nullptr);

// The map under its lock, mirrored to the file on every change that is not a repeat.
class BindingStore {
public:
    explicit BindingStore(std::optional<std::filesystem::path> path);
    static std::shared_ptr<BindingStore> load();
    // False when it was a repeat (nothing written).
    bool save(const std::string& role, const audiosetup::DeviceBinding& b);
    BindingMap snapshot() const;

private:
    std::optional<std::filesystem::path> path_;
    mutable std::mutex m_;
    BindingMap map_;
};

}  // namespace bnk::watchdog
