/*
 * Asks the user for a path to save to and returns it as a local path, with an empty string when
 * the user cancelled. The desktop portal is tried first, over a bus connection opened for this one
 * request. When that fails with kNoPortal, a GTK dialog runs in the default main context while the
 * calling thread waits. The two threads then share one nativeRequest, whose mutex covers the stop
 * flag, the done flag and the result. Every other portal outcome is final, so the user is not
 * asked a second time.
 */
#include "app/desktop/internal/uigtk/portal_save.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/portalrequest/portalrequest.h"

namespace kivo::uigtk {
namespace {

constexpr const char* kChooser = "org.freedesktop.portal.FileChooser";

// Takes ownership of `e` and frees it, so a caller must not read it afterwards. A null `e` is
// allowed: "portal: connect" then becomes "portal: connect: unknown error".
base::Error gerror(const char* what, GError* e) {
  std::string text = std::string(what) + ": " + (e ? e->message : "unknown error");
  if (e) g_error_free(e);
  return base::Error::New(text);
}

// The chosen file of a granted answer, as a local path.
base::Result<std::string> chosenPath(GVariant* results) {
  const gchar** uris = nullptr;
  // "^a&s" allocates just the array; the strings still belong to `results`. That is why g_free,
  // not g_strfreev, releases it, and why uris[0] is converted before the free.
  if (!results || !g_variant_lookup(results, "uris", "^a&s", &uris) || !uris || !uris[0]) {
    g_free(uris);
    return base::Fail(base::Error::New("portal: no file chosen"));
  }
  GError* e = nullptr;
  gchar* path = g_filename_from_uri(uris[0], nullptr, &e);
  g_free(uris);
  if (!path) {
    base::Error err = base::Error::New(std::string("portal: not a local file: ") + (e ? e->message : ""));
    if (e) g_error_free(e);
    return base::Fail(err);
  }
  std::string out = path;
  g_free(path);
  return out;
}

// Returns a floating variant, which the builder it is added to takes over. The extension "png"
// gives "*.png" and "*.PNG"; "7" gives "*.7" once, as upper-casing changes nothing.
GVariant* filterVariant(const SaveFilter& f) {
  GVariantBuilder patterns;
  g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
  for (const std::string& ext : f.extensions) {
    // Globs match case-sensitively: offer "*.png" and "*.PNG" alike.
    std::string lower = "*." + ext, upper = lower;
    for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
    g_variant_builder_add(&patterns, "(us)", 0u, lower.c_str());
    if (upper != lower) g_variant_builder_add(&patterns, "(us)", 0u, upper.c_str());
  }
  return g_variant_new("(sa(us))", f.name.c_str(), &patterns);
}

}  // namespace

base::Result<std::string> PortalSaveFile(const std::string& title, const std::string& suggestedName,
                                         const std::vector<SaveFilter>& filters, const std::function<bool()>& stop) {
  GError* e = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  if (!address) {
    base::Error err = gerror("portal: session bus", e);
    // kNoPortal is the code SaveFileDialog tests for before it falls back to GTK's dialog, so each
    // failure to reach the portal has to carry it.
    return base::Fail(base::Error::Of(kNoPortal).Wrap(err.Text()));
  }
  GMainContext* mc = g_main_context_new();
  // Signal subscriptions made on this thread deliver to its thread-default context. With a context
  // of its own, the request does not depend on the GTK main loop.
  g_main_context_push_thread_default(mc);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(address);
  // Declared before the null check on `bus`, so a failed connection also pops and releases the
  // context. The order matters: close the connection, drain its callbacks, then pop and unref the
  // context they ran in.
  struct cleanup {
    GMainContext* mc;
    GDBusConnection*& bus;
    ~cleanup() {
      if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
      }
      // Let the closed connection's last callbacks run before the
      // context goes.
      while (g_main_context_iteration(mc, FALSE)) {
      }
      g_main_context_pop_thread_default(mc);
      g_main_context_unref(mc);
    }
  } guard{mc, bus};
  if (!bus) {
    base::Error err = gerror("portal: connect", e);
    return base::Fail(base::Error::Of(kNoPortal).Wrap(err.Text()));
  }

  GVariantBuilder opts;
  g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
  portalrequest::Call call;
  call.token = portalrequest::Token();
  // The token in the options and the one in `call` must be the same, since both name this one
  // request.
  g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(call.token.c_str()));
  g_variant_builder_add(&opts, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (!suggestedName.empty()) {
    g_variant_builder_add(&opts, "{sv}", "current_name", g_variant_new_string(suggestedName.c_str()));
  }
  if (!filters.empty()) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
    for (const SaveFilter& f : filters) g_variant_builder_add_value(&list, filterVariant(f));
    g_variant_builder_add(&opts, "{sv}", "filters", g_variant_builder_end(&list));
    // A variant built anew from the first filter, equal to the first entry of the list, preselects
    // it. The enclosing check keeps front() from being called on an empty vector.
    g_variant_builder_add(&opts, "{sv}", "current_filter", filterVariant(filters.front()));
  }
  call.iface = kChooser;
  call.method = "SaveFile";
  call.args = g_variant_new("(ss@a{sv})", "", title.c_str(), g_variant_builder_end(&opts));
  call.call_limit = std::chrono::seconds(30);
  call.stop = stop;
  call.poll = std::chrono::milliseconds(100);
  auto answer = portalrequest::Send(bus, std::move(call));
  if (!answer) {
    const base::Error& err = answer.error();
    // Becomes kNoPortal, so the fallback dialog opens. The errors below keep other codes: a stop
    // by the caller must not bring up another dialog.
    if (err.Is(portalrequest::kNotServed)) return base::Fail(base::Error::Of(kNoPortal).Wrap(err.Text()));
    if (err.Is(portalrequest::kStopped)) {
      return base::Fail(base::Error::Coded("canceled", "portal: save dialog closed by the caller"));
    }
    if (err.Is(portalrequest::kBusClosed)) return base::Fail(base::Error::New("portal: the bus went away"));
    return base::Fail(err);
  }
  if (answer->code == 1) return std::string();  // the user cancelled
  if (answer->code != 0) return base::Fail(base::Error::New("portal: the dialog ended without an answer"));
  return chosenPath(answer->results.get());
}

namespace {

// One native dialog asked for by a worker and run on the GTK main thread.
struct nativeRequest {
  // Filled in by the worker before the request is handed over and not changed later, so the main
  // thread reads these without the lock.
  std::string title, name;
  std::vector<SaveFilter> filters;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;        // guarded by mu
  bool stopped = false;     // guarded by mu
  GtkNativeDialog* dialog = nullptr;  // the running dialog; main thread only
  base::Result<std::string> result = std::string();  // guarded by mu
};

}  // namespace

namespace {

// The native dialog; `*current` names it while it runs (main thread).
base::Result<std::string> runNative(const std::string& title, const std::string& suggestedName,
                                    const std::vector<SaveFilter>& filters, GtkNativeDialog** current) {
  GtkFileChooserNative* d =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  gtk_file_chooser_set_local_only(fc, TRUE);
  if (!suggestedName.empty()) gtk_file_chooser_set_current_name(fc, suggestedName.c_str());
  for (const SaveFilter& f : filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      std::string lower = "*." + ext, upper = lower;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(ff, lower.c_str());
      if (upper != lower) gtk_file_filter_add_pattern(ff, upper.c_str());
    }
    gtk_file_chooser_add_filter(fc, ff);  // takes the floating reference
  }
  // Set just around the nested loop, so a stop callback run by that loop finds a live dialog, and
  // one run later finds null.
  if (current) *current = GTK_NATIVE_DIALOG(d);
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
  if (current) *current = nullptr;
  std::string path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* p = gtk_file_chooser_get_filename(fc)) {
      path = p;
      g_free(p);
    }
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
  g_object_unref(d);
  // An empty path after an accept is an error; after any other response it is the normal answer
  // for a cancelled dialog.
  if (response == GTK_RESPONSE_ACCEPT && path.empty()) {
    return base::Fail(base::Error::New("save dialog: the chosen file is not a local file"));
  }
  return path;
}

}  // namespace

// Runs the dialog in the calling thread, which must be the GTK main thread, and blocks until the
// user answers.
base::Result<std::string> NativeSaveFile(const std::string& title, const std::string& suggestedName,
                                         const std::vector<SaveFilter>& filters) {
  return runNative(title, suggestedName, filters, nullptr);
}

base::Result<std::string> SaveFileDialog(const std::string& title, const std::string& suggestedName,
                                         const std::vector<SaveFilter>& filters, const std::function<bool()>& stop) {
  auto portal = PortalSaveFile(title, suggestedName, filters, stop);
  if (portal || !portal.error().Is(kNoPortal)) return portal;

  auto req = std::make_shared<nativeRequest>();
  req->title = title;
  req->name = suggestedName;
  req->filters = filters;
  // The main loop holds a reference until the dialog has ended, so a
  // worker that stops waiting early leaves nothing dangling.
  auto* held = new std::shared_ptr<nativeRequest>(req);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& r = **static_cast<std::shared_ptr<nativeRequest>*>(p);
        {
          // The lock ends with this block. Held across runNative it would keep the worker from
          // setting `stopped` while the dialog is open.
          std::lock_guard<std::mutex> lock(r.mu);
          if (r.stopped) {
            r.done = true;
            r.cv.notify_all();
            return G_SOURCE_REMOVE;
          }
        }
        auto out = runNative(r.title, r.name, r.filters, &r.dialog);
        std::lock_guard<std::mutex> lock(r.mu);
        // Looks at `stopped` again, since the stop may have come while the dialog was open; a path
        // chosen at that moment is dropped.
        r.result = r.stopped ? base::Result<std::string>(base::Fail(base::Error::Coded(
                                   "canceled", "save dialog closed by the caller")))
                             : std::move(out);
        r.done = true;
        r.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::shared_ptr<nativeRequest>*>(p); });

  std::unique_lock<std::mutex> lock(req->mu);
  // Waits for `done` even after a stop, so `result` is complete when it is read below.
  while (!req->done) {
    req->cv.wait_for(lock, std::chrono::milliseconds(100));
    // `stop` is asked about every 100 ms, with `mu` held. Testing `stopped` first means the dialog
    // is asked to close once.
    if (!req->done && !req->stopped && stop && stop()) {
      req->stopped = true;
      // Ends the dialog's nested loop on the main thread; its answer is
      // then dropped as cancelled.
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            auto& r = **static_cast<std::shared_ptr<nativeRequest>*>(p);
            if (r.dialog) gtk_native_dialog_hide(r.dialog);
            return G_SOURCE_REMOVE;
          },
          new std::shared_ptr<nativeRequest>(req),
          [](gpointer p) { delete static_cast<std::shared_ptr<nativeRequest>*>(p); });
    }
  }
  return req->result;
}

}  // namespace kivo::uigtk
