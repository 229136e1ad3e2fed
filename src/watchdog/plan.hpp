#pragma once
// The watchdog's repair plan: the audio set-up as the machine shows it now, compared with
// what the user chose, turned into ordered steps with their keys and texts. Pure: it reads
// its input and changes nothing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audiosetup/repair.hpp"
#include "doctor/pass.hpp"

namespace bnk::watchdog {

using audiosetup::DeviceBinding;
using audiosetup::EndpointIdentity;
using doctor::ScannedEndpoint;

enum class MatchKind { SameId, Similar };
struct Match {
    const ScannedEndpoint* endpoint = nullptr;
    MatchKind kind = MatchKind::Similar;
};

// Trimmed, lower-cased, without the "2- " prefix a second device of the same name gets
// (at the start and after every "(").
std::string normalise_endpoint_name(std::string_view name);
// The part before the first " (", trimmed and lower-cased.
std::string base_device_name(std::string_view name);
bool is_own_driver_endpoint_name(std::string_view name);
std::optional<std::string> first_real_endpoint_name(const std::vector<std::string>& names,
                                                    const std::optional<std::string>& except);

bool identity_equals(const EndpointIdentity& a, const EndpointIdentity& b);
bool binding_equals(const DeviceBinding& a, const DeviceBinding& b);
EndpointIdentity identity_of(const ScannedEndpoint& e);
// By id, then normalised name, then container and adapter, then adapter and base name;
// two equally good candidates match nothing.
std::optional<Match> identity_match(const EndpointIdentity& id, const std::vector<const ScannedEndpoint*>& candidates);

// The display name of a role ("microphone", "virtual mic output", ...).
std::string_view role_display_name(std::string_view role);

// The plan for one pass.
std::vector<doctor::PlannedIssue> plan_repairs(const doctor::PlanInputs& in);

}  // namespace bnk::watchdog
