/*
 * Joins the modules' command lists into one table at compile time and finds entries in it by name.
 * A second array, kIndex, pairs each name with its position in kTable and is sorted for searching,
 * while kTable keeps the joined order. dispatch_invoke looks up the request's command and moves
 * the request into the handler found. The shared data is constexpr, so lookups need no set-up call
 * and no lock.
 */
#include "lib/commands.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "assistant/commands.hpp"
#include "audiosetup/mod.hpp"
#include "automation/commands.hpp"
#include "automation/obs/commands.hpp"
#include "compare/commands.hpp"
#include "defaultmic/defaultmic.hpp"
#include "device/commands.hpp"
#include "dmca/guard.hpp"
#include "anticheat/commands.hpp"
#include "doctor/mod.hpp"
#include "watchdog/mod.hpp"
#include "engine/ab.hpp"
#include "engine/commands.hpp"
#include "engine/cohost/commands.hpp"
#include "engine/metering/metering.hpp"
#include "engine/output/commands.hpp"
#include "engine/dsp/voice/commands.hpp"
#include "headset/commands.hpp"
#include "history/history.hpp"
#include "hotkeys/commands.hpp"
#include "karaoke/commands.hpp"
#include "lights/commands.hpp"
#include "midi/commands.hpp"
#include "mixer/commands.hpp"
#include "plugins/commands.hpp"
#include "musicbus/commands.hpp"
#include "perf/commands.hpp"
#include "producer/commands.hpp"
#include "looper/commands.hpp"
#include "remote/commands.hpp"
#include "replay/commands.hpp"
#include "routing/commands.hpp"
#include "settings/commands.hpp"
#include "shell/invoke.hpp"
#include "sing/commands.hpp"
#include "soundboard/commands.hpp"
#include "speak/commands.hpp"
#include "stacked/commands.hpp"
#include "takes/commands.hpp"
#include "uninstall/uninstall.hpp"
#include "vmics/commands.hpp"

namespace bnk::lib {

namespace {

// Joins the modules' lists in the order given.
template <const auto&... Lists>
constexpr auto join_lists() {
    std::array<CommandEntry, (std::size(Lists) + ...)> out{};
    // The write position. The comma fold runs left to right, so each list starts where the one
    // before ended: after lists of 3 and 2 entries, the third starts at 5.
    std::size_t at = 0;
    ((std::copy(std::begin(Lists), std::end(Lists), out.begin() + at), at += std::size(Lists)), ...);
    return out;
}

// The module list; the order decides nothing at run time.
constexpr auto kTable = join_lists<
    device::kCommands, routing::kCommands, engine::kCommands, musicbus::kCommands, engine::kMeteringCommands,
    compare::kCommands, assistant::kCommands, midi::kCommands, looper::kCommands, karaoke::kCommands,
    dmca::kCommands, takes::kCommands, engine::output::kCommands, audiosetup::kCommands, sing::kCommands,
    lights::kCommands, plugins::kCommands, engine::cohost::kCommands, headset::kCommands, engine::kAbCommands,
    engine::voice::kCommands, hotkeys::kCommands, soundboard::kCommands, producer::kCommands, settings::kCommands,
    watchdog::kCommands, anticheat::kCommands, uninstall::kCommands, doctor::kCommands, perf::kCommands,
    stacked::kCommands, replay::kCommands, vmics::kCommands, speak::kCommands, defaultmic::kCommands,
    history::kCommands, remote::kCommands, automation::kCommands, automation::obs::kCommands, mixer::kCommands>();
constexpr std::size_t kCommandCount = kTable.size();

struct Key {
    std::string_view name;
    // Position in kTable, which stays right through the sort because only the keys move.
    std::uint16_t index;
};

// Length decides first, so "zoom" sorts before "apple"; bytes count only between names of equal
// length. The sort and the search must share this order, or lookups would miss names that are
// present.
constexpr bool key_less(const Key& a, const Key& b) {
    if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
    return a.name < b.name;
}

// Sorted by length, then bytes, for a binary search that allocates nothing.
constexpr std::array<Key, kCommandCount> make_index() {
    std::array<Key, kCommandCount> keys{};
    for (std::size_t i = 0; i < kCommandCount; ++i) keys[i] = {kTable[i].name, static_cast<std::uint16_t>(i)};
    std::sort(keys.begin(), keys.end(), key_less);
    return keys;
}

constexpr auto kIndex = make_index();
// The shortest and longest names, so that a name no command can have is refused at once.
constexpr std::size_t kMinNameLength = kIndex.front().name.size();
constexpr std::size_t kMaxNameLength = kIndex.back().name.size();

constexpr bool names_distinct() {
    // Sorting puts equal names side by side, so comparing neighbours is enough to find a
    // duplicate.
    for (std::size_t i = 1; i < kCommandCount; ++i)
        if (kIndex[i - 1].name == kIndex[i].name) return false;
    return true;
}
static_assert(names_distinct(), "command names must be distinct");

}  // namespace

std::span<const CommandEntry> command_table() { return kTable; }

const CommandEntry* find_command(std::string_view name) {
    if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
    const Key probe{name, 0};
    auto it = std::lower_bound(kIndex.begin(), kIndex.end(), probe, key_less);
    // lower_bound stops at the first key not below the name. For an unknown name that is the end
    // or another command, so equality still has to be checked.
    if (it == kIndex.end() || it->name != name) return nullptr;
    return &kTable[it->index];
}

bool dispatch_invoke(shell::App& app, shell::InvokeRequest&& req) {
    const CommandEntry* entry = find_command(req.command);
    if (!entry) return false;
    // The move comes after the lookup has succeeded, so a false return leaves the request whole
    // for the caller.
    entry->handler(app, std::move(req));
    return true;
}

}  // namespace bnk::lib
