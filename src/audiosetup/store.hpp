#pragma once
// The device-name store (device-names.json): for every endpoint the program renamed,
// the name it had before, so the names can be put back and the set-up can see when an
// update put the stock names back. Also the rename orders of a restore.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_names.hpp"
#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::platform {
class AudioSystem;
}

namespace bnk::audiosetup {

struct Original {
    std::string id;
    std::string flow;
    std::string original;
    std::string ours;
    bool named = false;
    std::string at;
    bool operator==(const Original&) const = default;
};

struct NameStore {
    std::vector<Original> originals;
    bool resetDismissed = false;
    bool operator==(const NameStore&) const = default;

    static Result<NameStore> read_json(const nlohmann::json& value);
    // Atomic write through "device-names.json.tmp"; "Could not create|write|replace {}: {}".
    static Status save(const std::filesystem::path& path, const NameStore& store);
    // Removes every entry with that id.
    void forget(std::string_view id);
};

// device-names.json's name and top-level members, for the start-up check of the files.
settings::RecordFile device_names_record_file();

inline constexpr std::string_view kDeviceNamesFile = "device-names.json";

// device-names.json in the application-data folder; nothing without that folder.
std::optional<std::filesystem::path> device_names_path();
// Never fails: a missing or unreadable file is the empty store; unreadable entries drop.
NameStore lenient_load_device_names();
NameStore lenient_load_device_names(const std::filesystem::path& path);

// Every active endpoint with its device description and interface name, captures
// first. "Could not open the audio device enumerator: {}", "Could not list audio devices: {}".
Result<std::vector<platform::EndpointName>> list_audio_endpoints(platform::AudioSystem& audio);

// The named entries whose endpoint carries its stock cable name again.
std::vector<platform::EndpointName> list_reset_device_names(const std::vector<Original>& originals,
                                                  const std::vector<platform::EndpointName>& endpoints);

// The orders that give renamed endpoints their recorded names back.
std::vector<platform::Rename> restore_renames(const std::vector<Original>& originals, const std::vector<platform::EndpointName>& endpoints);

// The product's five names that naming gives.
bool is_product_name(std::string_view name);

}  // namespace bnk::audiosetup

namespace bnk::settings {
template <class T>
struct JsonRecord;
template <>
struct JsonRecord<bnk::audiosetup::NameStore> {
    static bnk::audiosetup::NameStore defaults();
    static nlohmann::json to_value(const bnk::audiosetup::NameStore& s);
    static Result<bnk::audiosetup::NameStore> read_value(const nlohmann::json& v);
};
}  // namespace bnk::settings
