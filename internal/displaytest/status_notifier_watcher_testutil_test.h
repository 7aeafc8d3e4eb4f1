// A stand-in for a desktop panel's StatusNotifierWatcher on a test's own
// bus connection: it owns the watcher's well-known name and records the
// items that register with it, as a panel learns of tray icons.
//
// Not thread-safe: the registrations arrive on the main context of the
// thread that owns the connection, which the test iterates, and are read
// there.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace kivo::displaytest {

struct StatusNotifierWatcher {
  // The names of the items that registered, in order.
  std::vector<std::string> registered;
  guint reg = 0;
  GDBusNodeInfo* node = nullptr;

  // Serves the watcher on `c` and asks for its name; false when the bus
  // did not answer the request.
  bool Serve(GDBusConnection* c) {
    node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierWatcher'><method name='RegisterStatusNotifierItem'>"
        "<arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* p,
            GDBusMethodInvocation* inv, gpointer d) {
          const char* s = nullptr;
          g_variant_get(p, "(&s)", &s);
          static_cast<StatusNotifierWatcher*>(d)->registered.emplace_back(s);
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr, nullptr, {}};
    reg = g_dbus_connection_register_object(c, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                            nullptr);
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r == nullptr) return false;
    g_variant_unref(r);
    return true;
  }
  // Gives the name back and stops serving, as a panel that quits.
  void Leave(GDBusConnection* c) {
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "ReleaseName", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
    g_dbus_connection_unregister_object(c, reg);
    g_dbus_node_info_unref(node);
  }
};

}  // namespace kivo::displaytest
