#include "producer/action_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "json/reader_tagged.hpp"
#include "json/record_forms.hpp"
#include "log/log.hpp"
#include "producer/settings.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"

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

namespace {

std::expected<ProducerSource, std::string> read_source(const nlohmann::json& v) {
    if (v.is_string())
        if (auto s = source_from_text(v.get_ref<const std::string&>())) return *s;
    return std::unexpected(json::invalid_value(json::describe_value(v), "a producer source"));
}

std::string_view write_source(ProducerSource s) { return source_text(s); }

template <class>
using SourceCodec = json::NameCodec<ProducerSource, &read_source, &write_source>;

}  // namespace

// One line of producer-log.jsonl (also the command answers and the events): "undone",
// "undoOf" and "hardware" may be left out of a line; from and to are any values.
const json::RecordDesc<ProducerAction>& record_descriptor(std::type_identity<ProducerAction>) {
    using json::field;
    using json::Presence;
    static const json::FieldDesc<ProducerAction> fields[] = {
        field<&ProducerAction::id>("id", Presence::Required),
        field<&ProducerAction::at>("at", Presence::Required),
        field<&ProducerAction::atMs>("atMs", Presence::Required),
        field<&ProducerAction::source, SourceCodec>("source", Presence::Required),
        field<&ProducerAction::param>("param", Presence::Required),
        field<&ProducerAction::from>("from", Presence::Required),
        field<&ProducerAction::to>("to", Presence::Required),
        field<&ProducerAction::reason>("reason", Presence::Required),
        field<&ProducerAction::applied>("applied", Presence::Required),
        field<&ProducerAction::undone>("undone", Presence::Defaulted),
        field<&ProducerAction::undoOf>("undoOf", Presence::Defaulted),
        field<&ProducerAction::hardware>("hardware", Presence::Defaulted),
    };
    static const json::RecordDesc<ProducerAction> desc{"struct ProducerAction", "", [] { return ProducerAction{}; },
                                                       fields, json::Forms::ObjectOnly};
    return desc;
}

// Text that is not UTF-8 (a reason or a value from outside) is written with U+FFFD, as
// the log has always been, so a line never makes the file unreadable.
std::string ProducerAction::write_json() const {
    return json::replace_bad_utf8(json::record_text(*this, json::Layout::Compact, 256));
}

nlohmann::json ProducerAction::to_value() const { return json::record_tree(*this); }

std::optional<ProducerAction> read_action_line(std::string_view line) {
    // Read from the value tree: a repeated key keeps its last value, as it always has.
    const nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    auto a = json::Codec<ProducerAction>::value(v);
    if (!a) return std::nullopt;
    return std::move(*a);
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

namespace {

// The file only grows; the newest 500 lines are at its end. Past this size only the end
// is read (from its first whole line), so a long history neither fills memory nor
// passes the data-file cap and reads back empty.
constexpr std::size_t kTailBytes = 8u << 20;

std::optional<std::string> read_log_tail(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kTailBytes) {
        std::string text(kTailBytes, '\0');
        const off_t from = st.st_size - static_cast<off_t>(kTailBytes);
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, from + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        const std::size_t first = text.find('\n');
        text.erase(0, first == std::string::npos ? text.size() : first + 1);
        if (settings::is_valid_utf8(text)) out = std::move(text);
    }
    ::close(fd);
    return out;
}

}  // namespace

LogReadBack read_producer_log(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    if (auto tail = read_log_tail(*path)) return read_producer_log_text(*tail);
    auto text = settings::read_utf8_file(*path);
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
    // The fast loop, the slow loop and the commands record from their own threads: one
    // lock and one write per line, so lines never interleave.
    static std::mutex order;
    std::lock_guard g(order);
    const int fd = ::open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log::warn(kStoreLog, "producer: could not append to {}: {}", path->string(),
                  std::error_code(errno, std::generic_category()).message());
        return;
    }
    // A line cut short by an earlier crash is ended first, so it does not swallow this one.
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        line.insert(line.begin(), '\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

}  // namespace bnk::producer
