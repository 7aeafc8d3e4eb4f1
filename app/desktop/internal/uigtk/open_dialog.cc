/*
 * Shows GTK's native file chooser through the default main context and blocks the caller until it
 * has ended. OpenFileDialog fills a shared request and hands it to the context, where RunOpen
 * shows the dialog; the result and `done` are then stored under the mutex and the waiting caller
 * is woken. Title, filters and `multiple` are written before the hand-over and only read after it,
 * so they need no lock.
 */
#include "app/desktop/internal/uigtk/open_dialog.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace kivo::uigtk {
namespace {

struct OpenRequest {
  std::string title;
  std::vector<SaveFilter> filters;
  bool multiple = false;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                                  // guarded by mu
  base::Result<std::vector<std::string>> result = std::vector<std::string>();  // guarded by mu
};

base::Result<std::vector<std::string>> RunOpen(const OpenRequest& r) {
  GtkFileChooserNative* d =
      gtk_file_chooser_native_new(r.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_local_only(fc, TRUE);
  gtk_file_chooser_set_select_multiple(fc, r.multiple ? TRUE : FALSE);
  for (const SaveFilter& f : r.filters) {
    GtkFileFilter* ff = gtk_file_filter_new();
    gtk_file_filter_set_name(ff, f.name.c_str());
    for (const std::string& ext : f.extensions) {
      // Patterns match by case, so "png" adds "*.png" and "*.PNG", while "001" adds just one. The
      // extension is used as given, not lowered.
      std::string lower = "*." + ext, upper = lower;
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      gtk_file_filter_add_pattern(ff, lower.c_str());
      if (upper != lower) gtk_file_filter_add_pattern(ff, upper.c_str());
    }
    // The chooser takes over the filter's floating reference, so nothing is released here.
    gtk_file_chooser_add_filter(fc, ff);
  }
  gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(d));
  // Stays empty when the user cancels, which is returned as a success.
  std::vector<std::string> paths;
  bool remote = false;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_files(fc);
    for (GSList* l = files; l != nullptr; l = l->next) {
      if (gchar* p = g_file_get_path(G_FILE(l->data))) {
        paths.emplace_back(p);
        g_free(p);
      } else {
        // A single file without a local path fails the whole choice, but only after the list and
        // dialog are released.
        remote = true;
      }
    }
    g_slist_free_full(files, g_object_unref);
  }
  gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
  g_object_unref(d);
  if (remote) return base::Fail(base::Error::New("open dialog: the chosen file is not a local file"));
  return paths;
}

}  // namespace

base::Result<std::vector<std::string>> OpenFileDialog(const std::string& title, const std::vector<SaveFilter>& filters,
                                                      bool multiple) {
  auto req = std::make_shared<OpenRequest>();
  req->title = title;
  req->filters = filters;
  req->multiple = multiple;
  // The main loop holds a reference until the dialog has ended.
  auto* held = new std::shared_ptr<OpenRequest>(req);
  // On a thread that owns the default context this runs the dialog inline, so `done` is already
  // set at the wait below.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& r = **static_cast<std::shared_ptr<OpenRequest>*>(p);
        // Runs before the lock is taken, so the mutex is not held while the dialog is open.
        auto out = RunOpen(r);
        std::lock_guard<std::mutex> lock(r.mu);
        r.result = std::move(out);
        r.done = true;
        r.cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer p) { delete static_cast<std::shared_ptr<OpenRequest>*>(p); });
  std::unique_lock<std::mutex> lock(req->mu);
  req->cv.wait(lock, [&] { return req->done; });
  return req->result;
}

}  // namespace kivo::uigtk
