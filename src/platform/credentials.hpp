#pragma once
// Named secrets (the language-model key, the OBS password, a light bridge's key) in the
// desktop's credential store: the Secret Service of the session through libsecret on
// linux, memory on sim. Every secret is stored under the program's service name with
// its own name as the account, so the uninstall clean-up finds them all.
//
// When the store cannot be reached (no session bus, no keyring, a locked keyring the
// user does not unlock) a write keeps the secret in memory for this run and answers
// the "kept for this run only" error; nothing then reaches a file. Secrets are never
// logged: the texts here name secrets, never their values.
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::platform {

// The attribute value that names this program on every stored secret.
inline constexpr std::string_view kCredentialService = "Brannock";

// The secrets' names.
namespace secret_name {
inline constexpr std::string_view kLanguageModel = "anthropic";
inline constexpr std::string_view kObs = "obs-websocket";
inline constexpr std::string_view kHue = "lights.hue";
}  // namespace secret_name

struct CredentialError {
    // The store itself could not be reached; otherwise it answered with a failure.
    bool unavailable = false;
    std::string message;
};

template <class T>
using CredentialResult = std::expected<T, CredentialError>;

// What a store offers: the Secret Service, the sim machine's memory.
class CredentialBackend {
public:
    virtual ~CredentialBackend() = default;
    // The secret stored under `name`; none when there is none.
    virtual CredentialResult<std::optional<std::string>> read(std::string_view name) = 0;
    // Stores `secret` under `name`, replacing an earlier one.
    virtual CredentialResult<void> write(std::string_view name, std::string_view secret) = 0;
    // Removes the secret; a missing one counts as removed.
    virtual CredentialResult<void> remove(std::string_view name) = 0;
    // The names of every secret of this program in the store.
    virtual CredentialResult<std::vector<std::string>> names() = 0;
    // The store's name as pages show it.
    virtual std::string store_name() const = 0;
};

// The facility the modules use: a backend with the run-only fallback on top.
class Credentials {
public:
    explicit Credentials(std::shared_ptr<CredentialBackend> backend);
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    // The secret, none when it is not stored (also when the store cannot be reached and
    // this run kept none). A secret kept for this run comes first.
    CredentialResult<std::optional<std::string>> read(std::string_view name);
    // Stores the secret. When the store cannot be reached, the secret is kept in memory
    // for this run and the answer is the unavailable error whose text says so.
    CredentialResult<void> write(std::string_view name, std::string_view secret);
    // Removes the secret from the store and from this run; a missing one counts as
    // removed.
    CredentialResult<void> remove(std::string_view name);
    // Every name of this program's secrets that the store holds, then those kept only
    // for this run.
    CredentialResult<std::vector<std::string>> names();
    // Whether the secret is held only for this run.
    bool kept_for_run(std::string_view name);
    // "the system keyring" on linux; what pages name the store with.
    std::string store_name() const;

    CredentialBackend& backend() { return *backend_; }

private:
    std::shared_ptr<CredentialBackend> backend_;
    std::mutex m_;
    std::map<std::string, std::string, std::less<>> run_only_;
};

// The error a write answers when the store cannot be reached: the store's reason and
// that the secret is kept for this run only.
std::string run_only_text(std::string_view reason);

// Overwrites a secret's bytes before its memory is given back.
void wipe_secret(std::string& secret);

// A secret name is non-empty printable ASCII without spaces, at most 64 characters.
bool valid_secret_name(std::string_view name);

// The libsecret backend on the session's Secret Service.
std::shared_ptr<CredentialBackend> secret_service_backend();

// The sim machine's store: memory, scriptable to be unreachable or to fail.
class SimCredentialBackend final : public CredentialBackend {
public:
    CredentialResult<std::optional<std::string>> read(std::string_view name) override;
    CredentialResult<void> write(std::string_view name, std::string_view secret) override;
    CredentialResult<void> remove(std::string_view name) override;
    CredentialResult<std::vector<std::string>> names() override;
    std::string store_name() const override;

    // Scripting: the store cannot be reached (with this reason), or answers every
    // read, write or removal with this failure; none undoes it.
    void set_unavailable(std::optional<std::string> reason);
    void set_read_error(std::optional<std::string> text);
    void set_write_error(std::optional<std::string> text);
    void set_remove_error(std::optional<std::string> text);
    // What the store holds, as a look from outside the program would see it.
    std::optional<std::string> stored(std::string_view name) const;
    int writes() const;

private:
    mutable std::mutex m_;
    std::map<std::string, std::string, std::less<>> secrets_;
    std::optional<std::string> unavailable_, read_error_, write_error_, remove_error_;
    int writes_ = 0;
};

class Platform;
// The sim machine's store behind the platform's credentials; null for other kinds.
SimCredentialBackend* sim_credentials(Platform& platform);

}  // namespace bnk::platform
