#include "watchdog/bindings.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "doctor/pass.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "watchdog/plan.hpp"

namespace bnk::watchdog {

namespace {
using nlohmann::ordered_json;
using audiosetup::EndpointIdentity;

ordered_json identity_json(const EndpointIdentity& i) {
    ordered_json o = ordered_json::object();
    o["name"] = i.name;
    o["id"] = i.id;
    o["adapter"] = i.adapter;
    o["container"] = i.container ? ordered_json(*i.container) : ordered_json(nullptr);
    return o;
}

// The object form or the array of the fields in order; throws on a wrong type.
EndpointIdentity read_identity(const nlohmann::json& v) {
    EndpointIdentity i;
    auto text = [](const nlohmann::json& t) {
        if (!t.is_string()) throw std::runtime_error("expected a text");
        return t.get<std::string>();
    };
    auto container = [&](const nlohmann::json& t) -> std::optional<std::string> {
        if (t.is_null()) return std::nullopt;
        return text(t);
    };
    if (v.is_array()) {
        if (v.size() != 4) throw std::runtime_error("an identity needs 4 values");
        i.name = text(v[0]);
        i.id = text(v[1]);
        i.adapter = text(v[2]);
        i.container = container(v[3]);
        return i;
    }
    if (!v.is_object()) throw std::runtime_error("an identity must be an object");
    if (auto it = v.find("name"); it != v.end()) i.name = text(*it);
    if (auto it = v.find("id"); it != v.end()) i.id = text(*it);
    if (auto it = v.find("adapter"); it != v.end()) i.adapter = text(*it);
    if (auto it = v.find("container"); it != v.end()) i.container = container(*it);
    return i;
}

audiosetup::DeviceBinding read_binding(const nlohmann::json& v) {
    audiosetup::DeviceBinding b;
    const nlohmann::json* ident = nullptr;
    const nlohmann::json* pref = nullptr;
    if (v.is_array()) {
        if (v.size() != 2) throw std::runtime_error("a binding needs 2 values");
        ident = &v[0];
        pref = &v[1];
    } else if (v.is_object()) {
        auto it = v.find("identity");
        if (it == v.end()) throw std::runtime_error("missing field `identity`");
        ident = &*it;
        if (auto p = v.find("preferred"); p != v.end()) pref = &*p;
    } else {
        throw std::runtime_error("a binding must be an object");
    }
    b.identity = read_identity(*ident);
    if (pref && !pref->is_null()) b.preferred = read_identity(*pref);
    return b;
}

bool is_role(std::string_view k) {
    for (auto r : doctor::kRoles)
        if (r == k) return true;
    return false;
}
}  // namespace

std::string bindings_text(const BindingMap& m) {
    ordered_json o = ordered_json::object();
    for (auto role : doctor::kRoles) {
        auto it = m.find(std::string(role));
        if (it == m.end()) continue;
        ordered_json b = ordered_json::object();
        b["identity"] = identity_json(it->second.identity);
        b["preferred"] = it->second.preferred ? identity_json(*it->second.preferred) : ordered_json(nullptr);
        o[std::string(role)] = std::move(b);
    }
    return o.dump(2);
}

BindingMap read_bindings_text(std::string_view text, std::vector<std::string>* dropped) {
    BindingMap out;
    // Duplicate keys in the text collapse to the last one in the parser; they do not reach here.
    const auto v = nlohmann::json::parse(text, nullptr, false);
    if (!v.is_object()) return out;
    for (const auto& [key, value] : v.items()) {
        try {
            if (!is_role(key))
                throw std::runtime_error("unknown role `" + key +
                                         "`, expected one of input, output, monitor, speakersSource, speakersOutput, listen");
            out[key] = read_binding(value);
        } catch (const std::exception& e) {
            if (dropped) dropped->push_back(key + ": " + e.what());
        }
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
    std::vector<std::string> dropped;
    map_ = read_bindings_text(*text, &dropped);
    for (const auto& d : dropped)
        log::warn(doctor::kWatchdogLog, "watchdog: {}: dropped {}", settings::path_text(*path_), d);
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
