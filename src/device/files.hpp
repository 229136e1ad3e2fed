#pragma once
// The microphone's files: last-known-good.json, the profiles and the automatic backups.
// Each holds a MicState beside a serial or a name and the UTC time of the save.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device/mic_state.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::device {

inline constexpr std::string_view kRestoreTarget = "brannock_lib::device::restore";
inline constexpr std::string_view kProfilesTarget = "brannock_lib::device::profiles";
inline constexpr std::size_t kBackupsKept = 20;

struct LastKnownGood {
    std::string serial;
    std::string savedAt;
    MicState state;
};

struct Profile {
    std::string name;
    std::string savedAt;
    MicState state;
};

// "2024-03-07T09:05:01Z" and "20240307T090501Z" of the platform's wall clock.
std::string utc_now_text();

// Two values match: numbers within 0.0001 x max(1, |a|, |b|), objects key by key,
// anything else exactly.
bool values_match(const nlohmann::json& a, const nlohmann::json& b);

// ---- last-known-good ----
std::string last_known_good_text(const LastKnownGood& r);
bnk::json::ReadResult<LastKnownGood> parse_last_known_good(std::string_view text);
// Writes the live state (connected and hwWritesEnabled stored false). The error is the
// message that follows "last-known-good not written: ".
Status write_last_known_good(const std::filesystem::path& folder, const MicState& live, std::string saved_at);
// Nothing when there is no file yet.
Result<std::optional<LastKnownGood>> load_last_known_good(const std::filesystem::path& folder);
// The paths of `saved` (given the live firmware) whose live value is missing or differs.
std::vector<std::string> differing_paths(MicState saved, const MicState& live);

// ---- profiles ----
std::string profile_json(const Profile& p);  // compact
Status write_profile_file(const std::filesystem::path& path, const Profile& p);
Result<Profile> read_profile_file(const std::filesystem::path& path);
// Sorted by lower-cased name; unreadable files are skipped with a warning.
Result<std::vector<Profile>> list_device_profiles(const std::filesystem::path& folder);
// The listing's short form: {name, savedAt} per profile, in list order.
nlohmann::json profile_summaries(const std::vector<Profile>& list);
Result<Profile> load_device_profile(const std::filesystem::path& folder, std::string_view name);
Status delete_device_profile(const std::filesystem::path& folder, std::string_view name);
Result<Profile> rename_device_profile(const std::filesystem::path& folder, std::string_view name,
                                      std::string_view new_name);

// ---- automatic backups ----
// "AB1234" from "AB-12 34"; "unknown" when nothing is left.
std::string backup_stem(std::string_view serial);
bool is_backup_file_name(std::string_view name);
// Writes "{stem}-{stamp}.json" into `folder` and prunes to the newest 20; the new path.
Result<std::filesystem::path> write_backup(const std::filesystem::path& folder, const MicState& live,
                                           platform::SystemTime now);

}  // namespace bnk::device
