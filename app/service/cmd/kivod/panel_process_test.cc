// Panel apply transactions against the built kivod on a temporary profile:
// the desktop program's begin, complete and release as it sends them.
#include <gtest/gtest.h>

#include <thread>

#include "app/service/cmd/kivod/process_testutil_test.h"
#include "internal/clip/snapshot.h"
#include "internal/localapi/client.h"
#include "internal/localapi/errors.h"

namespace kivo::kivod {
namespace {

using fsutil::testing::TestDir;
using testing::Kivod;
using testing::WaitForFile;
using Json = nlohmann::json;
using Ctx = runtime::Context;

// Sets only the part's type and bytes; the remaining members stay empty or zero.
clip::Snapshot TextSnap(const std::string& s) {
  clip::Snapshot snap;
  snap.parts.push_back(clip::Part{"text/plain", std::vector<uint8_t>(s.begin(), s.end()), "", 0, ""});
  return snap;
}

// status is 200 on success, the service's own status on a refusal, and -1 when the call failed
// without one. body is filled only on success, reason only on a refusal.
struct Reply {
  int64_t status = 0;
  std::string reason, message;
  Json body;
};

// One panel request; the reply's status, reason and message (or body).
Reply Post(api::Client& c, const std::string& route, const Json& body) {
  // An error that is not a refusal becomes -1, which no expected status below equals, so a broken
  // connection cannot pass for a refused request.
  auto r = c.DoWithStatus(Ctx::Background(), "POST", "/v1/desktop/panel-apply/" + route, body.dump(), true, 200);
  if (r) return {200, "", "", Json::parse(*r)};
  auto refusal = api::AsRefusal(r.error());
  if (!refusal) return {-1, "", r.error().Text(), nullptr};
  return {refusal->status, refusal->reason, r.error().Text(), nullptr};
}

// The order of the steps matters: refused begins first, then r1 is granted and left to run out,
// and only then does r2 begin and commit.
TEST(KivodPanelProcess, BeginCompleteAndReleaseRefuseWhatIsWrongAndATransactionRunsOut) {
  TestDir home;
  Kivod k(home, {});
  const std::string profile = home / ".config/kivo";
  const std::string sock = profile + "/kivo.sock";
  ASSERT_TRUE(WaitForFile(sock)) << k.Stderr();
  api::Client client(sock);
  const Ctx ctx = Ctx::Background();
  auto svc = client.Service(ctx);
  ASSERT_TRUE(svc) << svc.error().Text();
  const std::string service_id = (*svc)["id"].get<std::string>();

  api::SubmitInput in;
  in.request_id = "panel-process-item";
  in.local_only = true;
  in.snapshot = clip::ToJson(TextSnap("pasted from the panel"));
  auto sub = client.Submit(ctx, in);
  ASSERT_TRUE(sub) << sub.error().Text();
  std::string item;
  // A submission that returned may not be in the history yet, so the test waits up to 20 s for it.
  // On a fresh profile the first item listed is the one just submitted.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        auto page = client.ListHistory(ctx, "", "");
        if (!page || page->items.empty()) return false;
        item = page->items[0].id;
        return true;
      },
      std::chrono::seconds(20)))
      << sub->raw.dump() << k.Stderr();

  // A begin that is accepted as it stands, so each case below fails only through its own edit. It
  // leaves out service_id, which begin allows and complete does not.
  const Json begin{{"profile", profile},
                   {"request_id", "r1"},
                   {"history_id", item},
                   {"local_only", true},
                   {"observed_before", clip::ToJson(TextSnap("found on the clipboard"))}};
  struct Case {
    const char* name;
    Json edit;  // members replaced in `begin`
    int64_t status;
    std::string reason;
  };
  // Refusals come in two kinds: 400 for a request that is malformed or contradicts itself, such as
  // plain beside the local_only already set in begin, and 409 for a well-formed one meant for
  // another profile or service generation. An empty profile is thus 400, a different one 409.
  const Case cases[] = {
      {"long request id", {{"request_id", std::string(129, 'r')}}, 400, "invalid_argument"},
      {"plain with local only", {{"plain", true}}, 400, "invalid_argument"},
      {"another profile", {{"profile", home / "elsewhere"}}, 409, "conflict"},
      {"no profile", {{"profile", ""}}, 400, "invalid_argument"},
      {"older generation", {{"service_id", std::string(32, '0')}}, 409, "generation_changed"},
      {"unknown member", {{"colour", "red"}}, 400, "invalid_argument"},
      {"snapshot of the wrong shape", {{"observed_before", {{"Parts", 7}}}}, 400, "invalid_argument"},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so edits do not pile up; update replaces a member that exists
    // and adds one that does not, such as service_id or colour.
    Json b = begin;
    b.update(c.edit);
    auto r = Post(client, "begin", b);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.message;
    EXPECT_EQ(r.reason, c.reason) << c.name;
  }

  // Most of the refused begins above carried this same request id, r1; that it is granted now
  // shows that a refusal does not use the id up.
  auto grant = Post(client, "begin", begin);
  ASSERT_EQ(grant.status, 200) << grant.message << k.Stderr();
  EXPECT_EQ(grant.body["service_id"], service_id);
  EXPECT_TRUE(grant.body["epoch"].get<std::string>().starts_with("panel-"));
  // Shows that the grant carries the stored item and not observed_before.
  EXPECT_EQ(grant.body["snapshot"]["Parts"][0]["Data"], "cGFzdGVkIGZyb20gdGhlIHBhbmVs");  // the item's text
  const Json complete{{"profile", profile},  {"service_id", service_id}, {"request_id", "r1"},
                      {"token", grant.body["token"]}, {"outcome", "applied"},
                      {"read_back", grant.body["snapshot"]}};
  // Each wrong completion starts again from the correct one, so just one member is at fault and
  // the answer can be tied to it.
  Json wrong = complete;
  wrong["service_id"] = std::string(32, 'f');
  EXPECT_EQ(Post(client, "complete", wrong).reason, "generation_changed");
  wrong = complete;
  wrong["token"] = "not-the-token";
  EXPECT_EQ(Post(client, "complete", wrong).message, "panel apply transaction mismatch");
  wrong = complete;
  wrong.erase("service_id");
  EXPECT_EQ(Post(client, "complete", wrong).message, "service_id is required");

  // Not completed within 8 s: aborted, and a late completion is refused.
  // (The service runs on the real clock: this wait is the transaction's.)
  std::this_thread::sleep_for(std::chrono::milliseconds(9500));
  // This is the correct completion, token included, so only the time passed can refuse it: 9.5 s
  // is 1.5 s beyond the limit.
  auto late = Post(client, "complete", complete);
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.reason, "resource_expired");
  EXPECT_EQ(late.message, "panel apply transaction expired or not found");

  // A fresh transaction commits.
  Json again = begin;
  // Everything but the request id is as in the first begin, the same item included.
  again["request_id"] = "r2";
  auto g2 = Post(client, "begin", again);
  ASSERT_EQ(g2.status, 200) << g2.message;
  // The read-back of the first grant can be reused because both grants are for the same item; the
  // request id and the token belong to one transaction and have to be replaced.
  Json done = complete;
  done["request_id"] = "r2";
  done["token"] = g2.body["token"];
  auto applied = Post(client, "complete", done);
  ASSERT_EQ(applied.status, 200) << applied.message;
  EXPECT_EQ(applied.body, (Json{{"applied", true}}));

  EXPECT_EQ(Post(client, "release", {{"profile", profile}, {"service_id", service_id}}).message,
            "token is required");
  // The token only has to be present: "t" came from no grant in this test, and release still
  // answers ok.
  auto released = Post(client, "release", {{"profile", profile}, {"service_id", service_id}, {"token", "t"}});
  EXPECT_EQ(released.status, 200) << released.message;
  EXPECT_EQ(released.body, (Json{{"ok", true}}));
}

}  // namespace
}  // namespace kivo::kivod
