#pragma once
// The records through which the A/B compare shows its state: the whole state, one open
// A/B, one saved snapshot and the slot letter, with a compact text writer (event payload
// and command replies), a value-tree writer (control API replies) and their readers.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace bnk::compare {

enum class AbSlot : std::uint8_t { A, B };
inline AbSlot other_slot(AbSlot s) { return s == AbSlot::A ? AbSlot::B : AbSlot::A; }
inline std::string_view slot_name(AbSlot s) { return s == AbSlot::A ? "a" : "b"; }

struct BlockState {
    std::string id;
    std::string label;
    std::string side;  // "mic" or "speakers"
    bool open = true;
    AbSlot active = AbSlot::A;
    bool differs = false;
    std::optional<float> gainA;
    std::optional<float> gainB;
    float trimDb = 0.0f;
    bool settling = false;
    bool operator==(const BlockState&) const = default;
};

struct SnapshotInfo {
    std::string name;
    std::string savedAt;
    bool operator==(const SnapshotInfo&) const = default;

    // The list as a value tree (also the control API's snapshot list reply).
    static nlohmann::json list_to_value(const std::vector<SnapshotInfo>& list);
};

struct CompareState {
    std::optional<std::string> focus;
    std::vector<BlockState> blocks;
    std::vector<std::pair<std::string, std::string>> available;  // (id, label)
    std::vector<SnapshotInfo> snapshots;
    bool operator==(const CompareState&) const = default;

    // Compact text in field order; 32-bit floats in their shortest form, none as null.
    std::string write_json() const;
    // Value tree: keys in byte order, floats widened to 64 bits.
    nlohmann::json to_value() const;
    // From a value tree (object or array form), with the JSON reader's texts.
    static Result<CompareState> read_json_value(const nlohmann::json& v);
    // From text; also refuses a key given twice.
    static Result<CompareState> read_json(std::string_view text);
};

// The readers of the parts, from value trees.
Result<std::vector<BlockState>> read_block_states(const nlohmann::json& v);
Result<std::vector<std::pair<std::string, std::string>>> read_available_blocks(const nlohmann::json& v);
Result<std::vector<SnapshotInfo>> read_snapshot_infos(const nlohmann::json& v);
Result<AbSlot> read_ab_slot(const nlohmann::json& v);

// "unknown variant `X`, expected `a` or `b`".
std::string unknown_slot_text(std::string_view name);

// A command reply: the compact text, written into a buffer of 128 bytes to start with.
Result<std::string> compare_state_json(const CompareState& s);

}  // namespace bnk::compare
