#pragma once
// What else processes the sound of an endpoint besides the program: the system's
// enhancement switch of the endpoint (read, and written when this process may), the
// voice effects active on a communications stream, the effect modules registered for
// the endpoint, and the system's choice of turning other sounds down during calls.
// The double-processing check reads these; its fixes write the two switches.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace bnk::platform {

class Platform;

// Why the endpoint's property store could not be opened for writing.
enum class StoreRefusal { NoEnumerator, NoDevice, AccessDenied };
struct StoreError {
    StoreRefusal kind = StoreRefusal::NoDevice;
    std::string text;  // the system's description (used with NoEnumerator)
};

// One value of an endpoint's effect-property key.
struct FxPropertyValue {
    enum class Type { String, MultiString, Other };
    std::string name;
    Type type = Type::Other;
    std::string data;  // the raw bytes (UTF-16 little-endian for the string types)
};

class EndpointEffects {
public:
    virtual ~EndpointEffects() = default;

    // The enhancement switch ("enhancements disabled") of an endpoint: fails when its
    // property store cannot be opened for reading; none when the value is missing, of
    // another type or cannot be read.
    virtual Result<std::optional<std::uint32_t>> read_disable_sysfx(std::string_view endpoint_id) = 0;
    // Opens the store for reading and writing and lets it go again.
    virtual std::expected<void, StoreError> open_store_writable(std::string_view endpoint_id) = 0;
    // Writes the switch and commits; fails with the system's text.
    virtual Status write_disable_sysfx(std::string_view endpoint_id, std::uint32_t value) = 0;

    // The type identifiers ("{6f64adbf-...}") of the voice effects that are on for a
    // communications stream on the endpoint, in the system's order; fails with the
    // system's text where the query is not offered or the stream cannot be made.
    virtual Result<std::vector<std::string>> active_effect_types(std::string_view endpoint_id) = 0;

    // The values of the endpoint's effect-property key ("Capture" or "Render", and the
    // key name in braces); fails when the key cannot be opened.
    virtual Result<std::vector<FxPropertyValue>> fx_property_values(std::string_view flow, std::string_view key) = 0;
    // The default value of a class key ("CLSID\{...}" or "CLSID\{...}\InprocServer32");
    // none when it cannot be read.
    virtual std::optional<std::string> class_key_default(std::string_view subkey) = 0;

    // What the system does with other sounds during calls (0 mute, 1 lower by 80 %,
    // 2 lower by 50 %, 3 nothing): fails when it cannot be read; none when unset.
    virtual Result<std::optional<std::uint32_t>> read_ducking_preference() = 0;
    // Writes the value, or deletes it (a missing value counts as deleted); fails with
    // the system's numeric status.
    virtual std::expected<void, std::uint32_t> set_ducking_preference(std::optional<std::uint32_t> value) = 0;

    // Whether this system has these switches at all (false where the program runs on a
    // system without them: every read reports unknown, nothing can be written).
    virtual bool has_switches() const = 0;
};

// The facility of the machine the platform stands for.
std::shared_ptr<EndpointEffects> endpoint_effects(Platform& platform);

// Linux: the sound server offers no such switches, effect modules or ducking choice;
// every read says so and every write is refused.
std::shared_ptr<EndpointEffects> make_linux_endpoint_effects();

// UTF-16 little-endian bytes as UTF-8 (an odd last byte dropped, bad units replaced).
std::string utf16le_to_utf8(std::string_view bytes);
// UTF-8 text as UTF-16 little-endian bytes.
std::string utf8_to_utf16le(std::string_view text);

namespace sim {
// A scriptable machine: per endpoint a switch value (or a refused store), writability,
// active effects; a small registry of effect properties and class keys; the ducking
// value. Every endpoint starts with enhancements on (no switch value) and writable.
class SimEndpointEffects final : public EndpointEffects {
public:
    Result<std::optional<std::uint32_t>> read_disable_sysfx(std::string_view endpoint_id) override;
    std::expected<void, StoreError> open_store_writable(std::string_view endpoint_id) override;
    Status write_disable_sysfx(std::string_view endpoint_id, std::uint32_t value) override;
    Result<std::vector<std::string>> active_effect_types(std::string_view endpoint_id) override;
    Result<std::vector<FxPropertyValue>> fx_property_values(std::string_view flow, std::string_view key) override;
    std::optional<std::string> class_key_default(std::string_view subkey) override;
    Result<std::optional<std::uint32_t>> read_ducking_preference() override;
    std::expected<void, std::uint32_t> set_ducking_preference(std::optional<std::uint32_t> value) override;
    bool has_switches() const override { return true; }

    struct Endpoint {
        bool known = true;               // false: the system does not know the device
        bool readable = true;            // the store opens for reading
        bool writable = true;            // the store opens for writing
        std::optional<std::uint32_t> sysfx;  // the switch value; none: missing
        bool sysfx_other_type = false;   // stored with another type
        std::optional<std::string> write_refusal;  // the system's text for a refused write
        std::optional<std::vector<std::string>> effects;  // none: the query fails
    };
    void set_endpoint(std::string endpoint_id, Endpoint e);
    Endpoint endpoint(std::string_view endpoint_id) const;
    void set_fx_values(std::string flow, std::string key, std::vector<FxPropertyValue> values);
    void set_class_key(std::string subkey, std::string value);
    void set_ducking(std::optional<std::uint32_t> value);
    std::optional<std::uint32_t> ducking() const;
    // A refused ducking write answers this status.
    void refuse_ducking(std::optional<std::uint32_t> status);
    // How many effect queries ran (the check caches them).
    std::size_t effect_queries() const;
    void reset();

private:
    mutable std::mutex m_;
    std::map<std::string, Endpoint, std::less<>> endpoints_;
    std::map<std::pair<std::string, std::string>, std::vector<FxPropertyValue>> fx_;
    std::map<std::string, std::string, std::less<>> classes_;
    std::optional<std::uint32_t> ducking_;
    std::optional<std::uint32_t> ducking_refusal_;
    std::size_t effect_queries_ = 0;
};
// The process-wide scripted facility of the sim platform.
std::shared_ptr<SimEndpointEffects> sim_endpoint_effects();
}  // namespace sim

}  // namespace bnk::platform
