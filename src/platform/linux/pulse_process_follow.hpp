#pragma once
// Which sink inputs the desktop capture records, from the views of the server it is told
// of. They come from two threads (the capture's own first reading, the supervisor's) and
// may arrive in another order than they were read: an older view applied after a newer
// one would drop a recording the newer one added, and a player that started in between
// would go unheard until the server next changed. So a view no newer than the last one
// applied is left out. Apart from the streams so that the rule runs without a server.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bnk::platform::pulse {

// A sink input to record, on its sink's monitor.
struct WantedInput {
    std::uint32_t input = 0;
    std::uint32_t sink = 0;
    std::string monitor;
};

class FollowedInputs {
public:
    // Brings `have` (recordings with `input`, `sink` and `dead`) to `wanted`, read in the
    // view numbered `seq` (see `Snapshot::seq`): a recording whose sink input ended or
    // moved, or whose stream failed, goes through `drop` and out of `have`; `add` makes
    // one for each wanted sink input without one. False, with nothing done, for a view
    // no newer than the last applied.
    template <class Rec, class Drop, class Add>
    bool apply(std::uint64_t seq, std::vector<std::unique_ptr<Rec>>& have, const std::vector<WantedInput>& wanted,
               Drop&& drop, Add&& add) {
        if (seq <= applied_) return false;
        applied_ = seq;
        std::erase_if(have, [&](const std::unique_ptr<Rec>& r) {
            const bool keep = !r->dead && std::any_of(wanted.begin(), wanted.end(), [&](const WantedInput& w) {
                return w.input == r->input && w.sink == r->sink;
            });
            if (!keep) drop(*r);
            return !keep;
        });
        for (const auto& w : wanted) {
            const auto same = [&](const std::unique_ptr<Rec>& r) { return r->input == w.input; };
            if (std::none_of(have.begin(), have.end(), same)) add(w);
        }
        return true;
    }

private:
    std::uint64_t applied_ = 0;
};

}  // namespace bnk::platform::pulse
