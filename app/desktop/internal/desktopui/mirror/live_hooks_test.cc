#include "app/desktop/internal/desktopui/mirror/live_hooks.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/desktop_window.h"
#include "app/desktop/internal/desktopui/mirror/live_testutil_test.h"
#include "app/desktop/internal/ui/headless.h"

namespace kivo::desktopui {
namespace {

using testing::Window;

// An empty id matches every toast. The stop request raises its toast with an empty ID, so its test
// can look only by title; the restart toast is looked up by both.
bool hasToast(const revorir::ToastStore& t, const std::string& id, const std::string& title) {
  for (const auto& r : t.items()) {
    if ((id.empty() || r.id == id) && r.title == title) return true;
  }
  return false;
}

// The session's hook as a test drives it: counts its calls and keeps the
// completion to report later, or reports at once.
struct heldHook {
  int calls = 0;
  bool lastFull = false;
  liveState::Completion done;
  std::optional<Status> atOnce;
};

TEST(SessionHooks, WithoutTheSessionsHooksTheRequestsDoNothing) {
  Window w;
  revorir::ToastStore toasts;
  w.view.toasts = &toasts;
  // A message set beforehand shows that the request returns before it clears the line, not merely
  // that it adds no text.
  w.live.message = "kept";
  requestRestart(w.live, [&] { return w.view.context(); }, true);
  requestStopServiceAndQuit(w.live, [&] { return w.view.context(); });
  EXPECT_FALSE(w.live.restarting);
  EXPECT_FALSE(w.live.stoppingService);
  EXPECT_EQ(w.live.message, "kept");
  EXPECT_TRUE(toasts.items().empty());
  EXPECT_FALSE(w.live.loginStatus) << "no login state is made up";
  EXPECT_FALSE(w.live.retryLogin);
}

// The completion runs while the hook is still on the stack, so the report is held and applied by
// callReturned before requestRestart returns. The refusal's own error text is not shown: message
// and toast both carry kRestartFailed.
TEST(SessionHooks, ARestartReportedAtOnce) {
  struct Case {
    const char* name;
    Status report;
    bool failed;
  } cases[] = {
      {"refused", Fail(Error::New("desktop session is not ready to restart")), true},
      {"accepted", Ok(), false},
  };
  for (const auto& c : cases) {
    Window w;
    revorir::ToastStore toasts;
    w.view.toasts = &toasts;
    heldHook h;
    w.live.restartApp = [&](bool full, liveState::Completion done) {
      ++h.calls;
      h.lastFull = full;
      // Called before the lambda returns, which is what makes this the early report; the later
      // tests store the completion instead.
      done(c.report);
    };
    requestRestart(w.live, [&] { return w.view.context(); }, false);
    EXPECT_EQ(h.calls, 1) << c.name;
    EXPECT_FALSE(h.lastFull) << c.name;
    EXPECT_FALSE(w.live.restarting) << c.name << ": applied as the hook returns, no frame needed";
    EXPECT_EQ(w.live.message, c.failed ? std::string(kRestartFailed) : "") << c.name;
    EXPECT_EQ(hasToast(toasts, "restart-error", std::string(kRestartFailed)), c.failed) << c.name;
  }
}

// Follows one request through its whole life: old failure removed, guard set, second request
// ignored, report posted from a foreign thread, guard cleared by a frame, hook callable again.
TEST(SessionHooks, ARestartReportedLaterFromAnotherThreadIsSingleFlight) {
  Window w;
  revorir::ToastStore toasts;
  w.view.toasts = &toasts;
  heldHook h;
  w.live.restartApp = [&](bool full, liveState::Completion done) {
    ++h.calls;
    h.lastFull = full;
    h.done = std::move(done);
  };
  // Toast and message are seeded so that their removal by the request can be seen; without them
  // the checks below would pass on a request that clears nothing.
  toasts.Error("old failure", {.ID = "restart-error"});
  w.live.message = "an older message";
  requestRestart(w.live, [&] { return w.view.context(); }, true);
  EXPECT_TRUE(w.live.restarting);
  EXPECT_TRUE(h.lastFull);
  EXPECT_EQ(w.live.message, "");
  EXPECT_FALSE(hasToast(toasts, "restart-error", "old failure")) << "a new request dismisses the last failure";
  // Returns at the guard before reaching the hook, so h.done still belongs to the first request.
  requestRestart(w.live, [&] { return w.view.context(); }, true);
  EXPECT_EQ(h.calls, 1) << "one restart at a time";

  // Joining means the report is already queued when the next line looks at the guard, so a guard
  // still set proves that posting alone changes nothing.
  std::thread([done = h.done] { done(Fail(Error::New("another desktop operation is in progress"))); }).join();
  EXPECT_TRUE(w.live.restarting) << "only the UI thread changes the guard";
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.restarting; }));
  EXPECT_EQ(w.live.message, kRestartFailed);
  EXPECT_TRUE(hasToast(toasts, "restart-error", std::string(kRestartFailed)));
  EXPECT_GT(w.redraw->count(), 0) << "the report wakes the window";

  // The guard is free again: the next request calls the hook.
  requestRestart(w.live, [&] { return w.view.context(); }, false);
  // This second call keeps its completion unreported, so the missing toast below comes from the
  // dismissal at the start of the request, not from a success.
  EXPECT_EQ(h.calls, 2);
  EXPECT_FALSE(hasToast(toasts, "restart-error", std::string(kRestartFailed)));
}

// The same path as a late restart report, but the failure leaves the message line alone and the
// request dismisses no earlier toast.
TEST(SessionHooks, AStopThatFailsShowsItsToastAndFreesTheGuard) {
  Window w;
  revorir::ToastStore toasts;
  w.view.toasts = &toasts;
  heldHook h;
  w.live.stopServiceAndQuit = [&](liveState::Completion done) {
    ++h.calls;
    h.done = std::move(done);
  };
  requestStopServiceAndQuit(w.live, [&] { return w.view.context(); });
  EXPECT_TRUE(w.live.stoppingService);
  // Stopped by the guard, so the count stays at 1 and the stored completion is still the first
  // one.
  requestStopServiceAndQuit(w.live, [&] { return w.view.context(); });
  EXPECT_EQ(h.calls, 1);
  std::thread([done = h.done] { done(Fail(Error::New("the kivo service did not stop"))); }).join();
  ASSERT_TRUE(w.FramesUntil([&] { return !w.live.stoppingService; }));
  EXPECT_TRUE(hasToast(toasts, "", std::string(kStopServiceFailed)));
  EXPECT_EQ(w.live.message, "") << "a stop failure is a toast only";
  requestStopServiceAndQuit(w.live, [&] { return w.view.context(); });
  EXPECT_EQ(h.calls, 2);
}

// The hook's completion may outlive the window's use of it: the report object it holds shares
// ownership of the core, so calling it late still reaches a live object.
TEST(SessionHooks, AReportAfterTheWindowClosedIsDropped) {
  Window w;
  heldHook h;
  w.live.restartApp = [&](bool, liveState::Completion done) { h.done = std::move(done); };
  requestRestart(w.live, [&] { return w.view.context(); }, true);
  // Fill the result queue so that a report would have to wait for room.
  while (w.live.core->results.TryPush([] {})) {
  }
  // Must come before the report. With the queue full and no frame draining it, the post would
  // otherwise wait for room and the join would hang.
  w.live.close();
  std::thread([done = h.done] { done(Fail(Error::New("late"))); }).join();  // returns: the closed window ends the wait
  EXPECT_TRUE(w.live.restarting) << "nothing ran after the close";
}

// --- the preview cards' copy action ---

TEST(CopyPreviewText, HookClipboardAndToasts) {
  struct Case {
    const char* name;
    std::string text, message;
    bool hooked;
    bool hookFails;
    // hookGot is what the hook received, clipboard what is left in the view for the frame to hand
    // over. In these cases a hooked copy never fills the second, even when the hook fails.
    std::vector<std::string> hookGot;
    std::optional<std::string> clipboard;
    std::vector<std::string> toasts;  // titles, in order
  } cases[] = {
      {"through the hook", "abc", "已复制", true, false, {"abc"}, std::nullopt, {"已复制"}},
      {"a failing hook", "abc", "已复制", true, true, {"abc"}, std::nullopt, {"复制失败"}},
      {"to the clipboard", "abc", "已复制", false, false, {}, "abc", {"已复制"}},
      {"without a message", "abc", "", false, false, {}, "abc", {}},
      {"an empty text", "", "已复制", true, false, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    viewState v;
    revorir::ToastStore toasts;
    v.toasts = &toasts;
    std::vector<std::string> got;
    if (c.hooked) {
      v.copyText = [&](const std::string& t) -> Status {
        // Recorded before the failure is returned, so the failing case still proves that the text
        // reached the hook.
        got.push_back(t);
        if (c.hookFails) return Fail(Error::New("no clipboard owner"));
        return Ok();
      };
    }
    v.copyPreviewText(c.text, c.message);
    EXPECT_EQ(got, c.hookGot) << c.name;
    EXPECT_EQ(v.clipboardWrite, c.clipboard) << c.name;
    std::vector<std::string> titles;
    for (const auto& r : toasts.items()) titles.push_back(r.title);
    EXPECT_EQ(titles, c.toasts) << c.name;
  }
}

TEST(CopyPreviewText, TheWindowsFrameHandsTheTextToTheToolkit) {
  runtime::FakeClock clock;
  auto service = std::make_shared<testing::FakeService>();
  api::Client client("/nonexistent.sock");
  // The wrapper ignores the transport it is given and returns the fake service, so the socket path
  // need not exist.
  client.WrapTransport([service](std::shared_ptr<api::Transport>) { return service; });
  auto d = NewDesktop(runtime::Context::BackgroundWithClock(clock), &client, clock);
  ui::HeadlessWindow win{clock, 300, 200};
  auto redraw = std::make_shared<testing::CountingRedraw>();
  // The copy is made while the frame is being built, and the same frame must deliver it: only one
  // frame runs before the clipboard is read.
  d->rootView = [](ui::Ui&, viewState& v) { v.copyPreviewText("copied text", ""); };
  win.Frame([&](ui::Ui& ui) { d->View(ui, redraw); });
  EXPECT_EQ(win.clipboard(), "copied text");
  EXPECT_FALSE(d->d().clipboardWrite) << "handed over once";
}

}  // namespace
}  // namespace kivo::desktopui
