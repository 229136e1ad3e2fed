/*
 * Compares the configured devices, remembered bindings, default microphone, application routes and
 * chain states with the scanned endpoints, and returns an ordered list of repair steps with their
 * user texts. The role pass runs first, because later parts use its results: the names the virtual
 * mic output and speakers source will have after the repairs, and the roles whose device is
 * missing. For each role, plan_role picks the step by way of identity_match, and role_issue turns
 * it into a key and texts. In safe mode the planner works on a view without Brannock's own
 * endpoints, so a role using one is handled like a role whose device vanished.
 */
#include "watchdog/plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>

#include "platform/app_names.hpp"
#include "platform/device_names.hpp"
#include "mixer/text.hpp"
#include "platform/audio.hpp"
#include "routing/mod.hpp"
#include "routing/vmic_endpoints.hpp"

namespace bnk::watchdog {

namespace {
using audiosetup::RepairKind;
using audiosetup::RepairStep;
using doctor::PlannedIssue;

// Chooses the wording of a Rebind step. plan_role sets it and role_issue reads it; SafeMode starts
// out as Fallback and is swapped in at the end of plan_role when the device left behind is one of
// Brannock's own.
enum class Reason { Renamed, Reinstalled, Fallback, Restored, SafeMode };

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Names are compared lower-cased over all of Unicode, not ASCII alone.
std::string lower(std::string_view s) { return mixer::lower_text(s); }

// Skips "<digits>- " at position i; returns the new position.
std::size_t skip_duplicate_prefix(std::string_view s, std::size_t i) {
    std::size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // Needs at least one digit and the exact "- " after it, so "2- USB Audio" skips three
    // characters, while "2-USB" or "- USB" is left whole.
    if (j > i && s.substr(j).starts_with("- ")) return j + 2;
    return i;
}

bool is_render(const ScannedEndpoint& e) { return e.flow == "render"; }
// The speakers source counts as a render device too: that chain captures what an output device
// plays, so "input" is the one role matched against capture endpoints.
std::string_view role_flow(std::string_view role) { return role == "input" ? "capture" : "render"; }

bool own_speakers(std::string_view n) {
    // The loopback name shares the prefix and has to be ruled out, or it could be taken for the
    // speakers themselves.
    return n.starts_with("Brannock Speakers") && !n.starts_with("Brannock Speakers (Loopback)");
}
bool own_mic_capture(std::string_view n) {
    // "Brannock Microphone (Input)" is the render side that the mic chain plays into; other
    // applications record from the capture side, which this test accepts.
    return n.starts_with("Brannock Microphone") && !n.starts_with("Brannock Microphone (Input)");
}

// The full names are compared exactly in first_where, so an endpoint that merely begins with
// "CABLE Input" does not pass as this cable.
constexpr std::string_view kCableInput = "CABLE Input (VB-Audio Virtual Cable)";
constexpr std::string_view kCableOutput = "CABLE Output (VB-Audio Virtual Cable)";

// Scan order decides: the first endpoint whose name passes wins, and null means none did.
const ScannedEndpoint* first_where(const std::vector<const ScannedEndpoint*>& c, auto pred) {
    for (auto* e : c)
        if (pred(e->name)) return e;
    return nullptr;
}

// The fallback of the virtual mic output and the speakers source.
const ScannedEndpoint* fallback_target(std::string_view role, const std::string& c,
                                       const std::vector<const ScannedEndpoint*>& cand, bool safe) {
    const ScannedEndpoint* t = nullptr;
    auto exact = [](std::string_view want) { return [want](std::string_view n) { return n == want; }; };
    auto prefix = [](std::string_view want) { return [want](std::string_view n) { return n.starts_with(want); }; };
    if (role == "output") {
        if (!c.starts_with("Brannock Microphone (Input)") && !c.starts_with("CABLE Input")) return nullptr;
        // In safe mode only the cable qualifies; otherwise Brannock's own device is preferred and
        // the cable comes second.
        if (safe) t = first_where(cand, exact(kCableInput));
        else {
            t = first_where(cand, prefix("Brannock Microphone (Input)"));
            if (!t) t = first_where(cand, exact(kCableInput));
        }
    } else if (role == "speakersSource") {
        if (!own_speakers(c) && !c.starts_with("CABLE-A Input")) return nullptr;
        if (safe) t = first_where(cand, prefix("CABLE-A Input"));
        else {
            t = first_where(cand, own_speakers);
            if (!t) t = first_where(cand, prefix("CABLE-A Input"));
        }
    }
    // A target with the name already configured would be a rebind to itself, so it counts as no
    // fallback.
    if (!t || t->name == c) return nullptr;
    return t;
}

struct RoleStep {
    RepairStep step;
    // Read for Rebind steps only; for other kinds the default value has no meaning.
    Reason reason = Reason::Renamed;
    std::string from;  // rebind: the name the role used; missing / kept: the device
};

std::string quoted_or_not_set(const std::optional<std::string>& s) {
    return s ? fmt::format("\"{}\"", *s) : std::string("not set");
}

// `own_driver`: Brannock's devices are a kernel driver's, and VB-CABLE can stand in for
// them (Windows); elsewhere they are sound-server devices Brannock makes itself.
PlannedIssue role_issue(const RoleStep& r, bool own_driver) {
    const auto& s = r.step;
    const std::string who(role_display_name(s.role));
    // Key and texts start empty. A Remember step gets a key but no text, as it only updates the
    // stored binding and has nothing to tell the user.
    PlannedIssue p{s, {}, {}, {}};
    switch (s.kind) {
        case RepairKind::Rebind:
            // Keyed by role alone, so a second rebind of the same role carries the same key
            // whatever the devices are.
            p.key = "rebind:" + s.role;
            p.summary = fmt::format("Your {} \"{}\" is not present; \"{}\" looks like the same device.", who, r.from,
                                    s.endpoint.name);
            switch (r.reason) {
                case Reason::Renamed:
                    p.message = fmt::format("The sound system renamed your {} from \"{}\" to \"{}\"; Brannock "
                                            "followed it.",
                                            who, r.from, s.endpoint.name);
                    break;
                case Reason::Reinstalled:
                    p.message = fmt::format("The sound system re-created your {} (usually after a driver or sound "
                                            "server restart) as \"{}\"; Brannock switched to it.",
                                            who, s.endpoint.name);
                    break;
                case Reason::Fallback:
                    p.message = fmt::format(
                        "\"{}\" is gone, so your {} now uses \"{}\". Brannock switches back when it returns.", r.from, who,
                        s.endpoint.name);
                    break;
                case Reason::Restored:
                    p.message = fmt::format("\"{}\" is back, so your {} uses it again.", s.endpoint.name, who);
                    break;
                case Reason::SafeMode:
                    p.message = fmt::format(
                        "Anti-cheat safe mode: your {} uses \"{}\" instead of {} until safe mode ends.", who,
                        s.endpoint.name, own_driver ? "the Brannock driver" : "Brannock's own device");
                    break;
            }
            break;
        case RepairKind::Remember: p.key = "remember:" + s.role; break;
        case RepairKind::Missing:
            // The device name is part of the key, so the same role losing another device counts as
            // a new cause.
            p.key = "missing:" + s.role + ":" + r.from;
            p.message = s.role == "listen"
                            ? fmt::format("Your headphones \"{}\" are not plugged in. Brannock plays on another output "
                                          "until they are back (Audio setup).",
                                          platform::virtual_device_display_name(r.from))
                            : fmt::format("Your {} \"{}\" is not connected. Brannock picks it up again as soon as it "
                                          "returns.",
                                          who, r.from);
            p.summary = p.message;
            break;
        case RepairKind::SafeModeKept:
            p.key = "safeModeKept:" + s.role;
            // Without a kernel driver there is no VB-CABLE to suggest, so this text only explains
            // why the role stays where it is.
            if (!own_driver)
                p.message = fmt::format("Anti-cheat safe mode could not move your {} off \"{}\": there is no other "
                                        "device to take its place. It keeps working there: it is a sound-server device "
                                        "Brannock makes, not a driver.",
                                        s.role == "speakersSource" ? std::string("speakers chain") : who, r.from);
            else if (s.role == "speakersSource")
                p.message = fmt::format("Anti-cheat safe mode could not move your speakers chain off \"{}\": there is "
                                        "no VB-CABLE A and no other output device to capture. It keeps working on the "
                                        "Brannock driver.",
                                        r.from);
            else
                p.message = fmt::format("Anti-cheat safe mode could not move your {} off \"{}\" because VB-CABLE is not "
                                        "installed. It keeps working on the Brannock driver; install VB-CABLE (free) and "
                                        "safe mode switches to it.",
                                        who, r.from);
            p.summary = p.message;
            break;
        default: break;
    }
    return p;
}

// An identity with no id, adapter or container: identity_match can then compare nothing but the
// normalised name.
EndpointIdentity name_only(const std::string& n) { return EndpointIdentity{"", n, "", std::nullopt}; }

// Step B and C for one role.
std::optional<RoleStep> plan_role(const doctor::PlanInputs& in, const std::string& role, const std::string& c,
                                  const std::vector<const ScannedEndpoint*>& view) {
    // Only endpoints of the role's direction are candidates, so a microphone is never replaced by
    // an output with a similar name.
    std::vector<const ScannedEndpoint*> cand;
    for (auto* e : view)
        if (e->flow == role_flow(role)) cand.push_back(e);
    const DeviceBinding* b = nullptr;
    if (auto it = in.bindings.find(role); it != in.bindings.end()) b = &it->second;

    // `carry` is the device to return to later. It travels in the step's `preferred`, and passing
    // nullopt ends the wait for it.
    auto rebind = [&](const std::string& from, const ScannedEndpoint& to, std::optional<EndpointIdentity> carry,
                      Reason reason) {
        RoleStep r;
        r.step.kind = RepairKind::Rebind;
        r.step.role = role;
        r.step.endpoint = identity_of(to);
        r.step.preferred = std::move(carry);
        r.reason = reason;
        r.from = from;
        return r;
    };

    const ScannedEndpoint* cur = nullptr;
    // The configured value may be a name or an endpoint id, so both are tried.
    for (auto* e : cand)
        if (e->name == c || e->id == c) {
            cur = e;
            break;
        }
    std::optional<RoleStep> out;
    if (cur) {
        const auto ident = identity_of(*cur);
        // First sight of a working device with no binding yet: its id, adapter and container are
        // recorded now, while it is present, since they cannot be read once it is gone.
        if (!b) {
            RoleStep r;
            r.step.kind = RepairKind::Remember;
            r.step.role = role;
            r.step.binding = DeviceBinding{ident, std::nullopt};
            return r;
        }
        if (b->preferred)
            if (auto m = identity_match(*b->preferred, cand); m && m->endpoint->id != cur->id)
                return rebind(cur->name, *m->endpoint, std::nullopt, Reason::Restored);
        DeviceBinding n{ident, b->preferred};
        // No step when nothing changed; otherwise each pass would ask for the same binding to be
        // stored again.
        if (binding_equals(n, *b)) return std::nullopt;
        RoleStep r;
        r.step.kind = RepairKind::Remember;
        r.step.role = role;
        r.step.binding = std::move(n);
        return r;
    }
    // The stored identity is trusted only if it belongs to the configured name. After the user
    // picks another device, the old binding describes the previous one and would lead the match to
    // the wrong endpoint.
    const EndpointIdentity lost = (b && b->identity.name == c) ? b->identity : name_only(c);
    const std::optional<EndpointIdentity> preferred = b ? b->preferred : std::nullopt;
    if (auto m = identity_match(lost, cand))
        out = rebind(c, *m->endpoint, preferred, m->kind == MatchKind::SameId ? Reason::Renamed : Reason::Reinstalled);
    else if (const ScannedEndpoint* t = cand.empty() ? nullptr : fallback_target(role, c, cand, in.safeMode))
        out = rebind(c, *t, preferred ? preferred : std::optional<EndpointIdentity>(lost), Reason::Fallback);
    else {
        RoleStep r;
        r.step.kind = RepairKind::Missing;
        r.step.role = role;
        r.step.endpoint = name_only(c);
        r.from = c;
        out = r;
    }

    if (in.safeMode) {
        // Brannock's own endpoints were left out of the view, so Missing here can mean hidden
        // rather than absent. Such a role must not be reported as unplugged; it is either moved to
        // another device or kept where it is.
        if (out->step.kind == RepairKind::Missing && is_own_driver_endpoint_name(c)) {
            const ScannedEndpoint* target = nullptr;
            if (role == "speakersSource" && !view.empty()) {
                std::vector<std::string> names;
                for (auto* e : view)
                    if (is_render(*e)) names.push_back(e->name);
                // The output the speakers chain plays to is excluded, so the chain does not end up
                // capturing its own playback.
                std::optional<std::string> except;
                if (auto it = in.configured.find("speakersOutput"); it != in.configured.end() && it->second)
                    except = *it->second;
                if (auto pick = first_real_endpoint_name(names, except))
                    for (auto* e : view)
                        if (is_render(*e) && e->name == *pick) {
                            target = e;
                            break;
                        }
            }
            if (target) {
                // The first device stays the preferred one through a series of fallbacks, so the
                // role returns to the user's choice and not to an earlier substitute.
                out = rebind(c, *target, preferred ? preferred : std::optional<EndpointIdentity>(lost), Reason::Fallback);
            } else {
                // Turning Missing into SafeModeKept also keeps the role out of missing_roles in
                // plan_repairs, so a stopped chain on that device may still be restarted.
                out->step.kind = RepairKind::SafeModeKept;
            }
        }
        // Runs last so that it covers both fallbacks, the one from fallback_target and the real
        // output picked above.
        if (out->step.kind == RepairKind::Rebind && out->reason == Reason::Fallback && is_own_driver_endpoint_name(out->from))
            out->reason = Reason::SafeMode;
    }
    return out;
}

}  // namespace

// Drops the number Windows puts before a repeated device, at the start and after each opening
// bracket, then lower-cases. "2- Headset (3- USB Audio)" and "Headset (USB Audio)" both become
// "headset (usb audio)", so a device plugged into another port still compares equal.
std::string normalise_endpoint_name(std::string_view name) {
    const std::string_view s = trim(name);
    std::string out;
    std::size_t i = skip_duplicate_prefix(s, 0);
    while (i < s.size()) {
        out += s[i];
        if (s[i] == '(') {
            // The bracket is already copied; the index jumps past it and any number behind it, so
            // the shared step at the end of the loop must be skipped.
            i = skip_duplicate_prefix(s, i + 1);
            continue;
        }
        ++i;
    }
    return lower(out);
}

// Keeps the part before the first " (": "Microphone (USB Audio)" gives "microphone". A name
// without a bracket is used whole.
std::string base_device_name(std::string_view name) {
    const auto at = name.find(" (");
    return lower(trim(at == std::string_view::npos ? name : name.substr(0, at)));
}

// The doctor's test is reused so that both agree on which endpoints safe mode has to avoid.
bool is_own_driver_endpoint_name(std::string_view name) { return doctor::is_own_endpoint_name(name); }

// Returns the first name in list order that is neither Brannock's own, a virtual cable nor
// `except`, or nullopt if none is left. `except` is compared exactly, without normalising.
std::optional<std::string> first_real_endpoint_name(const std::vector<std::string>& names,
                                                    const std::optional<std::string>& except) {
    for (const auto& n : names) {
        if (platform::is_own_virtual_device(n) || is_own_driver_endpoint_name(n) || n.starts_with("CABLE") ||
            n.find("VB-Audio") != std::string::npos || (except && n == *except))
            continue;
        return n;
    }
    return std::nullopt;
}

// Exact comparison on purpose, unlike identity_match: a change in any one field, even in letter
// case, makes the stored binding out of date and leads to a Remember step.
bool identity_equals(const EndpointIdentity& a, const EndpointIdentity& b) {
    return a.name == b.name && a.id == b.id && a.adapter == b.adapter && a.container == b.container;
}

bool binding_equals(const DeviceBinding& a, const DeviceBinding& b) {
    if (!identity_equals(a.identity, b.identity)) return false;
    // Presence is compared first, so the last line dereferences both only when both hold a value.
    if (a.preferred.has_value() != b.preferred.has_value()) return false;
    return !a.preferred || identity_equals(*a.preferred, *b.preferred);
}

EndpointIdentity identity_of(const ScannedEndpoint& e) { return EndpointIdentity{e.id, e.name, e.adapter, e.container}; }

// Tries the strongest evidence first: same id, same normalised name, same adapter and container,
// then same adapter and base name. The kind tells plan_role whether to speak of a renamed or a
// re-created device. The returned pointer refers to the caller's scan, which must outlive it.
std::optional<Match> identity_match(const EndpointIdentity& id, const std::vector<const ScannedEndpoint*>& cand) {
    if (!id.id.empty())
        for (auto* e : cand)
            if (e->id == id.id) return Match{e, MatchKind::SameId};
    const std::string want = normalise_endpoint_name(id.name);
    for (auto* e : cand)
        if (normalise_endpoint_name(e->name) == want) return Match{e, MatchKind::Similar};
    const std::string a = normalise_endpoint_name(id.adapter);
    // The remaining tests rest on the adapter; without one, any two devices with no adapter name
    // would seem related.
    if (a.empty()) return std::nullopt;
    // Accepts a match only when it is unique. If two microphones on one adapter both fit, the
    // result is null, as picking one would be a guess.
    auto only = [&](auto pred) -> const ScannedEndpoint* {
        const ScannedEndpoint* found = nullptr;
        for (auto* e : cand)
            if (pred(*e)) {
                if (found) return nullptr;
                found = e;
            }
        return found;
    };
    // The name is not compared here, so a device whose name changed entirely is still found,
    // provided it is the single candidate with that container and adapter.
    if (id.container && !cand.empty())
        if (auto* e = only([&](const ScannedEndpoint& e) {
                return e.container && *e.container == *id.container && normalise_endpoint_name(e.adapter) == a;
            }))
            return Match{e, MatchKind::Similar};
    const std::string base = base_device_name(id.name);
    if (auto* e = only([&](const ScannedEndpoint& e) {
            return normalise_endpoint_name(e.adapter) == a && base_device_name(e.name) == base;
        }))
        return Match{e, MatchKind::Similar};
    return std::nullopt;
}

// An unknown role comes back as given. That result points into the caller's text, so it must not
// outlive it; role_issue copies it at once.
std::string_view role_display_name(std::string_view role) {
    if (role == "input") return "microphone";
    if (role == "output") return "virtual mic output";
    if (role == "monitor") return "monitor output";
    if (role == "speakersSource") return "speakers source";
    if (role == "speakersOutput") return "speakers output";
    if (role == "listen") return "headphones";
    return role;
}

std::vector<PlannedIssue> plan_repairs(const doctor::PlanInputs& in) {
    std::vector<PlannedIssue> out;
    // The view holds pointers into in.endpoints, and so do the targets and matches below; the
    // inputs must stay unchanged until the plan is built.
    std::vector<const ScannedEndpoint*> view;
    for (const auto& e : in.endpoints)
        if (!in.safeMode || !is_own_driver_endpoint_name(e.name)) view.push_back(&e);

    std::set<std::string> missing_roles;
    std::optional<std::string> mic_render;       // the virtual mic output's render name after this pass
    std::optional<std::string> speakers_source;  // and the speakers source's
    for (auto role_sv : doctor::kRoles) {
        const std::string role(role_sv);
        auto it = in.configured.find(role);
        // A role that is absent or has no device set is not watched, so it yields neither a step
        // nor a missing role.
        if (it == in.configured.end() || !it->second) continue;
        auto r = plan_role(in, role, *it->second, view);
        // The name the role will have once the step is carried out. Routes are planned against it,
        // so applications follow the virtual mic in the same pass instead of one pass later.
        const auto after = (r && r->step.kind == RepairKind::Rebind) ? r->step.endpoint.name : *it->second;
        if (role == "output") mic_render = after;
        if (role == "speakersSource") speakers_source = after;
        if (!r) continue;
        if (r->step.kind == RepairKind::Missing) missing_roles.insert(role);
        out.push_back(role_issue(*r, in.ownDriver));
    }

    // The system default microphone the user chose to keep.
    if (const auto& kept = in.systemDefaults.chosen) {
        std::vector<const ScannedEndpoint*> capture;
        for (auto* e : view)
            if (!is_render(*e)) capture.push_back(e);
        std::string target = kept->target;
        // The kept microphone is hidden in safe mode; treating it as "brannock" lets the cable's
        // output stand in for it below.
        if (in.safeMode && is_own_driver_endpoint_name(kept->name)) target = "brannock";
        const ScannedEndpoint* found = nullptr;
        // The id is tried first; only if it is gone does the search go on by target or by
        // normalised name.
        for (auto* e : capture)
            if (e->id == kept->id) {
                found = e;
                break;
            }
        const ScannedEndpoint* t = found;
        if (!t && target == "brannock") {
            if (in.safeMode) t = first_where(capture, [](std::string_view n) { return n == kCableOutput; });
            else {
                t = first_where(capture, own_mic_capture);
                if (!t) t = first_where(capture, [](std::string_view n) { return n == kCableOutput; });
            }
        } else if (!t) {
            const std::string want = normalise_endpoint_name(kept->name);
            t = first_where(capture, [&](std::string_view n) { return normalise_endpoint_name(n) == want; });
        }
        // With nothing to set, the default is left alone and the user is told. The chosen name is
        // in the key, so another choice is a separate cause.
        if (!t) {
            RepairStep s;
            s.kind = RepairKind::ChosenMicMissing;
            s.endpoint = name_only(kept->name);
            const std::string msg = fmt::format(
                "The default microphone you chose, \"{}\", is not present, so the system's default was left alone.",
                kept->name);
            out.push_back({s, "chosenMicMissing:" + kept->name, msg, msg});
        } else {
            // Stands for a role with no default. The array holds pointers, so this has to be a
            // named object that lives as long as the array does.
            const std::optional<defaultmic::Endpoint> none;
            const auto& dm = in.defaultMic;
            const std::array<std::pair<platform::Role, const std::optional<defaultmic::Endpoint>*>, 3> roles = {{
                {platform::Role::Console, dm ? &dm->console : &none},
                {platform::Role::Multimedia, dm ? &dm->multimedia : &none},
                {platform::Role::Communications, dm ? &dm->communications : &none},
            }};
            RepairStep s;
            s.kind = RepairKind::DefaultMic;
            s.endpoint = identity_of(*t);
            // Only the roles that differ are listed, and a role with no default counts as
            // different. If Console already uses the target and the other two do not, the step
            // names Multimedia and Communications; if all three match, no issue is made.
            for (const auto& [role, cur] : roles)
                if (!*cur || (*cur)->id != t->id) s.roles.push_back(role);
            if (!s.roles.empty()) {
                std::optional<std::string> previous;
                // The text names one earlier device: the Console default, or else the
                // Communications one. Its id is shown when no capture endpoint in the view has it.
                const auto* from = dm && dm->console ? &*dm->console : dm && dm->communications ? &*dm->communications
                                                                                                : nullptr;
                if (from) {
                    previous = from->id;
                    for (auto* e : capture)
                        if (e->id == from->id) previous = e->name;
                }
                PlannedIssue p{s, "defaultMic",
                               fmt::format("The system's default microphone is {} instead of \"{}\".",
                                           quoted_or_not_set(previous), t->name),
                               previous ? fmt::format("The system changed your default microphone to \"{}\"; Brannock "
                                                      "switched it back to \"{}\".",
                                                      *previous, t->name)
                                        : fmt::format("The system lost your default microphone; Brannock set it back "
                                                      "to \"{}\".",
                                                      t->name)};
                out.push_back(std::move(p));
            }
        }
    }

    // Applications routed to the virtual microphones: target key to capture endpoint.
    std::map<std::string, const ScannedEndpoint*> targets;
    // Built from the view, so in safe mode no application is routed to one of Brannock's own
    // microphones.
    std::vector<routing::Endpoint> renders, captures;
    std::vector<std::string> capture_names;
    for (auto* e : view) {
        (is_render(*e) ? renders : captures).push_back({e->id, e->name});
        if (!is_render(*e)) capture_names.push_back(e->name);
    }
    auto capture_by = [&](auto pred) -> const ScannedEndpoint* {
        for (auto* e : view)
            if (!is_render(*e) && pred(*e)) return e;
        return nullptr;
    };
    // mic_render is the name after this pass. If the virtual mic output has just moved to the
    // cable, "brannock" leads to the capture side paired with the cable.
    if (mic_render)
        if (auto paired = routing::paired_capture_name(*mic_render, capture_names))
            if (auto* e = capture_by([&](const ScannedEndpoint& x) { return x.name == *paired; }))
                targets["brannock"] = e;
    // Runs after the pairing above, so an entry with the same target key replaces it.
    for (const auto& v : routing::build_virtual_mic_list(renders, captures, mic_render, speakers_source))
        if (v.endpoint)
            if (auto* e = capture_by([&](const ScannedEndpoint& x) { return x.name == v.endpoint->name; }))
                targets[v.target] = e;
    for (const auto& r : in.routes) {
        auto t = targets.find(r.target);
        // Skips routes whose target has no endpoint now and applications that already record from
        // it. No current endpoint means the application is on the system default, which counts as
        // a lost setting.
        if (t == targets.end() || (r.current && *r.current == t->second->id)) continue;
        const ScannedEndpoint* capture = t->second;
        RepairStep s;
        s.kind = RepairKind::Route;
        s.endpoint = identity_of(*capture);
        s.endpoint_id = capture->id;
        s.pid = r.pid;
        const std::string app = r.label.empty() ? platform::app_label_from_exe(r.exe) : r.label;
        std::string seen = "the system default microphone";
        if (r.current) {
            // The id is shown unless a name is found. The full list is searched, not the view, so
            // a device hidden by safe mode is still shown by name.
            seen = fmt::format("\"{}\"", *r.current);
            for (const auto& e : in.endpoints)
                if (!is_render(e) && e.id == *r.current) seen = fmt::format("\"{}\"", e.name);
        }
        // The process id is in the key, so two running copies of one program are separate causes,
        // and so is the program after a restart under a new id.
        out.push_back({s, fmt::format("route:{}:{}", r.exe, r.pid),
                       fmt::format("{} no longer records from \"{}\".", app, capture->name),
                       fmt::format("{} had lost its microphone setting; it records from \"{}\" again.", app,
                                   capture->name),
                       fmt::format("{} does not keep its microphone setting: Brannock set it to \"{}\", and it "
                                   "records from {} instead. Brannock leaves it there; choose its microphone again on "
                                   "the Routing page.",
                                   app, capture->name, seen)});
    }

    // Chains that stopped.
    auto restart = [&](const doctor::ChainCheckResult& c, audiosetup::RepairChain chain, const char* a, const char* b) {
        // A chain is restarted only if it is wanted, stopped and allowed to restart, and neither
        // of its devices was found missing above; with a device absent, the Missing notice already
        // covers it.
        if (!c.wanted || c.running || !c.may_restart || missing_roles.contains(a) || missing_roles.contains(b)) return;
        const bool mic = chain == audiosetup::RepairChain::Mic;
        const std::string word = mic ? "mic chain" : "speakers chain";
        RepairStep s;
        s.kind = RepairKind::Restart;
        s.chain = chain;
        out.push_back({s, mic ? "restart:Mic" : "restart:Speakers",
                       fmt::format("Your {} has stopped{}.", word, c.error ? " (" + *c.error + ")" : std::string()),
                       c.error ? fmt::format("Your {} stopped ({}); Brannock restarted it.", word, *c.error)
                               : fmt::format("Your {} had stopped; Brannock restarted it.", word)});
    };
    restart(in.mic, audiosetup::RepairChain::Mic, "input", "output");
    restart(in.speakers, audiosetup::RepairChain::Speakers, "speakersSource", "speakersOutput");

    // The virtual microphone itself, over the full list.
    const bool has_vmic = std::any_of(in.endpoints.begin(), in.endpoints.end(), [](const ScannedEndpoint& e) {
        // Either virtual device will do. in.endpoints is used because the view lacks Brannock's
        // own device in safe mode, which would make it look missing.
        return is_render(e) && (e.name.starts_with("Brannock Microphone (Input)") || e.name.starts_with("CABLE Input"));
    });
    if (!has_vmic) {
        RepairStep s;
        s.kind = RepairKind::VirtualMicMissing;
        const std::string msg =
            "Brannock's virtual microphone is missing (the sound server has no Brannock null sink; starting Brannock "
            "again creates it), so other apps cannot hear your processed mic.";
        out.push_back({s, "virtualMicMissing", msg, msg});
    }
    return out;
}

}  // namespace bnk::watchdog
