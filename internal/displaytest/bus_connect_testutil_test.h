// A test's own connection to a private bus (SessionBus): the client side
// a stand-in panel, portal or notification server speaks from.
#pragma once

#include <gio/gio.h>

#include <string>

namespace kivo::displaytest {

// A message-bus connection to the bus at `address`, authenticated and
// registered (it has a unique name); null when the bus did not answer.
// The caller closes and unrefs it.
inline GDBusConnection* ConnectToBus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

}  // namespace kivo::displaytest
