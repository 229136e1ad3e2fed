// The Linux side of the endpoint effects: the sound server has no per-device
// enhancement switch, effect registrations or communications ducking choice, so every
// read says so and every write is refused; the check then reports them as unknown.
#include "platform/endpoint_effects.hpp"

namespace bnk::platform {

namespace {

// Linux has none of these switches: reads report unknown, writes are refused.
class LinuxEndpointEffects final : public EndpointEffects {
public:
    Result<std::optional<std::uint32_t>> read_disable_sysfx(std::string_view) override {
        return fail("this system has no per-device enhancement switch");
    }
    std::expected<void, StoreError> open_store_writable(std::string_view) override {
        return std::unexpected(StoreError{StoreRefusal::NoEnumerator, "this system has no per-device enhancement switch"});
    }
    Status write_disable_sysfx(std::string_view, std::uint32_t) override {
        return fail("this system has no per-device enhancement switch");
    }
    Result<std::vector<std::string>> active_effect_types(std::string_view) override {
        return fail("this system does not report voice effects per device");
    }
    Result<std::vector<FxPropertyValue>> fx_property_values(std::string_view, std::string_view) override {
        return fail("this system has no effect registrations per device");
    }
    std::optional<std::string> class_key_default(std::string_view) override { return std::nullopt; }
    Result<std::optional<std::uint32_t>> read_ducking_preference() override {
        return fail("this system has no communications ducking setting");
    }
    std::expected<void, std::uint32_t> set_ducking_preference(std::optional<std::uint32_t>) override {
        return std::unexpected(2u);  // "not found": the setting does not exist here
    }
    bool has_switches() const override { return false; }
};

}  // namespace

std::shared_ptr<EndpointEffects> make_linux_endpoint_effects() { return std::make_shared<LinuxEndpointEffects>(); }

}  // namespace bnk::platform
