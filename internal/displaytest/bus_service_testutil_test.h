// A D-Bus service of a test's own on a bus the test gives it (a private
// dbus-daemon, SessionBus): it owns a well-known name, serves the
// interfaces of an introspection document at an object path and hands
// every method call to the test's handler. The bus is served on a thread
// of its own until the object goes, so the test can wait on the program
// under test meanwhile; the handler runs on that thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/displaytest/bus_connect_testutil_test.h"

namespace kivo::displaytest {

class BusService {
 public:
  // One method call as GDBus delivers it; the handler answers it through
  // `invocation`.
  struct Call {
    BusService& service;
    GDBusConnection* connection;
    const char* sender;
    const char* path;
    const char* method;
    GVariant* params;
    GDBusMethodInvocation* invocation;
  };
  using Handler = std::function<void(const Call&)>;

  // Serves the first interface of `xml` at `path` under `name`.
  BusService(std::string address, std::string name, std::string path, std::string xml, Handler handler)
      : address_(std::move(address)),
        name_(std::move(name)),
        path_(std::move(path)),
        xml_(std::move(xml)),
        handler_(std::move(handler)) {
    std::atomic<int> state{0};  // 1 serving, -1 failed
    thread_ = std::thread([this, &state] { Serve(state); });
    while (state.load() == 0) std::this_thread::yield();
    ok_ = state.load() == 1;
  }
  ~BusService() {
    stop_.store(true);
    if (context_ != nullptr) g_main_context_wakeup(context_);
    thread_.join();
    if (context_ != nullptr) g_main_context_unref(context_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // The name is owned and the object registered.
  bool ok() const { return ok_; }

  // Serves interface `index` of the document at `path` too, until the
  // object goes; from a handler only (the serving thread's own).
  bool Export(GDBusConnection* connection, const std::string& path, int index) {
    const guint id = g_dbus_connection_register_object(connection, path.c_str(), info_->interfaces[index], &kVtable,
                                                       this, nullptr, nullptr);
    if (id != 0) objects_.push_back(id);
    return id != 0;
  }

 private:
  static void Dispatch(GDBusConnection* connection, const gchar* sender, const gchar* path, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<BusService*>(data);
    self->handler_(Call{*self, connection, sender, path, method, params, invocation});
  }
  static constexpr GDBusInterfaceVTable kVtable = {&BusService::Dispatch, nullptr, nullptr, {}};

  void Serve(std::atomic<int>& state) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = ConnectToBus(address_);
    info_ = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
    bool owned = false;
    if (bus != nullptr && info_ != nullptr && Export(bus, path_, 0)) {
      // DBUS_NAME_FLAG_DO_NOT_QUEUE; 1 is the primary owner.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        owned = answer == 1;
        g_variant_unref(r);
      }
    }
    state.store(owned ? 1 : -1);
    while (owned && !stop_.load()) g_main_context_iteration(context_, TRUE);
    for (guint id : objects_) g_dbus_connection_unregister_object(bus, id);
    if (info_ != nullptr) g_dbus_node_info_unref(info_);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(context_);
  }

  const std::string address_, name_, path_, xml_;
  const Handler handler_;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  // The serving thread's own.
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> objects_;
};

}  // namespace kivo::displaytest
