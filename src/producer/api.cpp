// The producer.* actions of the control APIs. The producer is always in the process, so
// no action answers "not available".
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "producer/calibration/calibration.hpp"
#include "producer/commands.hpp"
#include "producer/producer.hpp"
#include "producer/slow_loop.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"

namespace bnk::producer {

namespace {

using nlohmann::json;
using remote::ApiHub;
using remote::ApiResult;

// Bounds for how many log entries one call may return: 20 when the caller names no usable limit,
// and never more than 500. The maximum equals kLogInMemory, the number of actions kept when the
// log file is read back.
constexpr std::uint64_t kLogDefault = 20, kLogMax = 500;

// A whole number of zero or more, else the default.
std::size_t log_limit(const json& args) {
    // JSON numbers arrive as unsigned, signed or floating, and each kind is tested apart so that
    // no negative value is cast to unsigned. An absent or non-numeric limit gives 20, 0 is raised
    // to 1, 900 is cut to 500, and -3 gives 20.
    const auto it = args.find("limit");
    if (it == args.end() || !it->is_number()) return kLogDefault;
    if (it->is_number_unsigned()) return std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kLogMax);
    if (it->is_number_integer()) {
        const std::int64_t n = it->get<std::int64_t>();
        return n < 0 ? kLogDefault : std::clamp<std::uint64_t>(static_cast<std::uint64_t>(n), 1, kLogMax);
    }
    const double d = it->get<double>();
    // A float counts only when it is whole: 50.0 gives 50, while 2.5 gives the default of 20. NaN
    // also ends here, since it never equals its own floor.
    if (d < 0 || d != std::floor(d)) return kLogDefault;
    return static_cast<std::size_t>(std::clamp(d, 1.0, static_cast<double>(kLogMax)));
}

// Sends the event to the hub, then hands the same JSON back as the answer, so the caller and the
// event's listeners see the same content.
ApiResult broadcast(const std::shared_ptr<ApiHub>& hub, std::string_view event, json v) {
    if (hub) remote::emit_after_action(*hub, event, v);
    return v;
}

// Dispatches by name. Argument errors are passed on as they come from the arg helpers, while
// failures of the producer itself are wrapped by api_fail. Only the set, undo, calibrate.start and
// calibrate.apply branches emit an event from here.
ApiResult run_action(Producer& p, std::string_view name, const std::shared_ptr<ApiHub>& hub, const json& args) {
    if (name == "producer.state") return p.build_status();
    if (name == "producer.set") {
        auto path = remote::arg_str(args, "path");
        if (!path) return std::unexpected(path.error());
        const auto it = args.find("value");
        // A missing value is treated like an explicit null, so producer_set_setting decides
        // whether null is acceptable for that path.
        const json value = it == args.end() ? json(nullptr) : *it;
        auto st = producer_set_setting(p, *path, value);
        if (!st) return remote::api_fail(st.error());
        return broadcast(hub, "producer:state", std::move(*st));
    }
    if (name == "producer.log") {
        json out = json::array();
        for (const auto& a : p.tail(log_limit(args))) out.push_back(a.to_value());
        return out;
    }
    if (name == "producer.undo") {
        auto id = remote::arg_u64(args, "actionId");
        if (!id) return std::unexpected(id.error());
        auto a = producer_undo_action(p, *id);
        if (!a) return remote::api_fail(a.error());
        return broadcast(hub, "producer:action", a->to_value());
    }
    if (name == "producer.ask") {
        auto text = remote::arg_str(args, "text");
        if (!text) return std::unexpected(text.error());
        auto r = producer_ask_text(p, *text);
        if (!r) return remote::api_fail(r.error());
        return r->to_value();
    }
    if (name == "producer.calibrate.start") {
        auto s = start_calibration(p);
        if (!s) return remote::api_fail(s.error());
        return broadcast(hub, "producer:calibration", s->to_value());
    }
    if (name == "producer.calibrate.cancel") {
        cancel_calibration(p);
        return json(nullptr);
    }
    if (name == "producer.calibrate.apply") {
        auto s = apply_calibration(p);
        if (!s) return remote::api_fail(s.error());
        return broadcast(hub, "producer:calibration", s->to_value());
    }
    // Reached when a name is registered below but has no branch above, so the two lists must be
    // kept in step.
    return remote::api_fail("unknown producer action", 404);
}

}  // namespace

void register_producer_api(const std::shared_ptr<Producer>& p) {
    // The handlers hold only a weak pointer, so registering them does not keep the producer alive.
    // The lock in each call does keep it alive until that action has returned; once it is gone,
    // calls answer 503.
    std::weak_ptr<Producer> weak = p;
    for (const char* name : {"producer.state", "producer.set", "producer.log", "producer.undo", "producer.ask",
                             "producer.calibrate.start", "producer.calibrate.cancel", "producer.calibrate.apply"})
        remote::set_action_handler(name, [weak, name = std::string(name)](const std::shared_ptr<ApiHub>& hub,
                                                                           const json& args) -> ApiResult {
            auto q = weak.lock();
            if (!q) return remote::api_fail("the AI producer has stopped", 503);
            return run_action(*q, name, hub, args);
        });
}

}  // namespace bnk::producer
