#include "assistant/library.hpp"

#include <chrono>

#include "crash/log.hpp"
#include "json/writer.hpp"
#include "platform/clock.hpp"
#include "settings/files.hpp"
#include "settings/lenient.hpp"
#include "settings/paths.hpp"
#include "settings/text.hpp"

namespace bnk::assistant {

using nlohmann::json;

namespace {

Result<float> need_number(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail("missing field `" + std::string(key) + "`");
    if (!it->is_number()) return fail("invalid type for `" + std::string(key) + "`, expected a number");
    return static_cast<float>(it->get<double>());
}

Result<std::string> need_text(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end()) return fail("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string");
    return it->get<std::string>();
}

// Text or null; an absent key is none.
Result<std::optional<std::string>> opt_text(const json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return fail("invalid type for `" + std::string(key) + "`, expected a string or null");
    return std::optional<std::string>(it->get<std::string>());
}

Status need_object(const json& v, std::string_view what) {
    if (!v.is_object()) return fail("invalid type: expected " + std::string(what));
    return {};
}

#define BNK_TRY(var, expr)                                  \
    auto var##_r = (expr);                                  \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

Result<MacroState> read_macros(const json& v) {
    if (auto ok = need_object(v, "struct MacroState"); !ok) return fail(ok.error());
    MacroState m;
    if (auto it = v.find("values"); it != v.end()) {
        if (!it->is_object()) return fail("invalid type for `values`, expected a map");
        for (auto e = it->begin(); e != it->end(); ++e) {
            if (!e->is_number()) return fail("invalid type for `values." + e.key() + "`, expected a number");
            m.values[e.key()] = static_cast<float>(e->get<double>());
        }
    }
    for (auto [key, out] : {std::pair{"base", &m.base}, std::pair{"written", &m.written}}) {
        auto it = v.find(key);
        if (it == v.end()) continue;
        if (!it->is_object()) return fail(std::string("invalid type for `") + key + "`, expected a map");
        for (auto e = it->begin(); e != it->end(); ++e) (*out)[e.key()] = *e;
    }
    BNK_TRY(at, opt_text(v, "baseAt"));
    m.baseAt = std::move(at);
    return m;
}

}  // namespace

void MacroState::clear() {
    values.clear();
    base.clear();
    written.clear();
    baseAt.reset();
}

Result<Analysis> read_analysis(const json& v) {
    if (auto ok = need_object(v, "struct Analysis"); !ok) return fail(ok.error());
    Analysis a;
    auto bands = v.find("bandsDb");
    if (bands == v.end()) return fail("missing field `bandsDb`");
    if (!bands->is_array()) return fail("invalid type for `bandsDb`, expected a sequence");
    for (const auto& b : *bands) {
        if (!b.is_number()) return fail("invalid type in `bandsDb`, expected a number");
        a.bandsDb.push_back(static_cast<float>(b.get<double>()));
    }
    BNK_TRY(crest, need_number(v, "crestDb"));
    BNK_TRY(loud, need_number(v, "loudness"));
    BNK_TRY(lra, need_number(v, "lra"));
    BNK_TRY(sib, need_number(v, "sibilanceDb"));
    BNK_TRY(secs, need_number(v, "seconds"));
    BNK_TRY(pauses, need_number(v, "pauses"));
    BNK_TRY(bass, need_number(v, "bassDb"));
    BNK_TRY(music, opt_text(v, "music"));
    a.crestDb = crest;
    a.loudness = loud;
    a.lra = lra;
    a.sibilanceDb = sib;
    a.seconds = secs;
    a.pauses = pauses;
    a.bassDb = bass;
    a.music = std::move(music);
    return a;
}

Result<ReferenceProfile> read_profile(const json& v) {
    if (auto ok = need_object(v, "struct Profile"); !ok) return fail(ok.error());
    ReferenceProfile p;
    BNK_TRY(name, need_text(v, "name"));
    auto b = v.find("builtin");
    if (b == v.end()) return fail("missing field `builtin`");
    if (!b->is_boolean()) return fail("invalid type for `builtin`, expected a boolean");
    BNK_TRY(kind, need_text(v, "kind"));
    BNK_TRY(source, need_text(v, "source"));
    BNK_TRY(created, need_text(v, "created"));
    auto a = v.find("analysis");
    if (a == v.end()) return fail("missing field `analysis`");
    BNK_TRY(analysis, read_analysis(*a));
    p.name = std::move(name);
    p.builtin = b->get<bool>();
    p.kind = std::move(kind);
    p.source = std::move(source);
    p.created = std::move(created);
    p.analysis = std::move(analysis);
    return p;
}

Result<VoiceTake> read_voice_take(const json& v) {
    if (auto ok = need_object(v, "struct VoiceTake"); !ok) return fail(ok.error());
    BNK_TRY(source, need_text(v, "source"));
    BNK_TRY(at, need_text(v, "at"));
    auto a = v.find("analysis");
    if (a == v.end()) return fail("missing field `analysis`");
    BNK_TRY(analysis, read_analysis(*a));
    return VoiceTake{std::move(source), std::move(at), std::move(analysis)};
}

Result<AssistantLibrary> read_library(const json& v) {
    if (auto ok = need_object(v, "struct AssistantLibrary"); !ok) return fail(ok.error());
    AssistantLibrary l;
    if (auto it = v.find("profiles"); it != v.end()) {
        if (!it->is_array()) return fail("invalid type for `profiles`, expected a sequence");
        for (const auto& p : *it) {
            BNK_TRY(profile, read_profile(p));
            l.profiles.push_back(std::move(profile));
        }
    }
    if (auto it = v.find("voice"); it != v.end() && !it->is_null()) {
        BNK_TRY(voice, read_voice_take(*it));
        l.voice = std::move(voice);
    }
    BNK_TRY(selected, opt_text(v, "selected"));
    l.selected = std::move(selected);
    if (auto it = v.find("macros"); it != v.end()) {
        BNK_TRY(macros, read_macros(*it));
        l.macros = std::move(macros);
    }
    BNK_TRY(at, opt_text(v, "gainCalAt"));
    l.gainCalAt = std::move(at);
    return l;
}

#undef BNK_TRY

}  // namespace bnk::assistant

template <>
struct bnk::settings::JsonRecord<bnk::assistant::AssistantLibrary> {
    static bnk::assistant::AssistantLibrary defaults() { return {}; }
    static nlohmann::json to_value(const bnk::assistant::AssistantLibrary& r) {
        bnk::json::TreeWriter w;
        bnk::assistant::write_json(w, r);
        return w.take();
    }
    static bnk::Result<bnk::assistant::AssistantLibrary> read_value(const nlohmann::json& v) {
        return bnk::assistant::read_library(v);
    }
};

namespace bnk::assistant {

std::string library_file_text(const AssistantLibrary& l) {
    bnk::json::Writer w(bnk::json::Layout::Pretty, 4096);
    write_json(w, l);
    return w.take();
}

AssistantLibrary library_from_text(std::string_view text, const std::filesystem::path& path) {
    auto read = settings::read_lenient<AssistantLibrary>(text);
    if (!read) {
        log::warn(kLibraryLog, "assistant: ignoring unreadable {}: {}{}", settings::path_text(path), read.error(),
                  settings::keep_unusable_file(path));
        return {};
    }
    if (!read->dropped.empty()) {
        std::string names;
        for (const auto& d : read->dropped) names += (names.empty() ? "" : ", ") + d;
        log::warn(kLibraryLog, "assistant: dropped unreadable entries in {}: {}{}", settings::path_text(path), names,
                  settings::keep_unusable_file(path));
    }
    settings::keep_unknown_entries(path, read->unknown);
    AssistantLibrary l = std::move(read->record);
    std::erase_if(l.profiles, [](const ReferenceProfile& p) { return p.builtin || p.analysis.bandsDb.size() != 26; });
    return l;
}

std::optional<std::filesystem::path> assistant_library_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "references.json";
}

AssistantLibrary load_assistant_library() {
    auto path = assistant_library_path();
    if (!path) return {};
    auto text = settings::detail::read_module_file(*path);
    if (!text) return {};
    return library_from_text(*text, *path);
}

Status write_assistant_library(const AssistantLibrary& library) {
    auto path = assistant_library_path();
    if (!path) return fail("No configuration directory available");
    return settings::write_json_text_atomically(*path, library_file_text(library));
}

Result<std::string> validate_reference_name(std::string_view name) {
    const std::string_view t = settings::trim_unicode(name);
    std::size_t count = 0;
    for (std::size_t i = 0; i < t.size();) {
        const auto c = static_cast<unsigned char>(t[i]);
        std::uint32_t cp = c;
        std::size_t len = 1;
        if (c >= 0xF0) len = 4, cp = c & 0x07;
        else if (c >= 0xE0) len = 3, cp = c & 0x0F;
        else if (c >= 0xC0) len = 2, cp = c & 0x1F;
        for (std::size_t k = 1; k < len && i + k < t.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
        if (cp < 32 || (cp >= 127 && cp <= 159)) return fail("A reference needs a name of 1 to 60 characters");
        ++count;
        i += len;
    }
    if (count == 0 || count > 60) return fail("A reference needs a name of 1 to 60 characters");
    return std::string(t);
}

bool names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string local_now_text() {
    const auto now = platform::clock().system_now();
    const auto whole = std::chrono::floor<std::chrono::seconds>(now);
    std::string text = settings::local_rfc3339(platform::SystemTime(whole));
    if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
    return text;
}

}  // namespace bnk::assistant
