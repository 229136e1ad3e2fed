/*
 * Keeps the published callbacks in three maps of one process-wide object, all guarded by one
 * mutex. Setters replace what a key held before; lookups hand out copies, so a callback runs
 * unlocked and may use the registry itself.
 */
#include "shell/api_parts.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace bnk::shell {

namespace {

struct Parts {
    std::mutex m;
    std::map<std::string, PartReader, std::less<>> status;
    std::map<std::string, PartReader, std::less<>> state;
    std::map<std::string, PartWriter, std::less<>> state_writers;
};

// Built on first use, so a module may publish at any time, even during static initialisation.
Parts& parts() {
    static Parts p;
    return p;
}

// Takes the lock itself, so callers must not hold it. An unknown key gives an empty function,
// which must be tested before it is called.
template <class F>
F find(std::map<std::string, F, std::less<>>& in, std::string_view key) {
    std::lock_guard g(parts().m);
    auto it = in.find(key);
    return it == in.end() ? F{} : it->second;
}

}  // namespace

void set_status_part(std::string key, PartReader reader) {
    std::lock_guard g(parts().m);
    parts().status[std::move(key)] = std::move(reader);
}

void set_state_part(std::string key, PartReader reader) {
    std::lock_guard g(parts().m);
    parts().state[std::move(key)] = std::move(reader);
}

void set_state_part_writer(std::string key, PartWriter writer) {
    std::lock_guard g(parts().m);
    parts().state_writers[std::move(key)] = std::move(writer);
}

PartReader status_part(std::string_view key) { return find(parts().status, key); }
PartReader state_part(std::string_view key) { return find(parts().state, key); }
PartWriter state_part_writer(std::string_view key) { return find(parts().state_writers, key); }

void clear_parts() {
    std::lock_guard g(parts().m);
    parts().status.clear();
    parts().state.clear();
    parts().state_writers.clear();
}

}  // namespace bnk::shell
