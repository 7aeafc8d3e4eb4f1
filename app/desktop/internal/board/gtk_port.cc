// The GTK 3 side of the board, and the native board opened beside it.
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "app/desktop/internal/board/board.h"
#include "internal/base/mutex.h"
#include "internal/clipboardintegration/nativeboard/board.h"
#include "internal/clipboardintegration/nativeboard/x11_source.h"

namespace kivo::desktop::board {
namespace {

using Reps = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// GTK is initialised and driven by the process's main thread in every role.
bool OnUiThread() { return ::syscall(SYS_gettid) == ::getpid(); }

// How long a call from another thread waits for the UI thread to take it;
// past it the loop is taken to be stalled or not running.
constexpr auto kUiWait = std::chrono::seconds(10);
// The text of the error OnUi gives when kUiWait runs out.
constexpr std::string_view kUiStalled = "the desktop toolkit did not answer";

// Runs `fn` on the UI thread and returns its result. `fn` holds only what it
// owns: after a timeout it may still run.
template <class T>
Result<T> OnUi(std::function<T()> fn) {
  // On the UI thread itself the call must run directly: waiting here would block the very loop
  // that has to run it.
  if (OnUiThread()) return fn();
  // Held by both the waiting thread and the queued callback. Whichever finishes last frees it, so
  // a callback that runs after a timeout still writes into live memory.
  struct Call {
    std::function<T()> fn;
    base::Mutex mu;
    base::CondVar cv;
    std::optional<T> out GUARDED_BY(mu);
  };
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  // GLib carries a bare pointer, so the callback's share sits on the heap and is deleted by the
  // destroy notify once the source is gone.
  auto* held = new std::shared_ptr<Call>(call);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(p);
        // Runs outside the lock, so a slow toolkit call does not keep the waiting thread from
        // timing out.
        T v = c->fn();
        base::MutexLock l(c->mu);
        c->out = std::move(v);
        c->cv.SignalAll();
        return G_SOURCE_REMOVE;
      },
      held, +[](gpointer p) { delete static_cast<std::shared_ptr<Call>*>(p); });
  base::MutexLock l(call->mu);
  // The deadline is fixed once; an early wake-up waits only for the remainder, not for another
  // full ten seconds.
  auto until = std::chrono::steady_clock::now() + kUiWait;
  while (!call->out) {
    // A result that arrives just as the time runs out still counts, which is why `out` is checked
    // again.
    if (!call->cv.WaitUntil(call->mu, until) && !call->out) return Fail(Error::New(std::string(kUiStalled)));
  }
  return std::move(*call->out);
}

// The selection used by explicit copy and paste, not PRIMARY, which follows the mouse selection.
// Call it on the UI thread only.
GtkClipboard* Clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// Copies the bytes and leaves freeing `d` to the caller. GTK reports a failed conversion with a
// negative length, so failure and empty content both come back as an empty vector.
std::vector<uint8_t> BytesOf(GtkSelectionData* d) {
  if (d == nullptr) return {};
  const guchar* p = gtk_selection_data_get_data(d);
  gint n = gtk_selection_data_get_length(d);
  if (p == nullptr || n <= 0) return {};
  return {p, p + n};
}

// The local paths of file URIs; other URIs are not files of this machine.
std::vector<std::string> PathsOf(const std::vector<std::string>& uris) {
  std::vector<std::string> paths;
  for (const std::string& uri : uris) {
    gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
    if (path == nullptr) continue;
    paths.emplace_back(path);
    g_free(path);
  }
  return paths;
}

// A write's content, alive while the toolkit owns the clipboard with it.
struct Owned {
  // The position in this list is the `info` number that ServeItem gets back from GTK.
  Reps reps;
  std::vector<std::string> uris;  // a file list when not empty
  // Filled on the UI thread in step with `reps`, so both have the same length by the time anything
  // is served.
  std::vector<bool> text;         // per representation: served as text
  std::function<void()> released;
};

// Registered with the targets in WriteFiles and handed back to ServeFiles to tell which form was
// asked for.
enum : guint { kUriList = 0, kGnomeFiles = 1 };

void ServeFiles(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
  auto* o = static_cast<Owned*>(p);
  if (info == kUriList) {
    // Borrows the strings held in `o` and ends with the null that GTK needs to find the end of the
    // array.
    std::vector<gchar*> list;
    for (std::string& u : o->uris) list.push_back(u.data());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, list.data());
    return;
  }
  std::string gnome = FormatGnomeFiles(o->uris);
  // The 8 is the width of one unit in bits, which makes this plain bytes with no swapping.
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                         reinterpret_cast<const guchar*>(gnome.data()), static_cast<gint>(gnome.size()));
}

void ServeItem(GtkClipboard*, GtkSelectionData* data, guint info, gpointer p) {
  auto* o = static_cast<Owned*>(p);
  if (info >= o->reps.size()) return;
  const auto& [format, bytes] = o->reps[info];
  if (o->text[info]) {
    // GTK converts the UTF-8 bytes to whichever text target was requested; setting them raw would
    // ignore the encoding that target stands for.
    gtk_selection_data_set_text(data, reinterpret_cast<const gchar*>(bytes.data()), static_cast<gint>(bytes.size()));
    return;
  }
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes.data(), static_cast<gint>(bytes.size()));
}

// GTK calls this when the content is replaced or another program takes the clipboard. It takes
// ownership back, so `released` runs before the content is freed.
void Clear(GtkClipboard*, gpointer p) {
  std::unique_ptr<Owned> o(static_cast<Owned*>(p));
  if (o->released) o->released();
}

// Consumes the caller's reference to `list` and the content. The table is a separate copy, which
// is why the list can be dropped before the clipboard is set.
Status Own(GtkTargetList* list, GtkClipboardGetFunc serve, std::unique_ptr<Owned> o) {
  gint n = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  // From here GTK holds the content through a raw pointer, and Clear frees it later.
  Owned* raw = o.release();
  gboolean ok = gtk_clipboard_set_with_data(Clipboard(), table, static_cast<guint>(n), serve, Clear, raw);
  gtk_target_table_free(table, n);
  if (!ok) {
    // GTK ignores both callbacks when it refuses, so Clear will not run and the content is freed
    // here, without a call to `released`.
    delete raw;
    return Fail(Error::New("the desktop toolkit could not take the clipboard"));
  }
  return Ok();
}

// The native board, read beside the UI loop when called on the UI thread:
// the owner it asks may be this very process, whose toolkit answers only
// while the loop runs.
class BesideLoop final : public clipboardintegration::Board {
 public:
  explicit BesideLoop(std::unique_ptr<clipboardintegration::Board> b) : b_(std::move(b)) {}
  Result<clip::Snapshot> Read() override {
    if (!OnUiThread()) return b_->Read();
    std::optional<Result<clip::Snapshot>> out;
    // Raised only after `out` is complete; the loop below may leave as soon as it sees it.
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = b_->Read();
      done.store(true);
      // The loop below blocks while it has no events, so without this it could sleep on after the
      // read has finished.
      g_main_context_wakeup(nullptr);
    });
    while (!done.load()) g_main_context_iteration(nullptr, TRUE);
    t.join();
    return std::move(*out);
  }
  Status Write(const clip::Snapshot& s) override { return b_->Write(s); }

 private:
  std::unique_ptr<clipboardintegration::Board> b_;
};

class GtkPort final : public Port {
 public:
  std::vector<std::string> Formats() override {
    // Each toolkit call in this class goes through OnUi, so the methods can be called from other
    // threads.
    auto r = OnUi<std::vector<std::string>>([] {
      std::vector<std::string> out;
      GdkAtom* atoms = nullptr;
      gint n = 0;
      if (!gtk_clipboard_wait_for_targets(Clipboard(), &atoms, &n)) return out;
      bool text = gtk_targets_include_text(atoms, n);
      for (gint i = 0; i < n; ++i) {
        gchar* name = gdk_atom_name(atoms[i]);
        out.emplace_back(name);
        g_free(name);
      }
      g_free(atoms);
      // Owners often offer text under X names such as UTF8_STRING only. Adding "text/plain" gives
      // callers one name to look for, and Contents() answers to it.
      if (text && std::find(out.begin(), out.end(), "text/plain") == out.end()) out.emplace_back("text/plain");
      return out;
    });
    // A stalled UI thread looks the same as an empty clipboard here, as this method has no way to
    // return an error.
    return r ? std::move(*r) : std::vector<std::string>{};
  }

  Result<std::vector<std::string>> FileList() override {
    // nullopt means that neither form could be read. An empty vector means a list was read but
    // named no local file.
    auto r = OnUi<std::optional<std::vector<std::string>>>([]() -> std::optional<std::vector<std::string>> {
      std::vector<std::string> uris;
      if (gchar** list = gtk_clipboard_wait_for_uris(Clipboard())) {
        for (gchar** u = list; *u != nullptr; ++u) uris.emplace_back(*u);
        g_strfreev(list);
        return PathsOf(uris);
      }
      // The GNOME form is tried only when the owner gives no URI list. The name must be a
      // NUL-terminated constant, because GDK keeps the pointer instead of copying it.
      GtkSelectionData* d = gtk_clipboard_wait_for_contents(Clipboard(), gdk_atom_intern_static_string(kGnomeFilesFormat.data()));
      std::vector<uint8_t> bytes = BytesOf(d);
      if (d) gtk_selection_data_free(d);
      if (bytes.empty()) return std::nullopt;
      uris = ParseGnomeFiles(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return PathsOf(uris);
    });
    if (!r) return Fail(r.error());
    if (!*r) return Fail(Error::New("the clipboard's file list could not be read"));
    return std::move(**r);
  }

  Result<std::vector<std::vector<uint8_t>>> Contents(const std::vector<std::string>& formats) override {
    // `formats` is captured by value, since the call may still run after the caller has timed out
    // and gone.
    return OnUi<std::vector<std::vector<uint8_t>>>([formats] {
      std::vector<std::vector<uint8_t>> out;
      for (const std::string& f : formats) {
        if (f == "text/plain") {
          gchar* t = gtk_clipboard_wait_for_text(Clipboard());
          // The empty entry is added before the null check, so the results stay in step with the
          // requested formats even when there is no text.
          out.emplace_back();
          if (t) out.back().assign(t, t + std::strlen(t));
          g_free(t);
          continue;
        }
        GtkSelectionData* d = gtk_clipboard_wait_for_contents(Clipboard(), gdk_atom_intern(f.c_str(), FALSE));
        out.push_back(BytesOf(d));
        if (d) gtk_selection_data_free(d);
      }
      return out;
    });
  }

  Status WriteFiles(const std::vector<std::string>& paths, std::function<void()> released) override {
    auto o = std::make_unique<Owned>();
    for (const std::string& p : paths) {
      gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
      // All paths are converted before the clipboard is touched, so one that cannot be a URI, such
      // as a relative path, leaves the old content in place.
      if (uri == nullptr) return Fail(Error::New("a clipboard file path cannot be written as a file list"));
      o->uris.emplace_back(uri);
      g_free(uri);
    }
    o->released = std::move(released);
    // std::function needs a copyable callable and a unique_ptr is not copyable, so the pointer
    // travels inside a shared one.
    auto shared = std::make_shared<std::unique_ptr<Owned>>(std::move(o));
    auto r = OnUi<Status>([shared]() -> Status {
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, kUriList);
      gtk_target_list_add(list, gdk_atom_intern_static_string(kGnomeFilesFormat.data()), 0, kGnomeFiles);
      return Own(list, ServeFiles, std::move(*shared));
    });
    return r ? *r : Fail(r.error());
  }

  Status WriteItem(const Reps& reps, std::function<void()> released) override {
    auto o = std::make_unique<Owned>();
    o->reps = reps;
    o->released = std::move(released);
    auto shared = std::make_shared<std::unique_ptr<Owned>>(std::move(o));
    auto r = OnUi<Status>([shared]() -> Status {
      Owned& owned = **shared;
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      for (size_t i = 0; i < owned.reps.size(); ++i) {
        const std::string& f = owned.reps[i].first;
        // A form with parameters, such as "text/plain;charset=utf-8", is offered as text too.
        bool text = f == "text/plain" || f.starts_with("text/plain;");
        owned.text.push_back(text);
        // Adds several targets at once, all with the same number, so a request for any of them
        // reaches the same representation.
        if (text) gtk_target_list_add_text_targets(list, static_cast<guint>(i));
        else gtk_target_list_add(list, gdk_atom_intern(f.c_str(), FALSE), 0, static_cast<guint>(i));
      }
      return Own(list, ServeItem, std::move(*shared));
    });
    return r ? *r : Fail(r.error());
  }

  std::function<void()> Watch(std::function<void()> changed) override {
    struct Watcher {
      std::function<void()> changed;
    };
    // Owned by the signal connection: the closure's destroy notify deletes it on disconnecting.
    auto* w = new Watcher{std::move(changed)};
    auto id = OnUi<gulong>([w] {
      return g_signal_connect_data(
          Clipboard(), "owner-change",
          G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer p) { static_cast<Watcher*>(p)->changed(); }), w,
          +[](gpointer p, GClosure*) { delete static_cast<Watcher*>(p); }, GConnectFlags{});
    });
    // Not taken by the UI thread in time: the connection may still be
    // made later and then owns the watcher, so it is not freed here.
    if (!id || *id == 0) return [] {};
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    return [handler = *id, stopped] {
      // Copies of the stop function share this flag, so the handler is disconnected once however
      // often stop is called.
      if (stopped->exchange(true)) return;
      (void)OnUi<bool>([handler] {
        g_signal_handler_disconnect(Clipboard(), handler);
        return true;
      });
    };
  }

  std::pair<uint32_t, std::optional<sourceapp::Application>> NativeSource() override {
    return nativeboard::ClipboardSource();
  }
  uint32_t NativeVersion() override { return nativeboard::ClipboardOwnerRevision(); }
  Result<std::unique_ptr<clipboardintegration::Board>> OpenNative() override {
    auto b = nativeboard::New();
    if (!b) return Fail(b.error());
    // Wrapped so that a read on the UI thread keeps the loop running and this process can answer
    // its own request.
    return std::unique_ptr<clipboardintegration::Board>(std::make_unique<BesideLoop>(std::move(*b)));
  }
};

}  // namespace

Port& ToolkitPort() {
  static GtkPort* port = new GtkPort();  // lives as long as the process
  return *port;
}

}  // namespace kivo::desktop::board
