#include "producer/action_log.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>
#include <unordered_map>

#include "crash/log.hpp"
#include "producer/settings.hpp"
#include "settings/lenient.hpp"

namespace bnk::producer {

std::string_view source_text(ProducerSource s) {
    switch (s) {
        case ProducerSource::Fast: return "fast";
        case ProducerSource::Slow: return "slow";
        case ProducerSource::User: return "user";
        case ProducerSource::UserNl: return "user-nl";
    }
    return "user";
}

std::string_view source_label(ProducerSource s) {
    switch (s) {
        case ProducerSource::Fast: return "Fast";
        case ProducerSource::Slow: return "Slow";
        case ProducerSource::User: return "User";
        case ProducerSource::UserNl: return "UserNl";
    }
    return "User";
}

std::optional<ProducerSource> source_from_text(std::string_view s) {
    if (s == "fast") return ProducerSource::Fast;
    if (s == "slow") return ProducerSource::Slow;
    if (s == "user") return ProducerSource::User;
    if (s == "user-nl") return ProducerSource::UserNl;
    return std::nullopt;
}

std::string ProducerAction::write_json() const {
    nlohmann::ordered_json o;
    o["id"] = id;
    o["at"] = at;
    o["atMs"] = atMs;
    o["source"] = source_text(source);
    o["param"] = param;
    o["from"] = nlohmann::ordered_json::parse(from.dump());
    o["to"] = nlohmann::ordered_json::parse(to.dump());
    o["reason"] = reason;
    o["applied"] = applied;
    o["undone"] = undone;
    o["undoOf"] = undoOf ? nlohmann::ordered_json(*undoOf) : nlohmann::ordered_json(nullptr);
    o["hardware"] = hardware;
    return o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ProducerAction::to_value() const {
    return nlohmann::json{{"id", id},
                          {"at", at},
                          {"atMs", atMs},
                          {"source", source_text(source)},
                          {"param", param},
                          {"from", from},
                          {"to", to},
                          {"reason", reason},
                          {"applied", applied},
                          {"undone", undone},
                          {"undoOf", undoOf ? nlohmann::json(*undoOf) : nlohmann::json(nullptr)},
                          {"hardware", hardware}};
}

std::optional<ProducerAction> read_action_line(std::string_view line) {
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return std::nullopt;
    auto get = [&](const char* k) -> const nlohmann::json* {
        auto it = v.find(k);
        return it == v.end() ? nullptr : &*it;
    };
    const auto *id = get("id"), *at = get("at"), *atMs = get("atMs"), *source = get("source"), *param = get("param"),
               *from = get("from"), *to = get("to"), *reason = get("reason"), *applied = get("applied");
    if (!id || !id->is_number_unsigned() || !at || !at->is_string() || !atMs || !atMs->is_number_unsigned() ||
        !source || !source->is_string() || !param || !param->is_string() || !from || !to || !reason ||
        !reason->is_string() || !applied || !applied->is_boolean())
        return std::nullopt;
    auto src = source_from_text(source->get<std::string>());
    if (!src) return std::nullopt;
    ProducerAction a;
    a.id = id->get<std::uint64_t>();
    a.at = at->get<std::string>();
    a.atMs = atMs->get<std::uint64_t>();
    a.source = *src;
    a.param = param->get<std::string>();
    a.from = *from;
    a.to = *to;
    a.reason = reason->get<std::string>();
    a.applied = applied->get<bool>();
    if (const auto* u = get("undone")) {
        if (!u->is_boolean()) return std::nullopt;
        a.undone = u->get<bool>();
    }
    if (const auto* u = get("undoOf"); u && !u->is_null()) {
        if (!u->is_number_unsigned()) return std::nullopt;
        a.undoOf = u->get<std::uint64_t>();
    }
    if (const auto* h = get("hardware")) {
        if (!h->is_boolean()) return std::nullopt;
        a.hardware = h->get<bool>();
    }
    return a;
}

LogReadBack read_producer_log_text(std::string_view text) {
    LogReadBack out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto a = read_action_line(line)) {
            out.actions.push_back(std::move(*a));
            if (out.actions.size() > kLogInMemory) out.actions.pop_front();
        }
        if (end == text.size()) break;
        pos = end + 1;
    }
    // The undone mark is never written: an applied undo line marks the action it names
    // (the nearest earlier one with that id), so a restart cannot undo it a second time.
    std::unordered_map<std::uint64_t, std::size_t> last_at;
    for (std::size_t i = 0; i < out.actions.size(); ++i) {
        const auto& a = out.actions[i];
        if (a.applied && a.undoOf)
            if (auto it = last_at.find(*a.undoOf); it != last_at.end()) out.actions[it->second].undone = true;
        last_at[a.id] = i;
    }
    std::uint64_t max_id = 0;
    for (const auto& a : out.actions) max_id = std::max(max_id, a.id);
    out.next_id = max_id + 1;
    return out;
}

LogReadBack read_producer_log(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    std::optional<std::string> text = settings::detail::read_module_file(*path);
    if (!text) return {};
    return read_producer_log_text(*text);
}

void append_action_line(const std::optional<std::filesystem::path>& path, const ProducerAction& a) {
    if (!path) return;
    std::error_code ec;
    if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path(), ec);
    std::string line;
    try {
        line = a.write_json();
    } catch (const std::exception&) {
        return;
    }
    line.push_back('\n');
    std::ofstream out(*path, std::ios::binary | std::ios::app);
    if (!out) {
        log::warn(kStoreLog, "producer: could not append to {}: {}", path->string(),
                  std::error_code(errno, std::generic_category()).message());
        return;
    }
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

}  // namespace bnk::producer
