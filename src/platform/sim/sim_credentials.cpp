/*
 * Keeps secrets in memory behind the credential backend interface and lets a test script its
 * failures. Reading, writing, removing and listing first check for an unavailable store, then for
 * their own scripted error, and only then touch the secrets, so a failed call changes nothing.
 * Scripting a failure leaves the stored secrets in place, and setting it to none lifts it. One
 * mutex guards secrets, failures and the write count.
 */
#include "platform/credentials.hpp"
#include "platform/platform.hpp"

namespace bnk::platform {

CredentialResult<std::optional<std::string>> SimCredentialBackend::read(std::string_view name) {
    std::lock_guard g(m_);
    // True marks the store as unavailable, false an error of this operation; with both scripted,
    // unavailable wins.
    if (unavailable_) return std::unexpected(CredentialError{true, *unavailable_});
    if (read_error_) return std::unexpected(CredentialError{false, *read_error_});
    if (auto it = secrets_.find(name); it != secrets_.end()) return std::optional<std::string>(it->second);
    // A missing name is a success without a value, which callers can tell from an error.
    return std::optional<std::string>();
}

CredentialResult<void> SimCredentialBackend::write(std::string_view name, std::string_view secret) {
    std::lock_guard g(m_);
    if (unavailable_) return std::unexpected(CredentialError{true, *unavailable_});
    if (write_error_) return std::unexpected(CredentialError{false, *write_error_});
    auto it = secrets_.find(name);
    if (it == secrets_.end()) it = secrets_.emplace(std::string(name), std::string()).first;
    // Wiped before the assignment, because a longer secret can make the string take a new buffer
    // and release the old one as it was.
    wipe_secret(it->second);
    it->second.assign(secret);
    // Refused writes returned earlier and are not counted; writing the same secret again is.
    ++writes_;
    return {};
}

CredentialResult<void> SimCredentialBackend::remove(std::string_view name) {
    std::lock_guard g(m_);
    if (unavailable_) return std::unexpected(CredentialError{true, *unavailable_});
    if (remove_error_) return std::unexpected(CredentialError{false, *remove_error_});
    // Removing a name that is not stored succeeds.
    if (auto it = secrets_.find(name); it != secrets_.end()) {
        wipe_secret(it->second);
        secrets_.erase(it);
    }
    return {};
}

CredentialResult<std::vector<std::string>> SimCredentialBackend::names() {
    std::lock_guard g(m_);
    if (unavailable_) return std::unexpected(CredentialError{true, *unavailable_});
    if (read_error_) return std::unexpected(CredentialError{false, *read_error_});
    std::vector<std::string> out;
    for (const auto& [name, secret] : secrets_) out.push_back(name);
    return out;
}

std::string SimCredentialBackend::store_name() const { return "the system keyring"; }

void SimCredentialBackend::set_unavailable(std::optional<std::string> reason) {
    std::lock_guard g(m_);
    unavailable_ = std::move(reason);
}
void SimCredentialBackend::set_read_error(std::optional<std::string> text) {
    std::lock_guard g(m_);
    read_error_ = std::move(text);
}
void SimCredentialBackend::set_write_error(std::optional<std::string> text) {
    std::lock_guard g(m_);
    write_error_ = std::move(text);
}
void SimCredentialBackend::set_remove_error(std::optional<std::string> text) {
    std::lock_guard g(m_);
    remove_error_ = std::move(text);
}

// Ignores the scripted failures, so a test can see what is stored even while read() fails.
std::optional<std::string> SimCredentialBackend::stored(std::string_view name) const {
    std::lock_guard g(m_);
    if (auto it = secrets_.find(name); it != secrets_.end()) return it->second;
    return std::nullopt;
}

int SimCredentialBackend::writes() const {
    std::lock_guard g(m_);
    return writes_;
}

// Null for a platform of another kind or with another backend type. The backend still belongs to
// the platform, so the pointer must not outlive it.
SimCredentialBackend* sim_credentials(Platform& platform) {
    if (platform.kind() != Kind::Sim) return nullptr;
    return dynamic_cast<SimCredentialBackend*>(&platform.credentials().backend());
}

}  // namespace bnk::platform
