// A stand-in desktop file manager for tests: it owns the name
// org.freedesktop.FileManager1 on a bus the test gives it (a private
// dbus-daemon of the test's own) and records the URIs of each ShowItems
// call, answering it as a file manager does. The bus is served on a thread
// of its own until the object goes.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::cue::testing {

class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address) {
    std::atomic<int> state{0};  // 1 serving, -1 failed
    thread_ = std::thread([this, address, &state] { serve(address, state); });
    while (state.load() == 0) std::this_thread::yield();
    ok_ = state.load() == 1;
  }
  ~FakeFileManager() {
    stop_.store(true);
    if (context_ != nullptr) g_main_context_wakeup(context_);
    thread_.join();
    if (context_ != nullptr) g_main_context_unref(context_);
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  bool ok() const { return ok_; }
  // The URIs of every ShowItems call so far, one list per call.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowItems'><arg type='as' name='URIs' direction='in'/>"
      "<arg type='s' name='StartupId' direction='in'/></method>"
      "</interface></node>";

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeFileManager*>(data);
    if (g_strcmp0(method, "ShowItems") == 0) {
      std::vector<std::string> uris;
      GVariant* list = g_variant_get_child_value(params, 0);
      for (gsize i = 0; i < g_variant_n_children(list); ++i) {
        const char* uri = nullptr;
        g_variant_get_child(list, i, "&s", &uri);
        uris.emplace_back(uri);
      }
      g_variant_unref(list);
      std::lock_guard l(self->mu_);
      self->calls_.push_back(std::move(uris));
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(const std::string& address, std::atomic<int>& state) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    guint object = 0;
    bool owned = false;
    if (bus != nullptr && info != nullptr) {
      static const GDBusInterfaceVTable vtable = {&FakeFileManager::call, nullptr, nullptr, {}};
      object = g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
      // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 is the primary owner.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        owned = answer == 1;
        g_variant_unref(r);
      }
    }
    state.store(object != 0 && owned ? 1 : -1);
    while (object != 0 && owned && !stop_.load()) g_main_context_iteration(context_, TRUE);
    if (object != 0) g_dbus_connection_unregister_object(bus, object);
    if (info != nullptr) g_dbus_node_info_unref(info);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace kivo::cue::testing
