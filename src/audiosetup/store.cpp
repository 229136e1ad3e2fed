/*
 * Maps the device-name store to and from JSON, and compares its recorded names with those the
 * active endpoints carry now. One descriptor per record type serves reading, writing and the list
 * of known keys, and the JsonRecord functions at the end go through the same descriptors. The
 * comparison functions work purely on the lists they are given, so a caller first loads the store
 * and lists the endpoints, then passes both in. Nothing here renames a device: a restore only
 * yields orders for someone else to carry out.
 */
#include "audiosetup/store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "json/reader_record.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"
#include "platform/audio.hpp"

namespace bnk::audiosetup {

namespace bj = bnk::json;

// The 6 in the description text goes with the six rows of the table, so a new member needs both a
// row and a new count.
const bj::RecordDesc<Original>& record_descriptor(std::type_identity<Original>) {
    static const bj::FieldDesc<Original> fields[] = {
        bj::field<&Original::id>("id", bj::Presence::Defaulted),
        bj::field<&Original::flow>("flow", bj::Presence::Defaulted),
        bj::field<&Original::original>("original", bj::Presence::Defaulted),
        bj::field<&Original::ours>("ours", bj::Presence::Defaulted),
        bj::field<&Original::named>("named", bj::Presence::Defaulted),
        bj::field<&Original::at>("at", bj::Presence::Defaulted),
    };
    // Table and descriptor are static, so the returned reference stays valid after the call.
    static const bj::RecordDesc<Original> desc{"struct Original", "struct Original with 6 elements",
                                               [] { return Original{}; }, fields};
    return desc;
}

const bj::RecordDesc<NameStore>& record_descriptor(std::type_identity<NameStore>) {
    static const bj::FieldDesc<NameStore> fields[] = {
        bj::field<&NameStore::originals>("originals", bj::Presence::Defaulted),
        bj::field<&NameStore::resetDismissed>("resetDismissed", bj::Presence::Defaulted),
    };
    static const bj::RecordDesc<NameStore> desc{"struct NameStore", "struct NameStore with 2 elements",
                                                [] { return NameStore{}; }, fields};
    return desc;
}

// The keys come from the descriptor that the reader uses, so the two can't drift apart. The file
// name is spelled out again in kDeviceNamesFile; change both together.
settings::RecordFile device_names_record_file() {
    return {"device-names.json", bnk::json::field_keys(record_descriptor(std::type_identity<NameStore>{}))};
}

// The file's text, for the atomic writer.
void write_json(bj::Writer& w, const NameStore& s) { bj::Codec<NameStore>::write(w, s); }

Result<NameStore> NameStore::read_json(const nlohmann::json& value) {
    auto r = bj::read_record_value(value, bj::descriptor_of<NameStore>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

Status NameStore::save(const std::filesystem::path& path, const NameStore& store) {
    return settings::write_json_atomically(path, store);
}

// Changes the store in memory only; the file keeps the entries until save is called. An unknown id
// leaves the list as it was.
void NameStore::forget(std::string_view id) {
    std::erase_if(originals, [&](const Original& o) { return o.id == id; });
}

std::optional<std::filesystem::path> device_names_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / kDeviceNamesFile;
}

NameStore lenient_load_device_names(const std::filesystem::path& path) { return settings::load_lenient<NameStore>(path); }

// Without an application-data folder the caller gets the same empty store as for a missing file
// and can't tell the two apart.
NameStore lenient_load_device_names() {
    auto path = device_names_path();
    return path ? lenient_load_device_names(*path) : NameStore{};
}

Result<std::vector<platform::EndpointName>> list_audio_endpoints(platform::AudioSystem& audio) {
    auto en = audio.create_enumerator();
    if (!en) return fail("Could not open the audio device enumerator: " + en.error().describe());
    std::vector<platform::EndpointName> out;
    for (auto flow : {platform::Flow::Capture, platform::Flow::Render}) {
        auto list = (*en)->endpoints(flow, platform::kStateActive);
        // A failure for either direction fails the whole call, even if the captures were already
        // collected.
        if (!list) return fail("Could not list audio devices: " + list.error().describe());
        for (auto& d : *list) {
            if (!d) continue;
            auto id = d->id();
            auto props = d->properties();
            // An endpoint without a readable id or description is left out and the rest still
            // count. A missing interface name is tolerated and becomes empty text.
            if (!id || !props || !props->device_desc) continue;
            out.push_back({*id, std::string(platform::flow_text(flow)), *props->device_desc,
                           props->interface_name.value_or("")});
        }
    }
    return out;
}

// An entry recorded with "CABLE Input" is reported when its endpoint is called "CABLE Input"
// again, and not while it carries another name. Endpoints that are absent from the list are passed
// over. The result follows the order of originals.
std::vector<platform::EndpointName> list_reset_device_names(const std::vector<Original>& originals,
                                                  const std::vector<platform::EndpointName>& endpoints) {
    static constexpr std::string_view kStock[] = {"CABLE Input", "CABLE Output", "CABLE In 16ch", "CABLE-A Input",
                                                  "CABLE-A Output"};
    std::vector<platform::EndpointName> out;
    for (const auto& o : originals) {
        if (!o.named) continue;
        auto e = std::find_if(endpoints.begin(), endpoints.end(), [&](const platform::EndpointName& x) { return x.id == o.id; });
        if (e == endpoints.end() || e->name != o.original) continue;
        // Matching the recorded name isn't enough: if that name was, say, "Desk", the endpoint is
        // not reported, because only the stock names count as a reset.
        if (std::find(std::begin(kStock), std::end(kStock), e->name) == std::end(kStock)) continue;
        out.push_back(*e);
    }
    return out;
}

bool is_product_name(std::string_view name) {
    for (const auto& row : platform::cable_table())
        if (row.label == name) return true;
    return false;
}

// Only an endpoint that still carries one of the product's labels gets an order, so a name chosen
// by other means since then is not overwritten. The named flag plays no part. Each order holds the
// id, flow, current name and the name to return to.
std::vector<platform::Rename> restore_renames(const std::vector<Original>& originals, const std::vector<platform::EndpointName>& endpoints) {
    std::vector<platform::Rename> out;
    for (const auto& o : originals) {
        auto e = std::find_if(endpoints.begin(), endpoints.end(), [&](const platform::EndpointName& x) { return x.id == o.id; });
        if (e == endpoints.end() || !is_product_name(e->name) || e->name == o.original) continue;
        out.push_back({o.id, e->flow, e->name, o.original});
    }
    return out;
}

}  // namespace bnk::audiosetup

bnk::audiosetup::NameStore bnk::settings::JsonRecord<bnk::audiosetup::NameStore>::defaults() { return {}; }

nlohmann::json bnk::settings::JsonRecord<bnk::audiosetup::NameStore>::to_value(const bnk::audiosetup::NameStore& s) {
    return bnk::json::record_tree(s);
}

bnk::Result<bnk::audiosetup::NameStore> bnk::settings::JsonRecord<bnk::audiosetup::NameStore>::read_value(
    const nlohmann::json& v) {
    return bnk::audiosetup::NameStore::read_json(v);
}
