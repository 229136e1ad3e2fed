// The control API's A/B and snapshot actions, and the compare parts of its "state" and
// "status" replies. They run the same operations as the front-end's commands.
#include <nlohmann/json.hpp>

#include "automation_shared/status.hpp"
#include "compare/api.hpp"
#include "compare/commands.hpp"
#include "compare/mod.hpp"
#include "compare/snapshots.hpp"
#include "json/excerpt.hpp"
#include "remote/dispatch.hpp"
#include "shell/api_parts.hpp"
#include "shell/app.hpp"

namespace bnk::compare {

using nlohmann::json;
using remote::ApiResult;

namespace {

// Guards g_glide. Both accessors take it briefly and the hooks themselves run on a copy after it
// is released, so a hook that calls back into these functions does not deadlock.
std::mutex g_glide_m;
GlideHooks g_glide;

// Turns an operation's result into a reply. A refused operation keeps its own sentence, while a
// state that throws as it is turned into JSON becomes a 500, so the exception does not leave the
// action handler.
ApiResult state_reply(const Result<CompareState>& r) {
    if (!r) return remote::api_fail(r.error());
    try {
        return r->to_value();
    } catch (const std::exception& e) {
        return remote::api_fail(std::string("could not serialise the result: ") + e.what(), 500);
    }
}

// An optional text argument: only a string counts; any other value reads as absent.
std::optional<std::string> opt_text(const json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// "a"/"A" or "b"/"B"; absent or null is none; anything else is refused.
std::expected<std::optional<AbSlot>, remote::ApiError> slot_arg(const json& args, std::string_view key) {
    // This is a success that holds no slot, not an error. Callers test the outer expected first
    // and the inner optional second.
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    // A string that is no slot letter drops through to the refusal below, so "c" and 1 get the
    // same answer.
    if (it->is_string())
        if (auto s = parse_slot_letter(it->get_ref<const std::string&>())) return *s;
    return remote::api_fail("\"" + std::string(key) + "\" must be \"a\" or \"b\"");
}

std::unexpected<remote::ApiError> absent() {
    return std::unexpected(remote::module_unavailable(remote::unavailable::kCompare));
}

// A whole number of at least 1 written without fraction or exponent.
std::optional<std::uint32_t> crossfade_of(const json& args) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("crossfadeMs");
    // True for signed and unsigned storage but not for floats, so 250 passes while 250.0 and 2.5e2
    // read as absent.
    if (it == args.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v < 1) return std::nullopt;
        // The limit is applied in 64 bits before the narrowing cast: 4294967297 gives 5000, where
        // casting first would wrap it to 1.
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 5000));
    }
    // Parsed text lands here when it is negative, but a value built in code from a signed int can
    // be positive, so the same limits apply again.
    const auto v = it->get<std::int64_t>();
    if (v < 1) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v, 5000));
}

}  // namespace

// Replaces the whole set at once, so a hook left empty in the new set is no longer called; users
// test each one before calling it.
void set_glide_hooks(GlideHooks hooks) {
    std::lock_guard g(g_glide_m);
    g_glide = std::move(hooks);
}

GlideHooks glide_hooks() {
    std::lock_guard g(g_glide_m);
    return g_glide;
}

// The order of the branches matters: those that can answer with a null module come first, and each
// later use of *s stands behind a null check.
ApiResult compare_api_action(const std::shared_ptr<CompareShared>& s, std::string_view action, const json& args) {
    // Reading the state without the module is a plain refusal, not a missing service.
    if (action == "compare.state") {
        if (!s) return remote::api_fail(std::string(remote::unavailable::kCompare));
        return state_reply(read_compare_view(*s));
    }
    // The saved snapshots are a file: listing them needs no module.
    if (action == "snapshot.list") {
        auto list = load_snapshots();
        if (!list) return remote::api_fail(list.error());
        return SnapshotInfo::list_to_value(*list);
    }
    if (action == "compare.toggle") {
        // A block of the wrong type counts as none here, whereas a wrong slot is refused below.
        const auto block = opt_text(args, "block");
        if (!s) return absent();
        auto slot = slot_arg(args, "slot");
        if (!slot) return std::unexpected(slot.error());
        // No slot means flip. {"slot":"B"} goes to B and stays there when sent twice, while {}
        // changes sides each time.
        SlotRequest request = SlotRequest::Toggle;
        if (*slot) request = **slot == AbSlot::A ? SlotRequest::A : SlotRequest::B;
        return state_reply(compare_set_slot(*s, block, request));
    }
    if (action == "compare.copy") {
        // "from" is checked before the module is looked up.
        auto from = slot_arg(args, "from");
        if (!from) return std::unexpected(from.error());
        // slot_arg accepts a missing letter, but a copy has no default source, so the empty
        // optional is refused here.
        if (!*from) return remote::api_fail("missing \"from\": \"a\" or \"b\"");
        if (!s) return absent();
        auto block = remote::arg_str(args, "block");
        if (!block) return std::unexpected(block.error());
        return state_reply(compare_copy_slot(*s, *block, **from));
    }
    if (action == "compare.keep") {
        const auto block = opt_text(args, "block");
        if (!s) return absent();
        return state_reply(compare_keep_slot(*s, block));
    }
    if (action == "snapshot.load") {
        // A timed load glides the live chain to the stored one; it needs no module.
        if (auto ms = crossfade_of(args)) {
            auto name = remote::arg_str(args, "name");
            if (!name) return std::unexpected(name.error());
            auto glide = glide_hooks();
            // Tested before the snapshot is looked up, so without a glide to start the file is not
            // read.
            if (!glide.start) return std::unexpected(remote::module_unavailable(remote::unavailable::kObs));
            auto snap = find_snapshot(*name);
            if (!snap) return remote::api_fail(snap.error());
            glide.start(snap->chain, *ms);
            // Reports the time in use after limiting: a request for 9000 answers 5000. The reply
            // is this small object, not the compare state.
            return json{{"crossfadeMs", *ms}, {"name", snap->name}};
        }
    }
    // From here on both the module and a name are required. With no module even an unknown action
    // gets the absent answer, because its name is not checked until the last line.
    if (!s) return absent();
    auto name = remote::arg_str(args, "name");
    if (!name) return std::unexpected(name.error());
    if (action == "snapshot.save") return state_reply(save_snapshot(*s, *name));
    if (action == "snapshot.compare") return state_reply(compare_snapshot(*s, *name));
    if (action == "snapshot.delete") return state_reply(delete_snapshot(*s, *name));
    if (action == "snapshot.load") return state_reply(apply_snapshot(*s, *name));
    return remote::api_fail(std::string("unknown action ") + bnk::json::excerpt(action));
}

void register_compare_api(const std::shared_ptr<CompareShared>& s) {
    // The handlers live in a global registry, so they hold the module weakly and do not prolong
    // its life. A null module gives a weak pointer that locks to null, which compare_api_action
    // handles.
    std::weak_ptr<CompareShared> weak = s;
    for (const char* action : {"compare.state", "compare.toggle", "compare.copy", "compare.keep", "snapshot.list",
                               "snapshot.save", "snapshot.load", "snapshot.compare", "snapshot.delete"}) {
        remote::set_action_handler(action, [weak, name = std::string(action)](const std::shared_ptr<remote::ApiHub>&,
                                                                               const json& args) {
            return compare_api_action(weak.lock(), name, args);
        });
    }
    shell::set_state_part("compare", shell::weak_part(s, [](CompareShared& c) {
        return read_compare_view(c).to_value();
    }));
    // The summary is built by writing the view to JSON and reading it back as automation's own
    // CompareState, so the keys of the two types must stay in step. A view that cannot be read
    // back yields no value.
    shell::set_status_part("compare", shell::weak_part(s, [](CompareShared& c) -> std::optional<json> {
        auto read = automation::CompareState::from_value(read_compare_view(c).to_value());
        if (!read) return std::nullopt;
        return automation::CompareSummary::from_state(*read).to_value();
    }));
}

}  // namespace bnk::compare
