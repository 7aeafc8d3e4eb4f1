/*
 * Checks the three adapters without opening a window, by feeding them hand-made answers and
 * lambdas in place of the real platform hooks. Each test compares what comes out with what went
 * in, including error kinds and unset functions. BindPlatformHooks itself is not exercised.
 */
#include "app/desktop/cmd/kivo-desktop/main_window_hooks.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/notifications/notifications.h"

namespace kivo::desktop {
namespace {

// The installer's three explained situations become the page's problems;
// every other failure stays a plain error, and success carries the state.
TEST(MainWindowHooks, InstallAnswersBecomeThePagesResults) {
  struct Case {
    std::optional<Error> error;
    std::string problem;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {Error::Of(cliinstall::kErrExistingCommand), "conflict"},
      {Error::Of(cliinstall::kErrRestrictedPackage), "restricted"},
      {Error::Of(cliinstall::kErrShippedPairUnavailable), "missing-pair"},
      {Error::New("disk full"), ""},
  };
  for (const Case& c : cases) {
    cliinstall::Answer a;
    // The two flags differ, so an adapter that swapped installed and complete would fail below.
    a.state = {"/home/u/.local/bin", true, false};
    a.error = c.error;
    a.detail = c.error ? "/usr/bin/kivo" : "";
    desktopui::cliInstallResult r = CliResult(a);
    EXPECT_EQ(r.status.bin, "/home/u/.local/bin");
    EXPECT_TRUE(r.status.installed);
    EXPECT_FALSE(r.status.complete);
    EXPECT_EQ(r.problem, c.problem);
    // err converts to true on success, hence the comparison with the absence of an error.
    EXPECT_EQ(static_cast<bool>(r.err), !c.error);
    EXPECT_EQ(r.detail, a.detail);
  }
}

// The page tells "not on this platform" by its own error kind.
TEST(MainWindowHooks, NotificationHooksSpeakThePagesErrors) {
  NotificationSettingsHooks h;
  h.generation = 4;
  h.read = [](const runtime::Context&) { return NotificationReading{"supported", std::nullopt}; };
  h.open = [](const runtime::Context&) -> Status { return Fail(notifications::kErrUnsupported); };
  h.send_test = [](const runtime::Context&) -> Status { return Fail(Error::New("bus gone")); };
  desktopui::notificationSettingsState n = NotificationState(h);
  const runtime::Context& ctx = runtime::Context::Background();
  EXPECT_EQ(n.generation, 4u);
  // Stops the test here if a hook is unset, since calling an empty std::function throws.
  ASSERT_TRUE(n.read && n.open && n.sendTest);
  EXPECT_EQ(n.read(ctx).value(), "supported");
  Status opened = n.open(ctx);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().Is(desktopui::kUnsupportedOperation));
  Status sent = n.sendTest(ctx);
  ASSERT_FALSE(sent);
  // "bus gone" is an ordinary failure and must not be turned into the unsupported kind.
  EXPECT_FALSE(sent.error().Is(desktopui::kUnsupportedOperation));

  // The adapter copied the earlier hooks into n, so the changed reading is checked through a newly
  // adapted record. Its "unknown" text must give way to the error.
  h.read = [](const runtime::Context&) { return NotificationReading{"unknown", Error::New("no answer")}; };
  EXPECT_FALSE(NotificationState(h).read(ctx));
  EXPECT_FALSE(NotificationState(NotificationSettingsHooks{}).read);
}

// The export's type picks the dialog's filter; a dialog that is not there
// is an error, never a silent cancel.
TEST(MainWindowHooks, SaveDialogGetsTheExportsFilter) {
  std::vector<uigtk::SaveFilter> seen;
  std::string seen_name;
  ExportDialogs d;
  // Records what the adapter passes on; the locals captured by reference outlive every call made
  // here.
  d.save = [&](const std::string&, const std::string& name, const std::vector<uigtk::SaveFilter>& f) {
    seen = f;
    seen_name = name;
    return Result<std::string>("/tmp/out.png");
  };
  auto save = ToolkitSaveDialog(d);
  EXPECT_EQ(save("导出", "shot.png", "image/png").value(), "/tmp/out.png");
  EXPECT_EQ(seen_name, "shot.png");
  std::vector<uigtk::SaveFilter> want;
  // The expected filters come from the same lookup the adapter uses, so this proves they arrive
  // intact and in order, not which ones a PNG should have.
  for (const auto& f : desktopui::exportDialogFilters("image/png", "shot.png")) want.push_back({f.name, f.extensions});
  // Equal sizes are required before the loop indexes both vectors.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].name, want[i].name);
    EXPECT_EQ(seen[i].extensions, want[i].extensions);
  }
  // With no dialog set the adapter still returns a callable function, and calling it gives the
  // error.
  EXPECT_FALSE(ToolkitSaveDialog(ExportDialogs{})("导出", "a.txt", "text/plain"));
}

}  // namespace
}  // namespace kivo::desktop
