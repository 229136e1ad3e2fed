#include "routing/vmic_endpoints.hpp"

#include <algorithm>

namespace bnk::routing {

namespace {

bool used(const std::vector<std::string>& in_use, const std::string& name) {
    return std::find(in_use.begin(), in_use.end(), name) != in_use.end();
}

std::string backend_of(const std::optional<std::string>& feed) {
    if (!feed) return "none";
    if (feed->starts_with("Brannock ")) return "driver";
    if (feed->starts_with("CABLE") || feed->find("VB-Audio") != std::string::npos) return "vbcable";
    return "other";
}

}  // namespace

std::string_view missing_vmic_device_remedy(bool added_at_start) {
    return added_at_start ? "starting Brannock again adds Brannock's Stream Mic and Chat Mic to the sound server"
                          : "this system has no device to carry it, so no app can record it";
}

std::optional<std::string> paired_capture_name(std::string_view feed, const std::vector<std::string>& captures) {
    for (const auto& row : VMIC_ENDPOINTS) {
        if (!feed.starts_with(row.feed)) continue;
        for (const auto& c : captures)
            if (c.starts_with(row.capture_prefix) && !c.starts_with(row.feed)) return c;
        return std::nullopt;
    }
    const auto at = feed.find("Input");
    if (at == std::string_view::npos) return std::nullopt;
    std::string paired(feed.substr(0, at));
    paired += "Output";
    paired += feed.substr(at + 5);
    for (const auto& c : captures)
        if (c == paired) return c;
    return std::nullopt;
}

std::vector<VmicEndpoint> match_vmic_endpoints(const std::vector<std::string>& render_names,
                                               const std::vector<std::string>& capture_names,
                                               const std::optional<std::string>& engine_output,
                                               std::vector<std::string> in_use) {
    std::vector<VmicEndpoint> out;
    for (std::size_t i = 0; i < VMIC_ENDPOINTS.size(); ++i) {
        const auto& row = VMIC_ENDPOINTS[i];
        std::optional<std::string> feed;
        if (i == 0) {
            if (engine_output && std::find(render_names.begin(), render_names.end(), *engine_output) != render_names.end())
                feed = *engine_output;
        } else {
            auto pick = [&](std::string_view prefix) -> std::optional<std::string> {
                for (const auto& r : render_names)
                    if (r.starts_with(prefix) && !used(in_use, r) && paired_capture_name(r, capture_names)) return r;
                return std::nullopt;
            };
            feed = pick(row.feed);
            for (std::string_view cable : row.cables) {
                if (feed || cable.empty()) break;
                feed = pick(std::string(cable) + " Input");
            }
        }
        VmicEndpoint e{std::string(row.id), std::string(row.label), backend_of(feed), feed, std::nullopt, i};
        if (feed) {
            e.capture = paired_capture_name(*feed, capture_names);
            in_use.push_back(*feed);
        }
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace bnk::routing
