#pragma once
// What the system probe makes of the machine's answers: the boot options and code
// integrity, the product's driver package as the driver store lists it and its signer,
// and whether the driver's endpoints are present.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::platform {
class AudioSystem;
}

namespace bnk::anticheat {

struct BootOptions {
    bool testSigning = false;
    bool noIntegrityChecks = false;
    bool kernelDebug = false;
    std::optional<bool> secureBoot;  // none: unknown
    std::optional<bool> hvci;
    bool operator==(const BootOptions&) const = default;
};

// The tokens of the boot's start options (TESTSIGNING, DISABLE_INTEGRITY_CHECKS, DEBUG,
// DEBUGPORT=...), in any case, split at Unicode white space.
void apply_start_options(BootOptions& boot, std::string_view start_options);
// The code-integrity options word: test signing, debug mode and HVCI.
void apply_code_integrity(BootOptions& boot, std::uint32_t options);
// {"testSigning":..,"noIntegrityChecks":..,"kernelDebug":..,"secureBoot":..,"hvci":..}
std::string boot_options_json(const BootOptions& boot);

// One package of the driver store's listing.
struct DriverPackage {
    std::string publishedName;
    std::string originalName;
    std::string providerName;
    std::string driverVersion;
    std::string signerName;
    std::vector<std::string> attributes;
    bool operator==(const DriverPackage&) const = default;
};
std::vector<DriverPackage> parse_driver_packages(std::string_view output);
// The numbers of the last word ("06/21/2006 10.0.19041.1" gives 10, 0, 19041, 1).
std::vector<std::uint32_t> parse_driver_version(std::string_view text);

struct DriverInfo {
    std::string state;  // whqlSigned, attestationSigned, testSigned, otherSigner, notInstalled, unknown
    std::optional<std::string> signer;
    std::optional<std::string> version;
    std::optional<std::string> published;
    bool loaded = false;
    bool operator==(const DriverInfo&) const = default;
};
// The product's package among the listed ones (the newest "brannock.inf") and its signer
// class; `loaded` says whether its endpoints are present.
DriverInfo driver_info_from(const std::vector<DriverPackage>& packages, bool loaded);
std::string driver_info_json(const DriverInfo& d);

// Whether an endpoint of the product's driver is present (false when the list fails).
bool virtual_driver_installed(platform::AudioSystem& audio);

}  // namespace bnk::anticheat
