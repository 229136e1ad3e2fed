#pragma once
// The language-model client: the request body, one blocking call to the Messages API,
// and its answer as text and token counts or one sentence for the user. Holds no state.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "result.hpp"

namespace bnk::producer {

// Where and how the client talks; the defaults are the service's own.
struct LlmEndpoint {
    // Scheme and host; HTTPS, or plain HTTP only to a loopback address.
    std::string base = "https://api.anthropic.com";
    std::string version = "2023-06-01";
    // The models of the slow loop and of typed requests and calibration summaries.
    std::string slow_model = "claude-sonnet-5";
    std::string typed_model = "claude-fable-5-1";
    // The model that gets the beta header and the fallbacks member, and that header's value.
    std::string fallback_model = "claude-fable-5-1";
    std::string beta = "server-side-fallback-2026-07-01";
    std::chrono::milliseconds timeout{90000};
};

inline constexpr const char* kSlowModel = "claude-sonnet-5";
inline constexpr const char* kFastModel = "claude-fable-5-1";

struct LlmRequest {
    std::string system;
    std::string user;
    std::optional<nlohmann::json> outputSchema;
    std::string model;
    std::string effort = "low";
    std::uint32_t maxTokens = 1024;
};

struct LlmReply {
    std::string text;
    std::string model;
    std::string stopReason;
    std::uint64_t inputTokens = 0;
    std::uint64_t outputTokens = 0;
    std::uint64_t cacheReadInputTokens = 0;
    std::uint64_t cacheCreationInputTokens = 0;
};

// The body as a generic value (members in name order when written).
nlohmann::json build_llm_request(const LlmRequest& r, const LlmEndpoint& ep = {});
// The answer of a finished exchange: its status and body text.
Result<LlmReply> read_llm_answer(long status, std::string_view body);
// Whether the base may be used: HTTPS, or HTTP to 127.0.0.0/8, [::1] or localhost.
Status check_llm_base(std::string_view base);
// One blocking call, at most the endpoint's time-out. The key is sent only as the
// "x-api-key" header and never logged.
Result<LlmReply> call_llm_messages(const std::string& key, const LlmRequest& r, const LlmEndpoint& ep = {});

}  // namespace bnk::producer
