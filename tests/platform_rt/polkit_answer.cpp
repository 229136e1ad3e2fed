// A stand-in for the system's authorization service on a private system bus, for the
// real-time tests: RealtimeKit asks it whether a caller may have real-time scheduling,
// and it answers as a desktop's default policy does for the user at the screen
// ("--grant") or as a locked-down system does (anything else); "--delay-ms N" answers late.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Claims the authorization service's well-known name on the system bus and gives
// CheckAuthorization one fixed verdict, chosen on the command line. main reads the arguments,
// registers the object, takes the name, and then runs the loop that delivers calls to on_call.
// Each check prints an "asked:" line before its reply leaves, now or through a timer. KitBus polls
// this output: it waits for "ready" and counts the "asked:" lines.
constexpr const char* kXml =
    "<node><interface name='org.freedesktop.PolicyKit1.Authority'>"
    "<method name='CheckAuthorization'>"
    "<arg type='(sa{sv})' name='subject' direction='in'/><arg type='s' name='action_id' direction='in'/>"
    "<arg type='a{ss}' name='details' direction='in'/><arg type='u' name='flags' direction='in'/>"
    "<arg type='s' name='cancellation_id' direction='in'/><arg type='(bba{ss})' name='result' direction='out'/>"
    "</method></interface></node>";

bool g_grant = false;
guint g_delay_ms = 0;

// Runs either directly or as a timer callback; the return value makes the timer fire once and
// means nothing to the direct call.
gboolean answer(gpointer data) {
    auto* call = static_cast<GDBusMethodInvocation*>(data);
    // The outer parentheses are the reply's tuple and the inner ones its single struct; nullptr
    // makes an empty details dictionary.
    g_dbus_method_invocation_return_value(call, g_variant_new("((bba{ss}))", g_grant, FALSE, nullptr));
    return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
             GDBusMethodInvocation* call, gpointer) {
    if (std::strcmp(method, "CheckAuthorization") != 0) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    const char* action = nullptr;
    // Child 1 is action_id, after the subject. "&s" borrows the text from params, so it is used
    // here and not in the delayed answer.
    g_variant_get_child(params, 1, "&s", &action);
    std::printf("asked: %s\n", action ? action : "");
    std::fflush(stdout);
    // A timer, not a sleep, leaves the loop free to take other calls during the delay.
    if (g_delay_ms > 0) g_timeout_add(g_delay_ms, answer, call);
    else answer(call);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--grant") == 0) g_grant = true;
        if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) g_delay_ms = static_cast<guint>(std::atoi(argv[++i]));
    }
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
        std::fprintf(stderr, "no system bus: %s\n", err ? err->message : "?");
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    if (!g_dbus_connection_register_object(bus, "/org/freedesktop/PolicyKit1/Authority", node->interfaces[0], &vtable,
                                           nullptr, nullptr, &err)) {
        std::fprintf(stderr, "could not register: %s\n", err ? err->message : "?");
        return 1;
    }
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.PolicyKit1", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
    // Stays 0 when the call fails, so one test covers both a failed call and a name already owned.
    guint reply = 0;
    if (r) g_variant_get(r, "(u)", &reply);
    if (reply != 1) {
        std::fprintf(stderr, "could not own the name: %s\n", err ? err->message : "taken");
        return 1;
    }
    g_variant_unref(r);
    std::printf("ready\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
