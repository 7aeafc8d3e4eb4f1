// A role's record on its way to the helper's directory: a window's showing
// and hiding, told through a RecordSender over the role socket to a helper
// that keeps the directory, as the cue, the stack's overlay and the update
// window tell theirs.
#include "app/desktop/cmd/kivo-desktop/role_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "app/desktop/cmd/kivo-desktop/gtk_display_testutil_test.h"
#include "app/desktop/internal/desktopprocess/directory.h"
#include "app/desktop/internal/desktopprocess/ipc.h"
#include "app/desktop/internal/quickpanel/platform.h"
#include "internal/base/base_testutil_test.h"
#include "internal/fsutil/test_dir.h"

namespace kivo::desktop {
namespace {

namespace dp = desktopprocess;
using namespace std::chrono_literals;
using runtime::Context;

// A helper of its own profile, in this process, that keeps a directory
// of the records it is told, on sockets of the test's own.
class Helper {
 public:
  Helper() {
    if (const char* d = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = d;
    std::filesystem::permissions(sockets_.path(), std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", sockets_.path().c_str(), 1);
    auto owner = dp::Acquire(Context::Background(), profile(), dp::kRoleHelper,
                             [dir = directory_](const Context&, const std::string& command,
                                                const nlohmann::json& payload) -> Result<dp::HandlerReply> {
                               if (command != dp::kTellRecord) return Fail(Error::New("unknown command"));
                               auto r = dp::RecordFromJson(payload);
                               if (!r) return Fail(r.error());
                               if (Status st = dir->Tell(*r); !st) return Fail(st.error());
                               return dp::HandlerReply{};
                             });
    if (owner) owner_ = std::move(*owner);
    else error_ = owner.error().Text();
  }
  ~Helper() {
    if (owner_) (void)owner_->Close();
    if (saved_runtime_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::string profile() const { return profile_.path(); }
  const std::string& error() const { return error_; }
  dp::RoleDirectory& directory() { return *directory_; }

 private:
  fsutil::testing::TestDir sockets_, profile_;
  std::optional<std::string> saved_runtime_;
  std::shared_ptr<dp::RoleDirectory> directory_ =
      std::make_shared<dp::RoleDirectory>([](pid_t pid) { return quickpanel::ProcessStartTime(pid); });
  std::unique_ptr<dp::Owner> owner_;
  std::string error_;
};

// Runs GTK's loop while `done` is false (30 s at the most): the window's
// signals are delivered on it, the records travel on the sender's thread.
template <class Pred>
bool PumpUntil(Pred done) {
  return base::testing::WaitUntil(
      [&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return done();
      },
      30s);
}

TEST(RoleRecords, AWindowsShowingAndHidingReachTheHelpersDirectoryAsItsRolesRecord) {
  if (const std::string why = processtest::OpenSharedGtkDisplay(); !why.empty()) GTEST_SKIP() << why;
  Helper helper;
  ASSERT_EQ(helper.error(), "");
  dp::RoleDirectory& dir = helper.directory();
  RecordSender told(helper.profile());
  // The role is known from its start, before it has a window.
  told.Post(OwnRecord(dp::kRoleCue, false));
  ASSERT_TRUE(PumpUntil([&] { return dir.Find(dp::kRoleCue).has_value(); }));
  EXPECT_FALSE(dir.Find(dp::kRoleCue)->visible);
  EXPECT_EQ(dir.Owner({dp::kRoleCue}, ::getpid(), 0), dp::kRoleCue);

  GtkWidget* pill = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(pill);
  TellWindowChanges(GTK_WINDOW(pill), &told, dp::kRoleCue);
  const std::vector<uint64_t> windows = X11WindowsOf(pill);
  ASSERT_EQ(windows.size(), 1u);
  gtk_widget_show(pill);
  EXPECT_TRUE(PumpUntil([&] { return dir.Find(dp::kRoleCue)->visible; }));
  EXPECT_EQ(dir.Owner({dp::kRoleGui, dp::kRoleStack, dp::kRoleCue}, 0, windows[0]), dp::kRoleCue);
  EXPECT_EQ(dir.Owner({dp::kRoleGui, dp::kRoleStack}, 0, windows[0]), std::nullopt);
  gtk_widget_hide(pill);
  EXPECT_TRUE(PumpUntil([&] { return !dir.Find(dp::kRoleCue)->visible; }));

  // A window that shows already when it is first told of (the stack's
  // overlay shows as it is made) is told as it is at once.
  RecordSender told_stack(helper.profile());
  GtkWidget* overlay = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(overlay);
  TellWindowChanges(GTK_WINDOW(overlay), &told_stack, dp::kRoleStack);
  EXPECT_TRUE(PumpUntil([&] {
    auto r = dir.Find(dp::kRoleStack);
    return r && r->visible;
  }));
  EXPECT_EQ(dir.Owner({dp::kRoleStack}, 0, X11WindowsOf(overlay).at(0)), dp::kRoleStack);
  gtk_widget_destroy(overlay);
  EXPECT_TRUE(PumpUntil([&] { return !dir.Find(dp::kRoleStack)->visible; })) << "the closing window hides";
  gtk_widget_destroy(pill);
}

}  // namespace
}  // namespace kivo::desktop
