// A stand-in desktop file manager for tests: it owns the name
// org.freedesktop.FileManager1 on a bus the test gives it (a private
// dbus-daemon of the test's own) and records the URIs of each ShowItems
// call, answering it as a file manager does. The bus is served on a thread
// of its own until the object goes.
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/displaytest/bus_service_testutil_test.h"

namespace kivo::cue::testing {

class FakeFileManager {
 public:
  explicit FakeFileManager(const std::string& address)
      : service_(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kXml,
                 [this](const displaytest::BusService::Call& c) { Answer(c); }) {}

  bool ok() const { return service_.ok(); }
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

  void Answer(const displaytest::BusService::Call& c) {
    if (g_strcmp0(c.method, "ShowItems") == 0) {
      std::vector<std::string> uris;
      GVariant* list = g_variant_get_child_value(c.params, 0);
      for (gsize i = 0; i < g_variant_n_children(list); ++i) {
        const char* uri = nullptr;
        g_variant_get_child(list, i, "&s", &uri);
        uris.emplace_back(uri);
      }
      g_variant_unref(list);
      std::lock_guard l(mu_);
      calls_.push_back(std::move(uris));
    }
    g_dbus_method_invocation_return_value(c.invocation, nullptr);
  }

  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
  // Last: it is served until it goes, before what its calls record.
  displaytest::BusService service_;
};

}  // namespace kivo::cue::testing
