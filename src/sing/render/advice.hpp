#pragma once
// The producer's advice for a song: one language-model request that may move sixteen
// named knobs of the automatic vocal and space settings, each checked against the same
// rules as the producer's live changes, and a short explanation for the singer.
#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "producer/llm.hpp"
#include "result.hpp"
#include "sing/render/presets.hpp"
#include "sing/render/shape.hpp"

namespace bnk::sing::render {

struct RenderKnob {
    std::string_view id;           // the path the model uses
    std::string_view param;        // the chain parameter that carries its rules
    std::string_view description;  // for the model and the report
};
extern const std::array<RenderKnob, 16> RENDER_KNOBS;

// The vocal settings field of one of the eleven vocal knobs (exact id), else null.
float* vocal_knob(VocalSettings& s, std::string_view id);

struct AdviceContext {
    std::string style;  // the preset's label
    std::string note;   // as saved
    std::optional<float> tempo;
    SpaceSettings space;
    std::optional<VoiceAnalysis> analysis;
    VocalSettings vocal;
};

struct AdviceChange {
    std::string path;
    nlohmann::json value;
};

struct AdviceReply {
    std::vector<AdviceChange> changes;
    std::string explanation;
};

struct AppliedChange {
    std::string knob;
    std::string description;
    nlohmann::json before;
    nlohmann::json after;
};

struct AppliedAdvice {
    VocalSettings vocal;
    SpaceSettings space;
    std::vector<AppliedChange> applied;
    std::vector<std::string> refused;
};

inline constexpr const char* kAdviceModel = "claude-fable-5-1";
inline constexpr std::size_t kNoteChars = 400;

// What is sent: the system text, the user message, the answer's schema.
std::string advice_system_text();
std::string advice_user_message(const AdviceContext& c);
nlohmann::json advice_schema();
// The answer's text as a reply, or why it cannot be read.
Result<AdviceReply> read_advice_reply(std::string_view text);

Result<AdviceReply> ask_render_advice(const std::string& key, const AdviceContext& c,
                                      const producer::LlmEndpoint& endpoint, const std::string& model = kAdviceModel);

AppliedAdvice apply_render_advice(const VocalSettings& vocal, const SpaceSettings& space,
                                  const std::vector<AdviceChange>& changes);

// Where the render's requests go unless an advisor is given its own endpoint: the
// producer's (set at start-up), else the service's.
void set_render_llm_endpoint(producer::LlmEndpoint endpoint);
producer::LlmEndpoint render_llm_endpoint();

// The AI producer of one render: made only when the user has a key, which it holds.
class RenderAdvisor {
public:
    explicit RenderAdvisor(std::string key);
    RenderAdvisor(std::string key, producer::LlmEndpoint endpoint, std::string model = kAdviceModel);
    Result<AdviceReply> ask(const AdviceContext& c) const;

private:
    std::string key_;
    producer::LlmEndpoint endpoint_;
    std::string model_;
};

}  // namespace bnk::sing::render
