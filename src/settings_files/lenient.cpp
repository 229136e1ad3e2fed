#include "settings_files/lenient.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <span>
#include <unordered_set>


#include "log/log.hpp"
#include "json/excerpt.hpp"
#include "json/tree.hpp"
#include "platform/clock.hpp"
#include "settings_files/files.hpp"

namespace bnk::settings {

namespace {

using nlohmann::json;

std::string at_position(std::string_view message, std::size_t line, std::size_t column) {
    return fmt::format("{} at line {} column {}", message, line, column);
}

// nlohmann's parse messages read "[json.exception.parse_error.101] parse error at line
// L, column C: what". Keep "what" and give the position of the offending byte (the end
// of the text when the text ran out) as line and byte column.
std::string parse_message(std::string_view text, const json::exception& e) {
    std::string_view what = e.what();
    if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos) {
        what.remove_prefix(close + 2);
    }
    const auto* perr = dynamic_cast<const json::parse_error*>(&e);
    if (!perr) return std::string(what);
    if (const auto colon = what.find(": "); what.starts_with("parse error") && colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
    }
    const std::size_t consumed = std::min<std::size_t>(perr->byte, text.size());
    const std::string_view before = text.substr(0, consumed == 0 ? 0 : consumed - 1);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t last_break = before.rfind('\n');
    const std::size_t column = last_break == std::string_view::npos ? consumed : consumed - (last_break + 1);
    return at_position(what, line, column);
}

Result<json> parse_document(std::string_view text) {
    if (auto tree = bnk::json::parse_tree(text, bnk::json::kMaxNesting)) return std::move(*tree);
    // Not plain valid JSON: nlohmann's parser gives the reason.
    if (auto fault = bnk::json::nesting_fault(text)) return fail(std::move(*fault));
    try {
        return json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return fail(parse_message(text, e));
    }
}

using Keys = std::vector<std::string>;

// Frees a tree through free_tree when it goes out of scope.
struct FreedTree {
    json& tree;
    ~FreedTree() { bnk::json::free_tree(tree); }
};

// The node at `keys` under `root`, or null when a step is missing or not an object.
json* find_node(json& root, const Keys& keys) {
    json* node = &root;
    for (const std::string& k : keys) {
        if (!node->is_object()) return nullptr;
        auto it = node->find(k);
        if (it == node->end()) return nullptr;
        node = &*it;
    }
    return node;
}

json& make_node(json& root, const Keys& keys) {
    json* node = &root;
    for (const std::string& k : keys) node = &(*node)[k];
    return *node;
}

// Nodes in a value; the weight by which a group of candidates is cut into parts.
std::size_t weight_of(const json& v) {
    std::size_t n = 1;
    if (v.is_structured())
        for (const json& e : v) n += weight_of(e);
    return n;
}

// Running sums of the weights of a list of candidates.
class Weights {
public:
    // `base` is the weight of the context every check reads besides the candidates.
    template <class F>
    Weights(std::size_t n, std::size_t base, F&& weight) : prefix_(n + 1, 0), base_(base) {
        for (std::size_t i = 0; i < n; ++i) prefix_[i + 1] = prefix_[i] + weight(i);
    }
    // Cut points that split [lo, hi) into parts of about equal weight; a candidate
    // heavier than a part stands alone. Light groups are halved (each check also reads
    // the context), heavy ones cut in eight (fewer rereads of the candidates).
    std::vector<std::size_t> cuts(std::size_t lo, std::size_t hi) const {
        const std::size_t total = prefix_[hi] - prefix_[lo];
        const std::size_t parts = total > 4 * base_ ? 8 : 2;
        std::vector<std::size_t> out;
        auto add = [&](std::size_t cut) {
            if (cut > lo && cut < hi && (out.empty() || cut > out.back())) out.push_back(cut);
        };
        for (std::size_t k = 1; k < parts; ++k) {
            const std::size_t target = prefix_[lo] + total * k / parts;
            // The candidate that spans the target, cut out on both sides.
            const auto it = std::upper_bound(prefix_.begin() + static_cast<std::ptrdiff_t>(lo),
                                             prefix_.begin() + static_cast<std::ptrdiff_t>(hi), target);
            const auto j = static_cast<std::size_t>(it - prefix_.begin()) - 1;
            add(j);
            add(j + 1);
        }
        if (out.empty() && hi - lo >= 2) out.push_back(lo + (hi - lo) / 2);
        return out;
    }

private:
    std::vector<std::size_t> prefix_;
    std::size_t base_;
};

// What is known of a group before it is split.
enum class Group {
    Unknown,      // try it whole first
    SplitFirst,   // go straight to its parts (trying it whole would not tell much)
    KnownMisfit,  // it does not fit as a whole
};

// Splits [lo, hi) into parts until each part passes `fits` or holds one candidate, which
// then goes to `alone`. Parts that pass go to `take`, in order. When a group is known not
// to fit and all its parts but the last fit, the last one is known not to fit either
// (candidates are judged independently of each other here).
template <class Fits, class Take, class Alone>
bool split_group(const Weights& w, std::size_t lo, std::size_t hi, Group known, Fits&& fits, Take&& take,
                 Alone&& alone) {
    if (lo >= hi) return true;
    const bool lone = hi - lo == 1;
    const bool try_whole = known == Group::Unknown || (known == Group::SplitFirst && lone);
    if (try_whole && fits(lo, hi)) {
        take(lo, hi);
        return true;
    }
    if (lone) {
        alone(lo);
        return false;
    }
    const auto cuts = w.cuts(lo, hi);
    bool earlier_fit = true;
    std::size_t from = lo;
    for (std::size_t cut : cuts) {
        earlier_fit = split_group(w, from, cut, Group::Unknown, fits, take, alone) && earlier_fit;
        from = cut;
    }
    const bool last_known = known == Group::KnownMisfit && earlier_fit;
    split_group(w, from, hi, last_known ? Group::KnownMisfit : Group::Unknown, fits, take, alone);
    return false;
}

// What an overlay drops: the first few names and a count (a file of millions of bad
// entries costs one short warning), and the paths of dropped object members, which are
// unreadable entries and so not unknown ones.
struct Dropped {
    BadEntries entries;
    std::unordered_set<std::string> members;
    void member(std::string name) {
        entries.add(name);
        members.insert(std::move(name));
    }
    void element(const std::string& list, std::size_t position) {
        entries.add([&] { return fmt::format("{}[{}]", list, position); });
    }
};

// Whether two values are the same, kinds of number included (1 and 1.0 read apart).
bool same_value(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same_value(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// The distinct values of a list: the position of the first of each, and for every
// element which of them it equals. A file of a million copies of one bad entry is then
// judged once, not a million times.
struct Distinct {
    std::vector<std::size_t> first;
    std::vector<std::uint32_t> of;
};

Distinct distinct_values(const json& list) {
    const std::size_t n = list.size();
    Distinct d;
    d.of.resize(n);
    // Open addressing over distinct ids, kept at most half full: it grows with the number of
    // distinct values, not with the list.
    constexpr std::uint32_t kEmpty = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> table(16, kEmpty);
    std::vector<std::size_t> hashes;
    const auto place = [&](std::uint32_t id) {
        std::size_t slot = hashes[id] & (table.size() - 1);
        while (table[slot] != kEmpty) slot = (slot + 1) & (table.size() - 1);
        table[slot] = id;
    };
    const std::hash<json> hasher;
    for (std::size_t i = 0; i < n; ++i) {
        const json& v = list[i];
        const std::size_t h = hasher(v);
        std::size_t slot = h & (table.size() - 1);
        for (;;) {
            const std::uint32_t id = table[slot];
            if (id == kEmpty) {
                const auto fresh = static_cast<std::uint32_t>(d.first.size());
                d.of[i] = fresh;
                d.first.push_back(i);
                hashes.push_back(h);
                if (2 * d.first.size() > table.size()) {
                    table.assign(table.size() * 2, kEmpty);
                    for (std::uint32_t k = 0; k < d.first.size(); ++k) place(k);
                } else {
                    table[slot] = fresh;
                }
                break;
            }
            if (hashes[id] == h && same_value(list[d.first[id]], v)) {
                d.of[i] = id;
                break;
            }
            slot = (slot + 1) & (table.size() - 1);
        }
    }
    return d;
}

// Lays a file object over the defaults, entry by entry; each candidate is judged by the
// record's strict reader.
//
// Isolated mode judges a group of entries (or array elements) at once, against the
// defaults rather than against everything kept so far, and cuts a group that does not
// fit into parts until each misfit stands alone. For records whose entries read
// independently of each other this keeps and drops exactly what trying them one by one
// against the growing merged object would, in time near-linear in the file's size. The
// caller reads the merged result and falls back to Exact mode (one entry at a time
// against the merged object, the literal rules) when it does not read.
class Overlay {
public:
    enum class Mode { Isolated, Exact };

    // Isolated: `context` is a scratch copy of the defaults, `merged` receives what is
    // kept. Exact: `context` is the merged object itself and `merged` is null.
    Overlay(detail::ReadFn read, Mode mode, json& context, json* merged, Dropped& dropped, bool name_empty_lists)
        : read_(read),
          mode_(mode),
          context_(context),
          merged_(merged),
          dropped_(dropped),
          base_(weight_of(context)),
          name_empty_lists_(name_empty_lists) {}

    // Lays the entries of `file_object` (consumed) under the current key path.
    void run(json& file_object) {
        std::vector<Entry> entries;
        entries.reserve(file_object.size());
        for (auto it = file_object.begin(); it != file_object.end(); ++it) entries.push_back({&it.key(), &it.value()});
        if (mode_ == Mode::Exact) {
            for (Entry& e : entries) {
                if (put_entries(std::span<Entry>(&e, 1))) continue;
                with_key(*e.key, [&] { single_entry(*e.value); });
            }
            return;
        }
        const Weights w(entries.size(), base_, [&](std::size_t i) { return weight_of(*entries[i].value); });
        // The file as a whole did not read: go straight to its parts (a file that lacks
        // only required members costs the same, its parts all fitting).
        split_group(
            w, 0, entries.size(), Group::SplitFirst,
            [&](std::size_t lo, std::size_t hi) {
                // A lone list is tried element by element straight away (its whole
                // form is tried there, when every element fits).
                if (hi - lo == 1 && entries[lo].value->is_array()) return false;
                return put_entries(std::span<Entry>(entries.data() + lo, hi - lo));
            },
            [&](std::size_t lo, std::size_t hi) {
                for (std::size_t i = lo; i < hi; ++i)
                    with_key(*entries[i].key, [&] { make_node(*merged_, keys_) = std::move(*entries[i].value); });
            },
            [&](std::size_t i) { with_key(*entries[i].key, [&] { single_entry(*entries[i].value); }); });
    }

private:
    struct Entry {
        const std::string* key;
        json* value;
    };

    template <class F>
    void with_key(const std::string& key, F&& f) {
        keys_.push_back(key);
        f();
        keys_.pop_back();
    }

    bool fits(const json& candidate) const { return read_(candidate, nullptr).has_value(); }

    std::string name() const {
        std::string out;
        for (const std::string& k : keys_) {
            if (!out.empty()) out += '.';
            out += k;
        }
        return out;
    }

    // Sets the entries into the context under the current path and reads it. In
    // Isolated mode the context is always put back; in Exact mode only on a misfit
    // (a fit stays: the context is the merged object).
    bool put_entries(std::span<Entry> group) {
        json* parent = find_node(context_, keys_);
        if (!parent || !parent->is_object()) return false;
        std::vector<bool> was_there(group.size());
        for (std::size_t i = 0; i < group.size(); ++i) {
            was_there[i] = parent->contains(*group[i].key);
            std::swap((*parent)[*group[i].key], *group[i].value);
        }
        const bool ok = fits(context_);
        if (ok && mode_ == Mode::Exact) return true;
        for (std::size_t i = 0; i < group.size(); ++i) {
            std::swap((*parent)[*group[i].key], *group[i].value);
            if (!was_there[i]) parent->erase(*group[i].key);
        }
        return ok;
    }

    // An entry whose value does not fit as it stands (rules b to d).
    void single_entry(json& value) {
        if (value.is_array()) {
            array_entry(value);
            return;
        }
        if (value.is_object()) {
            if (const json* current = find_node(context_, keys_); current && current->is_object()) {
                run(value);
                return;
            }
        }
        dropped_.member(name());
    }

    // Sets the elements at the positions `kept` then `group` of `source` as the list at
    // the current path and reads the context; the elements are moved in and back.
    bool put_elements(json& source, std::span<const std::size_t> kept, std::span<const std::size_t> group) {
        json* parent = find_node(context_, Keys(keys_.begin(), keys_.end() - 1));
        if (!parent || !parent->is_object()) return false;
        auto& items = source.get_ref<json::array_t&>();
        json trial = json::array();
        auto& list = trial.get_ref<json::array_t&>();
        list.reserve(kept.size() + group.size());
        for (std::size_t i : kept) list.push_back(std::move(items[i]));
        for (std::size_t i : group) list.push_back(std::move(items[i]));
        const bool was_there = parent->contains(keys_.back());
        json& at = (*parent)[keys_.back()];
        std::swap(at, trial);
        const bool ok = fits(context_);
        std::swap(at, trial);
        if (!was_there) parent->erase(keys_.back());
        std::size_t n = 0;
        for (std::size_t i : kept) items[i] = std::move(list[n++]);
        for (std::size_t i : group) items[i] = std::move(list[n++]);
        return ok;
    }

    void keep_list(json& source, const std::vector<std::size_t>& kept) {
        json list = json::array();
        auto& items = source.get_ref<json::array_t&>();
        list.get_ref<json::array_t&>().reserve(kept.size());
        for (std::size_t i : kept) list.push_back(std::move(items[i]));
        make_node(mode_ == Mode::Exact ? context_ : *merged_, keys_) = std::move(list);
    }

    // Rule (b) in Isolated mode: the elements that fit, in order, each judged once by its
    // value. Gives the kept positions, with `misfits` the others; `verified` when the kept
    // list as a whole was read.
    std::vector<std::size_t> isolated_elements(json& value, std::vector<std::size_t>& misfits, bool& verified) {
        const std::size_t n = value.size();
        const std::span<const std::size_t> none;
        // Alone, an element reads as any equal one does: each distinct value is tried once.
        const Distinct d = distinct_values(value);
        std::vector<char> fits_alone(d.first.size(), 0);
        const Weights w(d.first.size(), base_, [&](std::size_t k) { return weight_of(value[d.first[k]]); });
        split_group(
            w, 0, d.first.size(), Group::SplitFirst,
            [&](std::size_t lo, std::size_t hi) {
                return put_elements(value, none, std::span<const std::size_t>(d.first).subspan(lo, hi - lo));
            },
            [&](std::size_t lo, std::size_t hi) { std::fill(fits_alone.begin() + lo, fits_alone.begin() + hi, 1); },
            [](std::size_t) {});
        std::vector<std::size_t> candidates;
        for (std::size_t i = 0; i < n; ++i) (fits_alone[d.of[i]] ? candidates : misfits).push_back(i);
        verified = !candidates.empty();
        if (candidates.empty() || put_elements(value, none, candidates)) return candidates;

        // They fit alone but not all together (a limit on the list, names that must
        // differ): take them in order, each group after those kept before it. A list
        // only grows, so a value that could not join is not tried again.
        std::vector<std::size_t> kept;
        std::vector<char> refused(d.first.size(), 0);
        const Weights wc(candidates.size(), base_, [&](std::size_t j) { return weight_of(value[candidates[j]]); });
        split_group(
            wc, 0, candidates.size(), Group::SplitFirst,
            [&](std::size_t lo, std::size_t hi) {
                for (std::size_t j = lo; j < hi; ++j)
                    if (refused[d.of[candidates[j]]]) return false;
                return put_elements(value, kept, std::span<const std::size_t>(candidates).subspan(lo, hi - lo));
            },
            [&](std::size_t lo, std::size_t hi) {
                for (std::size_t j = lo; j < hi; ++j) kept.push_back(candidates[j]);
            },
            [&](std::size_t j) {
                refused[d.of[candidates[j]]] = 1;
                misfits.push_back(candidates[j]);
            });
        verified = !kept.empty();
        std::sort(misfits.begin(), misfits.end());
        return kept;
    }

    // Rule (b): keep the elements that fit, name the others, then take the kept list.
    void array_entry(json& value) {
        const std::size_t n = value.size();
        std::vector<std::size_t> kept;
        std::vector<std::size_t> misfits;
        bool verified = false;
        const std::string path = name();
        if (mode_ == Mode::Isolated) {
            kept = isolated_elements(value, misfits, verified);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                if (put_elements(value, kept, std::span<const std::size_t>(&i, 1))) kept.push_back(i);
                else misfits.push_back(i);
            }
        }
        for (std::size_t i : misfits) dropped_.element(path, i);
        if (verified || put_elements(value, kept, {})) {
            keep_list(value, kept);
            return;
        }
        // An empty list holds nothing to keep: named only where the file's loader asks.
        if (n > 0 || name_empty_lists_) dropped_.member(path);
    }

    detail::ReadFn read_;
    Mode mode_;
    json& context_;
    json* merged_;
    Dropped& dropped_;
    std::size_t base_;
    bool name_empty_lists_;
    Keys keys_;
};

// A key longer than this is no member that any version writes: the member is damage,
// dropped with the file's other damage, not kept and named at every start.
constexpr std::size_t kLongestUnknownKey = 1024;

// What the walk over unknown members gathers.
struct Unknown {
    const std::unordered_set<std::string>& dropped;  // unreadable, so not unknown
    json tree;
    std::vector<std::string> names;
    BadEntries oversized;
};

// Members of `file` that `form` (the record's object form) lacks, at any depth of
// objects present in both. `path` holds the keys above (no copies: most members are known).
void collect_unknown(const json& file, const json& form, std::vector<const std::string*>& path, Unknown& found) {
    const auto& members = file.get_ref<const json::object_t&>();
    const auto& known_members = form.get_ref<const json::object_t&>();
    // Both hold their keys in the same order: walk them side by side.
    auto known = known_members.begin();
    const auto key_less = known_members.key_comp();
    const auto dotted = [&](auto&& key_text) {
        std::string out;
        for (const std::string* k : path) {
            if (!out.empty()) out += '.';
            out += key_text(*k);
        }
        return out;
    };
    for (const auto& [key, value] : members) {
        path.push_back(&key);
        while (known != known_members.end() && key_less(known->first, key)) ++known;
        if (known == known_members.end() || key_less(key, known->first)) {
            if (key.size() > kLongestUnknownKey) {
                found.oversized.add([&] { return dotted([](const std::string& k) { return bnk::json::excerpt(k); }); });
            } else if (std::string name = dotted([](const std::string& k) -> const std::string& { return k; });
                       !found.dropped.contains(name)) {
                Keys keys;
                keys.reserve(path.size());
                for (const std::string* k : path) keys.push_back(*k);
                make_node(found.tree, keys) = value;
                found.names.push_back(std::move(name));
            }
        } else if (value.is_object() && known->second.is_object()) {
            collect_unknown(value, known->second, path, found);
        }
        path.pop_back();
    }
}

// The unknown entries of the file, and its members whose keys are too long to be any
// version's (added to `damaged`).
UnknownEntries unknown_entries(const json& file, detail::RecordFormFn record_form, const void* out,
                               const std::unordered_set<std::string>& dropped, BadEntries& damaged) {
    UnknownEntries found;
    if (!file.is_object()) return found;
    json form;
    const FreedTree free_form{form};
    try {
        record_form(out, form);
    } catch (const std::exception&) {
        return found;
    }
    if (!form.is_object()) return found;
    for (auto it = form.begin(); it != form.end(); ++it) found.record_members.push_back(it.key());
    std::vector<const std::string*> path;
    Unknown walk{dropped, json(), {}, {}};
    collect_unknown(file, form, path, walk);
    found.names = std::move(walk.names);
    if (!found.names.empty()) found.tree = std::make_shared<const json>(std::move(walk.tree));
    damaged.add_all(walk.oversized);
    return found;
}

}  // namespace

namespace detail {

Result<LenientParts> read_lenient_erased(std::string_view text, ReadFn read, FormFn default_form,
                                         RecordFormFn record_form, void* out, LenientOptions options) {
    const std::string_view body = skip_byte_order_marks(text);
    auto parsed = parse_document(body);
    if (!parsed) return fail("not valid JSON: " + parsed.error());
    json& file_value = *parsed;
    const FreedTree free_file{file_value};

    // An empty array would read as a record of defaults in sequence form: it holds no
    // settings, so it is damage, not a record.
    if (file_value.is_array() && file_value.empty()) return fail("the file does not hold a JSON object");
    if (read(file_value, out)) {
        LenientParts parts;
        parts.unknown = unknown_entries(file_value, record_form, out, {}, parts.dropped);
        return parts;
    }
    if (!file_value.is_object()) return fail("the file does not hold a JSON object");

    json defaults;
    default_form(defaults);
    if (!defaults.is_object()) return fail("this setting type has no object form");
    if (!read(defaults, nullptr)) return fail("the defaults for this file do not load");

    // The overlay consumes the file's values; the unknown entries are taken from a copy.
    auto original = parse_document(body);
    if (!original) return fail("not valid JSON: " + original.error());
    {
        Dropped dropped;
        json merged = defaults;
        json scratch = defaults;
        Overlay(read, Overlay::Mode::Isolated, scratch, &merged, dropped, options.name_empty_lists).run(file_value);
        if (read(merged, out)) {
            UnknownEntries unknown = unknown_entries(*original, record_form, out, dropped.members, dropped.entries);
            return LenientParts{std::move(dropped.entries), std::move(unknown)};
        }
    }

    // Entries that only fit together with others: the literal one-by-one overlay, on a
    // fresh copy of the file (the first pass consumed it).
    json again = *original;
    Dropped dropped;
    json merged = std::move(defaults);
    Overlay(read, Overlay::Mode::Exact, merged, nullptr, dropped, options.name_empty_lists).run(again);
    if (auto final_read = read(merged, out); !final_read) return fail(std::move(final_read.error()));
    UnknownEntries unknown = unknown_entries(*original, record_form, out, dropped.members, dropped.entries);
    return LenientParts{std::move(dropped.entries), std::move(unknown)};
}

namespace {

// Keeps a file the loader cannot use whole beside it, so the module's next save (of its
// defaults, or without the dropped entries) does not destroy it; the note for the warning.
std::string keep_note(const std::filesystem::path& path) {
    const auto kept = keep_damaged_file(path, platform::clock().system_now());
    return kept ? " (the file was kept as " + *kept + ")" : std::string();
}

}  // namespace

std::optional<std::string> read_module_file(const std::filesystem::path& path) {
    auto bytes = read_file_bytes(path);
    // Missing or unreadable files give the defaults silently. One too large to be a
    // setting, or not UTF-8, is damage: it is kept beside itself, so that the module's
    // next save of its defaults does not destroy it.
    const bool damaged = bytes ? !is_valid_utf8(*bytes) : settings::is_too_large(bytes.error());
    if (damaged) keep_damaged_file(path, platform::clock().system_now());
    if (!bytes || damaged) return std::nullopt;
    return std::move(*bytes);
}

void report_dropped(const std::filesystem::path& path, const BadEntries& names, std::string_view kept_text) {
    bnk::log::warn(kLenientTarget, "{}: kept the rest of the file but dropped unreadable entries: {}{}", path_text(path),
                   names.text(", "), set_aside_and_rewrite(path, kept_text));
}

void report_reason(const std::filesystem::path& path, std::string_view reason, std::string_view defaults_text) {
    bnk::log::warn(kLenientTarget, "{}: {}; using defaults{}", path_text(path), reason,
                   settle_unusable_file(path, reason, defaults_text));
}

void report_refused(const std::filesystem::path& path, std::string_view refusal, std::string_view kept_text) {
    bnk::log::warn(kLenientTarget, "{}: {}; kept what could be read{}", path_text(path), refusal,
                   set_aside_and_rewrite(path, kept_text));
}

std::optional<std::string> refused_file_text(const std::filesystem::path& path, std::string_view defaults_text) {
    auto bytes = read_file_bytes(path);
    if (!bytes) {
        if (settings::is_too_large(bytes.error())) report_reason(path, bytes.error(), defaults_text);
        return std::nullopt;
    }
    if (!is_valid_utf8(*bytes)) return bnk::json::to_valid_utf8(*bytes);
    return std::move(*bytes);
}

std::string settle_unusable_file(const std::filesystem::path& path, std::string_view reason,
                                 std::string_view defaults_text) {
    // These two say the program's record is at fault, not the file: it stays as it is.
    if (reason == "this setting type has no object form" || reason == "the defaults for this file do not load")
        return keep_note(path);
    return set_aside_and_rewrite(path, defaults_text);
}

void warn_dropped(const std::filesystem::path& path, const LenientWords& words, const BadEntries& dropped,
                  std::string_view kept_text) {
    bnk::log::warn(words.target, "{}: dropped unreadable entries in {}: {}{}", words.module, path_text(path),
                   dropped.text(", ", words.detail), set_aside_and_rewrite(path, kept_text));
}

void warn_unusable(const std::filesystem::path& path, const LenientWords& words, std::string_view reason,
                   std::string_view defaults_text) {
    bnk::log::warn(words.target, "{}: ignoring unreadable {}: {}{}", words.module, path_text(path), reason,
                   settle_unusable_file(path, reason, defaults_text));
}

}  // namespace detail

void set_aside_refused_file(const std::filesystem::path& path, std::string_view refusal) {
    const auto moved = move_damaged_file(path, platform::clock().system_now());
    bnk::log::warn(kLenientTarget, "{}: {}; set aside{}", path_text(path), refusal,
                   moved ? " (the file was kept as " + *moved + ")" : std::string());
}

std::string keep_unusable_file(const std::filesystem::path& path) { return detail::keep_note(path); }

std::string_view skip_byte_order_marks(std::string_view text) {
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    while (text.starts_with(bom)) text.remove_prefix(bom.size());
    return text;
}

void BadEntries::add(std::string_view text) {
    if (named_.size() < kNamed) named_.push_back(bnk::json::excerpt(text, kNamedChars));
    ++count_;
}

void BadEntries::add_unnamed(std::size_t n) { count_ += n; }

void BadEntries::add_all(const BadEntries& other) {
    for (const std::string& n : other.named_) add(n);
    add_unnamed(other.count_ - other.named_.size());
}

std::string BadEntries::text(std::string_view separator,
                             const std::function<std::string(const std::string&)>& detail) const {
    std::string out;
    for (const std::string& n : named_) {
        if (!out.empty()) out += separator;
        out += n;
        if (detail) out += detail(n);
    }
    if (count_ > named_.size()) out += fmt::format(" and {} more", count_ - named_.size());
    return out;
}

std::string set_aside_and_rewrite(const std::filesystem::path& path, std::string_view kept_text) {
    struct stat own {};
    if (::stat(path.c_str(), &own) != 0 || !S_ISREG(own.st_mode)) return {};
    // Never written over before its bytes are safe beside it (an empty file has none).
    const std::string note = own.st_size == 0 ? std::string() : detail::keep_note(path);
    if (own.st_size != 0 && note.empty()) return note;
    // A file only its owner could read stays so.
    const AtomicOptions options{.owner_only = (own.st_mode & 077) == 0};
    if (kept_text.empty()) return note;
    if (auto st = write_json_text_atomically(path, kept_text, options); !st)
        return note + "; what was kept could not be written back: " + st.error();
    return note;
}

}  // namespace bnk::settings
