#pragma once
// The plug-in slots of the speakers rack as scenes keep them, and the two operations the
// plug-in racks lend the scene code. Without plug-in hosting the hooks stay empty and
// scenes neither save nor apply plug-ins.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace bnk::mixer {

// One plug-in slot of a rack, as plugins.json and the scene files hold it.
struct Slot {
    std::uint64_t key = 0;
    std::string kind;
    std::string path;
    std::string uid;
    std::string name;
    std::string vendor;
    bool bypass = false;
    std::string fold = "sum";
    std::optional<std::string> state;
    std::optional<std::string> disabled;

    bool operator==(const Slot&) const = default;
};

struct ScenePlugins {
    bool bypass = false;
    std::vector<Slot> slots;

    bool operator==(const ScenePlugins&) const = default;
};

struct SpeakersRackHooks {
    // The rack's slots (its plug-ins asked for their current states first) and bypass flag.
    std::function<ScenePlugins()> read;
    // Replaces the rack's slots and bypass flag. A slot whose binary is not in the scan
    // cache, or is quarantined, is never loaded.
    std::function<Status(const ScenePlugins&)> replace;
    bool available() const { return read && replace; }
};

}  // namespace bnk::mixer
