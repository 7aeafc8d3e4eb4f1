/*
 * Sends messages to the desktop's notification server over D-Bus and turns clicks on them back
 * into message ids. Create opens a private connection and subscribes to two signals; if no
 * connection can be made the bus pointer stays null, and Supported and Deliver then refuse at
 * once. Deliver asks the server what it can show, sends Notify, and records the returned id in a
 * map. The signal handlers read and shrink that map on the main context's thread, so a mutex
 * guards it against Deliver on other threads.
 */
#include "app/desktop/internal/notifications/bus_deliverer.h"

#include <gio/gio.h>

#include <map>

namespace kivo::notifications {
namespace {

// One string serves as both the server's bus name and the interface name of its methods and
// signals.
constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

// One call's bound: the context's deadline when sooner than 25 s.
int TimeoutMs(const runtime::Context& ctx) {
  int ms = 25000;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().Now()).count();
    // With 3 s left the call gets 3000 ms, and with 60 s left it gets 25000. A deadline already
    // past gives 1 and not a negative number, because GDBus reads -1 as its own default timeout.
    ms = static_cast<int>(std::clamp<int64_t>(left, 1, ms));
  }
  return ms;
}

// Takes ownership of the error: the message is copied out before the free, so callers must not
// touch the pointer afterwards. Null is accepted.
std::string TakeError(GError* e) {
  std::string s = e != nullptr ? e->message : "unknown error";
  if (e != nullptr) g_error_free(e);
  return s;
}

}  // namespace

// Works in one pass over the input, so the "&" of an inserted entity is not escaped a second time:
// "<b>" becomes "&lt;b&gt;". Quotes and other bytes, UTF-8 included, are copied as they are.
std::string EscapeBodyMarkup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

struct BusDeliverer::Impl {
  GDBusConnection* bus = nullptr;
  guint action_sub = 0, closed_sub = 0;
  // Set before the signals are subscribed and not changed later, so Action reads it without the
  // lock. It may be empty.
  std::function<void(const std::string&)> on_click;
  base::Mutex mu;
  // The server's notification ids of shown messages -> the messages' ids.
  std::map<guint32, std::string> shown GUARDED_BY(mu);

  static void Action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     gpointer data) {
    auto* self = static_cast<Impl*>(data);
    guint32 id = 0;
    const char* action = nullptr;
    // "&s" borrows the string from params, so action is not freed and is valid only as long as
    // params is.
    g_variant_get(params, "(u&s)", &id, &action);
    if (g_strcmp0(action, "default") != 0) return;
    std::string message_id;
    {
      base::MutexLock l(self->mu);
      auto it = self->shown.find(id);
      // An id that is not in the map belongs to another program's notification, or to one already
      // closed or dropped at the limit.
      if (it == self->shown.end()) return;
      message_id = it->second;
    }
    // Called after the lock is released, on a copy of the id, so a callback that calls Deliver
    // does not deadlock on mu. The entry stays in the map until the server reports the
    // notification closed.
    if (self->on_click) self->on_click(message_id);
  }

  static void Closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     gpointer data) {
    auto* self = static_cast<Impl*>(data);
    guint32 id = 0, reason = 0;
    // The reason is unpacked only because the format must match the whole tuple. Erasing an id
    // that is not in the map does nothing.
    g_variant_get(params, "(uu)", &id, &reason);
    base::MutexLock l(self->mu);
    self->shown.erase(id);
  }
};

std::shared_ptr<BusDeliverer> BusDeliverer::Create(std::function<void(const std::string& id)> on_click) {
  auto impl = std::make_unique<Impl>();
  impl->on_click = std::move(on_click);
  // A connection of our own: the process's shared one ends the process
  // when the bus goes away.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (address != nullptr) {
    impl->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  if (impl->bus != nullptr) {
    // The handlers get a raw pointer to Impl. Moving the unique_ptr into the deliverer below does
    // not move the object, so that pointer stays good until the destructor.
    impl->action_sub = g_dbus_connection_signal_subscribe(impl->bus, nullptr, kName, "ActionInvoked", kPath, nullptr,
                                                          G_DBUS_SIGNAL_FLAGS_NONE, &Impl::Action, impl.get(), nullptr);
    impl->closed_sub = g_dbus_connection_signal_subscribe(impl->bus, nullptr, kName, "NotificationClosed", kPath,
                                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::Closed, impl.get(),
                                                          nullptr);
  }
  return std::shared_ptr<BusDeliverer>(new BusDeliverer(std::move(impl)));
}

BusDeliverer::BusDeliverer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Unsubscribes first, while impl_ still exists, since both handlers hold its raw pointer; impl_
// itself is freed after this body.
BusDeliverer::~BusDeliverer() {
  if (impl_->bus == nullptr) return;
  g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->action_sub);
  g_dbus_connection_signal_unsubscribe(impl_->bus, impl_->closed_sub);
  g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
  g_object_unref(impl_->bus);
}

bool BusDeliverer::Supported() {
  if (impl_->bus == nullptr) return false;
  // A server running now, or one the bus starts on the first call.
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    GVariant* r = g_dbus_connection_call_sync(
        impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        g_strcmp0(method, "NameHasOwner") == 0 ? g_variant_new("(s)", kName) : nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A failed query is passed over, so the second one still gets its chance. With 5 s for each,
    // the caller can be blocked for about 10 s.
    if (r == nullptr) continue;
    bool found = false;
    // NameHasOwner answers "(b)" and ListActivatableNames answers "(as)", so the reply's type
    // tells which one this is.
    if (g_variant_is_of_type(r, G_VARIANT_TYPE("(b)"))) {
      gboolean b = FALSE;
      g_variant_get(r, "(b)", &b);
      found = b;
    } else {
      GVariant* names = g_variant_get_child_value(r, 0);
      for (gsize i = 0; i < g_variant_n_children(names) && !found; ++i) {
        const char* n = nullptr;
        g_variant_get_child(names, i, "&s", &n);
        found = g_strcmp0(n, kName) == 0;
      }
      g_variant_unref(names);
    }
    g_variant_unref(r);
    if (found) return true;
  }
  return false;
}

base::Status BusDeliverer::Deliver(const runtime::Context& ctx, const Message& m) {
  if (impl_->bus == nullptr) return base::Fail(kErrUnsupported);
  if (auto e = ctx.Err()) return base::Fail(*e);
  bool markup = false;
  GError* err = nullptr;
  // Asked anew for each message, so a server that was replaced in between is judged by its own
  // capabilities. This call and Notify each take their own bound: without a deadline the two
  // together can last 50 s.
  GVariant* caps = g_dbus_connection_call_sync(impl_->bus, kName, kPath, kName, "GetCapabilities", nullptr,
                                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, TimeoutMs(ctx), nullptr,
                                               &err);
  if (caps == nullptr) return base::Fail(base::Error::New("notification: " + TakeError(err)));
  {
    GVariant* list = g_variant_get_child_value(caps, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      const char* c = nullptr;
      g_variant_get_child(list, i, "&s", &c);
      if (g_strcmp0(c, "body-markup") == 0) markup = true;
    }
    g_variant_unref(list);
    g_variant_unref(caps);
  }
  std::string body = m.subtitle.empty() ? m.body : m.subtitle + "\n" + m.body;
  // Escaping comes after the join, so the subtitle is covered too. The title is sent unescaped, as
  // the summary.
  if (markup) body = EscapeBodyMarkup(body);
  GVariantBuilder actions, hints;
  // Actions are a flat list of key and label pairs; this is the one pair "default" with an empty
  // label.
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "");
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The installed desktop entry's name (app.kivoria.desktop.desktop), by
  // which the notification server shows the program's name and icon.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.kivoria.desktop"));
  if (m.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  if (!m.group.empty()) g_variant_builder_add(&hints, "{sv}", "x-kivo-group", g_variant_new_string(m.group.c_str()));
  // Passing the builders to g_variant_new ends them, so they need no clearing. The 0 replaces no
  // earlier notification, and -1 leaves the display time to the server.
  GVariant* r = g_dbus_connection_call_sync(
      impl_->bus, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Kivo", 0u, "", m.title.c_str(), body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, TimeoutMs(ctx), nullptr, &err);
  if (r == nullptr) return base::Fail(base::Error::New("notification: " + TakeError(err)));
  guint32 id = 0;
  g_variant_get(r, "(u)", &id);
  g_variant_unref(r);
  // Locked only now, so a slow server does not hold up the signal handlers during the calls.
  base::MutexLock l(impl_->mu);
  // At the limit the whole map is emptied, and clicks on the notifications shown before that are
  // then ignored.
  if (impl_->shown.size() >= kMapLimit) impl_->shown.clear();
  impl_->shown[id] = m.id;
  return base::Ok();
}

}  // namespace kivo::notifications
