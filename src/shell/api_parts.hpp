#pragma once
// The parts of the control APIs' "status" and "state" objects, each published by the
// module it describes when that module starts in this process. The registry sits with
// the shell so that modules below the control APIs (the engine) publish their own.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace bnk::json {
class Writer;
class TreeWriter;
}  // namespace bnk::json

namespace bnk::shell {

// Reads a part when the object is built; none is the part's absent form.
using PartReader = std::function<std::optional<nlohmann::json>()>;

void set_status_part(std::string key, PartReader reader);
void set_state_part(std::string key, PartReader reader);
// The reader published under `key` (empty when none was), copied out so that it runs
// without the registry's lock.
PartReader status_part(std::string_view key);
PartReader state_part(std::string_view key);
// A state part that writes itself into the snapshot as it is built: into its text (a
// tree-text json::Writer) or into its tree, whichever of the two is given, so that the
// text costs no tree of the part's own. False, with nothing written, where it is absent.
// One published for a key is used before a reader of that key.
using PartWriter = std::function<bool(json::Writer* text, json::TreeWriter* tree)>;
void set_state_part_writer(std::string key, PartWriter writer);
PartWriter state_part_writer(std::string_view key);
// A fresh start in the same process (tests) forgets what an earlier one published.
void clear_parts();

// A reader that holds its module weakly: once the module is gone its part is absent.
template <class T, class F>
PartReader weak_part(const std::shared_ptr<T>& module, F read) {
    return [weak = std::weak_ptr<T>(module), read = std::move(read)]() -> PartReader::result_type {
        auto m = weak.lock();
        if (!m) return std::nullopt;
        return read(*m);
    };
}

}  // namespace bnk::shell
