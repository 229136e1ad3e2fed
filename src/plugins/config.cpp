/*
 * Turns the two plug-in files, and single slot lists or scanned classes, into records and back,
 * and repairs a configuration in place. Each record type has a descriptor, a table tying its
 * members to JSON names, so a new member also needs a row in its table. Loading tries the strict
 * reader first and hands a refused file to settings::settle_refused_file. load_plugins_config does
 * not call normalize_plugins_config itself, so unique keys and values in range are certain only
 * after that second step.
 */
#include "plugins/config.hpp"

#include "log/log.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "settings_files/described_record.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/files.hpp"
#include "settings_files/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

namespace bnk::plugins::host {

// The scan's class and skipped records as the cache file holds them (the host's
// records, read here by the same strict rules as the rest of the cache).
using bnk::json::field;
using bnk::json::Presence;

// The overload stands in the record's own namespace, where argument-dependent lookup can find it:
// std::type_identity<ScannedClass> brings in the namespace of its template argument. The argument
// itself only selects the overload.
const bnk::json::RecordDesc<ScannedClass>& record_descriptor(std::type_identity<ScannedClass>) {
    // Twelve of the fourteen fields are Required; only monoOk and stereoOk may be missing.
    static const bnk::json::FieldDesc<ScannedClass> fields[] = {
        field<&ScannedClass::kind>("kind", Presence::Required),
        field<&ScannedClass::path>("path", Presence::Required),
        field<&ScannedClass::uid>("uid", Presence::Required),
        field<&ScannedClass::name>("name", Presence::Required),
        field<&ScannedClass::vendor>("vendor", Presence::Required),
        field<&ScannedClass::version>("version", Presence::Required),
        field<&ScannedClass::category>("category", Presence::Required),
        field<&ScannedClass::inputs>("inputs", Presence::Required),
        field<&ScannedClass::outputs>("outputs", Presence::Required),
        field<&ScannedClass::mono_ok>("monoOk", Presence::Defaulted),
        field<&ScannedClass::stereo_ok>("stereoOk", Presence::Defaulted),
        field<&ScannedClass::latency>("latency", Presence::Required),
        field<&ScannedClass::has_editor>("hasEditor", Presence::Required),
        field<&ScannedClass::params>("params", Presence::Required),
    };
    // The count in this text is a plain literal, so it has to be changed by hand when a field is
    // added or removed. Being static, the table and the descriptor are built once and the returned
    // reference stays valid.
    static const bnk::json::RecordDesc<ScannedClass> desc{"struct ScannedClass", "struct ScannedClass with 14 elements",
                                                          [] { return ScannedClass{}; }, fields};
    return desc;
}

const bnk::json::RecordDesc<Skipped>& record_descriptor(std::type_identity<Skipped>) {
    static const bnk::json::FieldDesc<Skipped> fields[] = {
        field<&Skipped::name>("name", Presence::Required),
        field<&Skipped::error>("error", Presence::Required),
    };
    static const bnk::json::RecordDesc<Skipped> desc{"struct Skipped", "struct Skipped with 2 elements",
                                                     [] { return Skipped{}; }, fields};
    return desc;
}

}  // namespace bnk::plugins::host

namespace bnk::plugins {

namespace fs = std::filesystem;
using bnk::json::field;
using bnk::json::Presence;

const bnk::json::RecordDesc<Slot>& record_descriptor(std::type_identity<Slot>) {
    // A slot without key, kind, path or uid is refused by the strict reader, while the other
    // members may be missing. A key that is present but 0 passes here and is replaced by
    // normalize_plugins_config.
    static const bnk::json::FieldDesc<Slot> fields[] = {
        field<&Slot::key>("key", Presence::Required),
        field<&Slot::kind>("kind", Presence::Required),
        field<&Slot::path>("path", Presence::Required),
        field<&Slot::uid>("uid", Presence::Required),
        field<&Slot::name>("name", Presence::Defaulted),
        field<&Slot::vendor>("vendor", Presence::Defaulted),
        field<&Slot::bypass>("bypass", Presence::Defaulted),
        field<&Slot::fold>("fold", Presence::Defaulted),
        field<&Slot::state>("state", Presence::Defaulted, bnk::json::Omit::WhenNone),
        field<&Slot::disabled>("disabled", Presence::Defaulted, bnk::json::Omit::WhenNone),
    };
    static const bnk::json::RecordDesc<Slot> desc{"struct Slot", "struct Slot with 10 elements", [] { return Slot{}; },
                                                  fields};
    return desc;
}

const bnk::json::RecordDesc<Rack>& record_descriptor(std::type_identity<Rack>) {
    // All four fields are Defaulted, so an empty object reads as a usable rack: mode same, a
    // budget of 2 ms and no slots.
    static const bnk::json::FieldDesc<Rack> fields[] = {
        field<&Rack::bypass>("bypass", Presence::Defaulted),
        field<&Rack::mode>("mode", Presence::Defaulted),
        field<&Rack::budgetMs>("budgetMs", Presence::Defaulted),
        field<&Rack::slots>("slots", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<Rack> desc{"struct Rack", "struct Rack with 4 elements", [] { return Rack{}; },
                                                  fields};
    return desc;
}

const bnk::json::RecordDesc<Racks>& record_descriptor(std::type_identity<Racks>) {
    // The member names repeat kRackNames, and a rack missing from the file comes out as an empty
    // one.
    static const bnk::json::FieldDesc<Racks> fields[] = {
        field<&Racks::micPre>("micPre", Presence::Defaulted),
        field<&Racks::micPost>("micPost", Presence::Defaulted),
        field<&Racks::speakers>("speakers", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<Racks> desc{"struct Racks", "struct Racks with 3 elements", [] { return Racks{}; },
                                                   fields};
    return desc;
}

const bnk::json::RecordDesc<Blocked>& record_descriptor(std::type_identity<Blocked>) {
    static const bnk::json::FieldDesc<Blocked> fields[] = {
        field<&Blocked::path>("path", Presence::Required),
        field<&Blocked::reason>("reason", Presence::Required),
        field<&Blocked::at>("at", Presence::Required),
    };
    static const bnk::json::RecordDesc<Blocked> desc{"struct Blocked", "struct Blocked with 3 elements",
                                                     [] { return Blocked{}; }, fields};
    return desc;
}

const bnk::json::RecordDesc<PluginsConfig>& record_descriptor(std::type_identity<PluginsConfig>) {
    // Here too every field is Defaulted, so {} is a valid configuration with version 1 and nextKey
    // 1.
    static const bnk::json::FieldDesc<PluginsConfig> fields[] = {
        field<&PluginsConfig::version>("version", Presence::Defaulted),
        field<&PluginsConfig::racks>("racks", Presence::Defaulted),
        field<&PluginsConfig::folders>("folders", Presence::Defaulted),
        field<&PluginsConfig::blocklist>("blocklist", Presence::Defaulted),
        field<&PluginsConfig::nextKey>("nextKey", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<PluginsConfig> desc{"struct PluginsConfig", "struct PluginsConfig with 5 elements",
                                                           [] { return PluginsConfig{}; }, fields};
    return desc;
}

const bnk::json::RecordDesc<CacheEntry>& record_descriptor(std::type_identity<CacheEntry>) {
    static const bnk::json::FieldDesc<CacheEntry> fields[] = {
        field<&CacheEntry::path>("path", Presence::Required),
        field<&CacheEntry::size>("size", Presence::Required),
        field<&CacheEntry::mtime>("mtime", Presence::Required),
        field<&CacheEntry::classes>("classes", Presence::Defaulted),
        field<&CacheEntry::skipped>("skipped", Presence::Defaulted),
        field<&CacheEntry::error>("error", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<CacheEntry> desc{"struct CacheEntry", "struct CacheEntry with 6 elements",
                                                        [] { return CacheEntry{}; }, fields};
    return desc;
}

const bnk::json::RecordDesc<ScanCache>& record_descriptor(std::type_identity<ScanCache>) {
    static const bnk::json::FieldDesc<ScanCache> fields[] = {
        field<&ScanCache::entries>("entries", Presence::Defaulted),
        field<&ScanCache::scannedAt>("scannedAt", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<ScanCache> desc{"struct ScanCache", "struct ScanCache with 2 elements",
                                                       [] { return ScanCache{}; }, fields};
    return desc;
}

namespace {

// The files are objects: the array form the record reader also knows is refused here.
template <class R>
Result<R> parse_object_file(std::string_view text) {
    // Only the first character after the blanks is looked at: an array is refused for its bracket,
    // an empty or all-blank text because find_first_not_of returns npos. npos has to be tested
    // first, as it is no valid index into text.
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos || text[first] != '{') return fail("the file does not hold one JSON object");
    auto r = bnk::json::read_text_document<R>(
        text, [](bnk::json::TextReader& t) { return bnk::json::read_record_text(t, bnk::json::descriptor_of<R>()); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

}  // namespace

Result<PluginsConfig> parse_plugins_config(std::string_view text) { return parse_object_file<PluginsConfig>(text); }

Result<ScanCache> parse_scan_cache(std::string_view text) { return parse_object_file<ScanCache>(text); }

Result<ScannedClass> read_scanned_class(const nlohmann::json& value) {
    auto r = bnk::json::Codec<ScannedClass>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// Keys, order and count come back as read; replace_rack_slots later caps the list at kMaxSlots and
// gives fresh keys.
Result<std::vector<Slot>> slot_list_from_value(const nlohmann::json& value) {
    auto r = bnk::json::Codec<std::vector<Slot>>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

}  // namespace bnk::plugins

// An explicit specialisation must stand in a namespace that encloses the template, so bnk::plugins
// is closed for it and opened again below. It also has to come before any code that would
// instantiate JsonRecord for these types.
template <>
struct bnk::settings::JsonRecord<bnk::plugins::PluginsConfig> : DescribedRecord<bnk::plugins::PluginsConfig> {};
template <>
struct bnk::settings::JsonRecord<bnk::plugins::ScanCache> : DescribedRecord<bnk::plugins::ScanCache> {};

namespace bnk::plugins {

namespace {

// A file its reader refuses keeps what still reads (a rack whose one slot is damaged keeps
// its other slots) and is settled once: kept aside, rewritten with what was read.
template <class T>
T load_plugin_file(const fs::path& path) {
    std::error_code ec;
    // The error_code overload reports trouble without throwing; a path that cannot be examined
    // counts as missing and gives defaults, and nothing is settled.
    if (!fs::exists(path, ec)) return T{};
    std::string refusal;
    // The text is gone before the file is settled, which reads it again.
    if (auto text = settings::read_utf8_file(path); !text) refusal = std::move(text.error());
    else if (auto parsed = parse_object_file<T>(*text)) return std::move(*parsed);
    else refusal = std::move(parsed.error());
    // Reached for a file that cannot be read and for a text that is refused, with refusal saying
    // why.
    return settings::settle_refused_file<T>(path, refusal);
}

}  // namespace

PluginsConfig load_plugins_config(const fs::path& data_folder) {
    return load_plugin_file<PluginsConfig>(data_folder / kPluginsFile);
}

ScanCache load_scan_cache(const fs::path& data_folder) { return load_plugin_file<ScanCache>(data_folder / kCacheFile); }

// ---- writing ---------------------------------------------------------------------

nlohmann::json slot_list_to_value(const std::vector<Slot>& slots) {
    bnk::json::TreeWriter w;
    bnk::json::Codec<std::vector<Slot>>::write(w, slots);
    return w.take();
}

// The two overloads differ only in the writer, so the blocklist goes through the same codec
// whether text or a value tree is built.
void write_blocklist(bnk::json::Writer& w, const std::vector<Blocked>& blocklist) {
    bnk::json::Codec<std::vector<Blocked>>::write(w, blocklist);
}

void write_blocklist(bnk::json::TreeWriter& w, const std::vector<Blocked>& blocklist) {
    bnk::json::Codec<std::vector<Blocked>>::write(w, blocklist);
}

std::string plugins_config_text(const PluginsConfig& c) {
    return bnk::json::record_text(c, bnk::json::Layout::Pretty, 1024);
}

std::string scan_cache_text(const ScanCache& cache) {
    return bnk::json::record_text(cache, bnk::json::Layout::Pretty, 4096);
}

// ---- normalisation ---------------------------------------------------------------

void normalize_plugins_config(PluginsConfig& config) {
    // c is the next candidate for a fresh key and starts no lower than 1, because key 0 means that
    // a slot has none. With nextKey 5 and stored keys 3, 3, 0, the first slot keeps 3, the second
    // gets 5, the third 6, and nextKey ends as 7.
    std::uint32_t c = config.nextKey == 0 ? 1 : config.nextKey;
    // Shared by all racks, so a key repeated in another rack is replaced too; the first slot in
    // the order micPre, micPost, speakers keeps it.
    std::set<std::uint32_t> used;
    std::uint32_t largest = 0;
    for (std::size_t r = 0; r < kRacks; ++r) {
        Rack& rack = config.racks.at(r);
        if (rack.mode != "same" && rack.mode != "next") rack.mode = "same";
        // NaN has to go first, since std::clamp would not bring it into range. An infinite budget
        // also becomes 2 here, while 9 is clamped to 5 and 0.1 to 0.5.
        if (!std::isfinite(rack.budgetMs)) rack.budgetMs = 2.0f;
        rack.budgetMs = std::clamp(rack.budgetMs, 0.5f, 5.0f);
        // Unusable slots go before the cut to eight, so they do not take the place of a good one
        // further down.
        std::erase_if(rack.slots, [](const Slot& s) { return s.kind.empty() || s.path.empty(); });
        if (rack.slots.size() > kMaxSlots) rack.slots.resize(kMaxSlots);
        for (Slot& s : rack.slots) {
            if (s.fold != "left") s.fold = "sum";
            // used also holds the fresh keys, so a later slot stored with a key just given out is
            // renumbered in its turn.
            if (s.key != 0 && !used.contains(s.key)) {
                used.insert(s.key);
            } else {
                while (used.contains(c)) ++c;
                s.key = c;
                used.insert(c);
            }
            largest = std::max(largest, s.key);
        }
    }
    config.nextKey = std::max({config.nextKey, static_cast<std::uint32_t>(largest + 1u), c});
    // Blank names go first, so that two equal folders with a blank one between them become
    // neighbours. std::unique removes only neighbours: /a, /b, /a stays as it is.
    std::erase_if(config.folders, [](const std::string& f) { return settings::is_blank_unicode(f); });
    config.folders.erase(std::unique(config.folders.begin(), config.folders.end()), config.folders.end());
}

std::uint32_t budget_us(float budget_ms) {
    const double us = static_cast<double>(budget_ms) * 1000.0;
    // Written as a negated test so that NaN, for which us > 0.0 is false, ends here as well.
    if (!(us > 0.0)) return 0;
    // The cast below is undefined for a value too large for the type, so such budgets stop here.
    // 2.5 ms gives 2500.
    if (us >= 4294967295.0) return 4294967295u;
    return static_cast<std::uint32_t>(us);
}

}  // namespace bnk::plugins
