#pragma once
// Where the assistant's material comes from: importing a file, capturing an
// application, measuring the voice from the replay buffer or a fresh read-aloud take
// (each a job on "bnk-assistant"), and deleting a reference.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "assistant/mod.hpp"

namespace bnk::assistant {

Result<AssistantState> reference_import_action(AssistantShared& a, std::string_view path,
                                               std::optional<std::string> name);
Result<AssistantState> reference_capture_action(AssistantShared& a, std::string_view app, float seconds,
                                                std::optional<std::string> name);
Result<AssistantState> reference_measure_action(AssistantShared& a, bool from_replay, std::optional<float> seconds);
Result<AssistantState> reference_delete_action(AssistantShared& a, std::string_view name);
// Raises the job cancel request and answers with the state (no event).
AssistantState reference_cancel_action(AssistantShared& a);

// ---- the jobs' steps ----
void report_job_progress(AssistantShared& a, float fraction, std::string message);
Status store_reference_profile(AssistantShared& a, std::string name, std::string kind, std::string source,
                               Analysis analysis);
Status store_voice_take(AssistantShared& a, std::string source, std::span<const float> samples);
void finish_assistant_job(AssistantShared& a, std::optional<std::string> error);

// The default name of an imported file: its stem, or "Reference".
std::string import_default_name(std::string_view path);
// The application text without its trailing ".exe"s.
std::string capture_base_name(std::string_view app);

}  // namespace bnk::assistant
