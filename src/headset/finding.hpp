#pragma once
// The doctor's finding: one piece of advice with a severity, its explanation, a fix in
// words and, where one exists, an action the front-end offers as a button. Built here
// first because headset detection writes its advice in this form; the sound check
// takes the same record over.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::json {
class Writer;
}

namespace bnk::headset {

// A suggested fix the front-end can run.
struct FixAction {
    std::string kind;
    std::string label;
    std::optional<std::string> flow;
    std::optional<std::string> endpointId;
    std::optional<std::uint32_t> value;
    std::optional<std::string> target;
    bool operator==(const FixAction&) const = default;
};

struct Finding {
    std::string id;
    std::string severity;  // "high", "medium", "low", "ok" (other words rank with "ok")
    std::string title;
    std::string detail;
    std::string fix;
    std::optional<FixAction> action;
    bool operator==(const Finding&) const = default;
};

// "high" 0, "medium" 1, "low" 2, any other word 3.
int severity_rank(std::string_view severity);

// {"kind","label","flow","endpointId","value","target"}, absent values null.
void write_fix_action(json::Writer& w, const std::optional<FixAction>& a);
// {"id","severity","title","detail","fix","action"}.
void write_finding(json::Writer& w, const Finding& f);
// The key "findings" and the list, into the object being written.
void serialize_findings(json::Writer& w, const std::vector<Finding>& findings);

}  // namespace bnk::headset
