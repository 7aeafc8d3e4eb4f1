/*
 * Checks the cleaning of plug-in input directly, then runs whole actions in a test window against
 * a fake service. Those tests set the service's reply, start the action, wait for Done() and only
 * then read the toast, notice, message or dialog, because the outcome arrives through the worker
 * and a continuation. The window's language is English while the code stores Chinese source text,
 * so toasts are compared in English, but the notice and the live message in Chinese.
 */
#include "app/desktop/internal/desktopui/mirror/live_actions.h"

#include <gtest/gtest.h>

#include "app/desktop/internal/desktopui/history/action_result.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations.h"
#include "app/desktop/internal/desktopui/mirror/live_mutations_testutil_test.h"
#include "app/desktop/internal/desktopui/room_contexts.h"

namespace kivo::desktopui {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::MutationWindow;

TEST(ActionInput, LinksAndFileNamesFromPluginsAreChecked) {
  const std::pair<std::string_view, std::string_view> urls[] = {
      {"https://example.com/a?b#c", "https://example.com/a?b#c"},
      {"  HTTP://example.com  ", "HTTP://example.com"},
      {"http://user@[::1]:8080/x", "http://user@[::1]:8080/x"},
      {"javascript:alert(1)", ""},
      {"file:///etc/passwd", ""},
      {"https://", ""},
      {"https://:80/", ""},
      {"https://a.example b", ""},
      {"see https://a.example", ""},
  };
  for (auto [in, want] : urls) EXPECT_EQ(validHTTPURL(in), want) << in;
  const std::pair<std::string_view, std::string_view> names[] = {
      {"photo.png", "photo.png"},       {"../../.bashrc", ".bashrc"}, {"/etc/passwd", "passwd"},
      {"a\\b\\evil.exe", "evil.exe"},   {"..", "export"},            {"dir/", "export"},
      {"bad\nname.txt", "badname.txt"}, {"", "export"},
  };
  for (auto [in, want] : names) EXPECT_EQ(bareFileName(in), want) << in;
  // FF can start no sequence, C0 AF is an overlong "/" and ED A0 80 decodes to the surrogate D800,
  // so all are dropped. The spaces on either side of the first bad run stay, which leaves two in a
  // row.
  EXPECT_EQ(validUTF8("ok \xe4\xbd\xa0 \xff\xc0\xaf \xed\xa0\x80!"), "ok \xe4\xbd\xa0  !");
}

struct Actions : ::testing::Test {
  MutationWindow w;
  std::vector<std::string> opened;
  void SetUp() override {
    // Adds the two items the tests call i1 and i2. The window settles before the log is cleared,
    // so later request counts cover only what the test itself causes.
    w.fake().Add(2);
    w.win.Settle();
    w.view().actionHost.openExternalURL = [this](const std::string& url) -> Status {
      opened.push_back(url);
      return Ok();
    };
    w.fake().ClearLog();
  }
  // Replaces the snapshot's whole action list, so just this one key is known afterwards; any other
  // runs with the defaults for an unknown key.
  void Declare(std::string key, std::vector<std::string> post) {
    api::Action a;
    a.key = std::move(key);
    a.plugin_id = "owner.tools";
    a.title = "Tool";
    a.post_actions = std::move(post);
    w.live().snapshot.partsForTesting().actions = {a};
  }
  // Null once the toast is gone. Looked up afresh on each call, so a check sees the current state
  // and not that of an earlier step.
  const revorir::toastRecord* Toast() const { return w.Toast("action-run"); }
  // Runs the action as the history workspace does, reporting into the view.
  void Run(const std::string& id, const std::string& key) {
    withActionWindow(w.view(), [&](const actionWindow& a) { runHistoryAction(w.live(), a, id, key); });
  }
};

TEST_F(Actions, AnUnknownKeyRunsAsCopyAndNotifyAndReportsTheCopy) {
  w.service->SetActionReply(json{{"item", {{"id", "i9"}}}, {"applied", true}});
  // Holding the request keeps the run in progress, so the running toast and the busy state can be
  // examined before the reply.
  w.fake().Hold("POST /v1/history/i1/actions/");
  Run("i1", "x.upper");
  ASSERT_TRUE(w.live().busy);
  ASSERT_NE(Toast(), nullptr);
  EXPECT_EQ(Toast()->title, "Running “x.upper”…");
  EXPECT_TRUE(Toast()->loading);
  EXPECT_TRUE(Toast()->nonDismissible);
  EXPECT_LT(Toast()->duration.count(), 0);
  ASSERT_TRUE(Toast()->actions && Toast()->actions->size() == 1);
  EXPECT_EQ((*Toast()->actions)[0].Label, "Cancel");
  // Nothing else starts meanwhile.
  setEntryTags(w.live(), mutationWindowOf(w.view()), "i2", {"x"});
  // This run and the tag edit before it must be turned away by the busy flag; the counts below
  // confirm it with one POST and no PATCH.
  Run("i2", "x.upper");
  // Waits until the request has reached the service, so that opening it releases a request that is
  // really being held.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return w.fake().Waiting() == 1; }, 10s));
  w.fake().Open();
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.fake().Count("POST /v1/history/"), 1u);
  EXPECT_EQ(w.fake().Count("PATCH"), 0u);
  auto body = w.fake().Bodies("POST /v1/history/i1/actions/x.upper");
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["apply"], true);
  EXPECT_EQ(body[0]["cancel_on_context"], true);
  EXPECT_TRUE(body[0].value("request_id", "").starts_with("desktop-"));
  ASSERT_NE(Toast(), nullptr);
  EXPECT_EQ(Toast()->title, "Completed “x.upper” · Copied");
  EXPECT_EQ(Toast()->status, "success");
  EXPECT_FALSE(Toast()->loading);
  // The notice keeps its source text, whereas the toast title above is already translated.
  EXPECT_EQ(w.view().notice, "已复制");
  EXPECT_EQ(w.live().actionCancel, nullptr);
}

TEST_F(Actions, CancellingOnlyDismissesUnlessTheActionNotifies) {
  for (bool notify : {false, true}) {
    Declare("t.slow", notify ? std::vector<std::string>{"notify"} : std::vector<std::string>{});
    // Set again on each pass, because the previous pass ended by opening the service.
    w.fake().Hold("POST /v1/history/i1/actions/");
    Run("i1", "t.slow");
    ASSERT_TRUE(base::testing::WaitUntil([&] { return w.fake().Waiting() == 1; }, 10s));
    // The toast's button.
    (*Toast()->actions)[0].OnClick();
    // Done() comes before Open(): the run has to end through the cancel alone, while the service
    // still holds its answer back.
    ASSERT_TRUE(w.Done());
    w.fake().Open();
    // A cancel by the user is no failure, so neither the message nor the notice may keep a trace
    // of it.
    EXPECT_EQ(w.live().message, "");
    EXPECT_EQ(w.view().notice, "");
    if (notify) {
      ASSERT_NE(Toast(), nullptr);
      EXPECT_EQ(Toast()->title, "Canceled “Tool”");
      EXPECT_EQ(Toast()->status, "warning");
    } else {
      EXPECT_EQ(Toast(), nullptr);
    }
  }
}

TEST_F(Actions, OnlyHTTPLinksAreOpened) {
  Declare("t.link", {"notify"});
  // The service call itself succeeds here; the failure comes from the link check on the UI thread,
  // before the opener is called.
  w.service->SetActionReply(json{{"effect", {{"kind", "open_url"}, {"url", "javascript:alert(1)"}}}});
  Run("i1", "t.link");
  ASSERT_TRUE(w.Done());
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(Toast()->title, "“Tool” failed");
  EXPECT_EQ(Toast()->status, "error");
  EXPECT_EQ(w.view().notice, "操作失败");
  EXPECT_EQ(w.view().tr(w.view().notice), "Action failed");

  w.service->SetActionReply(json{{"effect", {{"kind", "open_url"}, {"url", "https://example.com/x"}}}});
  Run("i1", "t.link");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/x"}));
  EXPECT_EQ(Toast()->title, "Ran \"Tool\"");

  // The host's "uri" target is a link like any other.
  w.service->SetActionReply(json{{"host_open", {{"target", "uri"}, {"value", "file:///etc/passwd"}}}});
  Run("i1", "t.link");
  ASSERT_TRUE(w.Done());
  // Still the one link from the run before: the file address never reached the opener.
  EXPECT_EQ(opened.size(), 1u);
  EXPECT_EQ(Toast()->status, "error");
}

TEST_F(Actions, ExportsAskForADestinationWithABareNameAndReportTheFile) {
  Declare("t.export", {});
  std::vector<std::string> suggested;
  std::vector<std::string> written;
  // Captured by reference, so changing it between runs changes what the dialog stub returns.
  std::string answer;  // "" : the user cancels the dialog
  w.view().actionHost.pickExportDestination = [&](const std::string&, const std::string& name,
                                                  const std::string&) -> Result<std::string> {
    // Runs on the worker, so the test reads the recorded names only after Done().
    suggested.push_back(name);
    return answer;
  };
  w.view().actionHost.writeExportedHistoryPart = [&](const runtime::Context&, const std::string& id, int part,
                                                     const std::string& dest) -> Status {
    written.push_back(id + "#" + std::to_string(part) + ">" + dest);
    return Ok();
  };
  // The reply names item i2 although the action runs on i1, and part 1 instead of the default 0,
  // so the written entry shows that both come from the effect. The mixed-case MIME type must still
  // give the image title.
  w.service->SetActionReply(json{{"effect",
                                  {{"kind", "export_file"},
                                   {"export",
                                    {{"history_id", "i2"},
                                     {"part_index", 1},
                                     {"suggested_name", "../../home/me/.ssh/photo.png"},
                                     {"mime", "Image/PNG"}}}}}});
  Run("i1", "t.export");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(suggested, (std::vector<std::string>{"photo.png"}));
  // An empty destination means the dialog was cancelled, so the writer must not be called.
  EXPECT_TRUE(written.empty());
  EXPECT_EQ(Toast(), nullptr);  // cancelled: nothing to report
  EXPECT_EQ(w.live().message, "");

  answer = "/tmp/out/photo.png";
  Run("i1", "t.export");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(written, (std::vector<std::string>{"i2#1>/tmp/out/photo.png"}));
  ASSERT_NE(Toast(), nullptr);
  EXPECT_EQ(Toast()->title, "Image exported");
  EXPECT_EQ(Toast()->description, "photo.png");
  ASSERT_TRUE(Toast()->actions && Toast()->actions->size() == 1);
  EXPECT_EQ((*Toast()->actions)[0].Label, "Show in folder");

  // Without a save dialog the export fails visibly.
  w.view().actionHost.pickExportDestination = nullptr;
  // With the service unset the job records an "unavailable" refusal, which ends as an error toast
  // and not as a silent cancel.
  Run("i1", "t.export");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(Toast()->status, "error");
}

TEST_F(Actions, APresentedResultIsCutAtItsLimitAndALinkGetsAQRCode) {
  Declare("t.show", {"present", "copy"});
  std::vector<std::string> encoded;
  w.view().actionHost.encodeActionQRImage = [&](const std::string& url) {
    encoded.push_back(url);
    // An empty bitmap is enough, as the test looks only at whether there is one.
    return std::make_shared<const actionBitmap>();
  };
  w.service->SetActionReply(json{{"item", {{"id", "i7"}}}, {"applied", true}});
  // 65546 bytes, ten over the limit: the text is cut to 65536 and marked truncated.
  w.service->SetContent(std::string(kPresentLimit + 10, 'a'));
  Run("i1", "t.show");
  ASSERT_TRUE(w.Done());
  // A reference into the view, which the second run overwrites, so the first result is checked
  // before that run starts.
  const actionResultState& r = w.view().actionResult;
  EXPECT_TRUE(r.open);
  EXPECT_EQ(r.text.size(), kPresentLimit);
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(r.copied);
  EXPECT_EQ(r.historyID, "i7");
  EXPECT_EQ(r.pluginLabel, "owner.tools");
  EXPECT_TRUE(encoded.empty());
  // The text is read from the action's result i7, not from i1, on which the action ran.
  EXPECT_EQ(w.fake().Count("GET /v1/history/i7/content?part=0"), 1u);

  w.service->SetContent("https://example.com/p");
  // The action asks for a copy but the service reports none: the dialog still opens with its text
  // and link, and the toast turns into a warning.
  w.service->SetActionReply(json{{"item", {{"id", "i7"}}}, {"applied", false}});
  Run("i1", "t.show");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.view().actionResult.url, "https://example.com/p");
  EXPECT_FALSE(w.view().actionResult.truncated);
  EXPECT_TRUE(w.view().actionResult.applyFailed);
  EXPECT_NE(w.view().actionResult.qr, nullptr);
  EXPECT_EQ(encoded, (std::vector<std::string>{"https://example.com/p"}));
  EXPECT_EQ(Toast()->title, "Saved to history, but could not copy to clipboard.");
}

TEST_F(Actions, AResultNotCopiedIsAWarningAndASelectedResultIsFocused) {
  Declare("t.copy", {"copy", "select"});
  // The fake holds no item with this id, so it cannot be selected at once and has to wait in
  // pendingSelectID.
  w.service->SetActionReply(json{{"item", {{"id", "elsewhere"}}}, {"applied", false}});
  Run("i1", "t.copy");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.live().message, "动作结果已保存到历史记录。未能复制到剪贴板。");
  EXPECT_EQ(w.view().notice, "操作失败");
  EXPECT_EQ(Toast()->status, "warning");
  // Not loaded: remembered for the next load.
  EXPECT_EQ(w.live().history.pendingSelectID, "elsewhere");

  // i2 is already loaded, so this time the selection moves immediately.
  w.service->SetActionReply(json{{"item", {{"id", "i2"}}}, {"applied", true}});
  Run("i1", "t.copy");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(w.view().selected, "i2");
  EXPECT_EQ(Toast(), nullptr);  // no "notify": the running toast goes
}

TEST_F(Actions, AServiceRefusalIsReportedInTheToast) {
  Declare("t.fail", {});
  // The refusal arrives as a failed output without any cancel, which takes the plain failure path.
  // "notify" is not declared, yet the error is shown: failures are reported whatever the action
  // asks for.
  w.fake().Refuse("POST /v1/history/i1/actions/", 429, "rate-limited");
  Run("i1", "t.fail");
  ASSERT_TRUE(w.Done());
  EXPECT_EQ(Toast()->title, "“Tool” failed");
  EXPECT_EQ(Toast()->description, "Too many attempts. Try again later.");
  EXPECT_EQ(w.live().message, "尝试次数过多，请稍后再试。");
}

}  // namespace
}  // namespace kivo::desktopui
