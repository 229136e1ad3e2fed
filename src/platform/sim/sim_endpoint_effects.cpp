// The simulated machine's endpoint effects: switches, writability, refusals and the
// ducking value as tests script them, so fixes and their undo run as on the system the
// product was designed for.
#include "platform/endpoint_effects.hpp"

namespace bnk::platform {

namespace sim {

namespace {
constexpr const char* kNoDevice = "Element not found.";
}

Result<std::optional<std::uint32_t>> SimEndpointEffects::read_disable_sysfx(std::string_view endpoint_id) {
    // Works on a copy taken under the lock, so the checks below need no lock and see one
    // consistent state.
    const Endpoint e = endpoint(endpoint_id);
    if (!e.known) return fail(kNoDevice);
    if (!e.readable) return fail("Access is denied.");
    // A value stored with another type reads as absent, not as an error, whatever sysfx holds.
    if (e.sysfx_other_type) return std::optional<std::uint32_t>{};
    return e.sysfx;
}

std::expected<void, StoreError> SimEndpointEffects::open_store_writable(std::string_view endpoint_id) {
    const Endpoint e = endpoint(endpoint_id);
    if (!e.known) return std::unexpected(StoreError{StoreRefusal::NoDevice, kNoDevice});
    // This flag refuses the open, while write_refusal refuses the write, so a test can let the
    // first pass and the second fail.
    if (!e.writable) return std::unexpected(StoreError{StoreRefusal::AccessDenied, "Access is denied."});
    return {};
}

Status SimEndpointEffects::write_disable_sysfx(std::string_view endpoint_id, std::uint32_t value) {
    std::lock_guard g(m_);
    auto it = endpoints_.find(endpoint_id);
    // An id nobody has scripted gets a default Endpoint, the same answer endpoint() gives for it,
    // so reads and writes judge it alike. The entry stays even if the write is then refused.
    if (it == endpoints_.end()) it = endpoints_.emplace(std::string(endpoint_id), Endpoint{}).first;
    if (!it->second.known) return fail(kNoDevice);
    if (it->second.write_refusal) return fail(*it->second.write_refusal);
    it->second.sysfx = value;
    // A write replaces the type along with the number; without this the next read would still come
    // back empty.
    it->second.sysfx_other_type = false;
    return {};
}

Result<std::vector<std::string>> SimEndpointEffects::active_effect_types(std::string_view endpoint_id) {
    {
        // Counted in a scope of its own because endpoint() takes m_ itself. Queries that go on to
        // fail count too.
        std::lock_guard g(m_);
        ++effect_queries_;
    }
    const Endpoint e = endpoint(endpoint_id);
    if (!e.known) return fail(kNoDevice);
    if (!e.effects) return fail("No such interface supported");
    return *e.effects;
}

Result<std::vector<FxPropertyValue>> SimEndpointEffects::fx_property_values(std::string_view flow,
                                                                           std::string_view key) {
    std::lock_guard g(m_);
    auto it = fx_.find({std::string(flow), std::string(key)});
    if (it == fx_.end()) return fail("The system cannot find the file specified.");
    return it->second;
}

std::optional<std::string> SimEndpointEffects::class_key_default(std::string_view subkey) {
    std::lock_guard g(m_);
    auto it = classes_.find(subkey);
    // A missing key is an ordinary empty answer here, while fx_property_values reports a missing
    // entry as a failure.
    if (it == classes_.end()) return std::nullopt;
    return it->second;
}

Result<std::optional<std::uint32_t>> SimEndpointEffects::read_ducking_preference() {
    std::lock_guard g(m_);
    return ducking_;
}

std::expected<void, std::uint32_t> SimEndpointEffects::set_ducking_preference(std::optional<std::uint32_t> value) {
    std::lock_guard g(m_);
    // The refusal stays in force for later calls until refuse_ducking clears it or reset runs, and
    // the stored value is left as it was.
    if (ducking_refusal_) return std::unexpected(*ducking_refusal_);
    ducking_ = value;
    return {};
}

void SimEndpointEffects::set_endpoint(std::string endpoint_id, Endpoint e) {
    std::lock_guard g(m_);
    endpoints_[std::move(endpoint_id)] = std::move(e);
}

SimEndpointEffects::Endpoint SimEndpointEffects::endpoint(std::string_view endpoint_id) const {
    std::lock_guard g(m_);
    auto it = endpoints_.find(endpoint_id);
    // Returned by value, so a later set_endpoint or reset cannot change what the caller is looking
    // at.
    return it == endpoints_.end() ? Endpoint{} : it->second;
}

void SimEndpointEffects::set_fx_values(std::string flow, std::string key, std::vector<FxPropertyValue> values) {
    std::lock_guard g(m_);
    fx_[{std::move(flow), std::move(key)}] = std::move(values);
}

void SimEndpointEffects::set_class_key(std::string subkey, std::string value) {
    std::lock_guard g(m_);
    classes_[std::move(subkey)] = std::move(value);
}

void SimEndpointEffects::set_ducking(std::optional<std::uint32_t> value) {
    std::lock_guard g(m_);
    // Scripts the value directly and therefore ignores a refusal set by refuse_ducking.
    ducking_ = value;
}

std::optional<std::uint32_t> SimEndpointEffects::ducking() const {
    std::lock_guard g(m_);
    return ducking_;
}

void SimEndpointEffects::refuse_ducking(std::optional<std::uint32_t> status) {
    std::lock_guard g(m_);
    // An empty status lifts the refusal.
    ducking_refusal_ = status;
}

std::size_t SimEndpointEffects::effect_queries() const {
    std::lock_guard g(m_);
    return effect_queries_;
}

void SimEndpointEffects::reset() {
    std::lock_guard g(m_);
    endpoints_.clear();
    fx_.clear();
    classes_.clear();
    ducking_.reset();
    ducking_refusal_.reset();
    effect_queries_ = 0;
}

std::shared_ptr<SimEndpointEffects> sim_endpoint_effects() {
    // One instance serves the whole process and is built on the first call. Scripted state carries
    // over from one user to the next until reset is called.
    static const auto effects = std::make_shared<SimEndpointEffects>();
    return effects;
}

}  // namespace sim

}  // namespace bnk::platform
