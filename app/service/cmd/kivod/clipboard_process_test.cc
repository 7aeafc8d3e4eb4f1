// kivod under a private X server with the clipboard enabled, driven the way
// a user drives it: xclip copies, kivo uses a history item.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/service/cmd/kivod/external_testutil_test.h"
#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/base/base_testutil_test.h"
#include "internal/clipboardintegration/adapter_host.h"
#include "internal/displaytest/sway_testutil_test.h"
#include "internal/displaytest/x11_testutil_test.h"
#include "internal/imagepreview/imagepreview_testutil_test.h"
#include "internal/localapi/client.h"

namespace kivo::kivod {
namespace {

using json = nlohmann::json;
using base::testing::WaitUntil;
using fsutil::testing::TestDir;
using displaytest::ReplaceOwner;
using displaytest::RunTool;
using displaytest::XclipOwner;
using displaytest::Xvfb;
using testing::Kivod;
using testing::WaitForFile;

std::optional<std::string> Curl(const std::string& sock, const std::string& method, const std::string& path) {
  return RunTool({"curl", "-s", "--max-time", "30", "--unix-socket", sock, "-X", method, "-w", "\n%{http_code}",
                  "http://kivo" + path});
}

std::optional<std::string> CurlPost(const std::string& sock, const std::string& path, const std::string& body) {
  return RunTool({"curl", "-s", "--max-time", "30", "--unix-socket", sock, "-X", "POST", "-H",
                  "Content-Type: application/json", "--data-binary", body, "-w", "\n%{http_code}",
                  "http://kivo" + path});
}

size_t HistoryCount(const std::string& sock) {
  auto out = Curl(sock, "GET", "/v1/history");
  if (!out) return 0;
  auto j = json::parse(out->substr(0, out->rfind('\n')), nullptr, false);
  return j.is_object() && j["items"].is_array() ? j["items"].size() : 0;
}

// The engine's record of what the host's clipboard can do ("observe" or
// "apply"), as GET /v1/capabilities shows it.
std::string Effective(const std::string& sock, const std::string& key) {
  auto out = Curl(sock, "GET", "/v1/capabilities");
  if (!out) return "";
  auto j = json::parse(out->substr(0, out->rfind('\n')), nullptr, false);
  if (!j.is_object() || !j["effective"].is_object()) return "";
  return j["effective"].value(key, std::string());
}

std::string CodeOf(const Status& st) {
  if (st) return "ok";
  const Error* e = st.error().FindCoded();
  return e ? e->code() : st.error().Text();
}

// kivod on a private X server with its clipboard enabled and two copies
// (xclip's) in its history: `owner` holds the second on the clipboard,
// `first_id` names the first's history item.
struct TwoCopies {
  void Start(const Xvfb& x, const TestDir& home) {
    {
      Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
      ASSERT_EQ(init.Wait(), 0) << init.Stderr();
    }
    kivod = std::make_unique<Kivod>(home, std::vector<std::string>{},
                                    std::map<std::string, std::string>{{"DISPLAY", x.display()}});
    sock = home / ".config/kivo/kivo.sock";
    ASSERT_TRUE(WaitForFile(sock)) << kivod->Stderr();
    auto enabled = Curl(sock, "POST", "/v1/desktop/clipboard/enable");
    ASSERT_TRUE(enabled.has_value());
    ASSERT_TRUE(enabled->ends_with("\n200")) << *enabled << kivod->Stderr();
    owner = std::make_unique<XclipOwner>("first");
    ASSERT_TRUE(WaitUntil([&] { return HistoryCount(sock) == 1; }, std::chrono::seconds(15))) << kivod->Stderr();
    ReplaceOwner(owner, "second");
    ASSERT_TRUE(WaitUntil([&] { return HistoryCount(sock) == 2; }, std::chrono::seconds(15))) << kivod->Stderr();
    auto list = Curl(sock, "GET", "/v1/history");
    ASSERT_TRUE(list.has_value());
    auto items = json::parse(list->substr(0, list->rfind('\n')), nullptr, false)["items"];
    ASSERT_TRUE(items.is_array() && items.size() == 2) << *list;
    first_id = items.back().value("id", std::string());
    ASSERT_FALSE(first_id.empty()) << *list;
  }
  std::unique_ptr<Kivod> kivod;
  std::string sock;
  std::unique_ptr<XclipOwner> owner;
  std::string first_id;
};

// The enabled clipboard is the service's own adapter session on its
// socket: it holds the one session, the engine's capabilities are that
// session's, a session lost while the service was frozen past its life is
// registered again by the adapter, and stopping the service ends the
// adapter with it.
TEST(KivodClipboardProcess, TheServicesOwnAdapterHoldsTheSessionAndRegistersAgainWhenItIsLost) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.reason();
  for (const char* tool : {"xclip", "curl"}) {
    if (!displaytest::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  Kivod k(home, {}, {{"DISPLAY", x.display()}});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  EXPECT_EQ(Effective(sock, "observe"), "unavailable") << "no adapter before the clipboard is enabled";
  auto enabled = Curl(sock, "POST", "/v1/desktop/clipboard/enable");
  ASSERT_TRUE(enabled.has_value());
  ASSERT_TRUE(enabled->ends_with("\n200")) << *enabled << k.Stderr();
  EXPECT_EQ(Effective(sock, "observe"), "available");

  // Another adapter finds the session taken; had it got one, its close
  // would have told the engine the clipboard is gone while the service's
  // adapter still watched it.
  api::Client client(sock);
  const runtime::Context bg = runtime::Context::Background();
  nlohmann::json session;
  auto reg = client.AdapterCall(bg, "", "register", nullptr, &session);
  EXPECT_EQ(CodeOf(reg), "in_use");
  if (reg && session.is_string()) (void)client.AdapterCall(bg, session.get<std::string>(), "close", nullptr, nullptr);
  EXPECT_EQ(Effective(sock, "observe"), "available");
  EXPECT_EQ(Effective(sock, "apply"), "available");

  const auto wait_count = [&](size_t n) {
    return WaitUntil([&] { return HistoryCount(sock) == n; }, std::chrono::seconds(15));
  };
  auto owner = std::make_unique<XclipOwner>("before the freeze");
  ASSERT_TRUE(wait_count(1)) << k.Stderr();

  // Frozen for longer than a session lives (a suspended machine): the
  // adapter was waiting in "next" all along, which keeps its session; a
  // session found lapsed instead is reset and the adapter registers a new
  // one by itself. Either way the service's adapter holds it on waking.
  k.Signal(SIGSTOP);
  std::this_thread::sleep_for(clipboardintegration::kAdapterSessionLife + std::chrono::seconds(1));
  k.Signal(SIGCONT);
  // The probe's own register call may come first and find the lapsed
  // session: it then holds the new one, which it hands back at once so
  // the service's adapter is not shut out for a whole session life.
  const auto service_adapter_holds_it = [&] {
    if (Effective(sock, "observe") != "available") return false;
    nlohmann::json probe;
    auto r = client.AdapterCall(bg, "", "register", nullptr, &probe);
    if (r && probe.is_string()) (void)client.AdapterCall(bg, probe.get<std::string>(), "close", nullptr, nullptr);
    return CodeOf(r) == "in_use";
  };
  ASSERT_TRUE(WaitUntil(service_adapter_holds_it, std::chrono::seconds(20))) << k.Stderr();
  // The adapter's new loop takes the clipboard it finds as its starting
  // point, and a copy made while it is starting may be that point rather
  // than a new copy; the copies after it reach the history.
  size_t count = 1;
  for (int i = 0; i < 5 && count < 2; ++i) {
    ReplaceOwner(owner, "after the freeze " + std::to_string(i));
    WaitUntil([&] { return (count = HistoryCount(sock)) >= 2; }, std::chrono::seconds(4));
  }
  ASSERT_GE(count, 2u) << k.Stderr();

  // A history item put back on the clipboard (the oldest, copied before
  // the freeze): the service's adapter owns the X selection until the
  // service stops.
  Kivod use(home, {"history", "use", "@" + std::to_string(count)}, {{"DISPLAY", x.display()}}, false,
            KIVO_CLI_PATH);
  ASSERT_EQ(use.Wait(), 0) << use.Stderr() << use.Stdout();
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o"}).value_or("?"), "before the freeze");
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(std::chrono::seconds(15)), 0) << k.Stderr();
  EXPECT_FALSE(testing::Exists(sock));
  EXPECT_FALSE(RunTool({"xclip", "-selection", "clipboard", "-o"}).has_value())
      << "the selection outlived the service";
}

TEST(KivodClipboardProcess, CopiesReachTheHistoryOnceAndAppliedItemsReachTheClipboard) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.reason();
  for (const char* tool : {"xclip", "curl"}) {
    if (!displaytest::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  // What is on the clipboard when the service starts is its baseline.
  auto at_start = std::make_unique<XclipOwner>("already on the clipboard");
  ASSERT_TRUE(WaitUntil([] { return RunTool({"xclip", "-selection", "clipboard", "-o"}).has_value(); },
                        std::chrono::seconds(10)));

  Kivod k(home, {}, {{"DISPLAY", x.display()}});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  auto enabled = Curl(sock, "POST", "/v1/desktop/clipboard/enable");
  ASSERT_TRUE(enabled.has_value());
  ASSERT_TRUE(enabled->ends_with("\n200")) << *enabled << k.Stderr();
  auto caps = Curl(sock, "GET", "/v1/capabilities");
  ASSERT_TRUE(caps.has_value());
  auto cj = json::parse(caps->substr(0, caps->rfind('\n')), nullptr, false);
  EXPECT_EQ(cj["effective"]["observe"], "available") << *caps;
  EXPECT_EQ(cj["effective"]["apply"], "available") << *caps;
  {
    Kivod status(home, {"daemon", "status"}, {}, false, KIVO_CLI_PATH);
    ASSERT_EQ(status.Wait(), 0) << status.Stderr();
    EXPECT_NE(status.Stdout().find("clipboard  available (observe + apply)"), std::string::npos) << status.Stdout();
  }

  const auto wait_count = [&](size_t n) {
    return WaitUntil([&] { return HistoryCount(sock) == n; }, std::chrono::seconds(15));
  };
  EXPECT_EQ(HistoryCount(sock), 0u) << "the baseline was stored";

  // Each copy takes the clipboard from the one before, as in a desktop
  // session (an owner that quits empties the clipboard, which is a change).
  std::unique_ptr<XclipOwner> owner = std::move(at_start);
  ReplaceOwner(owner, "meeting notes");
  ASSERT_TRUE(wait_count(1)) << k.Stderr();
  // The same text copied again is not a new item: the next copy makes two.
  // (Whether a tick saw the repeat is not observable from outside; the
  // loop's own tests pin that down.)
  ReplaceOwner(owner, "meeting notes");
  ReplaceOwner(owner, "second copy");
  ASSERT_TRUE(wait_count(2)) << HistoryCount(sock);

  // kivo history use @2 puts the older item on the clipboard (taking it
  // from xclip, which ends)...
  Kivod use(home, {"history", "use", "@2"}, {{"DISPLAY", x.display()}}, false, KIVO_CLI_PATH);
  ASSERT_EQ(use.Wait(), 0) << use.Stderr() << use.Stdout();
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o"}).value_or("?"), "meeting notes");
  // ...and it is not stored again: the next copy is the third item.
  ASSERT_TRUE(WaitUntil([&] { return owner->Exited(); }, std::chrono::seconds(10)));
  auto third = std::make_unique<XclipOwner>("third copy");
  ASSERT_TRUE(wait_count(3)) << HistoryCount(sock);
  EXPECT_EQ(HistoryCount(sock), 3u);

  // A broken image on the clipboard: the daemon status says why capture
  // fails, and the service log says it once, however many ticks pass.
  const std::string cut_png = std::string("\x89PNG\r\n\x1a\n", 8) + "cut off here";
  ReplaceOwner(third, cut_png, "image/png");
  std::string shown;
  ASSERT_TRUE(WaitUntil(
      [&] {
        Kivod status(home, {"daemon", "status"}, {}, false, KIVO_CLI_PATH);
        if (status.Wait() != 0) return false;
        shown = status.Stdout();
        return shown.find("capture    cannot capture clipboard image: invalid_argument") != std::string::npos;
      },
      std::chrono::seconds(15)))
      << shown;
  third.reset();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
  const std::string err = k.Stderr();
  size_t lines = 0;
  for (size_t at = err.find("cannot capture clipboard image"); at != std::string::npos;
       at = err.find("cannot capture clipboard image", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_EQ(err.find("cut off here"), std::string::npos) << "clipboard content reached the log";
}

TEST(KivodClipboardProcess, AppliedItemsCarryAMarkThatMatchesUntilTheClipboardChanges) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.reason();
  for (const char* tool : {"xclip", "curl"}) {
    if (!displaytest::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TestDir home;
  TwoCopies t;
  ASSERT_NO_FATAL_FAILURE(t.Start(x, home));
  Kivod& k = *t.kivod;
  const std::string& sock = t.sock;
  auto& owner = t.owner;
  // Either item will do: what matters is the write the apply makes.
  const std::string& first_id = t.first_id;

  auto applied = CurlPost(sock, "/v1/desktop/clipboard/apply", json{{"id", first_id}}.dump());
  ASSERT_TRUE(applied.has_value());
  ASSERT_TRUE(applied->ends_with("\n200")) << *applied;
  auto aj = json::parse(applied->substr(0, applied->rfind('\n')), nullptr, false);
  ASSERT_TRUE(aj.contains("mark")) << *applied << k.Stderr();
  const std::string mark = aj["mark"].get<std::string>();
  EXPECT_EQ(mark.substr(0, mark.find(':')).find_first_not_of("0123456789"), std::string::npos) << mark;
  const auto matches = [&] {
    auto m = CurlPost(sock, "/v1/desktop/clipboard/match", json(mark).dump());
    return m.value_or("");
  };
  EXPECT_EQ(matches(), "true\n\n200");
  EXPECT_EQ(matches(), "true\n\n200") << "asking does not change the answer";

  // Another program copies: the mark no longer matches.
  ASSERT_TRUE(WaitUntil([&] { return owner->Exited(); }, std::chrono::seconds(10)));
  auto other = std::make_unique<XclipOwner>("someone else's copy");
  EXPECT_TRUE(WaitUntil([&] { return matches() == "false\n\n200"; }, std::chrono::seconds(10)));
  auto none = CurlPost(sock, "/v1/desktop/clipboard/match", json("1:" + std::string(64, 'a')).dump());
  EXPECT_EQ(none.value_or(""), "false\n\n200");
  other.reset();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// A panel's paste is the apply (which enables the clipboard first) and the
// check of its mark: the service restores the item into its clipboard in
// process. With its socket moved where only this test finds it, a service
// that called itself to restore would find nobody there and fail the
// write.
TEST(KivodClipboardProcess, AnApplyRestoresInProcessWithoutCallingTheServicesOwnSocket) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.reason();
  for (const char* tool : {"xclip", "curl"}) {
    if (!displaytest::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TestDir home;
  TwoCopies t;
  ASSERT_NO_FATAL_FAILURE(t.Start(x, home));
  Kivod& k = *t.kivod;
  const std::string& sock = t.sock;
  auto& owner = t.owner;
  const std::string& first_id = t.first_id;

  const std::string moved = sock + ".moved";
  ASSERT_EQ(std::rename(sock.c_str(), moved.c_str()), 0);
  auto applied = CurlPost(moved, "/v1/desktop/clipboard/apply", json{{"id", first_id}, {"enable", true}}.dump());
  ASSERT_TRUE(applied.has_value());
  ASSERT_TRUE(applied->ends_with("\n200")) << *applied;
  auto aj = json::parse(applied->substr(0, applied->rfind('\n')), nullptr, false);
  ASSERT_TRUE(aj.is_object() && aj.contains("mark")) << *applied << k.Stderr();
  auto m = CurlPost(moved, "/v1/desktop/clipboard/match", json(aj["mark"]).dump());
  EXPECT_EQ(m.value_or(""), "true\n\n200");
  ASSERT_TRUE(WaitUntil([&] { return owner->Exited(); }, std::chrono::seconds(10))) << "the apply took the clipboard";
  ASSERT_EQ(std::rename(moved.c_str(), sock.c_str()), 0);
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// An external client's "system" write: the content reaches the X11
// clipboard, the write's answer carries the number of the change published
// for it, the event stream tells that change as the client's own write, and
// the loop does not store the written content a second time.
TEST(KivodClipboardProcess, ExternalSystemWritesReachTheClipboardAsTheClientsPublishedChange) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.reason();
  for (const char* tool : {"xclip", "curl"}) {
    if (!displaytest::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  const std::string profile = home / ".config/kivo";
  const int port = testing::FreePort();
  fsutil::testing::WriteFile(profile + "/config.toml", "[external_api]\nenabled = true\nlisten = \"127.0.0.1:" +
                                                           std::to_string(port) + "\"\n");
  Kivod k(home, {}, {{"DISPLAY", x.display()}});
  const std::string sock = profile + "/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  ASSERT_TRUE(WaitForFile(profile + "/external-api.token")) << k.Stderr();
  std::string token = fsutil::testing::ReadFile(profile + "/external-api.token");
  token.pop_back();
  const std::string text_type = "Content-Type: text/plain; charset=utf-8\r\n";

  // Before the desktop helper enables the clipboard there is none to write.
  auto early = testing::RequestOnce(port, "PUT", "/ext/v1/clipboard?mode=system", token, text_type, "too early");
  EXPECT_EQ(early.status, 503) << early.body;
  EXPECT_NE(early.body.find("clipboard_unavailable"), std::string::npos) << early.body;

  auto enabled = Curl(sock, "POST", "/v1/desktop/clipboard/enable");
  ASSERT_TRUE(enabled.has_value());
  ASSERT_TRUE(enabled->ends_with("\n200")) << *enabled << k.Stderr();
  auto health = testing::RequestOnce(port, "GET", "/ext/v1/health", token);
  EXPECT_NE(health.body.find("\"system_clipboard\":true"), std::string::npos) << health.body;

  const int events = testing::DialLoopback(port);
  ASSERT_GE(events, 0);
  ASSERT_TRUE(testing::SendText(events, "GET /ext/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                            "\r\nAuthorization: Bearer " + token + "\r\n\r\n"));
  std::string stream;
  testing::ReadUntil(events, stream, [](const std::string& s) { return s.find("event: ready") != std::string::npos; });
  ASSERT_NE(stream.find("event: ready"), std::string::npos) << stream;

  auto put = testing::RequestOnce(port, "PUT", "/ext/v1/clipboard?mode=system", token, text_type,
                                  "from an integration");
  ASSERT_EQ(put.status, 200) << put.head << put.body << k.Stderr();
  auto w = json::parse(put.body, nullptr, false);
  ASSERT_TRUE(w.is_object()) << put.body;
  EXPECT_EQ(w["mode"], "system");
  const std::string write_id = w.value("client_write_id", std::string());
  ASSERT_TRUE(write_id.starts_with("ext-")) << put.body;
  ASSERT_TRUE(w["seq"].is_number_unsigned()) << put.body;
  const uint64_t seq = w["seq"].get<uint64_t>();
  EXPECT_GT(seq, 0u) << put.body;
  EXPECT_EQ(RunTool({"xclip", "-selection", "clipboard", "-o"}).value_or("?"), "from an integration");

  // The published change is the client's write, under the number it was told.
  const std::string own = "\"seq\":" + std::to_string(seq) + ",\"source\":\"system\",\"origin\":\"external\"";
  testing::ReadUntil(events, stream, [&](const std::string& s) { return s.find(write_id) != std::string::npos; });
  const size_t at = stream.find(own);
  ASSERT_NE(at, std::string::npos) << stream;
  EXPECT_NE(stream.find("\"client_write_id\":\"" + write_id + "\"", at), std::string::npos) << stream;
  ::close(events);

  // One clip for the write; the loop took it as its baseline, so only the
  // next copy makes a second.
  ASSERT_TRUE(WaitUntil([&] { return HistoryCount(sock) == 1; }, std::chrono::seconds(15))) << k.Stderr();
  auto owner = std::make_unique<XclipOwner>("copied afterwards");
  ASSERT_TRUE(WaitUntil([&] { return HistoryCount(sock) == 2; }, std::chrono::seconds(15))) << HistoryCount(sock);
  owner.reset();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

TEST(KivodClipboardProcess, EnableAnswersUnavailableWhileTheDisplayIsDownAndRecovers) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.reason();
  if (!displaytest::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  {  // No display at all: final, the session has no clipboard for us.
    TestDir bare;
    Kivod none(bare, {}, {{"DISPLAY", ""}});
    const std::string sock = bare / ".config/kivo/kivo.sock";
    ASSERT_TRUE(WaitForFile(sock)) << none.Stderr();
    auto r = Curl(sock, "POST", "/v1/desktop/clipboard/enable");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ends_with("\n501")) << *r;
    EXPECT_NE(r->find("clipboard_unsupported"), std::string::npos) << *r;
  }
  // A configured display that is down (an X server restarting): retry.
  x.Stop();
  Kivod k(home, {}, {{"DISPLAY", x.display()}});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  auto down = Curl(sock, "POST", "/v1/desktop/clipboard/enable");
  ASSERT_TRUE(down.has_value());
  EXPECT_TRUE(down->ends_with("\n503")) << *down;
  EXPECT_EQ(down->find("clipboard_unsupported"), std::string::npos) << *down;
  ASSERT_TRUE(x.Restart());
  auto up = Curl(sock, "POST", "/v1/desktop/clipboard/enable");
  ASSERT_TRUE(up.has_value());
  EXPECT_TRUE(up->ends_with("\n200")) << *up << k.Stderr();
}

// Reads of a large image the service owns all end, with one of the images
// whole, while `kivo history use` keeps replacing it with another: each
// goes as an incremental transfer, and the one under way when the
// clipboard changes goes on with the image it began with.
TEST(KivodClipboardProcess, ImageReadsAllEndWhileTheServiceReplacesTheImage) {
  Xvfb x;
  if (!x.ok()) GTEST_SKIP() << x.reason();
  for (const char* tool : {"xclip", "curl"}) {
    if (!displaytest::HaveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  Kivod k(home, {}, {{"DISPLAY", x.display()}});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  auto enabled = Curl(sock, "POST", "/v1/desktop/clipboard/enable");
  ASSERT_TRUE(enabled.has_value());
  ASSERT_TRUE(enabled->ends_with("\n200")) << *enabled << k.Stderr();

  // Two photographs' worth of noise, some 4.8 MB each, which no
  // compression shrinks: about twenty chunks of the largest property.
  const auto noise = [](uint32_t seed) {
    return [seed](int px, int py) {
      uint32_t h = static_cast<uint32_t>(px) * 73856093u ^ static_cast<uint32_t>(py) * 19349663u ^ seed;
      h ^= h >> 13, h *= 0x5bd1e995u, h ^= h >> 15;
      return h | 0xffu;
    };
  };
  const std::string images[2] = {imagepreview::testing::Png(1100, 1100, noise(1)),
                                 imagepreview::testing::Png(1100, 1100, noise(2))};
  auto owner = std::make_unique<XclipOwner>(images[0], "image/png");
  ASSERT_TRUE(WaitUntil([&] { return HistoryCount(sock) == 1; }, std::chrono::seconds(30))) << k.Stderr();
  ReplaceOwner(owner, images[1], "image/png");
  ASSERT_TRUE(WaitUntil([&] { return HistoryCount(sock) == 2; }, std::chrono::seconds(30))) << k.Stderr();
  auto list = Curl(sock, "GET", "/v1/history");
  ASSERT_TRUE(list.has_value());
  auto items = json::parse(list->substr(0, list->rfind('\n')), nullptr, false)["items"];
  ASSERT_TRUE(items.is_array() && items.size() == 2) << *list;
  // Newest first: the first image's item is the last.
  const std::string ids[2] = {items[1].value("id", std::string()), items[0].value("id", std::string())};

  std::mutex mu;
  std::vector<std::string> faults;
  const auto fault = [&](std::string what) {
    std::lock_guard l(mu);
    faults.push_back(std::move(what));
  };
  const auto failed = [&] {
    std::lock_guard l(mu);
    return !faults.empty();
  };
  // The user: one image after the other, as fast as the service takes
  // them. A use may be refused (the service could not read what it would
  // replace in time, on a loaded machine); only the replacements made
  // count.
  std::atomic<bool> stop{false};
  std::atomic<int> uses{0}, reads{0};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::thread user([&] {
    for (int i = 0; !stop && !failed(); ++i) {
      Kivod use(home, {"history", "use", ids[i % 2]}, {{"DISPLAY", x.display()}}, false, KIVO_CLI_PATH);
      if (use.Wait() == 0) ++uses;
      else if (std::chrono::steady_clock::now() > give_up) fault("kivo history use kept failing: " + use.Stderr());
    }
  });
  // Pasting programs, two at once, once the service owns the clipboard;
  // each read ends by itself or is ended after 10 s of silence (RunTool),
  // which counts as unanswered. At least 60 reads, over at least 20
  // replacements.
  const bool owned = WaitUntil([&] { return uses.load() > 0 || failed(); }, std::chrono::minutes(1));
  std::vector<std::thread> readers;
  for (int r = 0; owned && r < 2; ++r) {
    readers.emplace_back([&] {
      while (!failed() && (reads.load() < 60 || uses.load() < 20)) {
        auto got = RunTool({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"});
        const int n = ++reads;
        if (!got) fault("read " + std::to_string(n) + " got no answer");
        else if (*got != images[0] && *got != images[1]) {
          fault("read " + std::to_string(n) + " got " + std::to_string(got->size()) + " bytes of neither image");
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  stop = true;
  user.join();
  ASSERT_TRUE(owned) << "no kivo history use took the clipboard";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front() << " (" << reads.load()
                              << " reads over " << uses.load() << " replacements)";
  EXPECT_GE(reads.load(), 60);
  owner.reset();
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

// The same under a private headless sway: wl-copy copies reach the history,
// and a history item used through kivo is what wl-paste prints.
TEST(KivodWaylandClipboardProcess, CopiesReachTheHistoryAndAppliedItemsPaste) {
  displaytest::Sway sway;
  if (!sway.reason().empty()) GTEST_SKIP() << sway.reason();
  if (!displaytest::HaveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  TestDir home;
  {
    Kivod init(home, {}, {}, false, KIVOD_INIT_PATH);
    ASSERT_EQ(init.Wait(), 0) << init.Stderr();
  }
  ASSERT_TRUE(displaytest::WlCopy("already on the clipboard", "text/plain"));
  // No X display: only the Wayland board can serve. (The test profile
  // drops the XDG variables; the compositor's runtime directory goes back.)
  const std::map<std::string, std::string> env = {{"DISPLAY", ""},
                                                  {"XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR")}};
  Kivod k(home, {}, env);
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  auto enabled = Curl(sock, "POST", "/v1/desktop/clipboard/enable");
  ASSERT_TRUE(enabled.has_value());
  ASSERT_TRUE(enabled->ends_with("\n200")) << *enabled << k.Stderr();

  const auto wait_count = [&](size_t n) {
    return WaitUntil([&] { return HistoryCount(sock) == n; }, std::chrono::seconds(15));
  };
  EXPECT_EQ(HistoryCount(sock), 0u) << "the baseline was stored";
  ASSERT_TRUE(displaytest::WlCopy("meeting notes", "text/plain"));
  ASSERT_TRUE(wait_count(1)) << k.Stderr();
  ASSERT_TRUE(displaytest::WlCopy("second copy", "text/plain"));
  ASSERT_TRUE(wait_count(2)) << HistoryCount(sock);

  Kivod use(home, {"history", "use", "@2"}, env, false, KIVO_CLI_PATH);
  ASSERT_EQ(use.Wait(), 0) << use.Stderr() << use.Stdout();
  EXPECT_EQ(RunTool({"wl-paste", "-n", "-t", "text/plain"}).value_or("?"), "meeting notes");
  // The applied item is not stored again: the next copy is the third item.
  ASSERT_TRUE(displaytest::WlCopy("third copy", "text/plain"));
  ASSERT_TRUE(wait_count(3)) << HistoryCount(sock);
  k.Signal(SIGTERM);
  EXPECT_EQ(k.Wait(), 0) << k.Stderr();
}

}  // namespace
}  // namespace kivo::kivod
