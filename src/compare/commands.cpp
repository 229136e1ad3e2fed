/*
 * Takes each front-end request through the same path: decode the arguments, turn a slot letter
 * into a request, queue the operation on a blocking worker and answer with the resulting state.
 * Arguments are checked before the queueing, so a bad letter is rejected even when the module is
 * not running. The module is looked up on the worker, and the operations receive it by reference
 * while a shared pointer there keeps it alive. The state read skips the worker and answers on the
 * calling thread.
 */
#include "compare/commands.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

#include "compare/mod.hpp"
#include "compare/snapshots.hpp"
#include "shell/app.hpp"
#include "shell/handler.hpp"

namespace bnk::compare {

namespace {

using shell::App;
using shell::InvokeRequest;

constexpr std::string_view kNotRunning = "A/B is not running";

using Operation = std::function<Result<CompareState>(CompareShared&)>;

// Writing the state as text can fail too, so there are two ways to reject; every path answers the
// request exactly once.
void answer(InvokeRequest& req, const Result<CompareState>& r) {
    if (!r) {
        req.reply.reject(r.error());
        return;
    }
    auto text = compare_state_json(*r);
    if (text) req.reply.resolve_json(std::move(*text));
    else req.reply.reject(text.error());
}

// Runs the operation on a blocking worker; the module is looked up there.
void run_compare_op(App& app, InvokeRequest&& req, Operation op) {
    // Held weakly so that queued work does not keep the application alive. If it is gone by the
    // time the worker runs, the request is rejected like one without a module.
    std::weak_ptr<App> weak = app.shared_from_this();
    shell::run_blocking(app, std::move(req), "A/B task", [weak, op = std::move(op)](InvokeRequest& r) {
        auto a = weak.lock();
        auto s = a ? a->try_state<CompareShared>() : nullptr;
        if (!s) {
            r.reply.reject(kNotRunning);
            return;
        }
        answer(r, op(*s));
    });
}

void snapshot_command(App& app, InvokeRequest&& req,
                      Result<CompareState> (*op)(CompareShared&, std::string_view)) {
    std::string name;
    if (!shell::take_arg(req, "name", name)) return;
    // The lambda owns a copy of the name, because the operation takes a view and runs after this
    // function has returned.
    run_compare_op(app, std::move(req), [name, op](CompareShared& s) { return op(s, name); });
}

}  // namespace

// Matches the whole text, so "ab", " a" and an empty string give none.
std::optional<AbSlot> parse_slot_letter(std::string_view text) {
    if (text == "a" || text == "A") return AbSlot::A;
    if (text == "b" || text == "B") return AbSlot::B;
    return std::nullopt;
}

void compare_state_cmd(App& app, InvokeRequest&& req) {
    auto s = app.try_state<CompareShared>();
    if (!s) {
        req.reply.reject(kNotRunning);
        return;
    }
    answer(req, read_compare_view(*s));
}

void compare_toggle_cmd(App& app, InvokeRequest&& req) {
    std::optional<std::string> block, slot;
    if (!shell::take_arg(req, "block", block) || !shell::take_arg(req, "slot", slot)) return;
    SlotRequest request = SlotRequest::Toggle;
    // An absent slot leaves the request at Toggle, while "B" selects B whichever side is active.
    if (slot) {
        auto letter = parse_slot_letter(*slot);
        if (!letter) {
            req.reply.reject("slot must be \"a\" or \"b\"");
            return;
        }
        request = *letter == AbSlot::A ? SlotRequest::A : SlotRequest::B;
    }
    run_compare_op(app, std::move(req),
                   [block, request](CompareShared& s) { return compare_set_slot(s, block, request); });
}

// Unlike the toggle, both arguments are required: a copy needs to know its block and its source
// side.
void compare_copy_cmd(App& app, InvokeRequest&& req) {
    std::string block, from;
    if (!shell::take_arg(req, "block", block) || !shell::take_arg(req, "from", from)) return;
    auto letter = parse_slot_letter(from);
    if (!letter) {
        req.reply.reject("from must be \"a\" or \"b\"");
        return;
    }
    run_compare_op(app, std::move(req),
                   [block, slot = *letter](CompareShared& s) { return compare_copy_slot(s, block, slot); });
}

void compare_keep_cmd(App& app, InvokeRequest&& req) {
    // The block may be absent; the empty optional is passed on and compare_keep_slot settles what
    // it means.
    std::optional<std::string> block;
    if (!shell::take_arg(req, "block", block)) return;
    run_compare_op(app, std::move(req), [block](CompareShared& s) { return compare_keep_slot(s, block); });
}

void snapshot_save_cmd(App& app, InvokeRequest&& req) { snapshot_command(app, std::move(req), &save_snapshot); }
void snapshot_load_cmd(App& app, InvokeRequest&& req) { snapshot_command(app, std::move(req), &apply_snapshot); }
void snapshot_compare_cmd(App& app, InvokeRequest&& req) {
    snapshot_command(app, std::move(req), &compare_snapshot);
}
void snapshot_delete_cmd(App& app, InvokeRequest&& req) { snapshot_command(app, std::move(req), &delete_snapshot); }

}  // namespace bnk::compare
