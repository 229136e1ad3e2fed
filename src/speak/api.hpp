#pragma once
// Type-to-speak in the control APIs and automation: "speaking" in the status, "speak" in
// the state, the "speak." actions, and the speak target automation runs.
namespace bnk::speak {

// Publishes them over the published speak host (each answers 503 without one).
void publish_api_parts();

}  // namespace bnk::speak
