#pragma once
// Naming the virtual endpoints: the elevated helper run of the program itself
// ("--name-devices" with a request and a result file), its records, and the parent's
// side that writes the request, runs the helper and reads the results.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device_names.hpp"
#include "result.hpp"

namespace bnk::platform {
class AudioSystem;
class Platform;
}  // namespace bnk::platform

namespace bnk::audiosetup {

struct RenameResult {
    std::string id;
    std::string from;
    std::string to;
    bool ok = false;
    std::optional<std::string> how;
    std::optional<std::string> error;
    bool operator==(const RenameResult&) const = default;

    static Result<std::vector<RenameResult>> read_list(std::string_view text);
    static std::string list_to_json(const std::vector<RenameResult>& list);
};

struct HelperRequest {
    std::vector<platform::Rename> renames;
    static Result<std::string> to_json(const std::vector<platform::Rename>& renames);
    static Result<HelperRequest> read(std::string_view text);
};

// The helper mode: `args` is the whole command line (the program path first). Exit
// codes: 0 all renamed (or none asked), 1 some failed, 2 not elevated, 3 bad arguments
// or request.
std::uint32_t name_virtual_devices(std::span<const std::string> args, platform::AudioSystem& audio, bool elevated);

// Runs the helper elevated and blocks until it ended.
Result<std::vector<RenameResult>> run_naming_helper(const std::shared_ptr<platform::Platform>& platform,
                                                   const std::vector<platform::Rename>& renames);

}  // namespace bnk::audiosetup
