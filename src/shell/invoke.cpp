/*
 * Carries a call's payload to its handler and a single outcome back to the caller. Both answer
 * paths, resolve_json and reject, first claim the atomic `answered` flag, then hand an Outcome to
 * the sink on the calling thread. A Reply destroyed or overwritten while unanswered rejects
 * through the same path.
 */
#include "shell/invoke.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "json/writer.hpp"

namespace bnk::shell {

struct Reply::State {
    std::string command;
    Sink sink;
    std::atomic<bool> answered{false};
};

Reply::Reply(std::string command, Sink sink)
    : state_(std::make_shared<State>()) {
    state_->command = std::move(command);
    state_->sink = std::move(sink);
}

Reply::Reply(Reply&&) noexcept = default;

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        // The call held so far loses its Reply here, so it must be answered before its state is
        // replaced.
        abandon();
        state_ = std::move(other.state_);
    }
    return *this;
}

Reply::~Reply() { abandon(); }

void Reply::abandon() {
    // A default or moved-from Reply has no state and stays silent; only the current holder
    // answers.
    if (state_ && !state_->answered.load()) {
        log::warn("brannock_lib::shell", "shell: command {} ended without an answer",
                  bnk::json::excerpt(state_->command));
        reject("Command " + bnk::json::excerpt(state_->command) + " ended without an answer");
    }
}

bool Reply::resolve_json(std::string json_text) {
    // exchange lets just one of two racing answers through. The flag is set before the sink runs,
    // and is set even when the sink is empty.
    if (!state_ || state_->answered.exchange(true)) return false;
    if (state_->sink) state_->sink(Outcome{true, std::move(json_text)});
    return true;
}

bool Reply::resolve(const nlohmann::json& value) { return resolve_json(json::dump(value, json::Layout::Compact)); }

bool Reply::reject(std::string_view message) {
    if (!state_ || state_->answered.exchange(true)) return false;
    std::string text;
    json::append_quoted(text, message);
    if (state_->sink) state_->sink(Outcome{false, std::move(text)});
    return true;
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

InvokeRequest::InvokeRequest() : args_(std::make_unique<nlohmann::json>()) {}

InvokeRequest::InvokeRequest(std::string command_, std::string window_, nlohmann::json args, Reply reply_)
    : command(std::move(command_)),
      window(std::move(window_)),
      reply(std::move(reply_)),
      args_(std::make_unique<nlohmann::json>(std::move(args))) {}

InvokeRequest::InvokeRequest(std::string command_, std::string window_, std::vector<std::uint8_t> bytes,
                             Reply reply_)
    : command(std::move(command_)),
      window(std::move(window_)),
      reply(std::move(reply_)),
      args_(std::make_unique<nlohmann::json>()),
      bytes_(std::move(bytes)),
      is_bytes_(true) {}

// Defaulted here, where nlohmann::json is a complete type, as the unique_ptr needs in order to
// delete it.
InvokeRequest::InvokeRequest(InvokeRequest&&) noexcept = default;
InvokeRequest& InvokeRequest::operator=(InvokeRequest&&) noexcept = default;
InvokeRequest::~InvokeRequest() = default;

const nlohmann::json& InvokeRequest::args() const {
    static const nlohmann::json null_value;
    // args_ is null once the request has been moved from; a JSON null is returned then.
    return args_ ? *args_ : null_value;
}

}  // namespace bnk::shell
