// The session's Secret Service (GNOME Keyring, KeePassXC, KWallet's bridge) through
// libsecret. Only the service API is used: libsecret's file backend would write the
// secrets to a file of its own, and an unreachable service must keep them in memory.
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/credentials.hpp"

namespace bnk::platform {

namespace {

// SECRET_SCHEMA_NONE makes the schema name part of every match, so an item is found only if its
// schema name and attributes both agree. Changing the name or an attribute key would hide the
// items already stored. The null entry ends the attribute list.
const SecretSchema kSchema = {
    "com.moravel.Brannock",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Frees the GError on every return path. GLib wants the pointer null when a call starts, so each
// owner here serves a single call.
struct ErrorOwner {
    GError* e = nullptr;
    ~ErrorOwner() {
        if (e) g_error_free(e);
    }
};

// What the service's failure means for the caller: a store that cannot be reached
// (no bus, no service, no keyring, locked and not unlocked, prompt dismissed) or one
// that answered with a failure.
CredentialError classify(const GError* e, std::string_view doing) {
    // A null error ends in the last branch: "the keyring cannot be reached (unknown error)", with
    // unavailable true.
    std::string text = e && e->message ? e->message : "unknown error";
    bool unavailable = true;
    if (e && e->domain == SECRET_ERROR) {
        switch (e->code) {
            case SECRET_ERROR_IS_LOCKED:
                text = "the keyring is locked (" + text + ")";
                break;
            case SECRET_ERROR_NO_SUCH_OBJECT:
                text = "the keyring has no collection to keep secrets in (" + text + ")";
                break;
            default:
                // Any other libsecret code means that the service was reached and the operation
                // itself failed.
                unavailable = false;
        }
    } else if (e && e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) {
        text = "the keyring was not unlocked";
    } else if (e && e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_ACCESS_DENIED) {
        // A refusal is an answer too, so it does not count as an unreachable store.
        unavailable = false;
    } else if (e && e->domain == G_DBUS_ERROR &&
               (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER)) {
        text = "no keyring (Secret Service) runs in this session";
    } else if (e && e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_UNKNOWN_OBJECT) {
        // No default collection: none was ever made, or making or unlocking it was refused.
        text = "the keyring has no unlocked collection to keep secrets in (" + text + ")";
    } else {
        text = "the keyring cannot be reached (" + text + ")";
    }
    // Only failures that were answered name the operation: with `doing` "store the secret" the
    // text becomes "the keyring could not store the secret: ...". The unavailable texts already
    // read as whole sentences.
    if (!unavailable) text = "the keyring could not " + std::string(doing) + ": " + text;
    return CredentialError{unavailable, text};
}

// A session bus to reach: without one GIO would try to launch a bus of its own.
std::optional<std::string> missing_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Any non-empty address is taken as it is; whether a bus answers there shows only when
    // ServiceHandle::open() connects.
    if (address && *address) return std::nullopt;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat st{};
        const std::string socket = std::string(runtime) + "/bus";
        // The socket in the runtime directory is the bus that GIO tries when no address is set.
        // Only its presence is checked here, not that something listens on it.
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
    }
    return std::string("no session bus answers, so no keyring (Secret Service) can be reached");
}

// Owns one reference to the service proxy. It can be moved but not copied, so the reference is
// dropped exactly once.
class ServiceHandle {
public:
    ~ServiceHandle() {
        if (service_) g_object_unref(service_);
    }
    SecretService* get() const { return service_; }
    static CredentialResult<ServiceHandle> open() {
        if (auto why = missing_bus()) return std::unexpected(CredentialError{true, *why});
        ErrorOwner err;
        // A fresh connection each time: a keyring started or unlocked after the
        // program is then found.
        SecretService* s = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                                    nullptr, &err.e);
        if (!s) {
            auto e = classify(err.e, "be opened");
            // A service that cannot be opened counts as unavailable whatever the cause: access
            // denied, which classify() reports as answered, is overruled here, though its "could
            // not be opened" text stays.
            e.unavailable = true;
            return std::unexpected(e);
        }
        ServiceHandle h;
        h.service_ = s;
        return h;
    }
    ServiceHandle() = default;
    // The source is emptied, since its destructor still runs after open() has moved the handle
    // into its result.
    ServiceHandle(ServiceHandle&& o) noexcept : service_(o.service_) { o.service_ = nullptr; }
    ServiceHandle& operator=(ServiceHandle&&) = delete;

private:
    SecretService* service_ = nullptr;
};

// The attribute table that selects items. The views are first copied into strings because the C
// call needs terminated text.
struct Attributes {
    GHashTable* table;
    explicit Attributes(std::string_view name) {
        const std::string service(kCredentialService), account(name);
        // An empty name leaves the account out, so the table matches every item of this service;
        // names() relies on that.
        table = account.empty() ? secret_attributes_build(&kSchema, "service", service.c_str(), nullptr)
                                : secret_attributes_build(&kSchema, "service", service.c_str(), "account",
                                                          account.c_str(), nullptr);
    }
    ~Attributes() { g_hash_table_unref(table); }
};

// Keeps no state between calls: each operation opens its own connection, blocks until the service
// answers and releases everything on return.
class SecretServiceBackend final : public CredentialBackend {
public:
    CredentialResult<std::optional<std::string>> read(std::string_view name) override {
        auto s = ServiceHandle::open();
        if (!s) return std::unexpected(s.error());
        Attributes attrs(name);
        ErrorOwner err;
        SecretValue* value = secret_service_lookup_sync(s->get(), &kSchema, attrs.table, nullptr, &err.e);
        // The error is looked at first, because a null value alone also stands for "no such
        // secret", which is a success with an empty optional.
        if (err.e) return std::unexpected(classify(err.e, "read the secret"));
        if (!value) return std::optional<std::string>();
        // A secret that is not text counts as none.
        const char* text = secret_value_get_text(value);
        std::optional<std::string> out;
        // The text belongs to `value`, so it is copied before the unref below.
        if (text) out = std::string(text);
        secret_value_unref(value);
        return out;
    }

    CredentialResult<void> write(std::string_view name, std::string_view secret) override {
        // Checked before the service is contacted. With an explicit length, GLib also rejects
        // embedded zero bytes, so what is stored comes back whole through the zero-terminated text
        // in read().
        if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
            return std::unexpected(CredentialError{false, "the secret is not valid text"});
        auto s = ServiceHandle::open();
        if (!s) return std::unexpected(s.error());
        Attributes attrs(name);
        const std::string label = std::string(kCredentialService) + ": " + std::string(name);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        ErrorOwner err;
        // An item with the same attributes in the default collection is updated, so writing a name
        // twice leaves one item holding the later secret.
        const gboolean ok = secret_service_store_sync(s->get(), &kSchema, attrs.table, SECRET_COLLECTION_DEFAULT,
                                                      label.c_str(), value, nullptr, &err.e);
        // Released before the result is tested, so that success and failure both free it.
        secret_value_unref(value);
        if (!ok) return std::unexpected(classify(err.e, "store the secret"));
        return {};
    }

    CredentialResult<void> remove(std::string_view name) override {
        auto s = ServiceHandle::open();
        if (!s) return std::unexpected(s.error());
        Attributes attrs(name);
        ErrorOwner err;
        // False without an error: there was nothing to remove.
        (void)secret_service_clear_sync(s->get(), &kSchema, attrs.table, nullptr, &err.e);
        if (err.e) return std::unexpected(classify(err.e, "remove the secret"));
        return {};
    }

    CredentialResult<std::vector<std::string>> names() override {
        auto s = ServiceHandle::open();
        if (!s) return std::unexpected(s.error());
        Attributes attrs("");
        ErrorOwner err;
        // SECRET_SEARCH_ALL is needed to get more than the first match. Neither unlocking nor
        // loading of secrets is requested, as only the attributes are read.
        GList* items = secret_service_search_sync(s->get(), &kSchema, attrs.table, SECRET_SEARCH_ALL, nullptr,
                                                  &err.e);
        if (err.e) return std::unexpected(classify(err.e, "list the secrets"));
        std::vector<std::string> out;
        for (GList* l = items; l; l = l->next) {
            GHashTable* a = secret_item_get_attributes(SECRET_ITEM(l->data));
            if (!a) continue;
            if (auto* account = static_cast<const char*>(g_hash_table_lookup(a, "account"))) {
                std::string n(account);
                // The same account can turn up in more than one collection: "a", "b", "a" gives
                // "a", "b", in the order found.
                if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(std::move(n));
            }
            g_hash_table_unref(a);
        }
        // Drops the list and the reference held on each item; an empty result is a null list,
        // which is fine here.
        g_list_free_full(items, g_object_unref);
        return out;
    }

    std::string store_name() const override { return "the system keyring"; }
};

}  // namespace

// Creating the backend contacts nothing; a missing bus or keyring is reported by the first
// operation instead.
std::shared_ptr<CredentialBackend> secret_service_backend() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace bnk::platform
