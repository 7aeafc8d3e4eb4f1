// kivo history against a fake service: listings, references, show,
// delete, tag, expire, export, and the send/use/action tail with its exit
// codes.
#include <gtest/gtest.h>

#include "app/service/cmd/kivo/data_cmd.h"
#include "app/service/cmd/kivo/fake_service_test.h"

namespace kivo::cli {
namespace {

using testing::Captured;
using testing::FakeStand;
using testing::Item;
using testing::StdinFrom;
using nlohmann::json;

class HistoryCmd : public ::testing::Test {
 protected:
  void Fill(int n) {
    for (int i = 1; i <= n; ++i) stand_.fake.items.push_back(Item("id" + std::to_string(i), 10 + i));
  }
  std::vector<std::string> HistoryLimits() {
    std::vector<std::string> limits;
    for (const auto& r : stand_.server.Requests()) {
      auto t = testing::ParseTarget(r.target);
      if (t.path == "/v1/history") limits.push_back(t.Get("limit"));
    }
    return limits;
  }
  FakeStand stand_;
};

TEST(HistoryHelpers, ShortSizesAndLists) {
  struct Case {
    int64_t bytes;
    const char* want;
  } cases[] = {{0, "0B"}, {512, "512B"}, {1023, "1023B"}, {1024, "1.0KB"}, {1536, "1.5KB"},
               {1048575, "1024.0KB"}, {1048576, "1.0MB"}};
  for (const auto& c : cases) EXPECT_EQ(ShortSize(c.bytes), c.want) << c.bytes;
  EXPECT_EQ(SplitList(" a, ,b ,a,"), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(SplitList("").empty());
  std::string id = NewRequestId();
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
}

TEST_F(HistoryCmd, ListPrintsATableNumberedFromOne) {
  setenv("TZ", "UTC", 1);
  tzset();
  json a = Item("aaa", 1);
  a["device_name"] = "laptop";
  a["tags"] = {"x", "y"};
  a["total_bytes"] = 1536;
  json b = Item("bbbbbb", 2, "image", "image/png");
  b["origin"] = "remote_device";
  b["plugin_id"] = "p";
  b["created_at_ms"] = 1709967901000;  // 2024-03-09 07:05:01 UTC
  stand_.fake.items = {a, b};
  auto r = stand_.Run("history list", {"--type", "text, image", "--origin=remote_device"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "REF  ID      TIME                 TYPE   FROM             SIZE   TAGS\n"
            "@1   aaa     2024-03-09 16:00:00  text   laptop           1.5KB  x,y\n"
            "@2   bbbbbb  2024-03-09 07:05:01  image  remote_device:p  5B     \n");
  EXPECT_EQ(stand_.server.Requests()[0].target, "/v1/history?kind=text&kind=image&limit=20&origin=remote_device");
}

TEST_F(HistoryCmd, ListPagesUpToTheLimitAndPrintsJson) {
  Fill(460);
  auto r = stand_.Run("history list", {"-n", "450"}, true);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(HistoryLimits(), (std::vector<std::string>{"200", "200", "50"}));
  auto j = json::parse(r.out);
  ASSERT_EQ(j.size(), 450u);
  EXPECT_EQ(j[449]["id"], "id450");
  EXPECT_EQ(r.out.back(), '\n');
}

TEST_F(HistoryCmd, ListErrorsAndEmptyHistory) {
  auto zero = stand_.Run("history list", {"--limit", "0"});
  EXPECT_EQ(zero.code, 1);
  EXPECT_EQ(zero.err, "error: limit must be at least 1\n");
  auto extra = stand_.Run("history list", {"foo"});
  EXPECT_EQ(extra.code, 2);
  EXPECT_EQ(extra.err, "error: usage: kivo history list [flags]\n");
  auto bad_flag = stand_.Run("history list", {"--bogus"});
  EXPECT_EQ(bad_flag.code, 2);
  auto empty = stand_.Run("history list", {});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "no entries\n");
  EXPECT_EQ(stand_.Run("history list", {}, true).out, "[]\n");
}

TEST_F(HistoryCmd, ReferencesCountTheUnfilteredHistory) {
  Fill(3);
  struct Case {
    const char* ref;
    const char* err;
  } cases[] = {{"@0", "error: \"@0\": use @1 to @200\n"},
               {"@201", "error: \"@201\": use @1 to @200\n"},
               {"@x", "error: \"@x\": use @1 to @200\n"},
               {"@5", "error: @5: the history has only 3 entries\n"},
               {"nope", "error: history item not found\n"}};
  for (const auto& c : cases) {
    auto r = stand_.Run("history show", {c.ref});
    EXPECT_EQ(r.code, 1) << c.ref;
    EXPECT_EQ(r.err, c.err) << c.ref;
  }
  stand_.fake.contents["id2/0"] = "second";
  auto r = stand_.Run("history show", {"@+2"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "second");
  EXPECT_EQ(stand_.server.Last().target, "/v1/history/id2/content?part=0");
}

TEST_F(HistoryCmd, ShowPicksThePlainTextPartOrExplains) {
  json item = Item("t1", 1, "text", "text/plain;charset=utf-8");
  stand_.fake.items = {item};
  auto r = stand_.Run("history show", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: this entry has no text part; pick one with --part (0=text/plain;charset=utf-8)\n");
  auto past = stand_.Run("history show", {"@1", "--part", "3"});
  EXPECT_EQ(past.err, "error: part 3: the entry has 1 parts\n");
  stand_.fake.contents["t1/0"] = "a\x1b[2Jb\n";
  auto raw = stand_.Run("history show", {"--part=0"});
  EXPECT_EQ(raw.out, "a\x1b[2Jb\n");  // a pipe gets the exact bytes
  auto j = stand_.Run("history show", {"t1", "--json"});
  EXPECT_EQ(json::parse(j.out)["id"], "t1");
  EXPECT_EQ(stand_.Run("history show", {"a", "b"}).err, "error: usage: kivo history show [ref] [--part N] [--json]\n");
}

TEST_F(HistoryCmd, DeleteResolvesFirstAndDeletesEachEntryOnce) {
  Fill(3);
  StdinFrom pipe("");
  auto r = stand_.Run("history delete", {"@1", "-y", "@2", "@1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "deleted id1\ndeleted id2\n");
  EXPECT_EQ(stand_.fake.deleted, (std::vector<std::string>{"id1", "id2"}));
  EXPECT_EQ(stand_.server.Last().target, "/v1/history/id2?revision=12");
  EXPECT_EQ(stand_.Run("history delete", {}).err, "error: usage: kivo history delete <ref>... [-y]\n");
}

TEST_F(HistoryCmd, DeleteAsksOnACharacterDeviceAndEndOfInputCancels) {
  Fill(2);
  auto null_in = StdinFrom::Path("/dev/null");
  auto r = stand_.Run("history delete", {"@1", "@2"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "Delete 2 entries? [y/N] cancelled\n");
  EXPECT_TRUE(stand_.fake.deleted.empty());
}

TEST_F(HistoryCmd, DeleteReportsWhatWasAndWasNotDeleted) {
  Fill(3);
  stand_.fake.delete_fail_id = "id2";
  StdinFrom pipe("");
  auto r = stand_.Run("history rm", {"@1", "@2", "@3"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "deleted id1\n");
  EXPECT_EQ(r.err, "not deleted id2\nnot deleted id3\nerror: id2: revision conflict (deleted 1 of 3 entries)\n");
}

TEST_F(HistoryCmd, DashDashProtectsOneWord) {
  stand_.fake.items = {Item("-odd", 1)};
  StdinFrom pipe("");
  auto r = stand_.Run("history delete", {"--", "-odd"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "deleted -odd\n");
}

TEST_F(HistoryCmd, TagAddsRemovesAndSets) {
  json it = Item("t", 4);
  it["tags"] = {"b", "c"};
  stand_.fake.items = {it};
  auto r = stand_.Run("history tag", {"@1", "--add", "a,b", "--remove", "b"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "t  tags: c,a\n");
  EXPECT_EQ(json::parse(stand_.server.Last().body), json::parse(R"({"revision":4,"tags":["c","a"]})"));
  auto cleared = stand_.Run("history tag", {"t", "--set", ""});
  EXPECT_EQ(cleared.out, "t  tags: \n");
  EXPECT_EQ(json::parse(stand_.server.Last().body)["tags"], json::array());
  for (auto args : std::vector<std::vector<std::string>>{{"t"}, {"t", "--set", "a", "--add", "b"}, {"--add", "x"}}) {
    auto bad = stand_.Run("history tag", args);
    EXPECT_EQ(bad.code, 1);
    EXPECT_EQ(bad.err, "error: usage: kivo history tag <ref> [--add a,b] [--remove c] | --set a,b\n");
  }
}

TEST_F(HistoryCmd, ExpireTakesDaysDurationsOrNever) {
  stand_.fake.items = {Item("e", 1)};
  int64_t before = NowUnixMs();
  auto r = stand_.Run("history expire", {"@1", "7d"});
  ASSERT_EQ(r.code, 0) << r.err;
  int64_t sent = json::parse(stand_.server.Last().body)["expires_at_ms"];
  EXPECT_GE(sent, before + 604800000);
  EXPECT_LE(sent, NowUnixMs() + 604800000);
  EXPECT_EQ(r.out, "e  expires " + LocalTimeText(sent) + "\n");
  for (const char* bad : {"0d", "-1h", "1w", "106752d", "0"}) {
    auto b = stand_.Run("history expire", {"@1", bad});
    EXPECT_EQ(b.code, 1);
    EXPECT_EQ(b.err, std::string("error: \"") + bad + "\": not a duration (try 24h, 7d or never)\n");
  }
  auto never = stand_.Run("history expire", {"e", "never"});
  EXPECT_EQ(never.out, "e  never expires\n");
  EXPECT_EQ(json::parse(stand_.server.Last().body)["expires_at_ms"], 0);
  EXPECT_EQ(stand_.Run("history expire", {"e"}).err, "error: usage: kivo history expire <ref> <duration|never>\n");
}

TEST_F(HistoryCmd, ExportNeedsAnOutputDirectory) {
  auto r = stand_.Run("history export", {"@1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: usage: kivo history export ID --output DIR\n");
}

TEST_F(HistoryCmd, ServiceRefusalsPassThrough) {
  stand_.fake.before = [](const auto&, const testing::Target&) -> std::optional<api::testing::Reply> {
    return testing::Refuse(501, "unsupported", "unsupported");
  };
  auto r = stand_.Run("history list", {});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "error: unsupported\n");
  auto j = stand_.Run("history list", {}, true);
  EXPECT_EQ(json::parse(j.err), json::parse(R"({"error":"unsupported","reason":"unsupported"})"));
}

// --- send, use, action ---

TEST_F(HistoryCmd, SendWithoutAnOperationIsDone) {
  Fill(1);
  stand_.fake.submission_reply = {{"phase", "committed"}, {"history_id", "id1"}};
  auto r = stand_.Run("history send", {"@1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "send=none\n");
  json body;
  for (const auto& q : stand_.server.Requests()) {
    if (q.Line() == "POST /v1/submissions") body = json::parse(q.body);
  }
  EXPECT_EQ(body["history_id"], "id1");
  EXPECT_EQ(body["async"], true);
  EXPECT_FALSE(body.contains("device_ids"));
  EXPECT_EQ(body["request_id"].get<std::string>().size(), 26u);
}

TEST_F(HistoryCmd, SendOutcomesDecideTheExitCode) {
  Fill(1);
  stand_.fake.status["peers"] = {{{"id", "P1"}, {"name", "All"}, {"connected", true}}};
  struct Case {
    const char* outcome;
    int code;
    const char* err;
  } cases[] = {{"success", 0, ""},
               {"failed", 4, "committed locally; send failed"},
               {"partial", 4, "committed locally; send partial"},
               {"superseded", 4, "committed locally; send superseded"}};
  for (const auto& c : cases) {
    stand_.fake.submission_reply = {{"phase", "committed"}, {"operation_id", "op1"}};
    stand_.fake.operation_replies = {{{"phase", "processing"}}, {{"phase", "completed"}, {"outcome", c.outcome}}};
    stand_.fake.operation_polls = 0;
    auto r = stand_.Run("history send", {"@1", "--to", "All", "--request-id", "K1"}, true);
    EXPECT_EQ(r.code, c.code) << c.outcome;
    if (c.code != 0) {
      EXPECT_EQ(json::parse(r.err)["error"], c.err) << c.outcome;
    }
    auto j = json::parse(r.out);
    EXPECT_EQ(j["send"]["outcome"], c.outcome);
    EXPECT_EQ(j["send"]["operation"]["phase"], "completed");
  }
  json body;
  for (const auto& q : stand_.server.Requests()) {
    if (q.Line() == "POST /v1/submissions") body = json::parse(q.body);
  }
  EXPECT_EQ(body["device_ids"], json::array({"P1"}));  // "All" is a device name, not "all"
  EXPECT_EQ(body["request_id"], "K1");
}

TEST_F(HistoryCmd, SendUsageErrors) {
  EXPECT_EQ(stand_.Run("history send", {"@1", "@2"}).code, 2);
  EXPECT_EQ(stand_.Run("history use", {}).err, "error: usage: kivo history use <ref> [--request-id KEY] [--json]\n");
  auto action = stand_.Run("history action", {"a", "b", "c"});
  EXPECT_EQ(action.code, 1);
  EXPECT_EQ(action.err, "error: usage: kivo history action ID [KEY] [--apply] [--request-id KEY]\n");
}

TEST_F(HistoryCmd, UseWithoutSyncPrintsNone) {
  Fill(1);
  stand_.fake.before = [](const auto& r, const testing::Target& t) -> std::optional<api::testing::Reply> {
    if (r.method == "POST" && t.path == "/v1/history/id1/use") {
      return testing::JsonR(200, {{"local_applied", true}, {"sync_disposition", "local_only"}});
    }
    return std::nullopt;
  };
  auto r = stand_.Run("history use", {"@1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "local_applied=true sync=local_only operation= send=none\n");
}

TEST_F(HistoryCmd, ActionListsAllActionsAndFailsOnAnApplyError) {
  stand_.fake.before = [](const auto& r, const testing::Target& t) -> std::optional<api::testing::Reply> {
    if (t.path == "/v1/actions") {
      return testing::JsonR(200, {{"actions", {{{"key", "p/upper"}, {"title", "Upper"}}, {{"key", "q/x"}, {"title", "X"}}}}});
    }
    if (r.method == "POST" && t.path == "/v1/history/id1/actions/p/upper") {
      return testing::JsonR(200, {{"item", {{"id", "id9"}}},
                                  {"submission", {{"phase", "committed"}}},
                                  {"applied", false},
                                  {"apply_error", {{"code", "unavailable"}, {"message", "no clipboard"}}}});
    }
    return std::nullopt;
  };
  auto list = stand_.Run("history action", {"no-such-entry"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(list.out, "p/upper\tUpper\nq/x\tX\n");
  Fill(1);
  auto run = stand_.Run("history action", {"@1", "p/upper", "--apply", "--request-id", "R"});
  EXPECT_EQ(run.code, 1);
  auto j = json::parse(run.out);
  EXPECT_EQ(j["item"]["id"], "id9");
  EXPECT_EQ(j["applied"], false);
  EXPECT_EQ(j["send"]["outcome"], "none");
  EXPECT_FALSE(j.contains("effect"));
  EXPECT_EQ(run.err, "request_id=R\nerror: unavailable: no clipboard\n");
  EXPECT_EQ(json::parse(stand_.server.Last().body), json::parse(R"({"cancel_on_context":true,"request_id":"R","apply":true})"));
}

}  // namespace
}  // namespace kivo::cli
