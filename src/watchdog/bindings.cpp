#include "watchdog/bindings.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "doctor/pass.hpp"
#include "json/reader_record.hpp"
#include "json/tree.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "watchdog/plan.hpp"

// An identity reads from an object (members it lacks stay empty) or the array of all four;
// a binding from an object with its identity, or the array of both.
namespace bnk::audiosetup {

const json::RecordDesc<EndpointIdentity>& record_descriptor(std::type_identity<EndpointIdentity>) {
    using json::field;
    using json::Presence;
    static const json::FieldDesc<EndpointIdentity> fields[] = {
        field<&EndpointIdentity::name>("name", Presence::ObjectOptional),
        field<&EndpointIdentity::id>("id", Presence::ObjectOptional),
        field<&EndpointIdentity::adapter>("adapter", Presence::ObjectOptional),
        field<&EndpointIdentity::container>("container", Presence::ObjectOptional),
    };
    static const json::RecordDesc<EndpointIdentity> desc{"struct EndpointIdentity",
                                                         "struct EndpointIdentity with 4 elements",
                                                         [] { return EndpointIdentity{}; }, fields};
    return desc;
}

const json::RecordDesc<DeviceBinding>& record_descriptor(std::type_identity<DeviceBinding>) {
    using json::field;
    using json::Presence;
    static const json::FieldDesc<DeviceBinding> fields[] = {
        field<&DeviceBinding::identity>("identity", Presence::Required),
        field<&DeviceBinding::preferred>("preferred", Presence::ObjectOptional),
    };
    static const json::RecordDesc<DeviceBinding> desc{"struct DeviceBinding", "struct DeviceBinding with 2 elements",
                                                      [] { return DeviceBinding{}; }, fields};
    return desc;
}

}  // namespace bnk::audiosetup

namespace bnk::watchdog {

namespace {

bool is_role(std::string_view k) {
    for (auto r : doctor::kRoles)
        if (r == k) return true;
    return false;
}
}  // namespace

std::string bindings_text(const BindingMap& m) {
    json::Writer w(json::Layout::Pretty, 512);
    w.begin_object();
    for (auto role : doctor::kRoles) {
        auto it = m.find(std::string(role));
        if (it == m.end()) continue;
        w.key(role);
        json::Codec<audiosetup::DeviceBinding>::write(w, it->second);
    }
    w.end_object();
    return w.take();
}

BindingMap read_bindings_text(std::string_view text, settings::BadEntries* dropped, std::string* unusable) {
    BindingMap out;
    text = settings::skip_byte_order_marks(text);
    // Duplicate keys in the text collapse to the last one in the parser; they do not reach here.
    auto v = json::parse_tree(text, json::kMaxNesting);
    if (!v || !v->is_object()) {
        if (unusable) *unusable = v ? "the file does not hold a JSON object" : "not valid JSON";
        return out;
    }
    // `why` gives the reason, made only for an entry that is named.
    const auto drop = [&](const std::string& key, const auto& why) {
        if (dropped) dropped->add([&] { return key + ": " + why(); });
    };
    for (const auto& [key, value] : v->items()) {
        if (!is_role(key)) {
            drop(key, [&] {
                return "unknown role `" + key +
                       "`, expected one of input, output, monitor, speakersSource, speakersOutput, listen";
            });
            continue;
        }
        auto b = json::Codec<audiosetup::DeviceBinding>::value(value);
        if (b) out[key] = std::move(*b);
        else drop(key, [&] { return b.error().message(); });
    }
    return out;
}

BindingStore::BindingStore(std::optional<std::filesystem::path> path) : path_(std::move(path)) {
    if (!path_) return;
    std::error_code ec;
    if (!std::filesystem::exists(*path_, ec)) return;
    auto text = settings::read_utf8_file(*path_);
    if (!text) {
        log::warn(doctor::kWatchdogLog, "watchdog: could not read {}: {}", settings::path_text(*path_), text.error());
        return;
    }
    settings::BadEntries dropped;
    std::string unusable;
    map_ = read_bindings_text(*text, &dropped, &unusable);
    *text = std::string();
    // A file that is damaged is said once: kept aside, then rewritten with what was read.
    if (!unusable.empty()) settings::detail::report_reason(*path_, unusable, bindings_text(map_));
    else if (!dropped.empty()) settings::detail::report_dropped(*path_, dropped, bindings_text(map_));
}

std::shared_ptr<BindingStore> BindingStore::load() {
    auto dir = settings::app_data_dir();
    return std::make_shared<BindingStore>(dir ? std::optional(*dir / "device-bindings.json") : std::nullopt);
}

bool BindingStore::save(const std::string& role, const audiosetup::DeviceBinding& b) {
    std::lock_guard g(m_);
    if (auto it = map_.find(role); it != map_.end() && binding_equals(it->second, b)) return false;
    map_[role] = b;
    if (!path_) return true;
    if (auto r = settings::write_json_text_atomically(*path_, bindings_text(map_)); !r)
        log::warn(doctor::kWatchdogLog, "watchdog: could not write {}: {}", settings::path_text(*path_), r.error());
    return true;
}

BindingMap BindingStore::snapshot() const {
    std::lock_guard g(m_);
    return map_;
}

}  // namespace bnk::watchdog
