#pragma once
// A stand-in for OBS's WebSocket server (obs-websocket v5) on 127.0.0.1: greets with a
// Hello (with or without an authentication challenge), checks the Identify, answers
// requests through a script, pushes events and closes with chosen codes.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bnk::test {

class FakeObs {
public:
    struct Options {
        std::optional<std::string> password;  // asks for authentication when set
        bool sayHello = true;
        std::string version = "5.4.2";
        std::string salt = "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=";
        std::string challenge = "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY=";
        // Closes with this code right after the Identify instead of answering it.
        std::optional<std::uint16_t> closeOnIdentify;
        // Answers the first message with an Identified instead of a Hello.
        bool wrongGreeting = false;
        // Takes the connection but never answers its WebSocket handshake.
        bool answerHandshake = true;
        // Reads the Identify and never answers it.
        bool answerIdentify = true;
        // Right after each Identified, one text message of this many bytes (0: none).
        std::size_t messageAfterIdentified = 0;
        // Listens on this port of 127.0.0.1 (0: a free one). Read at construction.
        std::uint16_t port = 0;
    };
    // The answer to a request: nothing holds it until `answer` is called.
    struct Answer {
        bool result = true;
        std::optional<std::string> comment;
        nlohmann::json responseData;
    };
    using Script = std::function<std::optional<Answer>(const std::string& type, const nlohmann::json& data)>;

    FakeObs();
    explicit FakeObs(Options options);
    ~FakeObs();
    FakeObs(const FakeObs&) = delete;
    FakeObs& operator=(const FakeObs&) = delete;

    std::uint16_t port() const;
    void set_script(Script script);
    void set_options(Options options);
    // Queued for the current connection; sent by the server thread.
    void event(const std::string& type, nlohmann::json data);
    void answer(const std::string& requestId, Answer a);
    void close(std::uint16_t code);

    // Every message the client sent (parsed), across connections.
    std::vector<nlohmann::json> received() const;
    // The requests (op 6) received, as {requestType, requestId, requestData}.
    std::vector<nlohmann::json> requests() const;
    int connections() const;
    // Connections whose WebSocket handshake request came in and is left unanswered.
    int unanswered() const;
    int identified() const;
    // How each connection the client ended went: the code of its close frame (1005 for
    // one without a code), or 1006 when the socket just closed.
    std::vector<int> client_closes() const;
    // Waits (real time) until `pred` holds.
    bool wait(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace bnk::test
