#include "app/desktop/cmd/kivo-desktop/role_record.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include <gtk/gtk.h>

#include "app/desktop/internal/quickpanel/platform.h"
#include "internal/runtime/context.h"
#include "internal/base/thread_name.h"

namespace kivo::desktop {

namespace dp = desktopprocess;
using namespace std::chrono_literals;

namespace {

// Read once, when the first record is built or a RecordSender is made:
// the window's changes build records on the UI thread, which reads no
// files.
uint64_t OwnStartTime() {
  static const uint64_t born = quickpanel::ProcessStartTime(::getpid());
  return born;
}

}  // namespace

dp::RoleRecord OwnRecord(const std::string& role, bool visible, bool focused, std::vector<uint64_t> windows) {
  return dp::RoleRecord{role, ::getpid(), OwnStartTime(), std::move(windows), visible, focused};
}

RecordSender::RecordSender(std::string profile) : profile_(std::move(profile)), thread_([this] {
        base::NameThread("role-record");
        Run();
      }) {
  (void)OwnStartTime();
}

RecordSender::~RecordSender() {
  {
    base::MutexLock l(mu_);
    ending_ = true;
    cv_.Signal();
  }
  thread_.join();
}

void RecordSender::Post(const dp::RoleRecord& r) {
  base::MutexLock l(mu_);
  if (told_ == r && !waiting_) return;
  waiting_ = r;
  cv_.Signal();
}

void RecordSender::Run() {
  for (;;) {
    dp::RoleRecord r;
    {
      base::MutexLock l(mu_);
      while (!waiting_ && !ending_) cv_.Wait(mu_);
      if (!waiting_) return;
      r = std::exchange(waiting_, std::nullopt).value();
    }
    // Bounded: a helper that hangs must not hold the next change for long.
    auto [ctx, cancel] = runtime::Context::WithTimeout(runtime::Context::Background(), 1s);
    const Status st = dp::TellHelper(ctx, profile_, r);
    cancel();
    base::MutexLock l(mu_);
    told_ = st ? std::optional(r) : std::nullopt;
  }
}

dp::RoleRecord WindowRecord(const char* role, GtkWidget* w) {
  GdkWindow* gw = gtk_widget_get_window(w);
  const bool visible = gtk_widget_get_visible(w) &&
                       (gw == nullptr || (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) == 0);
  return OwnRecord(role, visible, gtk_window_is_active(GTK_WINDOW(w)), X11WindowsOf(w));
}

namespace {

// What a window's signals tell, and to whom; freed with the window.
struct Teller {
  RecordSender* told;
  const char* role;
  void Tell(GtkWidget* w) const { told->Post(WindowRecord(role, w)); }
};

}  // namespace

void TellWindowChanges(GtkWindow* gw, RecordSender* told, const char* role) {
  auto* teller = new Teller{told, role};
  g_object_set_data_full(G_OBJECT(gw), "kivo-record-teller", teller, +[](gpointer p) {
    delete static_cast<Teller*>(p);
  });
  auto tell = G_CALLBACK(+[](GtkWidget* w, gpointer p) { static_cast<Teller*>(p)->Tell(w); });
  g_signal_connect(gw, "map", tell, teller);
  g_signal_connect(gw, "unmap", tell, teller);
  g_signal_connect(gw, "notify::is-active", G_CALLBACK(+[](GtkWidget* w, GParamSpec*, gpointer p) {
                     static_cast<Teller*>(p)->Tell(w);
                   }),
                   teller);
  g_signal_connect(gw, "window-state-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<Teller*>(p)->Tell(w);
                     return FALSE;
                   }),
                   teller);
  // A window that shows already (the stack's overlay shows as it is made)
  // is told as it is now.
  if (gtk_widget_get_mapped(GTK_WIDGET(gw))) teller->Tell(GTK_WIDGET(gw));
}

}  // namespace kivo::desktop

// Xlib's headers define names such as Status and None: they come last, for
// the one function that needs them.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace kivo::desktop {

std::vector<uint64_t> X11WindowsOf(GtkWidget* widget) {
  GdkWindow* gw = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
#ifdef GDK_WINDOWING_X11
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) return {uint64_t(gdk_x11_window_get_xid(gw))};
#endif
  return {};
}

}  // namespace kivo::desktop
