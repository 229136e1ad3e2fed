#pragma once
// One recorded change of the producer, its JSON forms, and the append-only log file
// read back at start-up.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::producer {

inline constexpr std::size_t kLogInMemory = 500;

enum class ProducerSource { Fast, Slow, User, UserNl };
std::string_view source_text(ProducerSource s);    // "fast", "slow", "user", "user-nl"
std::string_view source_label(ProducerSource s);   // "Fast", "Slow", "User", "UserNl"
std::optional<ProducerSource> source_from_text(std::string_view s);

struct ProducerAction {
    std::uint64_t id = 0;
    std::string at;
    std::uint64_t atMs = 0;
    ProducerSource source = ProducerSource::User;
    std::string param;
    nlohmann::json from;
    nlohmann::json to;
    std::string reason;
    bool applied = false;
    bool undone = false;
    std::optional<std::uint64_t> undoOf;
    bool hardware = false;

    // Compact text, keys in their fixed order (file lines, command answers).
    std::string write_json() const;
    nlohmann::json to_value() const;
};

// One line of the log file; nothing when it does not read.
std::optional<ProducerAction> read_action_line(std::string_view line);

struct LogReadBack {
    std::deque<ProducerAction> actions;  // the newest 500, oldest first
    std::uint64_t next_id = 1;
};
// The file's readable lines; an unreadable or missing file gives an empty log.
LogReadBack read_producer_log(const std::optional<std::filesystem::path>& path);
LogReadBack read_producer_log_text(std::string_view text);

// Appends one line; a file that cannot be opened is logged, a failed write ignored.
void append_action_line(const std::optional<std::filesystem::path>& path, const ProducerAction& a);

}  // namespace bnk::producer
