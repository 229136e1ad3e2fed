/*
 * Layers an in-memory fallback over a credential backend. A write that finds the store unreachable
 * parks the secret in run_only_, a read looks there before asking the backend, and a later
 * successful write or a removal wipes the parked copy. Failures other than unavailable go back to
 * the caller. m_ guards run_only_ alone, and backend calls are made without holding it.
 */
#include "platform/credentials.hpp"

#include <algorithm>
#include <cstring>

namespace bnk::platform {

// Trailing dots, blanks and newlines go first, so "No keyring.\n" gives "No keyring. The secret is
// kept...". An empty reason leaves just the fixed sentence.
std::string run_only_text(std::string_view reason) {
    std::string out(reason);
    while (!out.empty() && (out.back() == '.' || out.back() == ' ' || out.back() == '\n')) out.pop_back();
    if (!out.empty()) out += ". ";
    out += "The secret is kept for this run only and will be asked for again after a restart.";
    return out;
}

void wipe_secret(std::string& secret) {
    // A volatile walk, so the stores are not dropped as dead.
    volatile char* p = secret.data();
    for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
    secret.clear();
}

bool valid_secret_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they miss the
    // first bound, as large ones the second.
    return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

namespace {
CredentialError bad_name(std::string_view name) {
    return {false, "\"" + std::string(name.substr(0, 64)) + "\" is not a secret name"};
}
}  // namespace

Credentials::Credentials(std::shared_ptr<CredentialBackend> backend) : backend_(std::move(backend)) {}

Credentials::~Credentials() {
    for (auto& [name, secret] : run_only_) wipe_secret(secret);
}

CredentialResult<std::optional<std::string>> Credentials::read(std::string_view name) {
    if (!valid_secret_name(name)) return std::unexpected(bad_name(name));
    {
        std::lock_guard g(m_);
        if (auto it = run_only_.find(name); it != run_only_.end()) return std::optional<std::string>(it->second);
    }
    auto r = backend_->read(name);
    // An unreachable store holds nothing this run can use.
    if (!r && r.error().unavailable) return std::optional<std::string>();
    return r;
}

CredentialResult<void> Credentials::write(std::string_view name, std::string_view secret) {
    if (!valid_secret_name(name)) return std::unexpected(bad_name(name));
    auto r = backend_->write(name, secret);
    std::lock_guard g(m_);
    auto it = run_only_.find(name);
    if (r) {
        // The parked copy has to go now, because read() prefers it and would hide the newer value
        // in the store.
        if (it != run_only_.end()) {
            wipe_secret(it->second);
            run_only_.erase(it);
        }
        return {};
    }
    if (!r.error().unavailable) return r;
    if (it == run_only_.end()) it = run_only_.emplace(std::string(name), std::string()).first;
    // The old bytes are zeroed before the assignment, which could otherwise move to a new buffer
    // or leave the tail of a longer secret behind.
    wipe_secret(it->second);
    it->second.assign(secret);
    return std::unexpected(CredentialError{true, run_only_text(r.error().message)});
}

CredentialResult<void> Credentials::remove(std::string_view name) {
    if (!valid_secret_name(name)) return std::unexpected(bad_name(name));
    {
        std::lock_guard g(m_);
        if (auto it = run_only_.find(name); it != run_only_.end()) {
            wipe_secret(it->second);
            run_only_.erase(it);
        }
    }
    // An unreachable store stays an error even when the run's own copy is gone: it may
    // still hold a secret from an earlier run.
    return backend_->remove(name);
}

CredentialResult<std::vector<std::string>> Credentials::names() {
    auto r = backend_->names();
    std::vector<std::string> out;
    if (r) out = std::move(*r);
    else if (!r.error().unavailable) return r;
    std::lock_guard g(m_);
    // A name can be in both places, when a stored secret was rewritten while the store was
    // unreachable, so it is listed once.
    for (const auto& [name, secret] : run_only_)
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    return out;
}

bool Credentials::kept_for_run(std::string_view name) {
    std::lock_guard g(m_);
    return run_only_.contains(name);
}

std::string Credentials::store_name() const { return backend_->store_name(); }

}  // namespace bnk::platform
