#pragma once
// One call of the front-end: the command name, the calling window, the arguments and
// the reply through which the call is answered exactly once.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::shell {

// The outcome delivered to whoever made the call: on success the JSON text of the
// result, on failure the JSON text of the error (a JSON string).
struct Outcome {
    bool ok = false;
    std::string json;
};

class Reply {
public:
    using Sink = std::function<void(Outcome)>;

    Reply() = default;
    Reply(std::string command, Sink sink);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // A reply dropped unanswered answers with an error, so the caller never hangs.
    ~Reply();

    // Success with the JSON text of the result. Returns false when already answered.
    bool resolve_json(std::string json_text);
    bool resolve(const nlohmann::json& value);
    // Failure with the user's sentence (sent as a JSON string).
    bool reject(std::string_view message);
    bool answered() const;

private:
    void abandon();
    struct State;
    std::shared_ptr<State> state_;
};

// Access-control entries the shell resolved for the call (which window and origin
// may call what); passed on untouched.
struct Access {
    std::string origin;
    bool local = true;
};

class InvokeRequest {
public:
    InvokeRequest();
    // A call whose payload is a JSON value (as a rule an object of named arguments).
    InvokeRequest(std::string command, std::string window, nlohmann::json args, Reply reply);
    // A call whose payload is raw bytes.
    InvokeRequest(std::string command, std::string window, std::vector<std::uint8_t> bytes, Reply reply);
    InvokeRequest(InvokeRequest&&) noexcept;
    InvokeRequest& operator=(InvokeRequest&&) noexcept;
    ~InvokeRequest();

    std::string command;
    std::string window;
    Reply reply;
    Access access;

    bool is_bytes() const { return is_bytes_; }
    // The JSON payload (null for a bytes payload).
    const nlohmann::json& args() const;
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::unique_ptr<nlohmann::json> args_;
    std::vector<std::uint8_t> bytes_;
    bool is_bytes_ = false;
};

}  // namespace bnk::shell
