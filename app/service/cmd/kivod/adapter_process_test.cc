// The service's adapter routes as a separate adapter process reaches
// them: this test is the adapter (the service's own client, RunRemote,
// over the local API client of the built kivod's socket).
#include <gtest/gtest.h>

#include <thread>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include <nlohmann/json.hpp>

#include "engine/errors.h"
#include "internal/base/base_testutil_test.h"
#include "internal/base/mutex.h"
#include "internal/clipboardintegration/clipboard_testutil_test.h"
#include "internal/clipboardintegration/remote.h"
#include "internal/localapi/client.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;
using testing::WaitForFile;
using Ctx = runtime::Context;

// A clipboard in memory that the test changes while the adapter runs.
class SharedBoard final : public clipboardintegration::Board {
 public:
  Result<clip::Snapshot> Read() override {
    base::MutexLock l(mu_);
    return content_;
  }
  Status Write(const clip::Snapshot& s) override {
    base::MutexLock l(mu_);
    content_ = s;
    return Ok();
  }
  std::string Text() {
    base::MutexLock l(mu_);
    if (content_.parts.empty()) return "";
    return std::string(content_.parts[0].data.begin(), content_.parts[0].data.end());
  }
  void Copy(const std::string& text) {
    clip::Snapshot s;
    s.parts.push_back(clip::Part{"text/plain", std::vector<uint8_t>(text.begin(), text.end()), "", 0, ""});
    (void)Write(s);
  }

 private:
  base::Mutex mu_;
  clip::Snapshot content_ GUARDED_BY(mu_);
};

std::string CodeOf(const Status& st) {
  if (st) return "ok";
  const Error* e = st.error().FindCoded();
  return e ? e->code() : st.error().Text();
}

TEST(KivodAdapterProcess, AnAdapterProcessRegistersImportsACopyAndIsRefusedWhenMalformed) {
  TestDir home;
  Kivod k(home, {});
  const std::string sock = home / ".config/kivo/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  auto client = std::make_shared<api::Client>(sock);
  const Ctx ctx = Ctx::Background();

  // Calls without a session, with a made-up one, and an unknown method:
  // each a 200 reply with the failure inside.
  EXPECT_EQ(CodeOf(client->AdapterCall(ctx, "0123456789abcdef01234567", "heartbeat", nullptr, nullptr)),
            "resource_expired");
  EXPECT_EQ(CodeOf(client->AdapterCall(ctx, "", "register", nlohmann::json{{"launch_id", "short"}}, nullptr)),
            "invalid_argument");

  SharedBoard board;
  board.Copy("on the clipboard at start");
  runtime::Signal ready;
  clipboardintegration::RemoteOptions o;
  o.transport = clipboardintegration::ClientTransport(client);
  // Failed calls are shown with the test's failure.
  base::Mutex log_mu;
  std::vector<std::string> failures;
  auto call = o.transport.call;
  o.transport.call = [&, call](const Ctx& c, const std::string& session, const std::string& method,
                               const nlohmann::json& value, nlohmann::json* out) {
    auto st = call(c, session, method, value, out);
    if (!st) {
      base::MutexLock l(log_mu);
      failures.push_back(method + ": " + st.error().Text());
    }
    return st;
  };
  auto failed = [&] {
    base::MutexLock l(log_mu);
    std::string out;
    for (const auto& f : failures) out += f + "\n";
    return out;
  };
  o.board = &board;
  o.ready = &ready;
  o.loop.stage = clipboardintegration::testing::MemoryStager();
  auto [run, stop] = Ctx::WithCancel(ctx);
  std::thread adapter([&, run = run] { clipboardintegration::RunRemote(run, o); });
  struct Join {
    runtime::CancelFunc stop;
    std::thread& t;
    ~Join() {
      stop();
      if (t.joinable()) t.join();
    }
  } join{stop, adapter};
  ASSERT_TRUE(ready.WaitFor(std::chrono::seconds(20))) << failed() << k.Stderr();

  // One session at a time.
  nlohmann::json reply;
  EXPECT_EQ(CodeOf(client->AdapterCall(ctx, "", "register", nullptr, &reply)), "in_use");
  EXPECT_EQ(CodeOf(client->AdapterCall(ctx, "x", "no-such-method", nullptr, nullptr)), "resource_expired");
  // A content read with a session that is not the live one: 410.
  auto content = client->AdapterContent(ctx, "0123456789abcdef01234567", "l", "p");
  ASSERT_FALSE(content);
  EXPECT_EQ(api::ReasonOf(content.error()), "resource_expired") << content.error().Text();

  // The content found at start is the baseline and not stored; a copy is
  // imported through "import", observed, and committed to the history.
  auto page = client->ListHistory(ctx, "", "");
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_TRUE(page->items.empty());
  auto items = [&](size_t n) {
    return base::testing::WaitUntil(
        [&] {
          auto p = client->ListHistory(ctx, "", "");
          return p && p->items.size() == n;
        },
        std::chrono::seconds(20));
  };
  board.Copy("copied while the adapter runs");
  ASSERT_TRUE(items(1)) << failed() << k.Stderr();

  // A history item used through the local API is written by the adapter
  // (a desktop command of its session) and not stored again.
  auto first = client->ListHistory(ctx, "", "");
  ASSERT_TRUE(first && first->items.size() == 1);
  const std::string item = first->items[0].id;
  board.Copy("a later copy");
  ASSERT_TRUE(items(2)) << failed();
  ASSERT_TRUE(client->UseHistory(ctx, item)) << failed();
  EXPECT_EQ(board.Text(), "copied while the adapter runs");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // two ticks of the loop: no new item
  auto after = client->ListHistory(ctx, "", "");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->items.size(), 2u);

  stop();
  adapter.join();
  // The adapter closed its session: a new one registers at once.
  nlohmann::json id;
  ASSERT_TRUE(client->AdapterCall(ctx, "", "register", nullptr, &id));
  EXPECT_TRUE(id.is_string());
}

}  // namespace
}  // namespace kivo::kivod
