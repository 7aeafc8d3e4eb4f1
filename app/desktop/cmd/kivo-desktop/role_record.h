// A role's side of the helper's directory of roles
// (desktopprocess/directory.h): this process's record, and the sender that
// tells the helper the latest of it.
//
// Thread-safety: OwnRecord anywhere; a RecordSender's Post from any
// thread, its destructor from its owner's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop/internal/desktopprocess/directory.h"
#include "internal/base/mutex.h"

namespace kivo::desktop {

// This process's record as `role`, with its start time.
desktopprocess::RoleRecord OwnRecord(const std::string& role, bool visible, bool focused = false,
                                     std::vector<uint64_t> windows = {});

// The X window of `widget` (a realized toplevel); none on Wayland or
// before it is realized.
std::vector<uint64_t> X11WindowsOf(struct _GtkWidget* widget);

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
