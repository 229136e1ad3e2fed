/*
 * Makes the built-in target curves by adding a small per-curve offset to one shared base spectrum
 * at each analysis band, and looks curves up together with the user's profiles. Profiles are built
 * anew on each call and returned by value, so callers may change theirs freely.
 */
#include "assistant/curves.hpp"

#include <cmath>
#include <utility>

#include "assistant/analysis.hpp"

namespace bnk::assistant {

namespace {

using Point = std::pair<float, float>;

// Points are frequency in Hz and level in dB. Frequencies must be positive and strictly rising,
// since interpolate divides by the logarithm of their ratio.
constexpr Point kBase[] = {{50, -14}, {100, -6},  {160, -2},   {250, 0},    {500, 0},
                           {1000, -4}, {2000, -9}, {4000, -14}, {8000, -20}, {16000, -30}};

struct Curve {
    const char* name;
    const char* description;
    float crest;
    float lra;
    std::vector<Point> points;
};

// Linear in dB over the logarithm of frequency: between 1000 Hz at -4 and 2000 Hz at -9, about
// 1414 Hz gives -6.5.
float interpolate(float f, Point a, Point b) {
    return a.second + (b.second - a.second) * std::log2(f / a.first) / std::log2(b.first / a.first);
}

float base_at(float f) {
    if (f <= kBase[0].first) return kBase[0].second;
    for (std::size_t i = 1; i < std::size(kBase); ++i)
        if (f <= kBase[i].first) return interpolate(f, kBase[i - 1], kBase[i]);
    return kBase[std::size(kBase) - 1].second;
}

// Flat beyond both ends, so a single point makes a constant curve, as in "Neutral podcast". The
// list must not be empty.
float curve_at(const std::vector<Point>& pts, float f) {
    if (f <= pts.front().first) return pts.front().second;
    for (std::size_t i = 1; i < pts.size(); ++i)
        if (pts[i].first >= f) return interpolate(f, pts[i - 1], pts[i]);
    return pts.back().second;
}

const std::vector<Curve>& curves() {
    static const std::vector<Curve> list{
        {"Warm broadcast",
         "A target curve: full low mids, a softened 2-4 kHz and a gentle top, evenly compressed", 11, 4,
         {{100, 1}, {200, 2}, {400, 1}, {800, 0}, {2500, -1.5f}, {5000, -1.5f}, {10000, -2.5f}, {16000, -3}}},
        {"Bright YouTube", "A target curve: leaner low mids, forward presence and air, tightly compressed", 9, 3,
         {{100, -1}, {300, -1.5f}, {800, 0}, {2000, 1}, {4000, 3}, {6300, 2.5f}, {12000, 3}, {16000, 3}}},
        {"Neutral podcast",
         "A target curve: the long-term average speech spectrum as it is, moderately compressed", 12, 5,
         {{1000, 0}}},
    };
    return list;
}

}  // namespace

std::vector<ReferenceProfile> builtin_target_curves() {
    std::vector<ReferenceProfile> out;
    for (const auto& c : curves()) {
        ReferenceProfile p;
        p.name = c.name;
        p.builtin = true;
        p.kind = "builtin";
        p.source = c.description;
        Analysis& a = p.analysis;
        // At 100 Hz "Warm broadcast" comes to -6 - 30 + 1 = -35 dB.
        for (float f : ANALYSIS_BANDS_HZ) a.bandsDb.push_back(base_at(f) - 30.0f + curve_at(c.points, f));
        a.crestDb = c.crest;
        a.lra = c.lra;
        a.loudness = -16.0f;
        a.seconds = 0.0f;
        a.pauses = 0.1f;
        a.bassDb = -30.0f;
        // Needs bandsDb already filled. The numbers are band positions, so they depend on the
        // layout of ANALYSIS_BANDS_HZ.
        a.sibilanceDb = band_energy_db(a.bandsDb, 19, 22) - band_energy_db(a.bandsDb, 3, 23);
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<ReferenceProfile> list_target_curves(std::span<const ReferenceProfile> user) {
    auto out = builtin_target_curves();
    for (auto it = user.rbegin(); it != user.rend(); ++it) out.push_back(*it);
    return out;
}

// The search order matches list_target_curves: a built-in hides a user profile of the same name,
// and among equal user names the last one stored wins.
std::optional<ReferenceProfile> find_target_curve(std::span<const ReferenceProfile> user, std::string_view name) {
    for (auto& c : builtin_target_curves())
        if (names_equal(c.name, name)) return c;
    for (auto it = user.rbegin(); it != user.rend(); ++it)
        if (names_equal(it->name, name)) return *it;
    return std::nullopt;
}

bool is_builtin_curve_name(std::string_view name) {
    for (const auto& c : curves())
        if (names_equal(c.name, name)) return true;
    return false;
}

}  // namespace bnk::assistant
