// A role's side of the helper's directory of roles
// (desktopprocess/directory.h): this process's record, and the sender that
// tells the helper the latest of it. The main window, the Action Cue, the
// Floating Stack's overlay and the update window tell it through a
// RecordSender from their window's changes (TellWindowChanges); the Quick
// Panel tells its record with its visibility word instead.
//
// Only the process that holds a role's socket tells its record: one that
// lost the race for it has no window the helper could be asked about.
//
// Thread-safety: OwnRecord anywhere; WindowRecord and TellWindowChanges
// on GTK's main thread; a RecordSender's Post from any thread, its
// destructor from its owner's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/desktopprocess/directory.h"
#include "internal/base/mutex.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace kivo::desktop {

// This process's record as `role`, with its start time.
desktopprocess::RoleRecord OwnRecord(const std::string& role, bool visible, bool focused = false,
                                     std::vector<uint64_t> windows = {});

// The X window of `widget` (a realized toplevel); none on Wayland or
// before it is realized.
std::vector<uint64_t> X11WindowsOf(GtkWidget* widget);

class RecordSender;

// The record of `role` whose one window is `widget`: its X window, whether
// it shows (mapped and not iconified) and has the focus.
desktopprocess::RoleRecord WindowRecord(const char* role, GtkWidget* widget);

// `window` tells `told` each change of whether it shows or has the focus,
// as the record of `role` (a name of static storage, as the role constants
// are), and at once how it is when it shows already; `told` outlives the
// window.
void TellWindowChanges(GtkWindow* window, RecordSender* told, const char* role);

// Tells the helper each change of one role's record, in order, from a
// thread of its own: a change that comes while one is on its way replaces
// the one waiting, so the helper always ends with the latest. A helper
// that does not answer misses the change (it asks the role itself then).
// The destructor sends what waits and joins the thread.
class RecordSender {
 public:
  explicit RecordSender(std::string profile);
  ~RecordSender();
  RecordSender(const RecordSender&) = delete;
  RecordSender& operator=(const RecordSender&) = delete;

  void Post(const desktopprocess::RoleRecord& r);

 private:
  void Run();

  const std::string profile_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<desktopprocess::RoleRecord> waiting_ GUARDED_BY(mu_);
  // The last record the helper was told, so an unchanged one is not sent.
  std::optional<desktopprocess::RoleRecord> told_ GUARDED_BY(mu_);
  bool ending_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace kivo::desktop
