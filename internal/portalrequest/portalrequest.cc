#include "internal/portalrequest/portalrequest.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kivo::portalrequest {
namespace {

constexpr const char* kRequestIface = "org.freedesktop.portal.Request";
constexpr const char* kRequestPrefix = "/org/freedesktop/portal/desktop/request/";

int Millis(std::chrono::milliseconds d) { return static_cast<int>(std::clamp<int64_t>(d.count(), 1, INT32_MAX)); }

// The wait's state, written by the Response handler on the wait's own
// context.
struct Wait {
  std::string path;
  VariantPtr body;
  bool bad = false;
};

void OnResponse(GDBusConnection*, const gchar*, const gchar* object, const gchar*, const gchar*, GVariant* params,
                gpointer data) {
  auto* w = static_cast<Wait*>(data);
  if (w->body || w->bad || w->path != object) return;
  // Shorter bodies are not a response of ours: keep waiting.
  if (g_variant_n_children(params) < 2) return;
  VariantPtr code(g_variant_get_child_value(params, 0));
  VariantPtr results(g_variant_get_child_value(params, 1));
  if (!g_variant_is_of_type(code.get(), G_VARIANT_TYPE_UINT32) ||
      !g_variant_is_of_type(results.get(), G_VARIANT_TYPE_VARDICT)) {
    w->bad = true;
    return;
  }
  w->body = VariantPtr(g_variant_ref(params));
}

bool Missing(const GError* e) {
  return e && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
}

}  // namespace

std::string RequestPath(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kRequestPrefix) + sender + "/" + std::string(token);
}

std::string Token() {
  uint8_t b[8];
  size_t got = 0;
  while (got < sizeof(b)) {
    const ssize_t n = ::getrandom(b + got, sizeof(b) - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) std::abort();  // no random source: nothing sound to go on with
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "kivo_";
  for (uint8_t v : b) {
    out += kHex[v >> 4];
    out += kHex[v & 15];
  }
  return out;
}

base::Result<Response> Send(GDBusConnection* conn, Call call) {
  const char* unique = g_dbus_connection_get_unique_name(conn);
  Wait wait;
  wait.path = RequestPath(unique ? unique : "", call.token);
  // The Response is subscribed on a context of our own before the call;
  // deliveries wait there until the loop below runs it, by which time the
  // path the portal named is known.
  GMainContext* mc = g_main_context_new();
  g_main_context_push_thread_default(mc);
  const guint sub = g_dbus_connection_signal_subscribe(conn, kBusName, kRequestIface, "Response", nullptr, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, OnResponse, &wait, nullptr);
  g_main_context_pop_thread_default(mc);
  auto finish = [&] {
    if (sub != 0) g_dbus_connection_signal_unsubscribe(conn, sub);
    // Queued deliveries are dropped with the context, never run.
    g_main_context_unref(mc);
  };
  if (sub == 0) {
    g_variant_unref(g_variant_ref_sink(call.args));
    finish();
    return base::Fail(base::Error::Of(kCallFailed).Wrap("portal: cannot await the answer"));
  }
  GError* err = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(conn, kBusName, kObjectPath, call.iface, call.method, call.args,
                                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, Millis(call.call_limit),
                                               nullptr, &err));
  if (!reply) {
    const std::string text = std::string("portal: ") + call.method + ": " + (err ? err->message : "no reply");
    const bool missing = Missing(err);
    if (err) g_error_free(err);
    finish();
    return base::Fail(base::Error::Of(missing ? kNotServed : kCallFailed).Wrap(text));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  // An older portal ignores the token: follow the path it names.
  if (handle && *handle) wait.path = handle;

  bool stopped = false;
  {
    std::function<void()> unwatch;
    if (call.watch) unwatch = call.watch([mc] { g_main_context_wakeup(mc); });
    // A closed connection is told on another context: looked at on each tick.
    GSource* tick = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(call.poll.count(), 1)));
    g_source_set_callback(
        tick, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, mc);
    while (!wait.body && !wait.bad && !g_dbus_connection_is_closed(conn)) {
      if (call.stop && call.stop()) {
        stopped = true;
        break;
      }
      g_main_context_iteration(mc, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    if (unwatch) unwatch();
  }
  if (wait.bad) {
    finish();
    return base::Fail(base::Error::Of(kMalformed));
  }
  if (!wait.body) {
    finish();
    if (!stopped) return base::Fail(base::Error::Of(kBusClosed));
    // Withdraw the dialog; a portal that does not answer costs close_limit.
    VariantPtr closed(g_dbus_connection_call_sync(conn, kBusName, wait.path.c_str(), kRequestIface, "Close", nullptr,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, Millis(call.close_limit), nullptr,
                                                  nullptr));
    return base::Fail(base::Error::Of(kStopped));
  }
  Response r;
  GVariant* results = nullptr;
  g_variant_get_child(wait.body.get(), 0, "u", &r.code);
  g_variant_get_child(wait.body.get(), 1, "@a{sv}", &results);
  r.results = VariantPtr(results);
  finish();
  return r;
}

}  // namespace kivo::portalrequest
